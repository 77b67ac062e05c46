/*
 * Tests TwsHandler as it takes TWS callbacks and passes their effects to the order book, the
 * pending-orders, executions, portfolio, account and messages pages, a recording client and state
 * listeners. The fixture wires real pages to a fixed clock and in-memory settings and attaches
 * them. After each test it checks that the pending table still matches the order book. The cases
 * cover the next order id, connection-state changes, managed accounts, the error pipeline,
 * reconciliation rounds after connectivity notices, the back-off for a taken account subscription
 * and the ignore list read at attach.
 */
#include "desk/tws_handler.h"

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/account_page.h"
#include "desk/executions_page.h"
#include "desk/messages_page.h"
#include "desk/pending_orders_page.h"
#include "desk/portfolio_page.h"
#include "desk/settings.h"
#include "support/book_consistency.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

using testing::FixedClock;
using testing::RecordingTwsClient;

// A SMART-routed US-dollar stock, the contract most tests feed in for orders and positions.
Contract stock(const std::string& symbol) {
    Contract c;
    c.symbol = symbol;
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// A 100-share day limit buy at 95.5; the tests need only some well-formed order.
Order limitOrder() {
    Order o;
    o.action = "BUY";
    o.orderType = "LMT";
    o.totalQuantity = 100;
    o.lmtPrice = 95.5;
    o.tif = "DAY";
    return o;
}

class TwsHandlerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so settings and clock exist before account, messages
    // and handler receive them. The handler gets the recording client and attached pages before
    // any test body runs.
    TwsHandlerTest() : account(clock), messages(clock, settings), handler(settings, &clock) {
        // Counting highlight requests lets tests tell highlighted log lines from plain ones.
        messages.setHighlightHandler([this] { ++highlights; });
        handler.client = &client;
        attach();
    }

    // Attaching again is also how tests make the handler reread settings such as IgnoreList.
    void attach() { handler.AttachPages(&pending, &executions, &portfolio, &account, &messages); }
    // Whatever a test did, the order table shows what the order book holds.
    void TearDown() override { testing::ExpectRowsShowTheirRecords(pending, handler.Book(), handler.FaAccount()); }

    // The message log, newest first.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        for (int row = 0; row < messages.RowCount(); ++row) lines.push_back(messages.CellText(row, 0));
        return lines;
    }

    // An order the tables know, with the given status.
    void addOrder(int id, const std::string& status) {
        // The open-order report puts the order into the book and the tables, and the status report
        // then sets its status.
        handler.onOpenOrder(id, stock("IBM"), limitOrder(), OrderState{});
        handler.onOrderStatus(id, status, 0, 100, 0, 0, 0, 0, 0, "");
    }
    std::string pendingStatus(int id) const {
        // A missing row yields a marker text rather than an index error, so the mismatch shows in
        // the failure message.
        int row = pending.FindRowByData(id);
        return row < 0 ? "(no row)" : pending.StatusAt(row);
    }
    std::string pendingError(int id) const {
        int row = pending.FindRowByData(id);
        return row < 0 ? "(no row)" : pending.LastErrorAt(row);
    }
    std::string executionStatus(int id) const {
        int row = executions.FindRowByData(id);
        return row < 0 ? "(no row)" : executions.StatusAt(row);
    }

    MemorySettings settings;
    FixedClock clock;
    PendingOrdersPage pending;
    ExecutionsPage executions;
    PortfolioPage portfolio;
    AccountPage account;
    MessagesPage messages;
    RecordingTwsClient client;
    TwsHandler handler;
    int highlights = 0;
};

TEST_F(TwsHandlerTest, StartsClosedWithFirstOrderId1000) {
    // A handler built from settings alone starts Closed, with order id 1000, no FA account and an
    // empty futures map.
    TwsHandler fresh(settings);
    EXPECT_EQ(fresh.ConnectionState(), Connection::Closed);
    EXPECT_EQ(fresh.NextOrderId(), 1000);
    EXPECT_TRUE(fresh.FaAccount().empty());
    EXPECT_TRUE(fresh.futuresMap.empty());
}

