// The socket client behind the pacer, over the in-memory transport and a
// fake clock: what reaches the wire and when, and what the program hears of
// requests that could not go out.
#include "protocol/paced_tws_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/forwarding_tws_client.h"
#include "protocol/memory_transport.h"
#include "protocol/requests.h"
#include "support/fake_pacer_timer.h"
#include "support/recording_events.h"

namespace ordrelay {
namespace {

using namespace std::chrono_literals;
using testing::FakePacerTimer;
using testing::RecordingEvents;
using Log = std::vector<std::string>;

// Frames each field with one trailing NUL byte, so wire({"37"}) gives the three bytes '3', '7',
// '\0' and the tests can write server messages and expected output field by field.
std::string wire(std::initializer_list<std::string> fields) {
    std::string bytes;
    for (const std::string& f : fields) {
        bytes += f;
        bytes.push_back('\0');
    }
    return bytes;
}

// The expected bytes of a request come from the compose functions, so the tests compare the wire
// against them instead of spelling out each request's fields.
std::string cancelOrder(int id) {
    std::string m;
    composeCancelOrder(m, id);
    return m;
}
std::string openOrders() {
    std::string m;
    composeRequestOpenOrders(m);
    return m;
}
std::string currentTime() {
    std::string m;
    composeRequestCurrentTime(m);
    return m;
}
// The line RecordingEvents logs for a 504 error; requests that carry no id, such as
// requestOpenOrders, are reported with id -1.
std::string err504(int id) { return "onError(" + std::to_string(id) + ",504,\"Not connected\")"; }

// Pacing reports land in the same log as the events, so their order shows.
class Events : public RecordingEvents, public PacingListener {
public:
    // Each pacing report is logged as a short call-like string, alongside the events, so one
    // vector shows the order of both.
    void onPacingStarted(std::size_t waiting) override { log.push_back("started(" + std::to_string(waiting) + ")"); }
    void onPacingEnded(std::size_t waited, std::size_t merged) override {
        log.push_back("ended(" + std::to_string(waited) + "," + std::to_string(merged) + ")");
    }
    void onWaitingDropped(std::size_t count) override { log.push_back("dropped(" + std::to_string(count) + ")"); }
    void onRequestRefused(int id, std::size_t waiting) override {
        log.push_back("refused(" + std::to_string(id) + "," + std::to_string(waiting) + ")");
    }
};

// The client runs over the in-memory transport with a fake timer; rate is how many requests go out
// at once before later ones wait a window, capacity bounds the waiting queue, and wrap is placed
// between the pacer and the socket client.
class PacedClientTest : public ::testing::Test {
protected:
    explicit PacedClientTest(int rate = 3, std::size_t capacity = RequestPacer::DEFAULT_CAPACITY,
                             const WireWrapper& wrap = {}) {
        // The raw pointer is taken before the timer's ownership moves into the client; it stays
        // usable as long as the client lives, since the fixture owns both.
        auto timer = std::make_unique<FakePacerTimer>();
        clock = timer.get();
        client = std::make_unique<PacedTwsClient>(std::make_unique<TwsSocketClient>(&events, tws.factory()), wrap,
                                                  &events, std::move(timer), rate, capacity);
        client->setPacingListener(&events);
    }

    // Delivers the server's opening message so the socket client counts as connected, then throws
    // away the handshake bytes and the log so each test sees only its own traffic.
    void connectAndHandshake() {
        ASSERT_TRUE(client->connect("", 7496, 0));
        tws.acceptConnection();
        tws.deliver(wire({"39", "20261216 09:30:00 CET"}));
        ASSERT_TRUE(client->socketClient().isConnected());
        tws.takeWritten();
        events.log.clear();
    }

