// The simulator's trading behaviour as a client sees it on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sim_fixture.h"

namespace twsim::testing {
namespace {

using Trace = std::vector<std::string>;

// rfind with position 0 can only match at index 0, so this is a prefix test.
bool contains(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST_F(SimTest, HandshakeAnswersVersionTimeThenIdAndAccounts) {
    options.accounts = {"DU1234567", "DU7654321"};
    const int conn = simulator().openConnection(now);
    // The client's version and id may arrive a byte at a time.
    feed(conn, std::string("3", 1));
    EXPECT_TRUE(raw[conn].empty());
    feed(conn, std::string("7\0", 2));
    ASSERT_GE(raw[conn].size(), 4u);
    // The default server version is 39.
    EXPECT_EQ(raw[conn].substr(0, 3), std::string("39\0", 3));
    EXPECT_EQ(raw[conn].back(), '\0');
    EXPECT_GT(raw[conn].size(), 4u);  // a connection time follows
    raw[conn].clear();
    // The client id 12 arrives as "1" and then "2\0"; both pieces form one field.
    feed(conn, "1");
    feed(conn, std::string("2\0", 2));
    // The first id offered is 1, and the accounts come as one comma-separated list.
    EXPECT_EQ(take(conn), (Trace{"nextId 1", "accounts DU1234567,DU7654321"}));
    EXPECT_EQ(simulator().clientIdOf(conn), 12);
}

TEST_F(SimTest, OldServerVersionsAnnounceThemselvesAndBelow20SendNoTime) {
    options.serverVersion = 19;
    const int conn = simulator().openConnection(now);
    feed(conn, std::string("37\0", 3));
    // At 19 the answer is exactly the version, with no time after it.
    EXPECT_EQ(raw[conn], std::string("19\0", 3));
    // The new version applies to connections opened afterwards.
    simulator().setServerVersion(38);
    const int next = simulator().openConnection(now);
    feed(next, std::string("37\0", 3));
    EXPECT_EQ(raw[next].substr(0, 3), std::string("38\0", 3));
}

TEST_F(SimTest, AtServerVersion38PlaceOrderHasNoClearingFields) {
    options.serverVersion = 38;
    const int conn = connect(0);
    take(conn);
    Order o = order("BUY", 10, "MKT");
    o.clearingAccount = "never";  // not on the wire at 38
    place(conn, 1, o);
    send(conn, composeRequestManagedAccounts);  // still in step after it
    // The order fills and the managed-accounts answer still follows, so the simulator read exactly
    // the fields a version 38 place-order carries.
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 10", "status 1 Filled 10 0",
                                 "open 1 Filled", "exec 1 BOT 10", "accounts DU1234567"}));
}

TEST_F(SimTest, ASecondConnectionWithAClientIdInUseIsRefused) {
    const int first = connect(0);
    const int second = connect(0);
    // The refusal comes on id -1 with code 326 and the connection is closed, while the first
    // connection keeps running.
    EXPECT_EQ(take(second), (Trace{"error -1 326"}));
    EXPECT_TRUE(closed.count(second));
    EXPECT_FALSE(closed.count(first));
    const int third = connect(1);
    // A different client id is served normally, with its next id starting at 1.
    EXPECT_EQ(take(third), (Trace{"nextId 1", "accounts DU1234567"}));
}

TEST_F(SimTest, MarketOrderFillsAtOnceWithStatusOpenOrderAndExecution) {
    const int conn = connect(0);
    take(conn);
    place(conn, 1, order("BUY", 100, "MKT"));
    // A market order gives, in this order: open and status as Submitted, status Filled, open
    // Filled, then the execution, reported as BOT for a buy.
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 100", "status 1 Filled 100 0",
                                 "open 1 Filled", "exec 1 BOT 100"}));
    // The execution price must equal the simulator's price for the symbol.
    const double px = simulator().price("IBM");
    TraceEvents& e = ev(conn);
    ASSERT_EQ(e.executions.size(), 1u);
    EXPECT_EQ(e.executions[0].price, px);
    // The order names no account, so the execution goes to the default managed account.
    EXPECT_EQ(e.executions[0].acctNumber, "DU1234567");
    EXPECT_EQ(e.executions[0].orderId, 1);
    const auto book = simulator().bookLines();
    // Matching a prefix pins the leading fields of the book line and leaves the rest free; the
    // trailing space stops the account from matching a longer name.
    EXPECT_TRUE(contains(book, "order 0 1 Filled 100 0 BUY 100 MKT IBM DU1234567 ")) << book[0];
    EXPECT_TRUE(contains(book, "exec " + e.executions[0].execId + " 0 1 BOT 100 "));
    EXPECT_TRUE(contains(book, "position DU1234567 IBM STK 100 "));
}

