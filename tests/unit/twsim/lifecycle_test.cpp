// TWS's day as its clients see it: IB's servers away and back, and TWS
// restarted with the book IB's servers kept.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace twsim::testing {
namespace {

using Trace = std::vector<std::string>;

class LifecycleTest : public SimTest {
protected:
    // A subscribed client 0 with a working buy limit order 1 at 49 while IBM is at 50.
    int tradingClient() {
        simulator().setWalking(false);
        simulator().setPrice("IBM", 50, now);
        const int conn = connect(0);
        std::string sub;
        composeRequestAccountUpdates(sub, true, "DU1234567A");
        feed(conn, sub);
        place(conn, 1, order("BUY", 10, "LMT", 49));
        take(conn);
        return conn;
    }

    // The book's order and exec lines, cut to their first six words.
    std::vector<std::string> book() const {
        std::vector<std::string> out;
        for (const auto& line : sim->bookLines()) {
            if (line.rfind("order ", 0) != 0 && line.rfind("exec ", 0) != 0) continue;
            std::size_t end = 0;
            for (int words = 0; words < 6 && end != std::string::npos; ++words) end = line.find(' ', end + 1);
            out.push_back(line.substr(0, end));
        }
        return out;
    }

    void askOpenOrdersAndExecutions(int conn) {
        send(conn, composeRequestOpenOrders);
        std::string bytes;
        composeRequestExecutions(bytes, ExecutionFilter{});
        feed(conn, bytes);
    }
};

TEST_F(LifecycleTest, AnIbResetHoldsFillReportsBackAndSendsThemBefore1102) {
    const int conn = tradingClient();
    simulator().beginIbOutage(now, 60000, false);
    EXPECT_EQ(take(conn), (Trace{"error -1 1100"}));
    EXPECT_EQ(ev(conn).errorTexts.back(), "Connectivity between IB and Trader Workstation has been lost");

    // The order fills at IB; TWS hears nothing of it and answers as before.
    simulator().setPrice("IBM", 48.5, now);
    EXPECT_EQ(take(conn, true), Trace{});
    EXPECT_EQ(book()[0], "order 0 1 Filled 10 0");
    askOpenOrdersAndExecutions(conn);
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 10"}));
    // A client that connects meanwhile is told as well.
    const int late = connect(5);
    EXPECT_EQ(take(late), (Trace{"nextId 1", "accounts DU1234567", "error -1 1100"}));

    wait(59999);
    EXPECT_EQ(take(conn, true), Trace{});
    wait(1);
    EXPECT_EQ(take(conn), (Trace{"status 1 Filled 10 0", "open 1 Filled", "exec 1 BOT 10", "portfolio IBM 10", "time",
                                 "error -1 1102"}));
    EXPECT_EQ(ev(conn).errorTexts.back(), "Connectivity between IB and TWS has been restored- data maintained.");
    EXPECT_EQ(ev(conn).values["CashBalance USD"], "999515.00");
    EXPECT_EQ(take(late), (Trace{"error -1 1102"}));
    askOpenOrdersAndExecutions(conn);
    EXPECT_EQ(take(conn), (Trace{"exec 1 BOT 10"}));
}

TEST_F(LifecycleTest, DataLostEndsWith1101AndTheSubscriptionsWithIt) {
    const int conn = tradingClient();
    simulator().beginIbOutage(now, 60000, true);
    simulator().setPrice("IBM", 48.5, now);
    // A second command shortens the outage; 0 ends it at once.
    simulator().beginIbOutage(now, 0, false);
    EXPECT_EQ(take(conn), (Trace{"error -1 1100", "status 1 Filled 10 0", "open 1 Filled", "exec 1 BOT 10",
                                 "error -1 1101"}));
    EXPECT_EQ(ev(conn).errorTexts.back(), "Connectivity between IB and TWS has been restored- data lost.");
    EXPECT_FALSE(simulator().ibOutage());
    place(conn, 2, order("SELL", 10, "MKT"));
    EXPECT_EQ(take(conn, true), (Trace{"open 2 Submitted", "status 2 Submitted 0 10", "status 2 Filled 10 0",
                                       "open 2 Filled", "exec 2 SLD 10"}));
}

TEST_F(LifecycleTest, ARestartKeepsOrdersFillsAndIdsAndLosesWhatWasNeverTransmitted) {
    const int conn = tradingClient();
    place(conn, 2, order("BUY", 5, "MKT"));
    place(conn, 7, order("BUY", 5, "LMT", 40, 0, false));
    simulator().beginIbOutage(now, 60000, false);
    simulator().restartTws();
    simulator().closeConnection(conn);
    EXPECT_FALSE(simulator().ibOutage());
    EXPECT_EQ(book(), (Trace{"order 0 1 Submitted 0 10", "order 0 2 Filled 5 0", "exec 0000e0d5.00000001.01.01 0 2 BOT 5"}));

    const int again = connect(0);
    // Id 7 stays used although its order is gone.
    EXPECT_EQ(take(again), (Trace{"nextId 8", "accounts DU1234567"}));
    askOpenOrdersAndExecutions(again);
    EXPECT_EQ(take(again), (Trace{"open 1 Submitted", "status 1 Submitted 0 10", "exec 2 BOT 5"}));
}

}  // namespace
}  // namespace twsim::testing
