// What the desk makes of the pacer's reports: log lines at the start and
// end of pacing and for a drop, and a request refused for a full queue
// treated as one made while disconnected, without touching the connection.
#include "desk/pacing_reporter.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/messages_page.h"
#include "desk/order_desk.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
#include "protocol/memory_transport.h"
#include "protocol/paced_tws_client.h"
#include "support/fake_pacer_timer.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

// A client whose pacer refuses every order request, as a full queue does.
class RefusingClient : public testing::RecordingTwsClient, public RequestPacing {
public:
    PacingListener* listener = nullptr;
    bool refuse = false;

    void placeOrder(int orderId, const Contract& contract, const Order& order) override {
        if (refuse && listener) return listener->onRequestRefused(orderId, 4096);
        RecordingTwsClient::placeOrder(orderId, contract, order);
    }
    void cancelOrder(int orderId) override {
        if (refuse && listener) return listener->onRequestRefused(orderId, 4096);
        RecordingTwsClient::cancelOrder(orderId);
    }

    void setMaxRate(int) override {}
    int maxRate() const override { return 45; }
    void setPacingListener(PacingListener* l) override { listener = l; }
    std::size_t waiting() const override { return 0; }
    bool holdsOrderRequest(int) const override { return false; }
    std::chrono::milliseconds expectedDrain() const override { return {}; }
};

OrderParams limitBuy(int orderId = 0, double limit = 95.5) {
    OrderParams p;
    p.orderId = orderId;
    p.ticker = "IBM";
    p.action = "BUY";
    p.orderType = "LMT";
    p.quantity = 100;
    p.limitPrice = limit;
    p.timeInForce = "DAY";
    p.transmit = true;
    p.priceStep = 0.01;
    return p;
}

class PacingReporterTest : public ::testing::Test {
protected:
    PacingReporterTest() : desk(settings, clock) {
        desk.SetClient(&client);
        desk.SetPacing(&client);
        desk.Handler().SetConnectionState(Connection::Connected);
    }

    std::vector<std::string> log() {
        std::vector<std::string> lines;
        for (int row = desk.Messages().RowCount() - 1; row >= 0; --row)
            lines.push_back(desk.Messages().CellText(row, MessagesPage::ColMessage));
        return lines;
    }
    std::string status(int id) { return desk.OrderStatusText(id, false); }

    MemorySettings settings;
    testing::FixedClock clock;
    OrderDesk desk;
    RefusingClient client;
};

TEST_F(PacingReporterTest, PacingIsLoggedWhenItStartsEndsAndDrops) {
    ASSERT_NE(client.listener, nullptr);
    client.listener->onPacingStarted(1);
    client.listener->onPacingEnded(156, 99);
    client.listener->onPacingStarted(1);
    client.listener->onPacingEnded(1, 1);
    client.listener->onWaitingDropped(37);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Pacing started: requests wait their turn to stay within 45 messages a second",
                         "Pacing ended: 156 requests waited, 99 refresh requests merged into one waiting",
                         "Pacing started: requests wait their turn to stay within 45 messages a second",
                         "Pacing ended: 1 request waited, 1 refresh request merged into one waiting",
                         "The connection went with 37 requests waiting; each is treated as made while not connected",
                     }));
    // An attempt TWS refuses before its next valid id (client id in use)
    // held only the handshake: its reason stays the newest line.
    desk.Handler().SetConnectionState(Connection::Closed);
    desk.Handler().SetConnectionState(Connection::Connecting);
    desk.Handler().onError(-1, 326, "Unable to connect as the client id is already in use.");
    client.listener->onWaitingDropped(2);
    EXPECT_EQ(desk.LastErrorText(0), "ID=-1. Error 326. Unable to connect as the client id is already in use.");
    desk.SetPacing(nullptr);
    EXPECT_EQ(client.listener, nullptr);
}

TEST_F(PacingReporterTest, ARefusedRequestIsTreatedAsMadeWhileDisconnected) {
    const int working = desk.SubmitOrder(limitBuy());
    desk.Handler().onOrderStatus(working, "Submitted", 0, 100, 0, 0, 0, 0, 0, "");
    client.refuse = true;

    // A new order shows the error; a change of a working order leaves it working.
    const int fresh = desk.SubmitOrder(limitBuy());
    EXPECT_EQ(status(fresh), "Error");
    EXPECT_EQ(desk.LastErrorText(fresh), "504. Not connected");
    EXPECT_EQ(desk.SubmitOrder(limitBuy(working, 96.0)), working);
    EXPECT_EQ(status(working), "Submitted");
    EXPECT_TRUE(desk.CancelOrderById(working));
    EXPECT_EQ(status(working), "Submitted");
    EXPECT_EQ(desk.LastErrorText(working), "504. Not connected");

    // The connection is up all the while.
    EXPECT_EQ(desk.Handler().ConnectionState(), Connection::Connected);
    const std::vector<std::string> lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ID=" + std::to_string(working) + ". Error 504. Not connected"),
              2);
    EXPECT_EQ(lines.front(), "Request refused: 4096 requests are waiting for TWS already");
}

