#include "app/application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/bus_notification_sink.h"
#include "app/url_notifier.h"
#include "desk/list_page_listener.h"
#include "desk/messages_page.h"
#include "journal/journal_format.h"
#include "journal/journal_reader.h"
#include "journal/order_story_reader.h"

namespace ordrelay {

// --- command line ---

std::string UsageText() {
    return std::string("Usage: ") + PROGRAM_NAME +
           " [--headless] [--automation | --embedding]\n"
           "       " + PROGRAM_NAME + " journal [--since TIME] [--order ID] [--alerts] [--csv]  (see " + PROGRAM_NAME +
           " journal --help)\n"
           "       " + PROGRAM_NAME + " token add NAME --scope alert|read|trade|admin | list | revoke NAME\n"
           "Routes orders from trading scripts (D-Bus name Ordrelay.Application) to Trader Workstation.\n"
           "\n"
           "  --headless    run without a window; the message log also goes to standard error,\n"
           "                SIGINT and SIGTERM disconnect cleanly and end the program\n"
           "  --automation  started by D-Bus activation (the activation file is left as it is)\n"
           "  --embedding   started for embedding (the activation file is left as it is)\n"
           "  --gateway ADDR:PORT  serve the network gateway's API there (in place of [Gateway] Listen=)\n"
           "  -h, --help    show this help and exit\n"
           "  --version     show the version and exit\n"
           "\n"
           "Settings: $XDG_CONFIG_HOME/Ordrelay/Ordrelay.ini (default ~/.config/Ordrelay/Ordrelay.ini)\n"
           "Journal:  $XDG_DATA_HOME/Ordrelay/journal.sqlite3 (default ~/.local/share/Ordrelay/journal.sqlite3)\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "--embedding") {
            result.options.embedding = true;
        } else if (arg == "--automation") {
            result.options.automation = true;
        } else if (arg == "--headless") {
            result.options.headless = true;
        } else if (arg == "--gateway" || arg.starts_with("--gateway=")) {
            std::string value;
            if (arg == "--gateway") {
                if (i + 1 >= arguments.size())
                    return {CommandLine::Outcome::BadUsage, {},
                            std::string(PROGRAM_NAME) + ": --gateway needs ADDR:PORT (try '" + PROGRAM_NAME +
                                " --help')\n"};
                value = arguments[++i];
            } else {
                value = arg.substr(std::string("--gateway=").size());
            }
            std::string why;
            if (!ParseEndpoint(value, &why))
                return {CommandLine::Outcome::BadUsage, {},
                        std::string(PROGRAM_NAME) + ": --gateway '" + value + "': " + why + "\n"};
            result.options.gatewayListen = value;
        } else if (arg == "--help" || arg == "-h") {
            return {CommandLine::Outcome::ShowText, {}, UsageText()};
        } else if (arg == "--version") {
            return {CommandLine::Outcome::ShowText, {}, std::string(VERSION_TEXT) + "\n"};
        } else {
            const bool option = !arg.empty() && arg[0] == '-';
            return {CommandLine::Outcome::BadUsage,
                    {},
                    std::string(PROGRAM_NAME) + ": " + (option ? "unknown option '" : "unexpected argument '") + arg +
                        "' (try '" + PROGRAM_NAME + " --help')\n"};
        }
    }
    return result;
}

// --- single instance ---

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstanceLock::defaultPath() {
    const std::string file = std::string(SINGLE_INSTANCE_NAME) + ".lock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::string(runtime) + "/" + file;
    }
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return (temp / (std::string(SINGLE_INSTANCE_NAME) + "-" + std::to_string(::getuid()) + ".lock")).string();
}

bool SingleInstanceLock::acquire(const std::string& path) {
    if (fd_ >= 0) return true;
    // No symlinks: in a shared temp folder someone else could plant one.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return true;
    }
    const int error = errno;
    ::close(fd);
    return error != EWOULDBLOCK;
}

// --- the application ---

namespace {

// --headless: every line of the message log also goes to standard error,
// a repeat (merged into the same row) as well as a new line.
class MessageEcho final : public QObject, public ListPageListener {
public:
    MessageEcho(MessagesPage& page, const Clock& clock) : page_(page), clock_(clock) { page_.addListener(this); }
    ~MessageEcho() override { page_.removeListener(this); }

    void rowInserted(const ListPage& page, int row) override { echo(page, row); }
    void cellChanged(const ListPage& page, int row, int column) override {
        if (column == MessagesPage::ColRepeat) echo(page, row);
    }

private:
    void echo(const ListPage& page, int row) {
        std::string text = page.CellText(row, MessagesPage::ColMessage);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::fprintf(stderr, "%s %s\n", clock_.timeText().c_str(), text.c_str());
        std::fflush(stderr);
    }

