// The window program as main() composes it (without the bus, which the other
// tests share): the window stays open while a script of any front holds the
// automation core's object.
#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

#include "ui/window_program.h"

namespace ordrelay {

class WindowProgramTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(home_.isValid());
        // The program's files (journal, lock, layouts) stay in the test's folder.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
            ::setenv(name, home_.path().toLocal8Bit().constData(), 1);
    }

    void theWindowStaysWhileAnyFrontHoldsTheObject() {
        StartOptions options;
        options.automation = true;  // no activation file
        WindowProgram program(options, home_.filePath("Ordrelay.ini").toStdString(), false);
        COrdrelayDlg& window = program.window();
        AutomationCore& core = program.app().core();
        window.show();

        core.NoteHolder("gateway:strategy");
        QVERIFY(!window.close());
        QVERIFY(window.isVisible());

        core.HolderLeft("gateway:strategy");
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
    }

private:
    QTemporaryDir home_;
};

}  // namespace ordrelay

QTEST_MAIN(ordrelay::WindowProgramTest)
#include "window_program_test.moc"
