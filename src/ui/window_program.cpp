#include "ui/window_program.h"

#include <QApplication>

namespace ordrelay {

WindowProgram::WindowProgram(const StartOptions& options, const std::string& settingsPath, bool withBus)
    : app_(options, settingsPath) {
    if (withBus) automation_ = StartAutomationFront(app_);
    StartGatewayFront(app_);
    notifier_ = StartServiceNotifier(app_, automation_);
    desktop_ = StartDesktopNotifier(app_, automation_);
    window_ = std::make_unique<COrdrelayDlg>(app_.desk(), app_.settings(), &app_.supervisor());
    window_->attachAutomation(&app_.core());
}

WindowProgram::~WindowProgram() {
    if (window_) window_->attachAutomation(nullptr);
    window_.reset();
}

int WindowProgram::run() {
    window_->show();
    app_.start();
    // A stop signal (logout, shutdown, kill) ends the program as cleanly as
    // Exit would: layouts saved, account updates unsubscribed, socket closed.
    const int status = ExecWithStopSignals([this] {
        window_->SaveLayouts();
        QApplication::quit();
    });
    desktop_->stop();
    notifier_->stopping();
    app_.stop();
    return status;
}

}  // namespace ordrelay