    MessagesPage& page_;
    const Clock& clock_;
};

// The journal as the settings ask for it, or null when it is switched off.
std::unique_ptr<Journal> makeJournal(Settings& settings, OrderDesk& desk) {
    if (settings.readInt(settings_keys::SECTION, journal_settings::JOURNAL, 1) == 0) return nullptr;
    Journal::Options options;
    options.path = DefaultJournalPath();
    if (options.path.empty()) {
        desk.Log("Journal: no home folder, so no journal is kept", true);
        return nullptr;
    }
    const int days = settings.readInt(settings_keys::SECTION, journal_settings::DAYS_KEPT,
                                      journal_settings::DEFAULT_DAYS_KEPT);
    options.daysKept = days >= 0 ? days : journal_settings::DEFAULT_DAYS_KEPT;
    return std::make_unique<Journal>(options, [&desk](const std::string& text, bool highlight) {
        desk.Log(text, highlight);
    });
}

}  // namespace

Application::Application(const StartOptions& options, const std::string& settingsPath)
    : options_(options),
      settings_(settingsPath),
      desk_(settings_, clock_),
      journal_(makeJournal(settings_, desk_)),
      recorder_(journal_ ? std::make_unique<JournalRecorder>(*journal_, desk_) : nullptr),
      journalCalls_(recorder_ ? std::make_unique<JournalCalls>(*recorder_) : nullptr),
      supervisor_(desk_, [this](TwsEvents* events, ConnectionSupervisor::ClientHooks hooks) {
          // TWS's events reach the desk through the recorder, and the
          // desk's requests reach TWS through it, past the pacer: a request
          // is kept when it leaves for the socket, not while it waits.
          TwsEvents* sink = recorder_ ? &recorder_->EventsFor(*events) : events;
          WireWrapper wire;
          if (recorder_) wire = [this](TwsClient& socket) { return recorder_->TeeOn(socket); };
          return ConnectionSupervisor::socketClientFactory(std::move(wire))(sink, std::move(hooks));
      }),
      core_(desk_, [this] { supervisor_.Reconnect(); }),
      signalFlusher_(std::make_unique<QTimer>()) {
    // TWS's events, in order: the journal's tee (set on each client by the
    // factory above, so it sees what the socket delivered first), then the
    // core's signals, then the desk's guard, then the desk's handler. A signal goes out once the
    // desk shows the change, and after the journal has it.
    supervisor_.InsertEvents(core_.MakeEventsTee(desk_.Events()));
    // A zero timer rather than a posted event: posting wakes the loop through
    // its event descriptor, a system call made while an order is on its way
    // to TWS (the schedule comes from the desk's first change of the order,
    // before the request is written). Started on the loop's own thread, the
    // timer needs no wake-up and fires on the loop's next round all the same.
    signalFlusher_->setSingleShot(true);
    signalFlusher_->setInterval(0);
    QObject::connect(signalFlusher_.get(), &QTimer::timeout, [this] { core_.FlushSignals(); });
    core_.setFlushScheduler([this] { signalFlusher_->start(); });
    if (journalCalls_) core_.addCallListener(journalCalls_.get());
    if (options_.headless) adopt(std::make_unique<MessageEcho>(desk_.Messages(), clock_));
    if (journal_) {
        // Before the first connection: today's orders and executions come
        // back, and the ids handed out before stay taken.
        RestoredState restored;
        journal_->Start(LocalMidnightUs(JournalNowUs()), JournalRecorder::TargetOf(settings_), restored);
        recorder_->Start(restored);
        turnEnds_ = std::make_unique<QObject>();
        if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance())
            QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock, turnEnds_.get(),
                             [this] { recorder_->EndTurn(); });
    }
}

Application::~Application() {
    stop();
    while (!adopted_.empty()) adopted_.pop_back();
    if (journalCalls_) core_.removeCallListener(journalCalls_.get());
    // The last turn's changes; the journal writes them on its way out.
    turnEnds_.reset();
    if (recorder_) recorder_->EndTurn();
}

void Application::adopt(std::unique_ptr<QObject> object) {
    if (object) adopted_.push_back(std::move(object));
}

void Application::start() { supervisor_.ConnectToTws(); }

void Application::stop() {
    if (stopped_) return;
    stopped_ = true;
    supervisor_.DisconnectFromTws();
}

// --- headless ---

namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool RouteStopSignals() {
    if (signalPipe[0] >= 0) return true;
    // Standard error may be a pipe whose reader went away; that must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return true;
}

int ExecWithStopSignals(const std::function<void()>& onStop) {
    // A signal that came before the loop waits in the pipe and is handled
    // on the loop's first turn.
    std::unique_ptr<QSocketNotifier> notifier;
    if (RouteStopSignals()) {
        notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&onStop] {
            char buffer[16];
            while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            onStop();
        });
    }
    return QCoreApplication::exec();
}

