/*
 * Tests for ConnectionSupervisor that drive it by hand and check the calls it makes, in order, on
 * a recording fake client. The fixture builds an OrderDesk on in-memory settings and a fixed
 * clock. It hands the supervisor a factory that creates a FakeClient and keeps the settled and
 * received hooks inside it, so a test can fire them when it chooses. Ticks come from direct
 * OnTimer calls, and silence checks come from CheckSilence with a clock injected through setNow.
 * Prompt reports are called on a separate thread and only reach the log once Qt events are
 * processed, so every test first makes sure a QCoreApplication exists.
 */
#include "supervisor/connection_supervisor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desk/messages_page.h"
#include "desk/order_desk.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

using testing::RecordedCall;
using testing::RecordingTwsClient;

// Creates the one QCoreApplication shared by all tests on first use. argc and argv are static
// because Qt requires them to stay valid for the application's whole lifetime.
QCoreApplication& qtApp() {
    static int argc = 1;
    static char name[] = "supervisor_unit_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The recording client plus what the supervisor needs from a real one: the
// settled callback, a pacer's settings, and a way to make a tick throw.
class FakeClient : public RecordingTwsClient, public RequestPacing {
public:
    // The supervisor's settled hook, moved in by the factory; tests call it to stand for an
    // attempt finishing, successfully or not.
    std::function<void()> settled;
    // The received hook; calling it tells the supervisor that something arrived, which restarts
    // the silence watch's quiet period.
    std::function<void()> received;
    // Chooses what checkMessages throws after recording the call: a std::runtime_error for
    // Standard, a bare int for Other, so both of the supervisor's catch paths are reached.
    enum class Throw { Nothing, Standard, Other } throwOnCheck = Throw::Nothing;
    std::vector<int> rates;  // every setMaxRate
    PacingListener* listener = nullptr;

    void setMaxRate(int maxRate) override { rates.push_back(maxRate); }
    // Returns the last rate set, or 0 before any setMaxRate.
    int maxRate() const override { return rates.empty() ? 0 : rates.back(); }
    void setPacingListener(PacingListener* l) override { listener = l; }
    // These report an empty pacing queue: nothing waiting, no held order requests, zero drain
    // time.
    std::size_t waiting() const override { return 0; }
    bool holdsOrderRequest(int) const override { return false; }
    std::chrono::milliseconds expectedDrain() const override { return {}; }

    // The call is recorded before any throw, so count("checkMessages") also counts ticks that
    // ended in an exception.
    void checkMessages() override {
        RecordingTwsClient::checkMessages();
        if (throwOnCheck == Throw::Standard) throw std::runtime_error("boom");
        if (throwOnCheck == Throw::Other) throw 42;
    }
};

class SupervisorTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so settings and clock exist before desk, and desk
    // exists before supervisor. Every prompt acceptor the supervisor hands out is counted and
    // kept, so tests can later report outcomes through it. A zero disconnect pause keeps Reconnect
    // and DisconnectFromTws from pausing.
    SupervisorTest() : desk(settings, clock), supervisor(desk, factory()) {
        qtApp();
        supervisor.setPromptAcceptor([this](ConnectionSupervisor::PromptReport report) {
            ++promptAcceptors;
            promptReports.push_back(std::move(report));
        });
        supervisor.setDisconnectPause(std::chrono::milliseconds(0));
    }

    // Each client built checks that the supervisor passes the desk's handler as the event sink.
    // The supervisor owns the returned client, while fake only observes the most recently built
    // one.
    ConnectionSupervisor::ClientFactory factory() {
        return [this](TwsEvents* events, ConnectionSupervisor::ClientHooks hooks) {
            EXPECT_EQ(events, &desk.Handler());
            auto c = std::make_unique<FakeClient>();
            c->settled = std::move(hooks.settled);
            c->received = std::move(hooks.received);
            fake = c.get();
            return c;
        };
    }

    Connection state() const { return desk.Handler().ConnectionState(); }
    void setState(Connection value) { desk.Handler().SetConnectionState(value); }
    std::vector<std::string> names() const { return fake->names(); }
    // Row 0 holds the newest message; an empty log gives "".
    std::string lastMessage() { return desk.Messages().RowCount() ? desk.Messages().CellText(0, 0) : ""; }

    // Runs n ticks; returns the 1-based numbers of the ticks that started an attempt.
    std::vector<int> ticksThatConnect(int n) {
        // Compares the connect count before and after each tick. For example, with a retry on
        // every fifth tick, 16 ticks give {5, 10, 15}.
        std::vector<int> out;
        for (int i = 1; i <= n; ++i) {
            std::size_t before = fake->count("connect");
            supervisor.OnTimer();
            if (fake->count("connect") > before) out.push_back(i);
        }
        return out;
    }

    // The order of these members matters to the constructor above; do not reorder them.
    MemorySettings settings;
    testing::FixedClock clock;
    OrderDesk desk;
    ConnectionSupervisor supervisor;
    FakeClient* fake = nullptr;
    int promptAcceptors = 0;
    std::vector<ConnectionSupervisor::PromptReport> promptReports;
};

