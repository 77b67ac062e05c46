// The guard as the desk runs it: a refused order sends nothing and leaves no
// row; a bracket is judged whole when its last member is transmitted; the
// halt is read from and kept in the settings.
#include "desk/desk_guard.h"

#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "desk/order_desk.h"
#include "desk/order_params.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
#include "desk/wall_clock.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

OrderParams order(const std::string& action, int quantity, const std::string& type, double limit, double stop,
                  bool transmit, int parentId = 0) {
    OrderParams p;
    p.ticker = "IBM";
    p.action = action;
    p.orderType = type;
    p.quantity = quantity;
    p.limitPrice = limit;
    p.stopPrice = stop;
    p.timeInForce = std::string("DAY");
    p.transmit = transmit;
    p.priceStep = 0.01;
    p.parentId = parentId;
    return p;
}

class DeskGuardTest : public ::testing::Test {
protected:
    explicit DeskGuardTest(const char* guardLimit = "MaxOrderQuantity") {
        settings.writeText("Guard", guardLimit, "100");
    }
    void start() {
        desk = std::make_unique<OrderDesk>(settings, clock);
        desk->SetClient(&client);
        desk->Handler().onNextValidId(1000);
    }

    MemorySettings settings;
    testing::FixedClock clock;
    testing::RecordingTwsClient client;
    std::unique_ptr<OrderDesk> desk;
};

TEST_F(DeskGuardTest, ARefusedOrderSendsNothingAndLeavesNoRow) {
    start();
    EXPECT_EQ(desk->SubmitOrder(order("BUY", 101, "LMT", 10.0, 0.0, true)), 0);
    EXPECT_EQ(desk->LastRefusal().outcome, GuardOutcome::Refused);
    EXPECT_EQ(desk->LastRefusal().rule, "MaxOrderQuantity");
    EXPECT_EQ(client.count("placeOrder"), 0u);
    EXPECT_EQ(desk->PendingOrders().RowCount(), 0);

    const int id = desk->SubmitOrder(order("BUY", 100, "LMT", 10.0, 0.0, true));  // at the limit: goes
    EXPECT_GT(id, 0);
    EXPECT_TRUE(desk->LastRefusal().passed());
    EXPECT_EQ(client.count("placeOrder"), 1u);
}

// The day is worked out once and kept until the clock leaves it, either way.
TEST_F(DeskGuardTest, TheGuardsDayFollowsTheWallClockPastMidnightAndBack) {
    start();
    const auto dayOf = [](std::chrono::system_clock::time_point t) {
        const std::time_t time = std::chrono::system_clock::to_time_t(t);
        std::tm local{};
        localtime_r(&time, &local);
        return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    };
    const int today = desk->Guard().localDay();
    for (const auto offset : {std::chrono::hours(24), std::chrono::hours(-48), std::chrono::hours(0)}) {
        wall_clock::Drive(1.0, std::chrono::duration_cast<std::chrono::seconds>(offset));
        EXPECT_EQ(desk->Guard().localDay(), dayOf(wall_clock::Now())) << offset.count() << " h";
        if (offset.count() != 0) {
            EXPECT_NE(desk->Guard().localDay(), today) << offset.count() << " h";
        }
    }
}

TEST_F(DeskGuardTest, ABracketIsJudgedWholeWhenItsLastMemberIsTransmitted) {
    start();
    // Kept back, nothing works at TWS yet: not judged until transmitted.
    const int parent = desk->SubmitOrder(order("BUY", 50, "LMT", 10.0, 0.0, false));
    const int stop = desk->SubmitOrder(order("SELL", 500, "STP", 0.0, 9.0, false, parent));
    ASSERT_GT(stop, 0);
    client.clear();
    // The target is fine alone; the stop kept back with it is not, so none goes.
    EXPECT_EQ(desk->SubmitOrder(order("SELL", 50, "LMT", 11.0, 0.0, true, parent)), 0);
    EXPECT_NE(desk->LastRefusal().text.find("order " + std::to_string(stop)), std::string::npos)
        << desk->LastRefusal().text;
    EXPECT_EQ(client.count("placeOrder"), 0u);
    // Nor may the parent be transmitted alone past its stop.
    EXPECT_FALSE(desk->TransmitOrderById(parent));
    EXPECT_FALSE(desk->LastRefusal().passed());
    EXPECT_EQ(client.count("placeOrder"), 0u);
}