TEST_F(SimTest, LimitAndStopOrdersFillWhenThePriceCrosses) {
    // With walking off, the price moves only through setPrice, so fills depend on the prices set
    // here alone.
    simulator().setWalking(false);
    simulator().setPrice("IBM", 100, now);
    const int conn = connect(0);
    take(conn);
    place(conn, 1, order("BUY", 100, "LMT", 99));
    // A buy limit at 99 and a sell stop at 95 are both away from the price of 100, so neither
    // fills.
    place(conn, 2, order("SELL", 50, "STP", 0, 95));
    // A stop waits for its trigger as "PreSubmitted", as TWS reports it.
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 100", "open 2 PreSubmitted",
                                 "status 2 PreSubmitted 0 50"}));
    EXPECT_TRUE(contains(simulator().bookLines(), "order 0 2 PreSubmitted 0 50 SELL 50 STP IBM"));
    EXPECT_TRUE(contains(simulator().bookLines(), "prices 0 2 0 95"));
    // Asking for open orders repeats each working order as an open line and a status line.
    send(conn, composeRequestOpenOrders);
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 100", "open 2 PreSubmitted",
                                 "status 2 PreSubmitted 0 50"}));
    // Placing id 2 again changes the quantity to 60 and the stop to 94; the price of 100 is still
    // above it.
    place(conn, 2, order("SELL", 60, "STP", 0, 94));  // modified, still waiting
    EXPECT_EQ(take(conn), (Trace{"open 2 PreSubmitted", "status 2 PreSubmitted 0 60"}));
    EXPECT_TRUE(contains(simulator().bookLines(), "prices 0 2 0 94"));
    // 99.01 is above the 99 limit, so even a second's wait fills nothing.
    simulator().setPrice("IBM", 99.01, now);
    wait(1000);
    EXPECT_EQ(take(conn), Trace{});
    // 98.9 crosses the buy limit, and the fill is at the market price of 98.9, not at the limit of
    // 99.
    simulator().setPrice("IBM", 98.9, now);
    EXPECT_EQ(take(conn), (Trace{"status 1 Filled 100 0", "open 1 Filled", "exec 1 BOT 100"}));
    EXPECT_EQ(ev(conn).fillPrices.back(), 98.9);
    // 93.5 is below the 94 stop, so the stop turns Submitted and fills in the same step.
    simulator().setPrice("IBM", 93.5, now);
    EXPECT_EQ(take(conn), (Trace{"status 2 Submitted 0 60", "status 2 Filled 60 0", "open 2 Filled",
                                 "exec 2 SLD 60"}));
}

TEST_F(SimTest, LargeOrdersFillInParts) {
    // With parts of 500, a 1200-share order fills 500 at once, 500 after one tick and the last 200
    // after the next.
    options.partSize = 500;
    const int conn = connect(0);
    take(conn);
    place(conn, 1, order("BUY", 1200, "MKT"));
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 1200", "status 1 Submitted 500 700",
                                 "open 1 Submitted", "exec 1 BOT 500"}));
    wait(options.tickMs);
    EXPECT_EQ(take(conn), (Trace{"status 1 Submitted 1000 200", "open 1 Submitted", "exec 1 BOT 500"}));
    wait(options.tickMs);
    EXPECT_EQ(take(conn), (Trace{"status 1 Filled 1200 0", "open 1 Filled", "exec 1 BOT 200"}));
}

TEST_F(SimTest, FillDelayHoldsOrdersBack) {
    options.fillDelayMs = 500;
    const int conn = connect(0);
    take(conn);
    place(conn, 1, order("BUY", 10, "MKT"));
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 10"}));
    // At 400 ms of the 500 ms delay nothing has filled; the next 100 ms reaches the delay and
    // fills the order.
    wait(400);
    EXPECT_EQ(take(conn), Trace{});
    wait(100);
    EXPECT_EQ(take(conn), (Trace{"status 1 Filled 10 0", "open 1 Filled", "exec 1 BOT 10"}));
}