// Reports the outcome from a thread of its own, as a prompt worker does.
void reportFromWorker(const ConnectionSupervisor::PromptReport& report, PromptOutcome outcome) {
    // The report is captured by reference, which is only valid because join waits for the thread.
    // Anything the report posts still needs the event loop before it shows in the log.
    std::thread([&report, outcome] { report(outcome); }).join();
}

// State stays Closed until settled fires. After that it is Connecting, and the four follow-up
// requests go out in this order; the account subscription carries the stored account.
TEST_F(SupervisorTest, FirstAttemptThenFollowUpInWireOrderWhenSettled) {
    settings.writeText("Settings", "Host", "tws.example");
    settings.writeInt("Settings", "Port", 4001);
    desk.Handler().SetUpdatesAccount("U123A");

    EXPECT_TRUE(supervisor.ConnectToTws());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(desk.Client(), fake);
    EXPECT_EQ(promptAcceptors, 1);
    EXPECT_TRUE(supervisor.timerRunning());
    ASSERT_EQ(names(), std::vector<std::string>{"connect"});
    EXPECT_EQ(fake->calls[0].args, (std::vector<std::string>{"tws.example", "4001", "0"}));
    EXPECT_EQ(state(), Connection::Closed) << "nothing is known before the attempt settles";

    fake->clear();
    fake->settled();
    EXPECT_EQ(state(), Connection::Connecting);
    EXPECT_EQ(names(), (std::vector<std::string>{"requestIds", "requestOpenOrders", "requestAutoOpenOrders",
                                                 "requestAccountUpdates"}));
    EXPECT_EQ(fake->calls[0].args[0], "10000");
    EXPECT_EQ(fake->calls[2].args[0], "1");
    EXPECT_EQ(fake->calls[3].args, (std::vector<std::string>{"1", "U123A"}));
}

// A second connection adds requestExecutions and then requestCurrentTime after the refresh. An
// order that TWS reports again stays "Submitted" in the table once the time answer arrives.
TEST_F(SupervisorTest, AConnectSettlesTheOrdersTheTableShowsWorking) {
    supervisor.ConnectToTws();
    fake->settled();
    TwsHandler& handler = desk.Handler();
    handler.onNextValidId(1000);
    Contract ibm;
    ibm.symbol = "IBM";
    ibm.secType = "STK";
    Order order;
    order.action = "BUY";
    order.orderType = "LMT";
    order.totalQuantity = 100;
    handler.onOpenOrder(1000, ibm, order, OrderState{});
    handler.onOrderStatus(1000, "Submitted", 0, 100, 0, 0, 0, 0, 0, "");

    // Its last report may be lost with the connection: the next connection
    // asks for this client's executions and then the time, after the refresh.
    supervisor.Reconnect();
    fake->clear();
    fake->settled();
    EXPECT_EQ(names(), (std::vector<std::string>{"requestIds", "requestOpenOrders", "requestAutoOpenOrders",
                                                 "requestAccountUpdates", "requestExecutions",
                                                 "requestCurrentTime"}));
    handler.onOpenOrder(1000, ibm, order, OrderState{});  // TWS still works on it
    handler.onCurrentTime(1700000000);
    EXPECT_EQ(desk.PendingOrders().StatusAt(0), "Submitted");
}