TEST_F(DeskGuardTest, TheHaltIsKeptInTheSettingsAndReadAtStart) {
    settings.writeInt("Guard", "Halted", 1);
    settings.writeText("Guard", "HaltReason", "left halted");
    start();
    ASSERT_TRUE(desk->Guard().guard().halted());
    EXPECT_EQ(desk->SubmitOrder(order("BUY", 10, "LMT", 10.0, 0.0, true)), 0);
    EXPECT_EQ(desk->LastRefusal().outcome, GuardOutcome::Halted);
    EXPECT_NE(desk->LastRefusal().text.find("left halted"), std::string::npos);

    desk->Guard().Resume();
    EXPECT_EQ(settings.readInt("Guard", "Halted", -1), 0);
    EXPECT_GT(desk->SubmitOrder(order("BUY", 10, "LMT", 10.0, 0.0, true)), 0);
    desk->Guard().Halt("by hand");
    EXPECT_EQ(settings.readInt("Guard", "Halted", -1), 1);
    EXPECT_EQ(settings.readText("Guard", "HaltReason", ""), "by hand");
}

class DeskGuardSnapshotTest : public DeskGuardTest {
protected:
    DeskGuardSnapshotTest() : DeskGuardTest("MaxOrderValue") { settings.writeText("Guard", "MaxOrderValue", "5000"); }
    void SetUp() override {
        start();
        desk->Events().onAccountValue("NetLiquidation", "100000", "USD", "DU1");
    }
    // Places a market order and returns the refusal's text ("" when it went).
    std::string marketOrder(int quantity) {
        return desk->SubmitOrder(order("BUY", quantity, "MKT", 0.0, 0.0, true)) ? "" : desk->LastRefusal().text;
    }
    int askedTicker() {
        const auto asks = client.callsTo("requestMarketData");
        EXPECT_FALSE(asks.empty());
        return asks.empty() ? 0 : asks.at(asks.size() - 1).intArg(0);
    }
    void answer(int tickerId, double ask) {
        desk->Events().onTickPrice(tickerId, 1, ask - 0.02, 1);
        desk->Events().onTickPrice(tickerId, 2, ask, 1);
        desk->Events().onTickPrice(tickerId, 4, ask - 0.01, 0);
        desk->Events().onTickSnapshotEnd(tickerId);
    }
};

TEST_F(DeskGuardSnapshotTest, AMarketOrderWithoutAPriceAsksForASnapshotAndTheNextCallIsJudgedOnIt) {
    const std::string first = marketOrder(10);
    EXPECT_NE(first.find("MaxOrderValue: no reference price for IBM"), std::string::npos) << first;
    EXPECT_NE(first.find("being fetched from TWS, call again"), std::string::npos) << first;
    ASSERT_EQ(client.count("requestMarketData"), 1u);
    const auto& ask = client.callsTo("requestMarketData").at(0);
    EXPECT_GE(ask.intArg(0), SNAPSHOT_TICKER_FIRST);  // never an order's id
    EXPECT_EQ(ask.args.at(2), "1");                   // a snapshot, not a subscription
    EXPECT_EQ(ask.contract.symbol, "IBM");
    // Asked once while the answer is on its way.
    EXPECT_FALSE(marketOrder(10).empty());
    EXPECT_EQ(client.count("requestMarketData"), 1u);
    EXPECT_EQ(client.count("placeOrder"), 0u);

    answer(ask.intArg(0), 50.0);
    EXPECT_EQ(marketOrder(100), "");  // 100 x 50 = 5,000: at the limit
    const std::string over = marketOrder(101);
    EXPECT_NE(over.find("101 x 50.00 = 5,050.00 USD is over 5,000.00"), std::string::npos) << over;
    EXPECT_EQ(over.find("being fetched"), std::string::npos) << over;
    EXPECT_EQ(client.count("requestMarketData"), 1u);  // kept: not asked again at once
}