TEST_F(SimTest, TransmitOffKeepsTheOrderUnworkedUntilPlacedAgain) {
    const int conn = connect(0);
    take(conn);
    place(conn, 1, order("BUY", 100, "MKT", 0, 0, false));
    // An untransmitted order is shown as Inactive, with no status line.
    EXPECT_EQ(take(conn), (Trace{"open 1 Inactive"}));
    wait(2000);
    send(conn, composeRequestOpenOrders);
    // No working status for an untransmitted order.
    EXPECT_EQ(take(conn), (Trace{"open 1 Inactive"}));
    // Placing the same id with transmit on submits the market order, and it fills at once.
    place(conn, 1, order("BUY", 100, "MKT", 0, 0, true));
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 100", "status 1 Filled 100 0",
                                 "open 1 Filled", "exec 1 BOT 100"}));
}

TEST_F(SimTest, SameIdModifiesALiveOrder) {
    simulator().setWalking(false);
    simulator().setPrice("IBM", 100, now);
    const int conn = connect(0);
    place(conn, 1, order("BUY", 100, "LMT", 99));
    take(conn);
    // The same id with a new quantity and limit modifies the order in place, reported once as open
    // and status rather than duplicated.
    place(conn, 1, order("BUY", 250, "LMT", 98));
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 250"}));
    EXPECT_TRUE(contains(simulator().bookLines(), "order 0 1 Submitted 0 250 BUY 250 LMT IBM"));
    // The terms line shows the time in force, with dashes for the empty dates.
    EXPECT_TRUE(contains(simulator().bookLines(), "terms 0 1 DAY - -"));
    Order gtd = order("BUY", 250, "LMT", 98);
    gtd.tif = "GTD";
    gtd.goodTillDate = "20991231 23:59:59";
    place(conn, 1, gtd);
    take(conn);
    // The good-till date appears with its space turned into an underscore.
    EXPECT_TRUE(contains(simulator().bookLines(), "terms 0 1 GTD 20991231_23:59:59 -"));
    // A buy limit of 100.5 is above the price of 100, so this modification fills at once.
    place(conn, 1, order("BUY", 250, "LMT", 100.5));  // now marketable
    EXPECT_EQ(take(conn), (Trace{"open 1 Submitted", "status 1 Submitted 0 250", "status 1 Filled 250 0",
                                 "open 1 Filled", "exec 1 BOT 250"}));
}

TEST_F(SimTest, CancelRejectAndIdErrors) {
    simulator().setWalking(false);
    simulator().setPrice("IBM", 100, now);
    const int conn = connect(0);
    // A limit of 50, far below 100, keeps the order working.
    place(conn, 1, order("BUY", 100, "LMT", 50));
    take(conn);
    cancel(conn, 1);
    // A cancel reports status Cancelled and then error 202, whose text is checked next.
    EXPECT_EQ(take(conn), (Trace{"status 1 Cancelled 0 100", "error 1 202"}));
    EXPECT_EQ(ev(conn).errorTexts.back(), "Order Canceled - reason:");
    cancel(conn, 1);
    // A second cancel of the order, no longer live, gets 161.
    EXPECT_EQ(take(conn), (Trace{"error 1 161"}));
    cancel(conn, 99);
    // An id that was never placed gets 135.
    EXPECT_EQ(take(conn), (Trace{"error 99 135"}));
    place(conn, 1, order("BUY", 100, "LMT", 50));
    // A cancelled order's id cannot be reused; placing it again is error 103.
    EXPECT_EQ(take(conn), (Trace{"error 1 103"}));
    EXPECT_EQ(ev(conn).errorTexts.back(), "Duplicate order id");
    // Cleared so the loop below sees only the rejection texts.
    ev(conn).errorTexts.clear();

    // Zero and negative quantities, an unknown order type, an unknown action and an account not
    // managed here are each rejected with 201.
    place(conn, 2, order("BUY", 0, "MKT"));
    place(conn, 3, order("BUY", -5, "MKT"));
    place(conn, 4, order("BUY", 10, "FOO"));
    place(conn, 5, order("HOLD", 10, "MKT"));
    Order elsewhere = order("BUY", 10, "MKT");
    elsewhere.account = "U999";
    place(conn, 6, elsewhere);
    EXPECT_EQ(take(conn), (Trace{"error 2 201", "error 3 201", "error 4 201", "error 5 201", "error 6 201"}));
    for (const auto& t : ev(conn).errorTexts) EXPECT_TRUE(t.rfind("Order rejected - reason:", 0) == 0) << t;
    // A rejected order never existed: its id is still free.
    place(conn, 2, order("BUY", 10, "LMT", 50));
    EXPECT_EQ(take(conn), (Trace{"open 2 Submitted", "status 2 Submitted 0 10"}));
    // A rejected modification leaves the live order as it was.
    place(conn, 2, order("BUY", 0, "LMT", 50));
    EXPECT_EQ(take(conn), (Trace{"error 2 201"}));
    EXPECT_TRUE(contains(simulator().bookLines(), "order 0 2 Submitted 0 10 BUY 10 LMT"));
}