TEST_F(TwsHandlerTest, NextOrderIdFollowsStatusOpenOrderAndNextValidId) {
    struct Step {
        const char* event;
        int id;
        int expected;
    };
    // Status and open-order reports only move the id forward, to one past the reported id, while
    // onNextValidId sets it outright. For example, 1500 gives 1501, a later 20 leaves 1501, and
    // INT_MAX stays INT_MAX.
    const std::vector<Step> steps = {
        {"status", 1500, 1501},  // at or above: one past it
        {"status", 20, 1501},    // below: unchanged
        {"status", 1501, 1502},  // equal counts as not less
        {"open", 3000, 3001},
        {"open", 5, 3001},
        {"nextValid", 7, 7},  // set even when lower
        {"status", 7, 8},
        {"status", INT_MAX, INT_MAX},  // no overflow past the largest id
    };
    for (const Step& s : steps) {
        const std::string e = s.event;
        if (e == "status") handler.onOrderStatus(s.id, "Submitted", 0, 1, 0, 0, 0, 0, 0, "");
        if (e == "open") handler.onOpenOrder(s.id, stock("IBM"), limitOrder(), OrderState{});
        if (e == "nextValid") handler.onNextValidId(s.id);
        EXPECT_EQ(handler.NextOrderId(), s.expected) << e << " " << s.id;
    }
}

TEST_F(TwsHandlerTest, NextValidIdConnectsAndLogsWithoutHighlight) {
    handler.SetConnectionState(Connection::Connecting);
    // While connecting, the next valid id marks the connection Connected and logs the id as a
    // plain, unhighlighted line.
    handler.onNextValidId(42);
    EXPECT_EQ(handler.ConnectionState(), Connection::Connected);
    EXPECT_EQ(log(), std::vector<std::string>{"Connection established OK. Next Order Id=42"});
    EXPECT_EQ(highlights, 0);
}

// What a listener of the desk state hears, one line per call.
struct StateLog : DeskStateListener {
    std::vector<std::string> lines;
    // In the expected lines, 0 is Closed, 1 is Connecting, 2 is Connected and 3 is the state after
    // TWS has spoken.
    void connectionStateChanged(Connection previous, Connection current) override {
        lines.push_back("state " + std::to_string(static_cast<int>(previous)) + "->" +
                        std::to_string(static_cast<int>(current)));
    }
    void accountsChanged() override { lines.push_back("accounts"); }
};

TEST_F(TwsHandlerTest, StateListenersHearEveryRealChangeOnce) {
    StateLog heard;
    handler.StateListeners().add(&heard);
    // A repeated Connecting and a second 2104 add no line, and 504 drops the state from 3 to 0.
    // Account lines come from new codes, SetFaAccount, SetUpdatesAccount and an emptied list, but
    // not from a repeated list.
    handler.SetConnectionState(Connection::Connecting);
    handler.SetConnectionState(Connection::Connecting);  // no change, nothing to tell
    handler.onNextValidId(1000);
    handler.onError(-1, 2104, "Market data farm connection is OK");  // skipped, but TWS has spoken
    handler.onError(-1, 2104, "again");
    handler.onError(-1, 504, "Not connected");
    handler.onManagedAccounts("U1,U2");
    handler.onManagedAccounts("U1,U2");  // the same codes again
    handler.SetFaAccount("U2");
    handler.SetUpdatesAccount("U2A");
    handler.onManagedAccounts("");  // the account list alone changes
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"state 0->1", "state 1->2", "state 2->3", "state 3->0",
                                                     "accounts", "accounts", "accounts", "accounts"}));
    // An empty managed-accounts list clears the FA account and the account list but keeps the
    // updates account.
    EXPECT_EQ(handler.FaAccount(), "");
    EXPECT_EQ(handler.UpdatesAccount(), "U2A");
    EXPECT_EQ(handler.AccountList(), "");

    // Once removed, the listener hears nothing more, so it still has exactly its eight lines.
    handler.StateListeners().remove(&heard);
    handler.SetConnectionState(Connection::Connected);
    EXPECT_EQ(heard.lines.size(), 8u);
}

TEST_F(TwsHandlerTest, ConnectionClosedAndSystemErrorAreLoggedWithHighlight) {
    handler.SetConnectionState(Connection::ConnectedSpoken);
    // Both the system error and the close are logged highlighted. The log is newest first, so the
    // close line leads.
    handler.onSystemError("socket went away", 104);
    handler.onConnectionClosed();
    EXPECT_EQ(handler.ConnectionState(), Connection::Closed);
    EXPECT_EQ(log(), (std::vector<std::string>{"ID=-1. Error 0. Connection to TWS has closed", "socket went away"}));
    EXPECT_EQ(highlights, 2);
}