TEST_F(DeskGuardSnapshotTest, TwsRefusalOfTheSnapshotIsShownAndNoticesAreNot) {
    marketOrder(10);
    const int ticker = askedTicker();
    desk->Events().onError(ticker, 2104, "Market data farm connection is OK:usfarm");  // a notice only
    desk->Events().onError(ticker, 354, "Requested market data is not subscribed.");
    const std::string refusal = marketOrder(10);
    EXPECT_NE(refusal.find("no snapshot: TWS: Requested market data is not subscribed. (354)"), std::string::npos)
        << refusal;
    EXPECT_EQ(client.count("requestMarketData"), 2u);  // the refusal ended that request: asked again
    EXPECT_EQ(client.count("placeOrder"), 0u);
}

TEST_F(DeskGuardSnapshotTest, ASnapshotTakenWhileTwsLostIbsServersCountsAsUnknown) {
    marketOrder(10);
    const int ticker = askedTicker();
    desk->Events().onError(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
    answer(ticker, 50.0);
    desk->Events().onError(-1, 1102, "Connectivity between IB and Trader Workstation has been restored.");
    const std::string refusal = marketOrder(10);
    EXPECT_NE(refusal.find("snapshot taken while TWS had lost IB's servers"), std::string::npos) << refusal;
    // The next snapshot, after the outage, counts.
    answer(askedTicker(), 50.0);
    EXPECT_EQ(marketOrder(10), "");
}

TEST_F(DeskGuardSnapshotTest, TheOutageEndsWithTheConnectionWhenTwsNeverSaysItIsBack) {
    desk->Handler().SetConnectionState(Connection::Connected);
    desk->Events().onError(-1, 1100, "Connectivity between IB and Trader Workstation has been lost.");
    desk->Events().onConnectionClosed();  // TWS restarted: its 1102 never comes
    desk->Handler().SetConnectionState(Connection::Connected);
    marketOrder(10);
    answer(askedTicker(), 50.0);
    EXPECT_EQ(marketOrder(10), "");
}

// While halted, raising a working buy's limit is judged against the market:
// with no price kept, the desk asks TWS for one and says so.
TEST_F(DeskGuardSnapshotTest, AHaltedPriceChangeWithNoPriceAsksForASnapshot) {
    OrderParams buy = order("BUY", 10, "LMT", 40.0, 0.0, true);
    const int id = desk->SubmitOrder(buy);  // bounded by its limit; a snapshot is asked for
    ASSERT_GT(id, 0);
    desk->Events().onError(askedTicker(), 354, "Requested market data is not subscribed.");  // none on its way
    const std::size_t asked = client.count("requestMarketData");
    desk->Guard().Halt("by hand");
    buy.orderId = id;
    buy.limitPrice = 45.0;
    EXPECT_EQ(desk->SubmitOrder(buy), 0);
    const std::string refusal = desk->LastRefusal().text;
    EXPECT_EQ(desk->LastRefusal().outcome, GuardOutcome::Halted);
    EXPECT_NE(refusal.find("becomes marketable"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("being fetched from TWS, call again"), std::string::npos) << refusal;
    ASSERT_EQ(client.count("requestMarketData"), asked + 1);
    // Judged on TWS's answer: still below the ask, the change goes.
    answer(askedTicker(), 50.0);
    EXPECT_EQ(desk->SubmitOrder(buy), id);
}

class DeskGuardSettingsTest : public DeskGuardTest {
protected:
    DeskGuardSettingsTest() : DeskGuardTest("MaxOrderQuantity") { settings.writeText("Guard", "MaxOpenOrders", "many"); }
};

TEST_F(DeskGuardSettingsTest, ABadLimitRefusesWhatAddsExposureAndIsLogged) {
    start();
    EXPECT_EQ(desk->SubmitOrder(order("BUY", 10, "LMT", 10.0, 0.0, true)), 0);
    EXPECT_EQ(desk->LastRefusal().rule, "Guard settings");
    EXPECT_NE(GuardStateText(desk->Guard().guard()).find("SettingsError="), std::string::npos);
}

}  // namespace
}  // namespace ordrelay
