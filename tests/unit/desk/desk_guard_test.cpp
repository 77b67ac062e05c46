// The guard as the desk runs it: a refused order sends nothing and leaves no
// row; a bracket is judged whole when its last member is transmitted; the
// halt is read from and kept in the settings.
#include "desk/desk_guard.h"

#include <string>

#include <gtest/gtest.h>

#include "desk/order_desk.h"
#include "desk/order_params.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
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
