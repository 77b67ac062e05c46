// The window as the demo shows it, which saves a PNG of each tab once the
// demo has filled the tables (the file $DEMO_TMP/filled appears), then ends.
// screenshots.sh runs it in place of the program under Xvfb.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>

#include "automation/dbus/automation_service.h"
#include "app/application.h"
#include "ui/main_window.h"
#include "ui/page_view.h"

using namespace ordrelay;

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    const QString outDir = qEnvironmentVariable("ORDRELAY_SCREENSHOT_DIR");
    const QString ready = qEnvironmentVariable("DEMO_TMP") + QStringLiteral("/filled");
    if (outDir.isEmpty() || !QDir().mkpath(outDir)) {
        std::fputs("screenshots: set ORDRELAY_SCREENSHOT_DIR to a writable folder\n", stderr);
        return 2;
    }

    StartOptions options;
    options.automation = true;  // as if started by the bus: no activation file
    Application app(options);
    auto automation = startAutomation(app.core(), app.desk(), false, false);
    COrdrelayDlg window(app.desk(), app.settings(), &app.supervisor());
    window.attachAutomation(&app.core());
    window.resize(1180, 440);
    window.show();
    app.start();

    const char* names[] = {"1-pending-orders", "2-executions", "3-portfolio", "4-account-information",
                           "5-messages"};
    int status = 1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!QFile::exists(ready)) return;
        poll.stop();
        // Let the last account and portfolio updates arrive and paint.
        QTimer::singleShot(1500, [&] {
            status = 0;
            for (int tab = 0; tab < window.tabs()->count(); ++tab) {
                window.tabs()->setCurrentIndex(tab);
                if (tab == 0) window.view(0)->selectRow(window.view(0)->model()->rowCount() - 1);
                QApplication::processEvents();
                const QString file = outDir + QStringLiteral("/%1.png").arg(QLatin1String(names[tab]));
                if (!window.grab().save(file)) {
                    std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(file));
                    status = 1;
                }
            }
            QApplication::quit();
        });
    });
    poll.start(200);
    QApplication::exec();
    app.stop();
    return status;
}