AutomationService* StartAutomationFront(Application& app) {
    auto service = startAutomation(app.core(), app.desk(), app.options().ordinaryStart(), app.options().headless);
    AutomationService* running = service.get();
    app.adopt(std::move(service));
    return running;
}

ServiceNotifier* StartServiceNotifier(Application& app, AutomationService* automation) {
    auto notifier = std::make_unique<ServiceNotifier>(app.desk(), app.settings());
    ServiceNotifier* running = notifier.get();
    if (automation && automation->bus()) {
        app.core().object().SetSleeper(running->sleeper());
        running->ready();
    } else {
        // No READY: a service that scripts cannot reach has not started.
        running->status("Scripts cannot reach Ordrelay: automation is not available (see the log)");
    }
    app.adopt(std::move(notifier));
    return running;
}

GatewayFront* StartGatewayFront(Application& app) {
    GatewayConfig config = ReadGatewayConfig(app.settings(), app.options().gatewayListen);
    if (config.listen.empty() && config.alertListen.empty()) return nullptr;
    for (const std::string& problem : config.settingProblems) app.desk().Log(problem, true);
    auto front = std::make_unique<GatewayFront>(
        app.core(), [&app](const std::string& text, bool highlight) { app.desk().Log(text, highlight); });
    if (JournalRecorder* recorder = app.recorder()) {
        // The token's name and the peer, never the token.
        front->setAlertJournal([recorder](const AlertRecord& alert) {
            JournalEntry e;
            e.kind = EntryKind::Alert;
            e.name = alert.accepted ? "accepted" : "refused";
            FieldText f;
            f.text("key", alert.key).text("peer", alert.peerAddress);
            e.detail = f.take();
            e.outcome = alert.detail;
            e.caller = alert.tokenName;
            recorder->Record(std::move(e));
        });
    }
    DashboardSource source;
    source.desk = &app.desk();
    source.lastMessageMs = [&app] {
        const auto t = app.supervisor().lastReceived();
        if (t == std::chrono::system_clock::time_point{}) return std::int64_t{0};
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    source.target = [&app] {
        using namespace settings_keys;
        return app.settings().readText(SECTION, HOST, DEFAULT_HOST) + ":" +
               std::to_string(app.settings().readInt(SECTION, PORT, DEFAULT_PORT));
    };
    if (JournalRecorder* recorder = app.recorder()) {
        // What `ordrelay journal --order N` prints, read from the journal on
        // disk by a thread of its own; the reader lives as long as the front.
        auto reader = std::make_shared<OrderStoryReader>(DefaultJournalPath());
        source.story = [reader](int orderId, std::function<void(OrderStory)> answer) {
            reader->read(orderId, [answer = std::move(answer)](OrderStoryReader::Story story) {
                answer(OrderStory{story.busy, std::move(story.lines)});
            });
        };
        source.journalAction = [recorder](const std::string& command, const std::string& caller,
                                          const std::string& detail) {
            JournalEntry e;
            e.kind = EntryKind::Operator;
            e.name = command;
            e.detail = detail;
            e.caller = caller;
            recorder->Record(std::move(e));
        };
    }
    front->setDashboardSource(std::move(source));
    if (!front->start(std::move(config))) return nullptr;
    GatewayFront* running = front.get();
    app.adopt(std::move(front));
    return running;
}

DesktopNotifier* StartDesktopNotifier(Application& app, AutomationService* automation) {
    // Each notice also goes to [Notify] Url= when one is set.
    auto notifier = std::make_unique<DesktopNotifier>(
        app.desk(), app.settings(),
        std::make_unique<UrlNotifier>(app.settings(),
                                      std::make_unique<BusNotificationSink>(automation ? automation->bus() : nullptr),
                                      [&app](const std::string& text, bool highlight) { app.desk().Log(text, highlight); }));
    DesktopNotifier* running = notifier.get();
    QObject::connect(&app.supervisor(), &ConnectionSupervisor::twsNotAnswering, running,
                     &DesktopNotifier::twsNotAnswering);
    app.adopt(std::move(notifier));
    return running;
}

int RunHeadlessMode(int& argc, char** argv, const StartOptions& options) {
    QCoreApplication qt(argc, argv);
    Application app(options);
    AutomationService* automation = StartAutomationFront(app);
    StartGatewayFront(app);
    ServiceNotifier* notifier = StartServiceNotifier(app, automation);
    DesktopNotifier* desktop = StartDesktopNotifier(app, automation);
    return RunHeadless(app, [notifier, desktop] {
        // Its own disconnect is no news to the operator.
        desktop->stop();
        notifier->stopping();
    });
}

int RunHeadless(Application& app, const std::function<void()>& stopping) {
    app.start();
    const int status = ExecWithStopSignals([] { QCoreApplication::quit(); });
    if (stopping) stopping();
    app.stop();
    return status;
}

}  // namespace ordrelay