// The desk behind the real pacer and socket client: requests about orders
// still wait when the connection goes. Each is then treated as one made
// while disconnected, however TWS reported the orders meanwhile.
class QueuedRequestsTest : public ::testing::Test {
protected:
    QueuedRequestsTest() : desk(settings, clock) {
        auto timer = std::make_unique<testing::FakePacerTimer>();
        fakeClock = timer.get();
        client = std::make_unique<PacedTwsClient>(std::make_unique<TwsSocketClient>(&desk.Handler(), tws.factory()),
                                                  &desk.Handler(), std::move(timer), 2);
        desk.SetClient(client.get());
        desk.SetPacing(client.get());
        client->connect("", 7496, 0);
        tws.acceptConnection();
        tws.deliver(std::string("39\0t\0", 5));
        desk.Handler().onNextValidId(1000);
    }
    ~QueuedRequestsTest() override {
        desk.SetPacing(nullptr);
        desk.SetClient(nullptr);
    }

    std::string status(int id) { return desk.OrderStatusText(id, false); }
    void report(int id, const std::string& text) {
        desk.Handler().onOrderStatus(id, text, 0, 100, 0, 0, 0, 0, 0, "");
    }
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        for (int row = desk.Messages().RowCount() - 1; row >= 0; --row)
            lines.push_back(desk.Messages().CellText(row, MessagesPage::ColMessage));
        return lines;
    }

    MemorySettings settings;
    testing::FixedClock clock;
    OrderDesk desk;
    MemoryTransport tws;
    testing::FakePacerTimer* fakeClock = nullptr;
    std::unique_ptr<PacedTwsClient> client;
};

TEST_F(QueuedRequestsTest, WaitingRequestsDroppedWithTheConnectionFollowTheNotConnectedRules) {
    const int working = desk.SubmitOrder(limitBuy());  // two messages: the window is full
    report(working, "Submitted");

    EXPECT_EQ(desk.SubmitOrder(limitBuy(working, 96.0)), working);  // a modification waits
    EXPECT_TRUE(desk.CancelOrderById(working));                      // and a cancel behind it
    const int fresh = desk.SubmitOrder(limitBuy());                  // a new order waits
    desk.CancelOrderById(fresh);                                     // and its cancel
    // TWS speaks of the working order while its changes still wait: that
    // answers nothing of them.
    report(working, "Submitted");
    EXPECT_TRUE(client->holdsOrderRequest(working));
    ASSERT_EQ(client->waiting(), 5u);  // two places, two cancels, one refresh

    tws.closeByPeer();
    EXPECT_EQ(client->waiting(), 0u);
    // The changes of working orders did not go out: they work on, with the reason.
    EXPECT_EQ(status(working), "Submitted");
    EXPECT_EQ(desk.LastErrorText(working), "504. Not connected");
    // A new order that never went out is an error, as when placed while disconnected.
    EXPECT_EQ(status(fresh), "Error");
    EXPECT_EQ(desk.LastErrorText(fresh), "504. Not connected");
    const std::vector<std::string> lines = log();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.rfind("The connection went with ", 0) == 0 &&
                                      l.find(" requests waiting; each is treated as made while not connected") !=
                                          std::string::npos;
                           }),
              lines.end());
}

TEST_F(QueuedRequestsTest, AChangeBehindAWaitingOrderOnlyFailsTheOrderIfTheOrderItselfStillWaited) {
    desk.CancelOrderById(5000);  // one message now...
    fakeClock->advance(std::chrono::milliseconds(500));
    desk.CancelOrderById(5001);  // ...and one later fill the window
    const int order = desk.SubmitOrder(limitBuy());  // waits
    EXPECT_EQ(desk.SubmitOrder(limitBuy(order, 96.0)), order);  // its modification waits behind it
    ASSERT_EQ(client->orderRequestsHeld(order), 2);
    // The window moves on by one: the order itself goes out, its modification still waits.
    fakeClock->advance(std::chrono::milliseconds(600));
    ASSERT_EQ(client->orderRequestsHeld(order), 1);

    tws.closeByPeer();  // its report lost with the connection
    EXPECT_EQ(status(order), "PreSubmitted");  // the settling round after the reconnect says more
    EXPECT_EQ(desk.LastErrorText(order), "504. Not connected");
}

}  // namespace
}  // namespace ordrelay