TEST_F(SupervisorTest, TheMessageRateIsReadAtEveryAttemptAndTheDeskHearsThePacer) {
    supervisor.ConnectToTws();
    EXPECT_EQ(desk.Pacing(), fake);
    EXPECT_NE(fake->listener, nullptr);
    // Stored values outside 1 to 50 read as the default, 45.
    for (int stored : {30, 0, 51, 50, -3, 1}) {
        settings.writeInt("Settings", "MaxRate", stored);
        supervisor.ConnectToTws();
    }
    // Seven entries: 45 from the first attempt with nothing stored, then one per stored value in
    // loop order: 30, 45, 45, 50, 45, 1.
    EXPECT_EQ(fake->rates, (std::vector<int>{45, 30, 45, 45, 50, 45, 1}));
}

TEST_F(SupervisorTest, DefaultsWithoutStoredHostAndPort) {
    supervisor.ConnectToTws();
    EXPECT_EQ(fake->calls[0].args, (std::vector<std::string>{"127.0.0.1", "7496", "0"}));
}

// With connectResult false the connect call fails at once. State falls back to Closed even though
// it was Connecting, and the timer keeps running so later ticks can retry.
TEST_F(SupervisorTest, ImmediateFailureLeavesStateClosedAndTimerRunning) {
    supervisor.ConnectToTws();  // creates the client
    fake->connectResult = false;
    setState(Connection::Connecting);
    supervisor.OnTimer();  // t=1: polls only
    fake->clear();
    supervisor.ConnectToTws();
    EXPECT_EQ(state(), Connection::Closed);
    EXPECT_EQ(names(), std::vector<std::string>{"connect"});
    EXPECT_TRUE(supervisor.timerRunning());
}

// Four acceptors come from the first attempt plus the retries on ticks 5, 10 and 15. While closed,
// no tick polls messages.
TEST_F(SupervisorTest, NoTwsRetriesOnEveryFifthTickWithoutPolling) {
    supervisor.ConnectToTws();
    fake->connectResult = false;
    fake->clear();
    EXPECT_EQ(ticksThatConnect(16), (std::vector<int>{5, 10, 15}));
    EXPECT_EQ(fake->count("checkMessages"), 0u);
    EXPECT_EQ(promptAcceptors, 4) << "one prompt acceptor per attempt, retries included";
}

// Once settled without a next valid id, every tick polls, ticks 5 and 10 start a new attempt, and
// no tick refreshes open orders.
TEST_F(SupervisorTest, ConnectingStatePollsEveryTickAndReopensEveryFifth) {
    supervisor.ConnectToTws();
    fake->settled();  // socket and handshake done, no next valid id
    ASSERT_EQ(state(), Connection::Connecting);
    fake->clear();
    EXPECT_EQ(ticksThatConnect(10), (std::vector<int>{5, 10}));
    EXPECT_EQ(fake->count("checkMessages"), 10u);
    EXPECT_EQ(fake->count("requestAllOpenOrders"), 0u);
}

