// ordrelay: command line, single instance, then the window or --headless
// (which is all in the app layer and needs no widget).
#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/application.h"
#include "desk/wall_clock.h"
#include "journal/journal.h"
#include "journal/journal_reader.h"
#include "gateway/token_store.h"
#include "ui/window_program.h"

namespace ordrelay {
namespace {

bool displayAvailable() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// The window (WindowProgram): closing it (which disconnects) ends the
// program. Without any display the program runs headless instead of failing.
int runWindowMode(int& argc, char** argv, const StartOptions& options) {
    if (!displayAvailable()) {
        std::fputs("ordrelay: no display; running headless\n", stderr);
        StartOptions headless = options;
        headless.headless = true;
        return RunHeadlessMode(argc, argv, headless);
    }
    QApplication qt(argc, argv);
    WindowProgram program(options);
    return program.run();
}

// `ordrelay journal ...`: reads the journal and ends; no lock, no bus, no Qt.
int runJournalCommand(const std::vector<std::string>& arguments) {
    for (const std::string& arg : arguments) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(JournalUsageText().c_str(), stdout);
            return 0;
        }
    }
    JournalCommand command;
    std::string error;
    if (!ParseJournalArguments(arguments, JournalNowUs(), command, error)) {
        std::fprintf(stderr, "ordrelay journal: %s (try 'ordrelay journal --help')\n", error.c_str());
        return 2;
    }
    return RunJournalCommand(command, stdout, stderr);
}

}  // namespace
}  // namespace ordrelay

int main(int argc, char** argv) {
    using namespace ordrelay;
    // Read once, before any thread: a soak drives the day-based rules at its
    // calendar's pace. Said aloud, so a stray setting does not go unseen.
    if (wall_clock::DriveFromEnvironment())
        std::fprintf(stderr, "ordrelay: day-based rules follow a driven clock (%s is set)\n",
                     wall_clock::ENVIRONMENT);
    if (argc >= 2 && std::string(argv[1]) == "journal")
        return runJournalCommand(std::vector<std::string>(argv + 2, argv + argc));
    // `ordrelay token ...`: the gateway's tokens; no lock, no bus, no Qt.
    if (argc >= 2 && std::string(argv[1]) == "token")
        return RunTokenCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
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

    // From here on a stop signal ends the program cleanly, even one that
    // arrives while it is still starting (the bus name may already be ours).
    RouteStopSignals();

    if (commandLine.options.headless) return RunHeadlessMode(argc, argv, commandLine.options);
    return runWindowMode(argc, argv, commandLine.options);
}