TEST_F(SimTest, OpenOrderRequestsListLiveOrders) {
    simulator().setWalking(false);
    simulator().setPrice("IBM", 100, now);
    const int mine = connect(0);
    // Two clients, 0 and 5, on separate connections; each may use order id 1.
    const int other = connect(5);
    place(mine, 1, order("BUY", 100, "LMT", 50));
    place(mine, 2, order("SELL", 10, "LMT", 150, 0, false));
    // This market order fills at once, so it is no longer live and is not listed later.
    place(mine, 3, order("BUY", 10, "MKT"));
    place(other, 1, order("SELL", 20, "LMT", 200));
    take(mine);
    take(other);
    // Only live orders are listed: the working limit with its status, and the untransmitted one as
    // Inactive without a status.
    const Trace own{"open 1 Submitted", "status 1 Submitted 0 100", "open 2 Inactive"};
    send(mine, composeRequestOpenOrders);
    EXPECT_EQ(take(mine), own);
    std::string bytes;
    // Turning auto open orders on answers client 0 with the same list.
    composeRequestAutoOpenOrders(bytes, true);
    feed(mine, bytes);
    EXPECT_EQ(take(mine), own);
    send(mine, composeRequestAllOpenOrders);
    // All open orders adds client 5's working order after client 0's orders.
    Trace all = own;
    all.push_back("open 1 Submitted");
    all.push_back("status 1 Submitted 0 20");
    EXPECT_EQ(take(mine), all);
    EXPECT_EQ(take(other), Trace{});  // nothing of client 0's orders leaks to client 5
}

TEST_F(SimTest, AccountUpdatesSendValuesPortfolioAndTimeUntilUnsubscribed) {
    simulator().setWalking(false);
    simulator().setPrice("IBM", 100, now);
    const int conn = connect(0);
    place(conn, 1, order("BUY", 100, "MKT"));
    take(conn);
    std::string sub;
    composeRequestAccountUpdates(sub, true, "DU1234567A");  // the desk's "all accounts" form
    feed(conn, sub);
    // A subscription answers with the portfolio row and the account time; take() filters out the
    // value lines.
    EXPECT_EQ(take(conn), (Trace{"portfolio IBM 100", "time"}));
    auto& values = ev(conn).values;
    // Net liquidation stays at 1000000 right after the buy: cash of 1000000 − 100×100 = 990000
    // plus a position worth 10000.
    EXPECT_EQ(values["NetLiquidation USD"], "1000000.00");
    EXPECT_EQ(values["CashBalance BASE"], "990000.00");
    EXPECT_EQ(values["CashBalance USD"], "990000.00");
    EXPECT_EQ(values["GrossPositionValue USD"], "10000.00");
    EXPECT_EQ(values["BuyingPower USD"], "3990000.00");
    EXPECT_EQ(values["AccountCode "], "DU1234567");

    simulator().setPrice("IBM", 110, now);
    place(conn, 2, order("SELL", 100, "MKT"));
    // While subscribed, a fill pushes a new portfolio row and time without any request.
    EXPECT_EQ(take(conn), (Trace{"open 2 Submitted", "status 2 Submitted 0 100", "status 2 Filled 100 0",
                                 "open 2 Filled", "exec 2 SLD 100", "portfolio IBM 0", "time"}));
    // Selling at 110 the 100 shares bought at 100 realizes 100×10 = 1000, which raises net
    // liquidation to 1001000.
    EXPECT_EQ(values["RealizedPnL USD"], "1000.00");
    EXPECT_EQ(values["NetLiquidation USD"], "1001000.00");

    std::string unsub;
    composeRequestAccountUpdates(unsub, false, "DU1234567A");
    feed(conn, unsub);
    place(conn, 3, order("BUY", 1, "MKT"));
    // After unsubscribing, a fill sends no values and no portfolio; keepValues lets the check see
    // any value line.
    EXPECT_FALSE(contains(take(conn, true), "value"));
    EXPECT_FALSE(contains(ev(conn).trace, "portfolio"));

    std::string bad;
    composeRequestAccountUpdates(bad, true, "U0000000");
    feed(conn, bad);
    // An account that is not managed gets error 321 on id -1, with ReqAcctData named in its text.
    EXPECT_EQ(take(conn), (Trace{"error -1 321"}));
    EXPECT_NE(ev(conn).errorTexts.back().find("ReqAcctData"), std::string::npos);
}

