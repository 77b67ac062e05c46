// Start-up of the program: the command line, the single-instance lock, and
// the Application that owns what both modes share (settings store, desk,
// supervisor, automation front). This layer needs Qt Core only: --headless
// runs entirely here, on a QCoreApplication with the message log on standard
// error; the window mode builds the window (ui) over the same Application.
#pragma once

#include <functional>

#include <QObject>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "automation/automation_core.h"
#include "desk/order_desk.h"
#include "desk/system_clock.h"
#include "supervisor/connection_supervisor.h"
#include "app/ini_settings.h"
#include "automation/dbus/automation_service.h"
#include "app/desktop_notifier.h"
#include "app/service_notifier.h"
#include "journal/journal.h"
#include "journal/journal_recorder.h"
#include "app/journal_calls.h"
#include "app/gateway_front.h"

namespace ordrelay {

inline constexpr const char* PROGRAM_NAME = "ordrelay";
inline constexpr const char* VERSION_TEXT = "Ordrelay 1.3.8";
inline constexpr const char* SINGLE_INSTANCE_NAME = "Velmora_TI_IB";

struct StartOptions {
    bool embedding = false;   // started by the bus for embedding
    bool automation = false;  // started by the bus for automation
    bool headless = false;    // no window
    // --gateway ADDR:PORT: the network gateway's API listener, in place of [Gateway] Listen=.
    std::string gatewayListen;
    // Neither launch switch: the activation file is (re)written.
    bool ordinaryStart() const { return !embedding && !automation; }
};

struct CommandLine {
    enum class Outcome {
        Run,        // go on with `options`
        ShowText,   // print `text` on standard output, exit 0 (--help, --version)
        BadUsage,   // print `text` on standard error, exit 2
    };
    Outcome outcome = Outcome::Run;
    StartOptions options;
    std::string text;
};

// Recognises --embedding, --automation, --headless, --help (-h) and
// --version; anything else is a usage error with a one-line message.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);
std::string UsageText();

// The single-instance rule: an exclusive flock held for the life of the
// process. The lock file is $XDG_RUNTIME_DIR/Velmora_TI_IB.lock, or, without
// a usable runtime folder, Velmora_TI_IB-<uid>.lock in the temp folder.
class SingleInstanceLock {
public:
    SingleInstanceLock() = default;
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    static std::string defaultPath();

    // False only when another process holds the lock. A lock file that
    // cannot be opened, or one that is not ours (another owner, not a
    // regular file, a symlink), counts as no lock: start-up goes on.
    bool acquire(const std::string& path);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What the window and --headless share. Needs a QCoreApplication (or
// QApplication) to exist first, for the supervisor's timer.
class Application {
public:
    explicit Application(const StartOptions& options,
                         const std::string& settingsPath = IniSettings::defaultPath());
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const StartOptions& options() const { return options_; }
    IniSettings& settings() { return settings_; }
    OrderDesk& desk() { return desk_; }
    ConnectionSupervisor& supervisor() { return supervisor_; }
    // The one automation object every front (D-Bus, the window) serves;
    // calls are journaled and its signals composed here.
    AutomationCore& core() { return core_; }
    // Null when the journal is off.
    JournalRecorder* recorder() { return recorder_.get(); }

    // Keeps an object (the bus front, the window) alive until the
    // Application goes; these go first, in reverse order of adoption.
    void adopt(std::unique_ptr<QObject> object);

    // The first connection attempt; it also starts the one-second timer.
    void start();
    // Disconnects (unsubscribing the account updates first). Runs once.
    void stop();

private:
    StartOptions options_;
    IniSettings settings_;
    SystemClock clock_;
    OrderDesk desk_;
    // The journal ("[Settings] Journal", on by default) and what feeds it;
    // before the supervisor, whose client passes through the recorder.
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<JournalRecorder> recorder_;
    std::unique_ptr<JournalCalls> journalCalls_;
    std::unique_ptr<QObject> turnEnds_;  // tells the recorder of each turn's end
    ConnectionSupervisor supervisor_;
    AutomationCore core_;
    std::unique_ptr<QTimer> signalFlusher_;  // sends the core's signals once the loop is back
    std::vector<std::unique_ptr<QObject>> adopted_;
    bool stopped_ = false;
};

// The headless mode on an existing QCoreApplication: echoes the message
// log to standard error, stops on SIGINT or SIGTERM like a closing window,
// and runs the event loop; `stopping` runs when the loop has ended, before
// the disconnect. Returns the exit status.
int RunHeadless(Application& app, const std::function<void()>& stopping = {});

// The D-Bus front: registers Ordrelay.Application on the session bus over
// app.core(), and on an ordinary start (app.options().ordinaryStart())
// writes the activation file. Runs in both modes once the Application
// exists, before the first connection attempt; the service lives as long as
// `app`. Returns it (its bus() is null when the bus could not be had).
AutomationService* StartAutomationFront(Application& app);

// systemd (a unit of Type=notify): READY once scripts can reach the object,
// the connection state as STATUS, the watchdog fed from the event loop.
// Outside systemd it sends nothing. Lives as long as `app`.
ServiceNotifier* StartServiceNotifier(Application& app, AutomationService* automation);

// The network gateway (HTTP calls, WebSocket events, webhook alerts) over
// app.core(), when [Gateway] Listen= or AlertListen= (or --gateway) asks for
// it; null otherwise, and when it may not or cannot start (the log says
// why). Lives as long as `app`.
GatewayFront* StartGatewayFront(Application& app);

// Desktop notifications for the operator, on the automation front's bus
// connection (none without it). Lives as long as `app`.
DesktopNotifier* StartDesktopNotifier(Application& app, AutomationService* automation);

// The whole --headless program on a QCoreApplication of its own: the
// Application, the automation front, the service notifier, the desktop
// notifier, the event loop. Returns the exit status.
int RunHeadlessMode(int& argc, char** argv, const StartOptions& options);

// Routes SIGINT and SIGTERM into a pipe that the event loop reads, so a stop
// signal is never the default kill, not even during start-up. Idempotent;
// false when the pipe could not be made.
bool RouteStopSignals();

// Runs the Qt event loop; each stop signal, also one that came before,
// calls `onStop` on the program's thread. Returns exec()'s status.
int ExecWithStopSignals(const std::function<void()>& onStop);

}  // namespace ordrelay
