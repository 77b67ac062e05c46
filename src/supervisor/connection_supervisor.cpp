#include "supervisor/connection_supervisor.h"

#include <QMetaObject>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "desk/order_desk.h"
#include "desk/settings.h"
#include "desk/tws_handler.h"
#include "protocol/paced_tws_client.h"
#include "protocol/qt/qt_pacer_timer.h"
#include "protocol/qt/qt_transport.h"
#include "protocol/tws_socket_client.h"
#include "supervisor/prompt_acceptor.h"

namespace ordrelay {

namespace {
// What the tick's exception guard logs.
constexpr const char* STANDARD_EXCEPTION_TEXT = "CException";
constexpr const char* OTHER_EXCEPTION_TEXT = "Other Exception";
// Why TWS may still wait for someone at the keyboard; said once per run.
constexpr const char* PROMPT_NO_WINDOW_MANAGER_TEXT =
    "TWS's connection prompt was found but could not be answered: no window manager runs on the display";
constexpr const char* PROMPT_NOT_ACTIVATED_TEXT =
    "TWS's connection prompt was found but could not be answered: the window manager did not activate it";
constexpr const char* PROMPT_NO_XTEST_TEXT =
    "TWS's connection prompt was found but could not be answered: the X server has no XTEST extension";
// Logged (highlighted) when the silence watch gives a connection up.
constexpr const char* NOT_ANSWERING_TEXT = "TWS is not answering";
}  // namespace

// What the reports of prompt workers reach: the supervisor while it lives.
// Posting under the lock keeps the supervisor alive for the post; its own
// destruction drops what was posted and not yet delivered.
struct ConnectionSupervisor::PromptReports {
    std::mutex mutex;
    ConnectionSupervisor* target = nullptr;
};

ConnectionSupervisor::ClientFactory ConnectionSupervisor::socketClientFactory(WireWrapper wire) {
    return [wire = std::move(wire)](TwsEvents* events, ClientHooks hooks) -> std::unique_ptr<TwsClient> {
        auto socket = std::make_unique<TwsSocketClient>(events, qtTransportFactory());
        socket->setConnectSettledHandler(std::move(hooks.settled));
        socket->setReceivedHandler(std::move(hooks.received));
        return std::make_unique<PacedTwsClient>(std::move(socket), wire, events, std::make_unique<QtPacerTimer>());
    };
}

ConnectionSupervisor::ConnectionSupervisor(OrderDesk& desk, ClientFactory factory, QObject* parent)
    : QObject(parent),
      desk_(desk),
      factory_(std::move(factory)),
      promptAcceptor_([](PromptReport report) { StartPromptAcceptorThread(std::move(report)); }),
      promptReports_(std::make_shared<PromptReports>()),
      now_([] { return std::chrono::steady_clock::now(); }) {
    promptReports_->target = this;
    timer_.setInterval(TIMER_PERIOD_MS);
    timer_.setTimerType(Qt::CoarseTimer);
    connect(&timer_, &QTimer::timeout, this, &ConnectionSupervisor::OnTimer);
    watchTimer_.setSingleShot(true);
    watchTimer_.setTimerType(Qt::PreciseTimer);
    connect(&watchTimer_, &QTimer::timeout, this, &ConnectionSupervisor::CheckSilence);
}

ConnectionSupervisor::~ConnectionSupervisor() {
    {
        std::lock_guard<std::mutex> lock(promptReports_->mutex);
        promptReports_->target = nullptr;
    }
    // The desk outlives us in some owners; it must not keep a dangling client.
    if (client_ && desk_.Client() == client_.get()) desk_.SetClient(nullptr);
    if (pacing_ && desk_.Pacing() == pacing_) desk_.SetPacing(nullptr);
}

bool ConnectionSupervisor::ConnectToTws() {
    Settings& settings = desk_.GetSettings();
    const std::string host =
        settings.readText(settings_keys::SECTION, settings_keys::HOST, settings_keys::DEFAULT_HOST);
    const int port = settings.readInt(settings_keys::SECTION, settings_keys::PORT, settings_keys::DEFAULT_PORT);

    if (promptAcceptor_) {
        promptAcceptor_([reports = promptReports_](PromptOutcome outcome) {
            std::lock_guard<std::mutex> lock(reports->mutex);
            ConnectionSupervisor* target = reports->target;
            if (target == nullptr) return;
            QMetaObject::invokeMethod(
                target, [target, outcome] { target->onPromptOutcome(outcome); }, Qt::QueuedConnection);
        });
    }

    desk_.AttachPages();

    if (!client_) {
        TwsEvents* events = &desk_.Handler();
        if (events_) events = events_.get();
        client_ = factory_(events, ClientHooks{[this] { onConnectSettled(); }, [this] { onReceived(); }});
        desk_.SetClient(client_.get());
        pacing_ = dynamic_cast<RequestPacing*>(client_.get());
        if (pacing_) desk_.SetPacing(pacing_);
    }
    // Read at every attempt, like the host and port: Configure's OK reconnects.
    if (pacing_) pacing_->setMaxRate(ReadMaxRate(settings));
    stopSilenceWatch();

    // Registered before connect(): connect() may settle the attempt it
    // replaces on its way out.
    const std::uint64_t attempt = nextAttempt_++;
    pendingAttempts_.push_back(attempt);
    currentAttempt_ = attempt;

    // A port outside the TCP range is passed on as an unsigned value the
    // client rejects, rather than being cut down to some other port.
    const unsigned wirePort = port < 0 ? 0xFFFFFFFFu : static_cast<unsigned>(port);
    if (!client_->connect(host, wirePort, CLIENT_ID)) {
        pendingAttempts_.erase(std::remove(pendingAttempts_.begin(), pendingAttempts_.end(), attempt),
                               pendingAttempts_.end());
        if (currentAttempt_ == attempt) currentAttempt_ = 0;
        desk_.Handler().SetConnectionState(Connection::Closed);
    }

    if (!timer_.isActive()) timer_.start();
    return true;
}

void ConnectionSupervisor::onConnectSettled() {
    if (pendingAttempts_.empty()) return;
    const std::uint64_t attempt = pendingAttempts_.front();
    pendingAttempts_.pop_front();
    if (attempt != currentAttempt_) return;
    currentAttempt_ = 0;

    TwsHandler& handler = desk_.Handler();
    // The bytes that completed the handshake may already have carried the
    // next valid id; that state is newer than "connecting" and stays.
    if (handler.ConnectionState() < Connection::Connected) handler.SetConnectionState(Connection::Connecting);
    client_->requestIds(INITIAL_ID_COUNT);
    RequestInitialData();
    // Orders whose reports were lost with the last connection are settled
    // once TWS has answered the refresh.
    if (client_ && handler.ConnectionState() != Connection::Closed) desk_.ReconcileOrders(CLIENT_ID);
    if (client_ && handler.ConnectionState() != Connection::Closed) {
        watch_.Start(now_());
        armSilenceWatch();
    }
}

void ConnectionSupervisor::onReceived() {
    watch_.Heard(now_());
    lastReceived_ = std::chrono::system_clock::now();
}

void ConnectionSupervisor::armSilenceWatch() {
    if (!watch_.Active()) {
        watchTimer_.stop();
        return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(watch_.NextCheck() - now_());
    watchTimer_.start(std::max(wait, std::chrono::milliseconds(0)));
}

void ConnectionSupervisor::stopSilenceWatch() {
    watch_.Stop();
    watchTimer_.stop();
}

void ConnectionSupervisor::CheckSilence() {
    TwsHandler& handler = desk_.Handler();
    if (!client_ || handler.ConnectionState() == Connection::Closed) {
        stopSilenceWatch();
        return;
    }
    switch (watch_.Check(now_())) {
    case SilenceWatch::Verdict::Fine:
        break;
    case SilenceWatch::Verdict::Ask:
        desk_.AskCurrentTime();
        break;
    case SilenceWatch::Verdict::NotAnswering:
        desk_.Log(NOT_ANSWERING_TEXT, true);
        stopSilenceWatch();
        client_->disconnect();
        handler.OnConnectionDropped();
        emit twsNotAnswering();
        return;
    }
    armSilenceWatch();
}

void ConnectionSupervisor::onPromptOutcome(PromptOutcome outcome) {
    if (promptUnansweredLogged_) return;
    const char* text = nullptr;
    switch (outcome) {
    case PromptOutcome::NotFound:
    case PromptOutcome::Answered:
        return;
    case PromptOutcome::NoWindowManager:
        text = PROMPT_NO_WINDOW_MANAGER_TEXT;
        break;
    case PromptOutcome::NotActivated:
        text = PROMPT_NOT_ACTIVATED_TEXT;
        break;
    case PromptOutcome::NoXTest:
        text = PROMPT_NO_XTEST_TEXT;
        break;
    }
    promptUnansweredLogged_ = true;
    desk_.Log(text, true);
}

void ConnectionSupervisor::RequestInitialData() {
    if (!client_ || desk_.Handler().ConnectionState() == Connection::Closed) return;
    desk_.RequestInitialData();
}

bool ConnectionSupervisor::DisconnectFromTws() {
    TwsHandler& handler = desk_.Handler();
    if (!client_ || handler.ConnectionState() == Connection::Closed) return true;

    timer_.stop();
    stopSilenceWatch();
    client_->requestAccountUpdates(false, handler.UpdatesAccount());
    currentAttempt_ = 0;  // an attempt still open ends here without follow-up
    client_->disconnect();
    if (disconnectPause_.count() > 0) std::this_thread::sleep_for(disconnectPause_);
    handler.SetConnectionState(Connection::Closed);
    return true;
}

void ConnectionSupervisor::Reconnect() {
    DisconnectFromTws();
    ConnectToTws();
}

void ConnectionSupervisor::OnTimer() {
    if (!timer_.isActive() || !client_) return;
    TwsHandler& handler = desk_.Handler();
    try {
        if (handler.ConnectionState() != Connection::Closed) client_->checkMessages();

        if (handler.ConnectionState() >= Connection::Connected) {
            const int t = refreshTicks_++;
            if (t % 2 != 0) return;
            client_->requestAllOpenOrders();
            desk_.Sweep();
        } else {
            const int t = reconnectTicks_++;
            if (t % 5 == 0) ConnectToTws();
        }
    } catch (const std::exception&) {
        desk_.Log(STANDARD_EXCEPTION_TEXT, true);
    } catch (...) {
        desk_.Log(OTHER_EXCEPTION_TEXT, true);
    }
}

}  // namespace ordrelay