TEST_F(SimTest, PeriodicAccountUpdatesRevalueThePortfolio) {
    options.accountUpdateMs = 1000;
    simulator().setWalking(false);
    simulator().setPrice("IBM", 100, now);
    const int conn = connect(0);
    place(conn, 1, order("BUY", 10, "MKT"));
    std::string sub;
    composeRequestAccountUpdates(sub, true, "DU1234567");
    feed(conn, sub);
    take(conn);
    simulator().setPrice("IBM", 105, now);
    // With updates every 1000 ms, the timer alone resends the portfolio, revalued at 105: 10
    // shares × 5 = 50 unrealized.
    wait(1000);
    EXPECT_EQ(take(conn), (Trace{"portfolio IBM 10", "time"}));
    EXPECT_EQ(ev(conn).values["UnrealizedPnL USD"], "50.00");
    std::string unsub;
    composeRequestAccountUpdates(unsub, false, "DU1234567");
    feed(conn, unsub);
    wait(1000);
    // After unsubscribing, the timer sends nothing, value lines included.
    EXPECT_EQ(take(conn, true), Trace{});
}

TEST_F(SimTest, PositionsKeepAverageCostAndRealizedPnlThroughAFlip) {
    simulator().setWalking(false);
    const int conn = connect(0);
    simulator().setPrice("XYZ", 100, now);
    place(conn, 1, order("BUY", 100, "MKT"), "XYZ");
    simulator().setPrice("XYZ", 110, now);
    // Selling 150 against a 100-share long closes the 100 and opens 50 short at 110.
    place(conn, 2, order("SELL", 150, "MKT"), "XYZ");
    // The short takes 110, the price it opened at, as its average cost.
    EXPECT_TRUE(contains(simulator().bookLines(), "position DU1234567 XYZ STK -50 110"));
    std::string sub;
    // An empty account name is accepted for the subscription.
    composeRequestAccountUpdates(sub, true, "");
    feed(conn, sub);
    take(conn);
    // Closing the long realizes 100 × (110 − 100) = 1000.
    EXPECT_EQ(ev(conn).values["RealizedPnL BASE"], "1000.00");
    // Cash is 1000000 − 100×100 + 150×110 = 1006500.
    EXPECT_EQ(ev(conn).values["CashBalance USD"], "1006500.00");
}