// TWS refuses a connection with a reason (a client id in use) and closes it
// before the next valid id: the reason stays the newest line, so retries
// repeat it as one row and GetLastError(0) says why.
TEST_F(TwsHandlerTest, TheReasonTwsGaveForRefusingAConnectionStaysTheNewestLine) {
    const std::string refused = "ID=-1. Error 326. Unable to connect as the client id is already in use.";
    const std::string closed = "ID=-1. Error 0. Connection to TWS has closed";
    // Each attempt logs the same 326 line and no close line, so three attempts collapse into one
    // row whose repeat count is 3.
    for (int attempt = 0; attempt < 3; ++attempt) {
        handler.SetConnectionState(Connection::Connecting);
        handler.onError(-1, 326, "Unable to connect as the client id is already in use.");
        handler.onConnectionClosed();
        EXPECT_EQ(handler.ConnectionState(), Connection::Closed);
    }
    EXPECT_EQ(log(), std::vector<std::string>{refused});
    EXPECT_EQ(messages.CellText(0, MessagesPage::ColRepeat), "3");

    struct Case {
        const char* what;
        int state;
        int id;
        int code;
    };
    // Otherwise the close is logged as it always was.
    for (const Case& c : std::vector<Case>{{"an established connection", 2, -1, 1100},
                                           {"an order's error", 1, 7, 201},
                                           {"the client's own error", 1, -1, 509},
                                           {"an ignored code", 1, -1, 2109}}) {
        // In each case the close is logged normally: the connection was already established, the
        // error belonged to an order, the code was the client's own, or the code is on the default
        // ignore list.
        messages.ClearRows();
        handler.SetConnectionState(static_cast<Connection>(c.state));
        handler.onError(c.id, c.code, "x");
        handler.onConnectionClosed();
        ASSERT_FALSE(log().empty());
        EXPECT_EQ(log().front(), closed) << c.what;
    }

    // A reason from an earlier attempt does not swallow a later plain close.
    messages.ClearRows();
    handler.SetConnectionState(Connection::Connecting);
    handler.onError(-1, 326, "in use");
    // A next valid id between the refusal and the close means the connection was made, so the
    // close is logged as usual.
    handler.onNextValidId(1);
    handler.onConnectionClosed();
    EXPECT_EQ(log().front(), closed);
}

TEST_F(TwsHandlerTest, OpenOrdersAndStatusesReachBothOrderTables) {
    // An open order alone shows NoStatus. The status report then updates both tables, and the
    // executions page shows the symbol.
    handler.onOpenOrder(1001, stock("IBM"), limitOrder(), OrderState{});
    EXPECT_EQ(pendingStatus(1001), "NoStatus");
    handler.onOrderStatus(1001, "Submitted", 0, 100, 0, 0, 0, 0, 0, "");
    EXPECT_EQ(pendingStatus(1001), "Submitted");
    EXPECT_EQ(executionStatus(1001), "Submitted");
    EXPECT_EQ(executions.CellText(executions.FindRowByData(1001), ExecutionsPage::ColSymbol), "IBM");
}

TEST_F(TwsHandlerTest, OpenOrderForAFutureFillsTheFuturesMap) {
    Contract future;
    future.symbol = "ES";
    future.localSymbol = "ESZ0";
    future.secType = "FUT";
    future.expiry = "20201218";
    future.exchange = "GLOBEX";
    // The open order records ES and its expiry under ESZ0 in the bar-joined form that
    // RememberFuture uses.
    handler.onOpenOrder(1001, future, limitOrder(), OrderState{});
    EXPECT_EQ(handler.futuresMap.at("ESZ0"), "ES|20201218");
}

TEST_F(TwsHandlerTest, AccountPortfolioAndContractDetailsReachTheirPages) {
    handler.onAccountValue("NetLiquidation", "1000.5", "USD", "U1");
    EXPECT_EQ(account.FindValue("NetLiquidation"), "1000.5");  // found under [USD]NetLiquidation

    Contract sap = stock("SAP");
    sap.exchange.clear();
    sap.currency = "EUR";
    // The contract has no exchange and is not a US-dollar stock, so the portfolio page requests
    // contract details. The details reply then fills the exchange cell.
    handler.onPortfolioValue(sap, 10, 1, 10, 1, 0, 0, "U1");
    ASSERT_EQ(portfolio.RowCount(), 1);
    EXPECT_EQ(client.count("requestContractDetails"), 1u);  // the exchange is asked for

    ContractDetails details;
    details.summary = sap;
    details.summary.exchange = "IBIS";
    // The reply's summary carries the exchange, and the page finds the row by the contract it
    // describes.
    handler.onContractDetails(details);
    EXPECT_EQ(portfolio.CellText(0, PortfolioPage::ColExchange), "IBIS");
}

TEST_F(TwsHandlerTest, ManagedAccountsSetAccountsSubscribeAndLog) {
    // The first listed account becomes the FA account. The updates account is that account with an
    // A suffix and is listed first. Account updates are requested with arguments 1 and U123A, and
    // both log lines are unhighlighted.
    handler.onManagedAccounts("U123,U456");
    EXPECT_EQ(handler.FaAccount(), "U123");
    EXPECT_EQ(handler.UpdatesAccount(), "U123A");
    EXPECT_EQ(handler.AccountList(), "U123A,U123,U456");
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0].name, "requestAccountUpdates");
    EXPECT_EQ(client.calls[0].args, (std::vector<std::string>{"1", "U123A"}));
    EXPECT_EQ(log(), (std::vector<std::string>{"Available accounts: U123A,U123,U456", "Using FA account U123"}));
    EXPECT_EQ(highlights, 0);
}