    MemoryTransport tws;
    Events events;
    FakePacerTimer* clock = nullptr;
    std::unique_ptr<PacedTwsClient> client;
};

// Before the handshake nothing is queued: each request is reported at once with its id, or -1 for
// open orders, and the only bytes written are the single field connect sends.
TEST_F(PacedClientTest, BeforeTheHandshakeRequestsAreNotConnectedAtOnce) {
    client->cancelOrder(5);
    client->requestOpenOrders();
    ASSERT_TRUE(client->connect("", 7496, 0));
    tws.acceptConnection();
    client->cancelOrder(6);
    EXPECT_EQ(events.log, (Log{err504(5), err504(-1), err504(6)}));
    EXPECT_EQ(client->waiting(), 0u);
    EXPECT_EQ(tws.written(), wire({"37"}));
}

// The rate is 3, so the first three requests go out at once. Of the next four, the second
// requestOpenOrders merges with the one already waiting, leaving 3 waiting; when the window ends
// the two cancels go out ahead of the open-orders request, and ended(3,1) reports 3 waited and 1
// merged.
TEST_F(PacedClientTest, OverTheLimitRequestsWaitAWindowAndOrdersGoFirst) {
    connectAndHandshake();
    client->cancelOrder(1);
    client->requestOpenOrders();
    client->requestCurrentTime();
    EXPECT_EQ(tws.takeWritten(), cancelOrder(1) + openOrders() + currentTime());

    client->requestOpenOrders();
    client->cancelOrder(2);
    client->requestOpenOrders();  // joins the one waiting
    client->cancelOrder(3);
    EXPECT_EQ(tws.written(), "");
    EXPECT_EQ(client->waiting(), 3u);
    EXPECT_EQ(client->expectedDrain(), PacedTwsClient::WINDOW);
    EXPECT_EQ(events.log, (Log{"started(1)"}));

    // One millisecond short of the window nothing leaves, so the wait is the full window.
    clock->advance(PacedTwsClient::WINDOW - 1ms);
    EXPECT_EQ(tws.written(), "");
    clock->advance(1ms);
    EXPECT_EQ(tws.takeWritten(), cancelOrder(2) + cancelOrder(3) + openOrders());
    EXPECT_EQ(events.log, (Log{"started(1)", "ended(3,1)"}));
}

// Cancels 1 to 3 use the rate; open orders, cancel 4 and requestIds wait. On close the three are
// counted as dropped, and only the two with ids get a 504. The timer is disarmed, so 5s later
// nothing is written.
TEST_F(PacedClientTest, WaitingRequestsAreReportedNotConnectedWhenThePeerCloses) {
    connectAndHandshake();
    for (int id = 1; id <= 3; ++id) client->cancelOrder(id);
    client->requestOpenOrders();
    client->cancelOrder(4);
    client->requestIds(10000);
    tws.takeWritten();
    events.log.clear();

    tws.closeByPeer();
    EXPECT_EQ(events.log,
              (Log{"onConnectionClosed()", "dropped(3)", err504(4), err504(10000)}));
    EXPECT_EQ(client->waiting(), 0u);
    EXPECT_FALSE(clock->armed());
    clock->advance(5s);
    EXPECT_EQ(tws.written(), "");
}

// Four cancels at rate 3 leave one waiting, and disconnect drops it. After 5s the window has
// passed, so 5 to 7 go and 8 waits; connect, called again without disconnect, drops it the same
// way.
TEST_F(PacedClientTest, WaitingRequestsAreReportedNotConnectedOnDisconnectAndReconnect) {
    connectAndHandshake();
    for (int id = 1; id <= 4; ++id) client->cancelOrder(id);
    events.log.clear();
    client->disconnect();
    EXPECT_EQ(events.log, (Log{"dropped(1)", err504(4)}));

    connectAndHandshake();
    clock->advance(5s);
    for (int id = 5; id <= 8; ++id) client->cancelOrder(id);
    events.log.clear();
    ASSERT_TRUE(client->connect("", 7496, 0));
    EXPECT_EQ(events.log, (Log{"dropped(1)", err504(8)}));
}

// Every request of the interface waits its turn, goes out as the socket
// client writes it, and when dropped is reported with the id the socket
// client itself reports while not connected.
TEST_F(PacedClientTest, EveryRequestIsPacedAndDroppedAsTheSocketClientWouldReportIt) {
    // Ensures the table keeps 28 entries, so a lost line fails the test instead of silently
    // shrinking its coverage.
    Contract contract;
    contract.symbol = "IBM";
    Order order;
    order.action = "BUY";
    ExecutionFilter filter;
    ScannerSubscription scan;
    struct Case {
        const char* name;
        std::function<void(TwsClient&)> call;
    };
    const std::vector<Case> cases = {
        {"requestMarketData", [&](TwsClient& c) { c.requestMarketData(11, contract, "233", false); }},
        {"cancelMarketData", [&](TwsClient& c) { c.cancelMarketData(12); }},
        {"placeOrder", [&](TwsClient& c) { c.placeOrder(13, contract, order); }},
        {"cancelOrder", [&](TwsClient& c) { c.cancelOrder(14); }},
        {"requestOpenOrders", [&](TwsClient& c) { c.requestOpenOrders(); }},
        {"requestAccountUpdates", [&](TwsClient& c) { c.requestAccountUpdates(true, "DU1A"); }},
        {"requestExecutions", [&](TwsClient& c) { c.requestExecutions(filter); }},
        {"requestIds", [&](TwsClient& c) { c.requestIds(15); }},
        {"requestContractDetails", [&](TwsClient& c) { c.requestContractDetails(contract); }},
        {"requestMarketDepth", [&](TwsClient& c) { c.requestMarketDepth(16, contract, 5); }},
        {"cancelMarketDepth", [&](TwsClient& c) { c.cancelMarketDepth(17); }},
        {"requestNewsBulletins", [&](TwsClient& c) { c.requestNewsBulletins(true); }},
        {"cancelNewsBulletins", [&](TwsClient& c) { c.cancelNewsBulletins(); }},
        {"setServerLogLevel", [&](TwsClient& c) { c.setServerLogLevel(3); }},
        {"requestAutoOpenOrders", [&](TwsClient& c) { c.requestAutoOpenOrders(true); }},
        {"requestAllOpenOrders", [&](TwsClient& c) { c.requestAllOpenOrders(); }},
        {"requestManagedAccounts", [&](TwsClient& c) { c.requestManagedAccounts(); }},
        {"requestFaData", [&](TwsClient& c) { c.requestFaData(1); }},
        {"replaceFaData", [&](TwsClient& c) { c.replaceFaData(1, "<xml/>"); }},
        {"requestHistoricalData",
         [&](TwsClient& c) { c.requestHistoricalData(18, contract, "20261216", "1 D", "1 min", "TRADES", 1, 1); }},
        {"exerciseOptions", [&](TwsClient& c) { c.exerciseOptions(19, contract, 1, 2, "DU1", 0); }},
        {"cancelHistoricalData", [&](TwsClient& c) { c.cancelHistoricalData(20); }},
        {"requestRealTimeBars", [&](TwsClient& c) { c.requestRealTimeBars(21, contract, 5, "TRADES", true); }},
        {"cancelRealTimeBars", [&](TwsClient& c) { c.cancelRealTimeBars(22); }},
        {"cancelScannerSubscription", [&](TwsClient& c) { c.cancelScannerSubscription(23); }},
        {"requestScannerParameters", [&](TwsClient& c) { c.requestScannerParameters(); }},
        {"requestScannerSubscription", [&](TwsClient& c) { c.requestScannerSubscription(24, scan); }},
        {"requestCurrentTime", [&](TwsClient& c) { c.requestCurrentTime(); }},
    };
    ASSERT_EQ(cases.size(), 28u);

    // For each case, first record what the socket client writes for the call and what it reports
    // while disconnected; exactly one event is required, so notConnected[0] exists below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the socket client writes, and what it reports while not connected.
        connectAndHandshake();
        c.call(client->socketClient());
        const std::string expected = tws.takeWritten();
        client->socketClient().disconnect();
        events.log.clear();
        c.call(client->socketClient());
        const Log notConnected = events.log;
        ASSERT_EQ(notConnected.size(), 1u);

        connectAndHandshake();
        clock->advance(5s);
        // After 5s the earlier window has passed, and three requestManagedAccounts use up the rate
        // of 3, so the case's request is the fourth and must wait.
        for (int i = 0; i < 3; ++i) client->requestManagedAccounts();
        tws.takeWritten();
        c.call(*client);
        EXPECT_EQ(tws.written(), "");
        EXPECT_EQ(client->waiting(), 1u);
        clock->advance(PacedTwsClient::WINDOW);
        // After one window the waiting request leaves with exactly the bytes the socket client
        // wrote directly.
        EXPECT_EQ(tws.takeWritten(), expected);

        // The rate is used up again, so the case's request waits and is the single one the
        // disconnect drops.
        clock->advance(5s);
        for (int i = 0; i < 3; ++i) client->requestManagedAccounts();
        c.call(*client);
        events.log.clear();
        client->disconnect();
        // A dropped request with an id reports as the socket client would;
        // one without (id -1) is only counted, so it cannot hide TWS's own
        // reason for closing in the connection's Last Error.
        if (notConnected[0] == err504(-1))
            EXPECT_EQ(events.log, (Log{"dropped(1)"}));
        else
            EXPECT_EQ(events.log, (Log{"dropped(1)", notConnected[0]}));
    }
}

// What a journal's tee between the pacer and the socket client sees: a
// request when it leaves, not while it waits, and never one that was dropped.
class WireLog final : public ForwardingTwsClient {
public:
    // Only cancelOrder is logged, before it is forwarded, into the same log as the pacing reports,
    // so the test can see when a cancel reaches the socket client.
    WireLog(TwsClient& socket, Log& log) : ForwardingTwsClient(socket), log_(log) {}
    void cancelOrder(int orderId) override {
        log_.push_back("wire cancelOrder(" + std::to_string(orderId) + ")");
        ForwardingTwsClient::cancelOrder(orderId);
    }

private:
    Log& log_;
};

// Rate 2, with WireLog wrapped around the socket client.
class WireTest : public PacedClientTest {
protected:
    WireTest()
        : PacedClientTest(2, RequestPacer::DEFAULT_CAPACITY,
                          [this](TwsClient& socket) { return std::make_unique<WireLog>(socket, events.log); }) {}
};

// Cancels 1 and 2 pass the wire at once; 3 starts pacing and 4 joins it. At the window's end 3 and
// 4 pass before ended(2,0). Cancel 5 arrives after the new window's two, waits, and is dropped on
// close without ever reaching the wire.
TEST_F(WireTest, ARequestPassesTheWireWhenItLeavesThePacer) {
    connectAndHandshake();
    for (int id = 1; id <= 4; ++id) client->cancelOrder(id);
    EXPECT_EQ(events.log, (Log{"wire cancelOrder(1)", "wire cancelOrder(2)", "started(1)"}));
    events.log.clear();
    clock->advance(PacedTwsClient::WINDOW);
    EXPECT_EQ(events.log, (Log{"wire cancelOrder(3)", "wire cancelOrder(4)", "ended(2,0)"}));
    EXPECT_EQ(tws.takeWritten(), cancelOrder(1) + cancelOrder(2) + cancelOrder(3) + cancelOrder(4));

    client->cancelOrder(5);
    events.log.clear();
    tws.closeByPeer();  // 5 waited and never left
    EXPECT_EQ(events.log, (Log{"onConnectionClosed()", "dropped(1)", err504(5)}));
}

// A TWS that stops reading: nothing more is handed to the socket, the queue
// fills to its bound, and then requests are refused, not kept.
class StalledPeerTest : public PacedClientTest {
protected:
    // A high rate of 45 so the rate never holds a request back, and a queue bound of 4.
    StalledPeerTest() : PacedClientTest(45, 4) {}
};

// The send capacity fits cancel 1 and two bytes of cancel 2, leaving the rest of cancel 2 pending
// in the socket client.
TEST_F(StalledPeerTest, TheQueueFillsToItsBoundAndRefusesTheRest) {
    connectAndHandshake();
    tws.setSendCapacity(cancelOrder(1).size() + 2);
    client->cancelOrder(1);
    client->cancelOrder(2);  // taken in part: the rest waits in the send buffer
    EXPECT_GT(client->socketClient().pendingOutput(), 0u);
    // While output is pending the pacer holds requests: 3 to 6 fill the queue of 4, and 7 and 8
    // are refused with 4 waiting.
    for (int id = 3; id <= 8; ++id) client->cancelOrder(id);
    EXPECT_EQ(client->waiting(), 4u);
    EXPECT_EQ(events.log, (Log{"started(1)", "refused(7,4)", "refused(8,4)"}));
    // Less than a whole cancel is pending, which shows cancel 2 was partly taken.
    EXPECT_LT(client->socketClient().pendingOutput(), cancelOrder(2).size());

    // Time alone releases nothing while the socket is still blocked.
    clock->advance(1s);
    EXPECT_EQ(client->waiting(), 4u);
    tws.makeWritable();
    EXPECT_EQ(client->socketClient().pendingOutput(), 0u);
    // Once the socket drains, the pacer's next retry sends 3 to 6; the refused 7 and 8 never reach
    // the wire.
    clock->advance(RequestPacer::BACKLOG_RETRY);
    EXPECT_EQ(client->waiting(), 0u);
    EXPECT_EQ(tws.takeWritten(), cancelOrder(1) + cancelOrder(2) + cancelOrder(3) + cancelOrder(4) + cancelOrder(5) +
                                     cancelOrder(6));
}

}  // namespace
}  // namespace ordrelay