// Refresh happens when refreshTicks is even before the tick adds one: counts 0, 2 and 4 fall on
// loop ticks 1, 3 and 5, leaving the count at 5. The count is kept when the state becomes
// ConnectedSpoken, so count 5 only polls and count 6 refreshes.
TEST_F(SupervisorTest, ConnectedRefreshesOnEverySecondTickAndParityCarriesOver) {
    supervisor.ConnectToTws();
    fake->settled();
    desk.Handler().onNextValidId(1);
    ASSERT_EQ(state(), Connection::Connected);
    fake->clear();

    std::vector<int> refreshed;
    for (int i = 1; i <= 5; ++i) {
        std::size_t before = fake->count("requestAllOpenOrders");
        supervisor.OnTimer();
        if (fake->count("requestAllOpenOrders") > before) refreshed.push_back(i);
    }
    EXPECT_EQ(refreshed, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(fake->count("checkMessages"), 5u);
    EXPECT_EQ(fake->count("connect"), 0u);
    EXPECT_EQ(supervisor.refreshTicks(), 5);

    setState(Connection::ConnectedSpoken);  // connected and TWS has spoken: the same rule
    fake->clear();
    supervisor.OnTimer();  // t=5: odd, poll only
    EXPECT_EQ(names(), std::vector<std::string>{"checkMessages"});
    supervisor.OnTimer();  // t=6
    EXPECT_EQ(fake->count("requestAllOpenOrders"), 1u);
}

// The filled row survives the poll-only tick and is removed only on the next refresh tick.
TEST_F(SupervisorTest, SweepRunsWithTheRefreshOnly) {
    supervisor.ConnectToTws();
    fake->settled();
    desk.Handler().onNextValidId(1);
    supervisor.OnTimer();  // t=0: refresh and sweep of an empty table
    PendingOrdersPage& orders = desk.PendingOrders();
    orders.InsertRow(0, "5");
    orders.SetRowData(0, 5);
    orders.SetCellText(0, PendingOrdersPage::ColStatus, "Filled");
    supervisor.OnTimer();  // t=1: poll only
    EXPECT_EQ(orders.RowCount(), 1);
    supervisor.OnTimer();  // t=2: the filled order goes
    EXPECT_EQ(orders.RowCount(), 0);
}

// The two closed ticks leave reconnectTicks at 2, and the seven connected ticks leave it there.
// After the close, the count reaches 5 on the third tick and 10 on the eighth.
TEST_F(SupervisorTest, LostConnectionIsRetriedWithinFiveTicksNotAtOnce) {
    supervisor.ConnectToTws();
    supervisor.OnTimer();  // t=1 while closed
    supervisor.OnTimer();  // t=2
    supervisor.ConnectToTws();
    fake->settled();
    desk.Handler().onNextValidId(1);
    for (int i = 0; i < 7; ++i) supervisor.OnTimer();  // connected: reconnectTicks untouched
    desk.Handler().onConnectionClosed();
    ASSERT_EQ(state(), Connection::Closed);
    fake->clear();
    EXPECT_EQ(ticksThatConnect(8), (std::vector<int>{3, 8})) << "the counter was never reset: t=5 and t=10";
}

// The account subscription is cancelled (first argument "0") with the same account before the
// socket closes. A stopped timer makes a later OnTimer call do nothing.
TEST_F(SupervisorTest, DisconnectUnsubscribesThenClosesAndStopsTheTimer) {
    supervisor.ConnectToTws();
    fake->settled();
    desk.Handler().onNextValidId(1);
    desk.Handler().SetUpdatesAccount("DU1A");
    fake->clear();
    EXPECT_TRUE(supervisor.DisconnectFromTws());
    EXPECT_EQ(names(), (std::vector<std::string>{"requestAccountUpdates", "disconnect"}));
    EXPECT_EQ(fake->calls[0].args, (std::vector<std::string>{"0", "DU1A"}));
    EXPECT_EQ(state(), Connection::Closed);
    EXPECT_FALSE(supervisor.timerRunning());

    fake->clear();
    supervisor.OnTimer();  // timer stopped: the tick does nothing
    EXPECT_TRUE(fake->calls.empty());
}

// DisconnectFromTws returns true even with no client or while Closed. It then makes no calls and
// leaves the timer running.
TEST_F(SupervisorTest, DisconnectWhileClosedDoesNothing) {
    EXPECT_TRUE(supervisor.DisconnectFromTws());  // no client yet
    supervisor.ConnectToTws();
    fake->clear();
    EXPECT_TRUE(supervisor.DisconnectFromTws());
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_TRUE(supervisor.timerRunning());
}

// While Connected, Reconnect unsubscribes, disconnects and connects again, reading the port at
// that moment. While Closed, it only starts a new attempt.
TEST_F(SupervisorTest, ReconnectWhileConnectedAndWhileClosed) {
    supervisor.ConnectToTws();
    fake->settled();
    desk.Handler().onNextValidId(1);
    settings.writeInt("Settings", "Port", 7497);
    fake->clear();
    supervisor.Reconnect();
    EXPECT_EQ(names(), (std::vector<std::string>{"requestAccountUpdates", "disconnect", "connect"}));
    EXPECT_EQ(fake->calls[2].args[1], "7497") << "the attempt reads the settings as they are now";
    EXPECT_TRUE(supervisor.timerRunning());

    fake->settled();
    desk.Handler().onConnectionClosed();
    fake->clear();
    supervisor.Reconnect();  // state 0: one more attempt only
    EXPECT_EQ(names(), std::vector<std::string>{"connect"});
}

// Three settles follow two attempts. The first is taken as the replaced attempt A and does
// nothing, the second completes B and sends the follow-up, and any further one is ignored.
TEST_F(SupervisorTest, OnlyTheNewestAttemptGetsTheFollowUp) {
    supervisor.ConnectToTws();  // attempt A never settles by itself (silent peer)
    fake->clear();
    EXPECT_EQ(ticksThatConnect(5), std::vector<int>{5});  // attempt B replaces A
    fake->clear();
    fake->settled();  // A reports that its socket went away
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_EQ(state(), Connection::Closed);
    fake->settled();  // B completes its handshake
    EXPECT_EQ(names(), (std::vector<std::string>{"requestIds", "requestOpenOrders", "requestAutoOpenOrders",
                                                 "requestAccountUpdates"}));
    fake->clear();
    fake->settled();  // a stray extra call changes nothing
    EXPECT_TRUE(fake->calls.empty());
}

// An attempt still open when DisconnectFromTws runs settles without follow-up requests, and state
// stays Closed.
TEST_F(SupervisorTest, AttemptEndedByDisconnectSettlesSilently) {
    supervisor.ConnectToTws();
    fake->settled();  // state 1
    for (int i = 0; i < 5; ++i) supervisor.OnTimer();  // t=5: a new attempt is open
    ASSERT_EQ(fake->count("connect"), 2u);
    fake->clear();
    supervisor.DisconnectFromTws();
    fake->settled();  // the open attempt reports its socket gone
    EXPECT_EQ(names(), (std::vector<std::string>{"requestAccountUpdates", "disconnect"}));
    EXPECT_EQ(state(), Connection::Closed);
}

// A next valid id that arrives before the settle is kept, so the settle goes straight to
// Connected; requestIds is still sent once.
TEST_F(SupervisorTest, NextValidIdBeforeTheSettleIsKept) {
    supervisor.ConnectToTws();
    desk.Handler().onNextValidId(5000);  // arrived in the same read as the handshake
    fake->settled();
    EXPECT_EQ(state(), Connection::Connected);
    EXPECT_EQ(fake->count("requestIds"), 1u);
}

// A std::exception is logged as "CException" and any other throw as "Other Exception".
// refreshTicks stays 0 because the tick stops at the throw, before the counter would advance, and
// the next tick runs normally.
TEST_F(SupervisorTest, ExceptionInATickIsLoggedAndTheTimerGoesOn) {
    supervisor.ConnectToTws();
    fake->settled();
    desk.Handler().onNextValidId(1);
    fake->throwOnCheck = FakeClient::Throw::Standard;
    supervisor.OnTimer();
    EXPECT_EQ(lastMessage(), "CException");
    EXPECT_EQ(supervisor.refreshTicks(), 0) << "the tick ended at the throw";
    fake->throwOnCheck = FakeClient::Throw::Other;
    supervisor.OnTimer();
    EXPECT_EQ(lastMessage(), "Other Exception");
    EXPECT_TRUE(supervisor.timerRunning());
    fake->throwOnCheck = FakeClient::Throw::Nothing;
    fake->clear();
    supervisor.OnTimer();
    EXPECT_EQ(names(), (std::vector<std::string>{"checkMessages", "requestAllOpenOrders"}));
}

// Report 0 gives NotFound then Answered, and report 1 gives NoWindowManager. Only the failure is
// logged, and only after processEvents, because delivery is posted to this thread. Later failures
// from either report add no second line.
TEST_F(SupervisorTest, AnUnansweredPromptIsLoggedOnceOnTheProgramsThread) {
    supervisor.ConnectToTws();
    supervisor.ConnectToTws();
    ASSERT_EQ(promptReports.size(), 2u);
    reportFromWorker(promptReports[0], PromptOutcome::NotFound);
    reportFromWorker(promptReports[0], PromptOutcome::Answered);
    reportFromWorker(promptReports[1], PromptOutcome::NoWindowManager);
    EXPECT_EQ(desk.Messages().RowCount(), 0) << "nothing reaches the log from the worker's own thread";
    QCoreApplication::processEvents();
    ASSERT_EQ(desk.Messages().RowCount(), 1);
    EXPECT_EQ(lastMessage(),
              "TWS's connection prompt was found but could not be answered: no window manager runs on the display");

    reportFromWorker(promptReports[0], PromptOutcome::NotActivated);
    reportFromWorker(promptReports[1], PromptOutcome::NoWindowManager);
    QCoreApplication::processEvents();
    EXPECT_EQ(desk.Messages().RowCount(), 1) << "said once per run";
}

// Each run of the program on its own: the one line that the first report gives.
TEST(SupervisorPromptReports, EachOutcomeAndWhatTheLogSays) {
    qtApp();
    // Each case builds a new desk and supervisor so the once-per-run rule cannot hide a later
    // case. NotFound and Answered log nothing; each failure logs its line and highlights once.
    const std::pair<PromptOutcome, std::string> cases[] = {
        {PromptOutcome::NotFound, ""},
        {PromptOutcome::Answered, ""},
        {PromptOutcome::NoWindowManager,
         "TWS's connection prompt was found but could not be answered: no window manager runs on the display"},
        {PromptOutcome::NotActivated,
         "TWS's connection prompt was found but could not be answered: the window manager did not activate it"},
        {PromptOutcome::NoXTest,
         "TWS's connection prompt was found but could not be answered: the X server has no XTEST extension"},
    };
    for (const auto& [outcome, text] : cases) {
        MemorySettings settings;
        testing::FixedClock clock;
        OrderDesk desk(settings, clock);
        int highlights = 0;
        desk.Messages().setHighlightHandler([&highlights] { ++highlights; });
        ConnectionSupervisor supervisor(
            desk, [](TwsEvents*, ConnectionSupervisor::ClientHooks) { return std::make_unique<RecordingTwsClient>(); });
        ConnectionSupervisor::PromptReport report;
        supervisor.setPromptAcceptor([&report](ConnectionSupervisor::PromptReport r) { report = std::move(r); });
        supervisor.ConnectToTws();
        reportFromWorker(report, outcome);
        QCoreApplication::processEvents();
        EXPECT_EQ(desk.Messages().RowCount() ? desk.Messages().CellText(0, 0) : "", text);
        EXPECT_EQ(highlights, text.empty() ? 0 : 1) << "the Messages tab lights up";
    }
}

// Reports kept past the supervisor's destruction must still be callable. Whether posted before or
// called after it goes, they add nothing to the log.
TEST(SupervisorPromptReports, OutliveTheSupervisor) {
    qtApp();
    MemorySettings settings;
    testing::FixedClock clock;
    OrderDesk desk(settings, clock);
    std::vector<ConnectionSupervisor::PromptReport> reports;
    {
        ConnectionSupervisor supervisor(desk, [](TwsEvents*, ConnectionSupervisor::ClientHooks) {
            return std::make_unique<RecordingTwsClient>();
        });
        supervisor.setPromptAcceptor(
            [&reports](ConnectionSupervisor::PromptReport report) { reports.push_back(std::move(report)); });
        supervisor.ConnectToTws();
        supervisor.ConnectToTws();
        // Posted, not yet delivered, when the supervisor goes.
        reportFromWorker(reports[0], PromptOutcome::NoWindowManager);
    }
    reportFromWorker(reports[1], PromptOutcome::NoWindowManager);  // after it went
    QCoreApplication::processEvents();
    EXPECT_EQ(desk.Messages().RowCount(), 0);
}

// A TWS that keeps the socket open and stops answering: asked for the time
// after 3 s of quiet, given up 5 s after an unanswered question.
TEST_F(SupervisorTest, ASilentTwsIsAskedAndThenGivenUp) {
    using std::chrono::milliseconds;
    // Trace: at 2999 ms nothing is sent; at 3000 ms the time is asked. Data arrives at 7000, so
    // 9000 is only 2000 ms of quiet, and 10000 asks again. At 14999 it is still waiting; at 15000,
    // 5000 ms after that question, the supervisor disconnects, logs, highlights, emits
    // twsNotAnswering once and stops the watch.
    SilenceWatch::TimePoint now{};
    supervisor.setNow([&] { return now; });
    int highlights = 0;
    desk.Messages().setHighlightHandler([&] { ++highlights; });
    int givenUp = 0;
    QObject::connect(&supervisor, &ConnectionSupervisor::twsNotAnswering, [&] { ++givenUp; });
    supervisor.ConnectToTws();
    fake->settled();
    desk.Handler().onNextValidId(1);
    ASSERT_TRUE(supervisor.silenceWatchActive());
    fake->clear();

    now += milliseconds(2999);
    supervisor.CheckSilence();
    EXPECT_TRUE(fake->calls.empty());
    now += milliseconds(1);
    supervisor.CheckSilence();
    EXPECT_EQ(names(), std::vector<std::string>{"requestCurrentTime"});

    // Anything at all answers; quiet starts over from there.
    now += milliseconds(4000);
    fake->received();
    fake->clear();
    now += milliseconds(2000);
    supervisor.CheckSilence();
    EXPECT_TRUE(fake->calls.empty());
    now += milliseconds(1000);
    supervisor.CheckSilence();
    EXPECT_EQ(names(), std::vector<std::string>{"requestCurrentTime"});

    fake->clear();
    now += milliseconds(4999);
    supervisor.CheckSilence();
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_EQ(state(), Connection::Connected) << "still connected";
    EXPECT_EQ(givenUp, 0);
    now += milliseconds(1);
    supervisor.CheckSilence();
    EXPECT_EQ(names(), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(lastMessage(), "TWS is not answering");
    EXPECT_EQ(highlights, 1);
    EXPECT_EQ(givenUp, 1);
    EXPECT_EQ(state(), Connection::Closed);
    EXPECT_FALSE(supervisor.silenceWatchActive());

    // The ordinary retry takes over; the new connection is watched afresh.
    fake->clear();
    // With the watch stopped and the state Closed, the usual every-fifth-tick retry starts exactly
    // one attempt within five ticks.
    std::vector<int> attempts = ticksThatConnect(5);
    ASSERT_EQ(attempts.size(), 1u);
    fake->settled();
    EXPECT_TRUE(supervisor.silenceWatchActive());
}

// The watch starts at the settle, not at the next valid id. It stops when the peer closes, so
// CheckSilence then sends nothing even after 30 s, and it also stops on DisconnectFromTws.
TEST_F(SupervisorTest, TheSilenceWatchRunsOnlyWhileAConnectionIsUp) {
    SilenceWatch::TimePoint now{};
    supervisor.setNow([&] { return now; });
    supervisor.ConnectToTws();
    EXPECT_FALSE(supervisor.silenceWatchActive()) << "no handshake yet";
    fake->settled();
    EXPECT_TRUE(supervisor.silenceWatchActive());
    desk.Handler().onConnectionClosed();
    fake->clear();
    now += std::chrono::seconds(30);
    supervisor.CheckSilence();  // the peer closed meanwhile: nothing to ask
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_FALSE(supervisor.silenceWatchActive());

    supervisor.ConnectToTws();
    fake->settled();
    desk.Handler().onNextValidId(1);
    supervisor.DisconnectFromTws();
    EXPECT_FALSE(supervisor.silenceWatchActive());
}

TEST_F(SupervisorTest, TheRealTimerDrivesTheTicks) {
    supervisor.ConnectToTws();
    fake->clear();
    // One real tick is enough to see the wiring; the loop runs until it has
    // come (a loaded machine may be late), with a bound only against a hang.
    QTimer wake;  // so the wait below also ends when no tick ever comes
    // The 100 ms wake makes WaitForMoreEvents return regularly, so the loop can check its
    // conditions even if no supervisor tick arrives.
    wake.start(100);
    QElapsedTimer waited;
    waited.start();
    // Waits until reconnectTicks reaches 2, giving up after 60 s only so a broken timer cannot
    // hang the test run.
    while (supervisor.reconnectTicks() < 2 && waited.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(supervisor.reconnectTicks(), 2);
    EXPECT_EQ(names(), std::vector<std::string>{}) << "closed: the first tick neither polls nor retries";
}

}  // namespace
}  // namespace ordrelay
