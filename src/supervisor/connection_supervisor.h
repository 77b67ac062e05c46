// Keeps the program attached to TWS: connects at start, polls the socket on a
// one-second timer, refreshes open orders and sweeps the order table on every
// second tick while connected, retries every fifth tick while not, and
// disconnects cleanly at the end. Runs on the program's (Qt) thread.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "protocol/forwarding_tws_events.h"
#include "protocol/paced_tws_client.h"
#include "protocol/request_pacing.h"
#include "protocol/tws_client.h"
#include "protocol/tws_events.h"
#include "supervisor/prompt_acceptor.h"
#include "supervisor/silence_watch.h"

namespace ordrelay {

class OrderDesk;

class ConnectionSupervisor : public QObject {
    Q_OBJECT

public:
    // What the client tells the supervisor beside its events. It must call
    // `settled` once for every connect() that returned true, when that
    // attempt is over (handshake done or socket gone), never from inside
    // that connect() itself; and `received` whenever bytes arrive from TWS.
    struct ClientHooks {
        std::function<void()> settled;
        std::function<void()> received;
    };
    // Makes the one client, with `events` as its sink.
    using ClientFactory = std::function<std::unique_ptr<TwsClient>(TwsEvents* events, ClientHooks hooks)>;
    using Now = std::function<SilenceWatch::TimePoint()>;
    // Hands how a prompt acceptor's search went to the supervisor. May be
    // called from any thread, at any time, also after the supervisor is gone.
    using PromptReport = std::function<void(PromptOutcome)>;
    // Called on every connection attempt; starts a search on a thread of its
    // own, which ends with one call of the report.
    using PromptAcceptor = std::function<void(PromptReport)>;

    static constexpr int TIMER_PERIOD_MS = 1000;
    static constexpr int INITIAL_ID_COUNT = 10000;
    static constexpr int CLIENT_ID = 0;

    // The program's client: TwsSocketClient over a QTcpSocket, behind the
    // pacer. A client that is also a RequestPacing gets its rate from
    // "Settings"/"MaxRate" at every attempt and is shown to the desk.
    // `wire`, if given, is put between the pacer and the socket client.
    static ClientFactory socketClientFactory(WireWrapper wire = {});

    ConnectionSupervisor(OrderDesk& desk, ClientFactory factory, QObject* parent = nullptr);
    ~ConnectionSupervisor() override;

    // Always true. Starts an attempt with the stored host and port; the
    // follow-up requests go out when the attempt settles.
    bool ConnectToTws();
    // Always true. With a connection: stops the timer, unsubscribes the
    // account updates, disconnects and pauses briefly.
    bool DisconnectFromTws();
    // Open orders, automatic open orders and account updates, when a
    // connection exists.
    void RequestInitialData();
    // DisconnectFromTws, then ConnectToTws.
    void Reconnect();
    // One timer tick. Public so tests can drive the ticks without waiting.
    void OnTimer();
    // The silence watch's turn (its own timer calls it while a connection is
    // up): asks TWS for the time after a quiet spell, and drops a connection
    // whose TWS answers nothing, so the retry and the settling round repair
    // what it left unreported. Public for the same reason as OnTimer.
    void CheckSilence();
    bool silenceWatchActive() const { return watch_.Active(); }
    // When bytes last came from TWS (the epoch: never).
    std::chrono::system_clock::time_point lastReceived() const { return lastReceived_; }

    // TWS's events pass through `events` (which hands them on to the desk's
    // handler) from the first attempt on; kept until the supervisor goes,
    // after the client. Call before the first ConnectToTws.
    void InsertEvents(std::unique_ptr<ForwardingTwsEvents> events) { events_ = std::move(events); }

    // The client, or null before the first attempt.
    TwsClient* client() const { return client_.get(); }
    bool timerRunning() const { return timer_.isActive(); }
    int reconnectTicks() const { return reconnectTicks_; }
    int refreshTicks() const { return refreshTicks_; }

    // Defaults: the X11 prompt acceptor and a 100 ms pause. Tests change them.
    void setPromptAcceptor(PromptAcceptor acceptor) { promptAcceptor_ = std::move(acceptor); }
    void setDisconnectPause(std::chrono::milliseconds pause) { disconnectPause_ = pause; }
    // The monotonic clock of the silence watch (default: steady_clock).
    void setNow(Now now) { now_ = std::move(now); }

signals:
    // A connection was given up because TWS stopped answering (after the
    // log line says so, before the retry).
    void twsNotAnswering();

private:
    struct PromptReports;

    void onConnectSettled();
    void onPromptOutcome(PromptOutcome outcome);
    void onReceived();
    void armSilenceWatch();
    void stopSilenceWatch();

    OrderDesk& desk_;
    ClientFactory factory_;
    PromptAcceptor promptAcceptor_;
    std::chrono::milliseconds disconnectPause_{100};
    // Shared with the reports that workers still hold; cut off on destruction.
    std::shared_ptr<PromptReports> promptReports_;
    bool promptUnansweredLogged_ = false;
    QTimer timer_;
    Now now_;
    SilenceWatch watch_;
    QTimer watchTimer_;

    std::chrono::system_clock::time_point lastReceived_{};
    int reconnectTicks_ = 1;
    int refreshTicks_ = 0;

    // Attempts whose connect() returned true and that have not settled, oldest
    // first. Only the newest attempt gets the follow-up requests; an attempt
    // replaced by a newer one or ended by DisconnectFromTws settles silently.
    std::deque<std::uint64_t> pendingAttempts_;
    std::uint64_t currentAttempt_ = 0;
    std::uint64_t nextAttempt_ = 1;

    std::unique_ptr<ForwardingTwsEvents> events_;
    // Last, so it goes first: nothing it might still call back is gone yet.
    std::unique_ptr<TwsClient> client_;
    RequestPacing* pacing_ = nullptr;  // the client's pacer, if it has one
};

}  // namespace ordrelay