TEST_F(SimTest, IdsExecutionsContractDetailsTimeAndAccounts) {
    const int conn = connect(3);
    take(conn);
    place(conn, 41, order("BUY", 5, "MKT"), "IBM");
    place(conn, 42, order("SELL", 7, "MKT"), "MSFT");
    take(conn);
    std::string bytes;
    composeRequestIds(bytes, 10000);
    feed(conn, bytes);
    // The next id is one past the highest id this client placed, 42 + 1 = 43, whatever the 10000
    // in the request.
    EXPECT_EQ(take(conn), (Trace{"nextId 43"}));

    bytes.clear();
    composeRequestExecutions(bytes, ExecutionFilter{});
    feed(conn, bytes);
    // An empty filter returns both executions, in the order they happened.
    EXPECT_EQ(take(conn), (Trace{"exec 41 BOT 5", "exec 42 SLD 7"}));
    // Each filter matches only the MSFT sell: by client and symbol; by side, with client 0 setting
    // no client limit; and by account, an early time, type, exchange and side.
    for (const ExecutionFilter& f : {ExecutionFilter{3, "", "", "MSFT", "", "", ""},
                                     ExecutionFilter{0, "", "", "", "", "", "SELL"},
                                     ExecutionFilter{0, "DU1234567", "20000101 00:00:00", "", "STK", "SMART", "SELL"}}) {
        bytes.clear();
        composeRequestExecutions(bytes, f);
        feed(conn, bytes);
        EXPECT_EQ(take(conn), (Trace{"exec 42 SLD 7"}));
    }
    bytes.clear();
    composeRequestExecutions(bytes, ExecutionFilter{4, "", "", "", "", "", ""});
    feed(conn, bytes);
    // Client 4 placed nothing, so nothing is returned.
    EXPECT_EQ(take(conn), Trace{});

    Contract portfolioContract = stock("IBM");  // as a portfolio row knows it: no exchange
    portfolioContract.exchange.clear();
    bytes.clear();
    composeRequestContractDetails(bytes, portfolioContract);
    feed(conn, bytes);
    // An empty exchange still finds the stock, which is reported on SMART.
    EXPECT_EQ(take(conn), (Trace{"details IBM SMART"}));
    bytes.clear();
    composeRequestContractDetails(bytes, Contract{});
    feed(conn, bytes);
    // An empty contract finds nothing and gets error 200 on id -1.
    EXPECT_EQ(take(conn), (Trace{"error -1 200"}));

    send(conn, composeRequestCurrentTime);
    // The current time comes from the fixed wall clock, not from the simulated millisecond clock.
    EXPECT_EQ(take(conn), (Trace{"currentTime " + std::to_string(WALL_CLOCK)}));
    send(conn, composeRequestManagedAccounts);
    EXPECT_EQ(take(conn), (Trace{"accounts DU1234567"}));
    // Requests without an answer are read in full and keep the stream in step.
    bytes.clear();
    composeRequestMarketData(bytes, 1, stock("IBM"), "", false);
    composeRequestIds(bytes, 1);
    feed(conn, bytes);
    // The ids answer that follows the market-data bytes shows the parser found where the next
    // request starts; tick events produce no trace lines.
    EXPECT_EQ(take(conn), (Trace{"nextId 43"}));
}

TEST_F(SimTest, PacingRejectsTheMessagesAbove50PerSecond) {
    const int conn = connect(0);
    take(conn);
    // 50 messages at the same instant are all answered.
    for (int i = 0; i < 50; ++i) send(conn, composeRequestManagedAccounts);
    EXPECT_EQ(take(conn).size(), 50u);
    send(conn, composeRequestManagedAccounts);
    place(conn, 7, order("BUY", 1, "MKT"));
    // The 51st message and the order after it are both refused with 100, each on its own id: -1
    // for the accounts request, 7 for the order.
    EXPECT_EQ(take(conn), (Trace{"error -1 100", "error 7 100"}));
    EXPECT_EQ(ev(conn).errorTexts.back(), "Max rate of messages per second has been exceeded");
    // The refused order was never booked.
    EXPECT_FALSE(contains(simulator().bookLines(), "order 0 7"));
    // Moving now ahead a second without advance() is enough, because the rate is judged on the
    // receive time.
    now += 1000;
    send(conn, composeRequestManagedAccounts);
    EXPECT_EQ(take(conn), (Trace{"accounts DU1234567"}));
    // The limit is per client.
    const int other = connect(1);
    take(other);
    send(other, composeRequestManagedAccounts);
    EXPECT_EQ(take(other), (Trace{"accounts DU1234567"}));
}