TEST_F(TwsHandlerTest, EmptyManagedAccountsListSendsNothing) {
    handler.SetUpdatesAccount("KEEP");
    // With no accounts, the updates account is kept and nothing is sent, yet both log lines still
    // appear with empty values.
    handler.onManagedAccounts("");
    EXPECT_EQ(handler.UpdatesAccount(), "KEEP");
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(log(), (std::vector<std::string>{"Available accounts: ", "Using FA account "}));
}

// One error event and everything it should and should not touch.
struct ErrorCase {
    const char* name;
    // stateBefore and stateAfter hold Connection values as ints, in the numbering heard by
    // StateLog.
    int stateBefore;
    int id;
    int code;
    const char* message;
    int stateAfter;
    std::optional<std::string> logged;  // newest log line, or nothing logged
    const char* pendingAfter;           // status of order 12 afterwards
    const char* executionAfter;
};

TEST_F(TwsHandlerTest, ErrorPipeline) {
    // 2104, 2107 and 505 log nothing, and 2109 from the default ignore list is logged as ignored.
    // Only 201 marks the pending order Error; 202 cancels it in both tables. 502 and 504 drop the
    // connection to Closed. From state 2 any of these errors moves to 3, while state 1 stays 1.
    const std::vector<ErrorCase> cases = {
        {"skip 2104", 2, 12, 2104, "farm ok", 3, std::nullopt, "Submitted", "Submitted"},
        {"skip 2107", 2, 12, 2107, "hmds ok", 3, std::nullopt, "Submitted", "Submitted"},
        {"skip 505", 3, 12, 505, "Fatal Error: Unknown message id.", 3, std::nullopt, "Submitted", "Submitted"},
        {"ignored 2109", 2, 12, 2109, "outside hours", 3, "ID=12. Error (ignored) 2109. outside hours", "Submitted",
         "Submitted"},
        {"order error 201", 2, 12, 201, "rejected", 3, "ID=12. Error 201. rejected", "Error", "Submitted"},
        {"cancel 202", 3, 12, 202, "Order Canceled", 3, "ID=12. Error 202. Order Canceled", "Cancelled",
         "Cancelled"},
        {"connect fail 502", 2, -1, 502, "Couldn't connect", 0, "ID=-1. Error 502. Couldn't connect", "Submitted",
         "Submitted"},
        // A request about an order TWS has reported that did not go out: not the order itself.
        {"not connected 504", 3, 12, 504, "Not connected", 0, "ID=12. Error 504. Not connected", "Submitted",
         "Submitted"},
        {"refused 100", 3, 12, 100, "Max rate", 3, "ID=12. Error 100. Max rate", "Submitted", "Submitted"},
        {"state 1 stays 1", 1, -1, 2158, "sec-def ok", 1, "ID=-1. Error 2158. sec-def ok", "Submitted", "Submitted"},
        {"321 other text", 2, -1, 321, "Error validating request", 3, "ID=-1. Error 321. Error validating request",
         "Submitted", "Submitted"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with empty tables and order 12 reported again as Submitted, so one
        // case's effects do not carry into the next.
        pending.ClearRows();
        executions.ClearRows();
        messages.ClearRows();
        addOrder(12, "Submitted");
        handler.SetConnectionState(static_cast<Connection>(c.stateBefore));

        handler.onError(c.id, c.code, c.message);

        EXPECT_EQ(static_cast<int>(handler.ConnectionState()), c.stateAfter);
        if (c.logged) {
            ASSERT_EQ(messages.RowCount(), 1);
            EXPECT_EQ(log().front(), *c.logged);
        } else {
            EXPECT_EQ(messages.RowCount(), 0);
        }
        EXPECT_EQ(pendingStatus(12), c.pendingAfter);
        EXPECT_EQ(executionStatus(12), c.executionAfter);
    }
}

TEST_F(TwsHandlerTest, OrderErrorWritesCodeAndMessageIntoLastError) {
    addOrder(12, "Submitted");
    // An order error stores the code and message as the order's last error and highlights its log
    // line.
    handler.onError(12, 201, "Order rejected - reason:margin");
    EXPECT_EQ(pending.LastErrorAt(pending.FindRowByData(12)), "201. Order rejected - reason:margin");
    EXPECT_EQ(highlights, 1);
    // Sticky: later reports leave the row alone; a 202 ends it.
    handler.onOrderStatus(12, "Submitted", 0, 100, 0, 0, 0, 0, 0, "");
    EXPECT_EQ(pendingStatus(12), "Error");
    handler.onError(12, 202, "Order Canceled - reason:");
    EXPECT_EQ(pendingStatus(12), "Cancelled");
    EXPECT_EQ(pending.LastErrorAt(pending.FindRowByData(12)), "Order Canceled - reason:");
}

TEST_F(TwsHandlerTest, AccountDataError321IsSkippedOnlyForAKnownAccount) {
    const std::string text = "Error validating request:-'a' : cause - ReqAcctData for U999 not allowed";
    handler.onManagedAccounts("U123,U456");
    messages.ClearRows();

    // A 321 whose text names ReqAcctData is skipped while the FA account is one TWS listed. After
    // switching to an unlisted account, the same error is logged with its full text.
    handler.onError(-1, 321, text);
    EXPECT_EQ(messages.RowCount(), 0);

    handler.SetFaAccount("U999");  // SetAccount with an account TWS did not list
    handler.onError(-1, 321, text);
    ASSERT_EQ(messages.RowCount(), 1);
    EXPECT_EQ(log().front(), "ID=-1. Error 321. " + text);

    // Case matters in the message test.
    messages.ClearRows();
    handler.SetFaAccount("U123");
    // Lower-case reqacctdata does not match, so this line is logged even though U123 is known.
    handler.onError(-1, 321, "reqacctdata refused");
    EXPECT_EQ(messages.RowCount(), 1);
}

TEST_F(TwsHandlerTest, EmptyDefaultAccountCountsAsKnownFor321) {
    // With no accounts ever listed, the empty FA account counts as known, so the 321 is skipped.
    handler.onError(-1, 321, "ReqAcctData refused");
    EXPECT_EQ(messages.RowCount(), 0);
}

TEST_F(TwsHandlerTest, NoticesKeepTheOrdersAndSettleThemByTheRound) {
    // Each connectivity code runs the same scenario with its own block of order ids. For 1100 that
    // is 100 to 104; for 2100 it is 500 to 504.
    const int codes[] = {1100, 1101, 1102, 1300, 2100};
    for (int i = 0; i < 5; ++i) {
        const int code = codes[i];
        SCOPED_TRACE(code);
        const int base = 100 * (i + 1);
        const int working = base, refused = base + 1, untransmitted = base + 2, filledMeanwhile = base + 3,
                  gone = base + 4;
        addOrder(working, "Submitted");
        addOrder(refused, "Submitted");
        handler.onError(refused, 201, "Order rejected - reason: margin");
        addOrder(untransmitted, "NotYetTransmitted");
        addOrder(filledMeanwhile, "Submitted");
        addOrder(gone, "Submitted");
        // A portfolio row and an updates account are set up first so the notice's effect on both
        // can be checked.
        handler.onPortfolioValue(stock("IBM"), 100, 1, 100, 1, 0, 0, "U1");
        handler.SetUpdatesAccount("U1A");
        const int rows = pending.RowCount();
        // Clearing the recorded calls leaves only what the notice itself sends.
        client.clear();

        // The notice logs its line, keeps every order row and empties the portfolio. It
        // re-subscribes account updates for U1A and opens a round by requesting open orders,
        // executions and then the current time.
        handler.onError(-1, code, "Connectivity between IB and TWS has been lost.");

        EXPECT_EQ(log().front(), "ID=-1. Error " + std::to_string(code) +
                                     ". Connectivity between IB and TWS has been lost.");
        EXPECT_EQ(pending.RowCount(), rows);
        EXPECT_EQ(portfolio.RowCount(), 0);  // TWS sends every position again
        EXPECT_EQ(client.names(), (std::vector<std::string>{"requestAccountUpdates", "requestOpenOrders",
                                                            "requestExecutions", "requestCurrentTime"}));
        EXPECT_EQ(client.calls[0].args, (std::vector<std::string>{"1", "U1A"}));

        // TWS lists the working order and the untransmitted one (by open
        // order only), reports the fill of another, and nothing of the rest.
        handler.onOpenOrder(working, stock("IBM"), limitOrder(), OrderState{});
        handler.onOrderStatus(working, "Submitted", 0, 100, 0, 0, 0, 0, 0, "");
        handler.onOpenOrder(untransmitted, stock("IBM"), limitOrder(), OrderState{});
        Execution fill;
        fill.execId = "e" + std::to_string(base);
        fill.shares = 100;
        fill.price = 95.0;
        handler.onExecutionDetails(filledMeanwhile, stock("IBM"), fill);
        // The time reply ends the round. A listed order keeps its state, the reported fill closes
        // its order as Filled, and an order already in Error keeps its text. Orders TWS said
        // nothing about become Error.
        handler.onCurrentTime(1700000000);

        EXPECT_EQ(pendingStatus(working), "Submitted");
        EXPECT_EQ(pendingStatus(refused), "Error");
        EXPECT_EQ(pending.LastErrorAt(pending.FindRowByData(refused)), "201. Order rejected - reason: margin");
        EXPECT_EQ(pendingStatus(untransmitted), "NotYetTransmitted");
        EXPECT_EQ(pendingStatus(filledMeanwhile), "Filled");
        EXPECT_EQ(pendingStatus(gone), "Error");
        // The order book, not just the table, keeps the refused order's error text and the
        // untransmitted order's status.
        ASSERT_NE(handler.Book().FindOwn(refused), nullptr);
        EXPECT_EQ(handler.Book().FindOwn(refused)->lastErrorText(), "201. Order rejected - reason: margin");
        EXPECT_EQ(handler.Book().FindOwn(untransmitted)->status, "NotYetTransmitted");
    }
}

TEST_F(TwsHandlerTest, ANoticeWithNothingToSettleAsksOnlyForTheOpenOrders) {
    // One order is Filled and the other is untransmitted and not in doubt. So the notice asks only
    // for account updates and open orders, without the executions and time requests that open a
    // round.
    addOrder(12, "Filled");
    addOrder(13, "NotYetTransmitted");
    client.clear();
    handler.onError(-1, 1102, "restored");
    EXPECT_EQ(client.names(), (std::vector<std::string>{"requestAccountUpdates", "requestOpenOrders"}));
    EXPECT_EQ(pendingStatus(13), "NotYetTransmitted");
}

TEST_F(TwsHandlerTest, IgnoredResetCodeStillRefreshesButLogsAsIgnored) {
    // IgnoreList is read at attach, so it is written first and the pages are attached again. Code
    // 1102 is then logged as ignored, but it still asks for open orders and leaves order 12
    // Submitted.
    settings.writeText("Settings", "IgnoreList", "1102");
    attach();
    addOrder(12, "Submitted");
    handler.onError(-1, 1102, "restored");
    EXPECT_EQ(pendingStatus(12), "Submitted");
    EXPECT_EQ(client.count("requestOpenOrders"), 1u);
    EXPECT_EQ(log().front(), "ID=-1. Error (ignored) 1102. restored");
}

TEST_F(TwsHandlerTest, ATakenAccountSubscriptionIsTakenBackAtMostOnceAMinute) {
    using std::chrono::seconds;
    handler.SetConnectionState(Connection::Connected);
    handler.SetUpdatesAccount("U1A");
    const std::string taken = "Your account subscription was taken by another API client";

    handler.onError(-1, 2100, taken);  // the first: at once
    EXPECT_EQ(client.count("requestAccountUpdates"), 1u);

    clock.steady += seconds(30);
    handler.onPortfolioValue(stock("IBM"), 100, 1, 100, 1, 0, 0, "U1");
    // This 2100 comes 30 s after the first re-subscription, so it is put off until 60 s after that
    // request. Its notice is logged below TWS's own line, and the portfolio rows are kept.
    handler.onError(-1, 2100, taken);
    EXPECT_EQ(client.count("requestAccountUpdates"), 1u);
    EXPECT_EQ(portfolio.RowCount(), 1);  // nothing would fill it again yet
    ASSERT_GE(log().size(), 2u);
    EXPECT_EQ(log()[0], "ID=-1. Error 2100. " + taken);  // TWS's line stays the newest
    EXPECT_EQ(log()[1], "Another API client took the account subscription again: subscribing again in 30 s, "
                        "at most once a minute");

    // Other notices are not held back by it.
    handler.onError(-1, 1102, "restored");
    // The 1102 re-subscribes at once, despite the pending 2100 deferral.
    EXPECT_EQ(client.count("requestAccountUpdates"), 2u);

    clock.steady += seconds(29);
    // At 59 s since the first re-subscription nothing is due. At 60 s the deferred request goes
    // out for the same account with its log line, and a further call finds nothing pending.
    handler.ResubscribeIfDue();
    EXPECT_EQ(client.count("requestAccountUpdates"), 2u);
    clock.steady += seconds(1);
    handler.ResubscribeIfDue();
    EXPECT_EQ(client.count("requestAccountUpdates"), 3u);
    EXPECT_EQ(client.callsTo("requestAccountUpdates").at(2).args, (std::vector<std::string>{"1", "U1A"}));
    EXPECT_EQ(log().front(), "Subscribing to account updates again (another API client had taken the subscription)");
    handler.ResubscribeIfDue();
    EXPECT_EQ(client.count("requestAccountUpdates"), 3u);

    // Put off, then the connection goes: the next one subscribes afresh.
    clock.steady += seconds(10);
    // A re-subscription put off by this 2100 is dropped when the connection closes, so 120 s later
    // ResubscribeIfDue sends nothing.
    handler.onError(-1, 2100, taken);
    handler.onConnectionClosed();
    clock.steady += seconds(120);
    handler.ResubscribeIfDue();
    EXPECT_EQ(client.count("requestAccountUpdates"), 3u);
}

TEST_F(TwsHandlerTest, IgnoreListIsReadAtAttach) {
    struct Case {
        std::optional<std::string> setting;
        std::vector<unsigned> expected;
    };
    // Entries are split on commas, leading spaces are skipped and leading digits are taken, so "
    // 7x" gives 7. Blank, non-numeric, zero, negative and overflowing entries are dropped, and
    // duplicates are kept. An unset key gives 2109; an empty value gives an empty list.
    const std::vector<Case> cases = {
        {std::nullopt, {2109}},
        {"2109, ,2104,abc,-5,0,2109", {2109, 2104, 2109}},
        {"", {}},
        {"2109, 2104", {2109, 2104}},
        {"  7x,12abc", {7, 12}},
        {",,", {}},
        {"99999999999999999999,5", {5}},
    };
    for (const Case& c : cases) {
        MemorySettings own;
        if (c.setting) own.writeText("Settings", "IgnoreList", *c.setting);
        TwsHandler h(own);
        // Null pages are accepted here because only the ignore list is inspected.
        h.AttachPages(nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(h.ignoreList, c.expected) << c.setting.value_or("(unset)");
    }
}

TEST_F(TwsHandlerTest, ChangedIgnoreListAppliesAfterTheNextAttach) {
    addOrder(12, "Submitted");
    // 2109 is ignored by default, so order 12 stays Submitted. Once 399 replaces the list and the
    // pages are attached again, 2109 is an ordinary order error and 399 is logged as ignored.
    handler.onError(12, 2109, "x");
    EXPECT_EQ(pendingStatus(12), "Submitted");
    settings.writeText("Settings", "IgnoreList", "399");
    attach();
    handler.onError(12, 2109, "x");
    EXPECT_EQ(pendingStatus(12), "Error");
    handler.onError(13, 399, "y");
    EXPECT_EQ(log().front(), "ID=13. Error (ignored) 399. y");
}

TEST_F(TwsHandlerTest, EventsWithoutPagesOrClientChangeOnlyTheState) {
    // The test expects these events to run with no pages and no client attached, while the handler
    // still tracks the next order id, the FA account and the connection state.
    TwsHandler bare(settings);
    bare.onOpenOrder(5000, stock("IBM"), limitOrder(), OrderState{});
    bare.onOrderStatus(5000, "Filled", 100, 0, 1, 0, 0, 1, 0, "");
    bare.onAccountValue("NetLiquidation", "1", "BASE", "U1");
    bare.onPortfolioValue(stock("IBM"), 1, 1, 1, 1, 0, 0, "U1");
    bare.onContractDetails(ContractDetails{});
    bare.onManagedAccounts("U1");
    bare.onError(-1, 1100, "lost");
    bare.onError(5000, 201, "rejected");
    bare.onConnectionClosed();
    bare.onSystemError("x", 1);
    EXPECT_EQ(bare.NextOrderId(), 5001);
    EXPECT_EQ(bare.FaAccount(), "U1");
    EXPECT_EQ(bare.ConnectionState(), Connection::Closed);
}

TEST_F(TwsHandlerTest, IgnoredEventsDoNothing) {
    addOrder(12, "Submitted");
    messages.ClearRows();
    client.clear();
    // Market data, depth, news, FA, history, scanner and bar callbacks must leave the log, the
    // client, order 12 and the connection state untouched.
    handler.onTickPrice(1, 1, 1.0, 0);
    handler.onTickSize(1, 1, 1);
    handler.onTickOptionComputation(1, 1, 0, 0, 0, 0);
    handler.onTickGeneric(1, 1, 0);
    handler.onTickString(1, 1, "x");
    handler.onTickEfp(1, 1, 0, "", 0, 0, "", 0, 0);
    handler.onAccountTime("12:00");
    handler.onBondContractDetails(ContractDetails{});
    handler.onDepthUpdate(1, 0, 0, 0, 0, 0);
    handler.onDepthUpdateL2(1, 0, "MM", 0, 0, 0, 0);
    handler.onNewsBulletin(1, 1, "news", "NYSE");
    handler.onFaData(1, "<xml/>");
    handler.onHistoricalBar(1, "d", 0, 0, 0, 0, 0, 0, 0, false);
    handler.onScannerParameters("<xml/>");
    handler.onScannerRow(1, 0, ContractDetails{}, "", "", "", "");
    handler.onScannerEnd(1);
    handler.onRealtimeBar(1, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(messages.RowCount(), 0);
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(pendingStatus(12), "Submitted");
    EXPECT_EQ(handler.ConnectionState(), Connection::Closed);
}

TEST_F(TwsHandlerTest, ExecutionsAndTheTimeSettleOnlyInsideARound) {
    addOrder(12, "Submitted");
    addOrder(13, "Submitted");
    Execution fill;
    fill.execId = "e1";
    fill.shares = 100;
    fill.price = 95.0;
    messages.ClearRows();
    client.clear();

    // Outside a round: a fill report and the time change nothing.
    handler.onExecutionDetails(12, stock("IBM"), fill);
    handler.onCurrentTime(1700000000);
    EXPECT_EQ(pendingStatus(12), "Submitted");
    EXPECT_EQ(pendingStatus(13), "Submitted");
    EXPECT_EQ(messages.RowCount(), 0);

    // In a round: the fill settles its order, the time ends the round.
    ASSERT_TRUE(handler.BeginReconcile(0));
    handler.onExecutionDetails(12, stock("IBM"), fill);
    EXPECT_EQ(pendingStatus(12), "Submitted");
    handler.onCurrentTime(1700000001);
    EXPECT_EQ(pendingStatus(12), "Filled");
    EXPECT_EQ(executionStatus(12), "Filled");
    EXPECT_EQ(pendingStatus(13), "Error");
    EXPECT_EQ(log().size(), 2u);
    EXPECT_TRUE(client.calls.empty());

    // A second time answer belongs to no round.
    addOrder(14, "Submitted");
    // This time reply finds no round open, so order 14 keeps its status.
    handler.onCurrentTime(1700000002);
    EXPECT_EQ(pendingStatus(14), "Submitted");
}

TEST_F(TwsHandlerTest, AnUntransmittedOrderIsSettledByTheFirstFullRoundAfterAnyDoubtUnlessTwsListsIt) {
    // Orders 20 and 21 are then marked unconfirmed, as if restored from an earlier run; 22 and 23
    // are only NotYetTransmitted.
    addOrder(20, "NotYetTransmitted");
    addOrder(21, "NotYetTransmitted");
    addOrder(22, "NotYetTransmitted");  // made in this run
    addOrder(23, "NotYetTransmitted");  // made in this run
    handler.NoteUnconfirmedOrder(20);   // brought back from an earlier run
    handler.NoteUnconfirmedOrder(21);

    // Before the connection goes, only what was brought back is in doubt.
    ASSERT_TRUE(handler.BeginReconcile(0));
    handler.onCurrentTime(1700000000);
    EXPECT_EQ(pendingStatus(20), "Error");
    EXPECT_EQ(pendingStatus(22), "NotYetTransmitted");

    // A connection that went may have been TWS restarting, which forgets
    // what it never transmitted.
    EXPECT_FALSE(handler.BeginReconcile(0));  // nothing in doubt
    handler.onConnectionClosed();
    ASSERT_TRUE(handler.BeginReconcile(0));
    // A close during a round abandons that round, but the next BeginReconcile still has orders to
    // check.
    handler.onConnectionClosed();  // the round is lost, the doubt is not
    ASSERT_TRUE(handler.BeginReconcile(0));
    handler.onOpenOrder(22, stock("IBM"), limitOrder(), OrderState{});  // TWS keeps it
    // At the end of the round, 22, which TWS listed, keeps its status. The unlisted 21 and 23
    // become Error, with an explanatory last error under code 0.
    handler.onCurrentTime(1700000000);
    EXPECT_EQ(pendingStatus(21), "Error");
    EXPECT_EQ(pendingStatus(22), "NotYetTransmitted");
    EXPECT_EQ(pendingStatus(23), "Error");
    EXPECT_EQ(pendingError(23), "0. TWS no longer has this untransmitted order (lost when TWS restarted, or never "
                                "received); Transmit places it again");

    // A full round settles the doubt: a notice on the same connection
    // settles no untransmitted order.
    addOrder(24, "NotYetTransmitted");
    // Order 24 is made after the full round settled the doubt, so the 1102 and its time reply
    // leave it NotYetTransmitted.
    handler.onError(-1, 1102, "restored");
    handler.onCurrentTime(1700000000);
    EXPECT_EQ(pendingStatus(24), "NotYetTransmitted");
}

}  // namespace
}  // namespace ordrelay
