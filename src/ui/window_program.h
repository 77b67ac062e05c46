// The window mode's composition: what both modes share (Application, the
// D-Bus front, the notifiers) with the window over it, attached to the
// automation core so that it stays open while a script of any front holds
// the object. Built here rather than in main() so a test can drive it.
#pragma once

#include <memory>
#include <string>

#include "app/application.h"
#include "ui/main_window.h"

namespace ordrelay {

class WindowProgram {
public:
    // Needs a QApplication first. `withBus` false leaves the D-Bus front
    // out (tests that share one bus); everything else is as in the program.
    WindowProgram(const StartOptions& options, const std::string& settingsPath = IniSettings::defaultPath(),
                  bool withBus = true);
    ~WindowProgram();
    WindowProgram(const WindowProgram&) = delete;
    WindowProgram& operator=(const WindowProgram&) = delete;

    Application& app() { return app_; }
    COrdrelayDlg& window() { return *window_; }
    // Null without the bus front.
    AutomationService* automation() const { return automation_; }

    // Shows the window, makes the first connection attempt and runs the
    // event loop until the window closes or a stop signal comes; then
    // disconnects. Returns the loop's status.
    int run();

private:
    Application app_;
    AutomationService* automation_ = nullptr;
    ServiceNotifier* notifier_ = nullptr;
    DesktopNotifier* desktop_ = nullptr;
    // After the Application, so it goes first: it uses the desk.
    std::unique_ptr<COrdrelayDlg> window_;
};

}  // namespace ordrelay