TEST_F(SimTest, GoingOnPastTheLimitClosesTheConnectionWhenAsked) {
    options.closeAfterRefusals = 3;
    const int conn = connect(0);
    take(conn);
    // Uses up the 50 messages allowed.
    for (int i = 0; i < 50; ++i) send(conn, composeRequestManagedAccounts);
    // Three refusals are tolerated, also spread out, as long as they fall
    // outside one span; the fourth within it closes.
    for (int i = 0; i < 3; ++i) send(conn, composeRequestManagedAccounts);
    EXPECT_TRUE(closed.empty());
    // The next batch falls into a new span, so its refusals are counted afresh.
    now += REFUSAL_SPAN_MS;
    for (int i = 0; i < 50; ++i) send(conn, composeRequestManagedAccounts);
    for (int i = 0; i < 3; ++i) send(conn, composeRequestManagedAccounts);
    EXPECT_TRUE(closed.empty());
    std::string two;
    composeRequestManagedAccounts(two);
    composeRequestManagedAccounts(two);
    // Both requests arrive in one feed. The first is the fourth refusal in this span and closes
    // the connection, so the second is never read.
    feed(conn, two);
    EXPECT_EQ(closed, (std::set<int>{conn}));
    const auto trace = take(conn);
    ASSERT_GE(trace.size(), 1u);
    EXPECT_EQ(trace.back(), "error -1 100") << "the refusal is still answered; nothing after it is read";
    // Seven refusals in all: three, three, then the one that closed the connection.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "error -1 100"), 7);
}

TEST_F(SimTest, ChildOrdersWaitForTheirParentAndOcaSiblingsAreCancelled) {
    simulator().setWalking(false);
    simulator().setPrice("IBM", 100, now);
    const int conn = connect(0);
    // A buy limit at 90 with the price at 100 does not fill.
    place(conn, 1, order("BUY", 10, "LMT", 90));
    Order child = order("SELL", 10, "LMT", 95);  // marketable at once, but its parent has not filled
    child.parentId = 1;
    place(conn, 2, child);
    take(conn);
    // A whole second passes without the child filling.
    wait(1000);
    EXPECT_EQ(take(conn), Trace{});
    cancel(conn, 1);
    // Cancelling the parent cancels the child too, each with a status line and error 202.
    EXPECT_EQ(take(conn), (Trace{"status 1 Cancelled 0 10", "error 1 202", "status 2 Cancelled 0 10", "error 2 202"}));

    Order a = order("BUY", 10, "LMT", 101);
    a.ocaGroup = "g";
    a.ocaType = 1;
    Order b = order("BUY", 10, "LMT", 80);
    b.ocaGroup = "g";
    b.ocaType = 1;
    // b, a buy limit at 80, is working first. a, at 101, then fills at once and cancels its OCA
    // sibling b.
    place(conn, 4, b);
    take(conn);
    place(conn, 3, a);
    EXPECT_EQ(take(conn), (Trace{"open 3 Submitted", "status 3 Submitted 0 10", "status 3 Filled 10 0",
                                 "open 3 Filled", "exec 3 BOT 10", "status 4 Cancelled 0 10", "error 4 202"}));
}

TEST_F(SimTest, TheMarketIsDeterministicPerSeed) {
    auto prices = [](std::uint64_t seed) {
        Market m(seed);
        std::vector<double> out;
        // Each symbol is asked for once before stepping, in the same order in every run.
        m.price("IBM");
        m.price("MSFT");
        for (int i = 0; i < 50; ++i) {
            m.step();
            out.push_back(m.price("IBM"));
            out.push_back(m.price("MSFT"));
        }
        return out;
    };
    // The same seed repeats the same prices; a different seed gives other prices.
    EXPECT_EQ(prices(7), prices(7));
    EXPECT_NE(prices(7), prices(8));
    // Prices never go below 0.01.
    for (double p : prices(7)) EXPECT_GE(p, 0.01);
    Market m(1);
    m.setPrice("ibm", 12.345);
    EXPECT_EQ(m.price("IBM"), 12.35);  // symbols ignore case; prices are whole cents
    m.setPrice("IBM", -5);
    // A negative price is raised to 0.01.
    EXPECT_EQ(m.price("IBM"), 0.01);
}

