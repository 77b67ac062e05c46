// ordrelay: command line, single instance, then the window or --headless.
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "ui/application.h"

namespace ordrelay {
namespace {

// Automation: register Ordrelay.Application on the session bus, and on an
// ordinary start (app.options().ordinaryStart()) write the activation file.
// Runs in both modes once the Application exists, before the first
// connection attempt; objects that must live on go to app.adopt().
void startAutomationFront(Application& app) { (void)app; }

int runHeadlessMode(int& argc, char** argv, const StartOptions& options) {
    QCoreApplication qt(argc, argv);
    Application app(options);
    startAutomationFront(app);
    return RunHeadless(app);
}

// The window: QApplication, the main window over app.desk() and
// app.supervisor(), first ConnectToTws through app.start(), and app.stop()
// before the window goes. Until it is wired in, the program runs headless.
int runWindowMode(int& argc, char** argv, const StartOptions& options) {
    std::fputs("ordrelay: the window is not available in this build; running headless\n", stderr);
    StartOptions headless = options;
    headless.headless = true;
    return runHeadlessMode(argc, argv, headless);
}

}  // namespace
}  // namespace ordrelay

int main(int argc, char** argv) {
    using namespace ordrelay;
    const CommandLine commandLine = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.outcome) {
    case CommandLine::Outcome::ShowText:
        std::fputs(commandLine.text.c_str(), stdout);
        return 0;
    case CommandLine::Outcome::BadUsage:
        std::fputs(commandLine.text.c_str(), stderr);
        return 2;
    case CommandLine::Outcome::Run:
        break;
    }

    // A second instance ends here, silently.
    SingleInstanceLock lock;
    if (!lock.acquire(SingleInstanceLock::defaultPath())) return 0;

    if (commandLine.options.headless) return runHeadlessMode(argc, argv, commandLine.options);
    return runWindowMode(argc, argv, commandLine.options);
}