TEST_F(SimTest, MarketDataAnswersFromTheMarketAndSnapshotsEnd) {
    const int conn = connect(1);
    take(conn);
    simulator().setPrice("IBM", 123.45, now);
    simulator().setWalking(false);
    // Clears the base log of handshake events, so only the market-data events are compared.
    ev(conn).log.clear();
    std::string bytes;
    composeRequestMarketData(bytes, 7, stock("IBM"), "", true);
    composeRequestMarketData(bytes, 8, stock("IBM"), "", false);
    composeRequestMarketData(bytes, 9, Contract{}, "", true);  // names nothing
    feed(conn, bytes);
    using ordrelay::testing::eventLine;
    // Sizes of 100, and prices one cent either side of 123.45 plus 123.45 itself, all derived from
    // the market price alone.
    const std::vector<std::string> quote = {
        eventLine("onTickPrice", 7, 1, 123.44, 1), eventLine("onTickSize", 7, 0, 100),
        eventLine("onTickPrice", 7, 2, 123.46, 1), eventLine("onTickSize", 7, 3, 100),
        eventLine("onTickPrice", 7, 4, 123.45, 0), eventLine("onTickSize", 7, 5, 100),
    };
    std::vector<std::string> expected = quote;
    // Snapshot request 7 ends with onTickSnapshotEnd.
    expected.push_back(eventLine("onTickSnapshotEnd", 7));
    // Relies on eventLine writing the request id right after "("; the stream's lines are the
    // snapshot's lines with id 8.
    for (std::string line : quote) expected.push_back(line.replace(line.find("(7"), 2, "(8"));  // a stream: no end
    // A contract naming nothing gets error 200 on its own request id 9.
    expected.push_back(eventLine("onError", 9, 200, "No security definition has been found for the request"));
    EXPECT_EQ(ev(conn).log, expected);
}

TEST_F(SimTest, BadInputNeverCrashesAndUnreadableStreamsAreDropped) {
    const int conn = connect(0);
    // The literal is split so that "\0" is not read together with the 1 as one octal escape; an
    // unknown id closes the connection.
    feed(conn, std::string("48\0" "1\0", 5));  // not a request: the stream cannot be followed
    EXPECT_TRUE(closed.count(conn));

    const int flood = connect(1);
    // Starts a message, then sends a field of 1,100,000 bytes with no terminator; the connection
    // is closed.
    feed(flood, std::string("3\0" "25\0", 5) + std::string(1100000, 'a'));  // one endless field
    EXPECT_TRUE(closed.count(flood));

    // Random bytes on many connections, before and after the handshake.
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        const int c = simulator().openConnection(now);
        // Odd rounds complete the handshake with client ids 101 to 299, so the junk also reaches
        // the request parser; even rounds feed it to the handshake itself.
        if (round % 2) feed(c, std::string("37\0", 3) + std::to_string(100 + round) + std::string(1, '\0'));
        std::string junk;
        const int n = static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            // Each byte is a NUL or a '-' with one chance in eight each, a digit when r is 2 to 4,
            // and any byte when r is 5 to 7. This keeps numbers and terminators common enough to
            // form fields.
            const unsigned r = rng() % 8;
            junk += r == 0 ? '\0' : r == 1 ? '-' : static_cast<char>(r < 5 ? '0' + rng() % 10 : rng() % 256);
        }
        feed(c, junk);
        wait(50);
        // Closing each connection frees its client id for the check below.
        simulator().closeConnection(c);
    }

    // Whatever the junk did, a new client is served as the first one was.
    const int fresh = connect(0);
    // Client id 0 was closed earlier, so it can connect again and gets the usual two-line
    // greeting.
    const Trace hello = take(fresh);
    ASSERT_EQ(hello.size(), 2u);
    ASSERT_EQ(hello[0].rfind("nextId ", 0), 0u) << hello[0];
    EXPECT_EQ(hello[1], "accounts DU1234567");
    // The junk may have placed orders, so the next id is taken from the answer rather than
    // assumed.
    const std::string id = hello[0].substr(7);
    place(fresh, std::stoi(id), order("BUY", 10, "MKT"));
    EXPECT_EQ(take(fresh), (Trace{"open " + id + " Submitted", "status " + id + " Submitted 0 10",
                                  "status " + id + " Filled 10 0", "open " + id + " Filled",
                                  "exec " + id + " BOT 10"}));
    // The new order is booked like the first client's order was.
    EXPECT_TRUE(contains(simulator().bookLines(), "order 0 " + id + " Filled 10 0 BUY 10 MKT IBM DU1234567 "));
    EXPECT_FALSE(closed.count(fresh));
}

}  // namespace
}  // namespace twsim::testing
