/*
 * Drives AutomationObject through its by-name Call entry point against an OrderDesk wired to a
 * recording TWS client, a fixed clock, in-memory settings, a reconnect counter and a sleeper that
 * only records its argument. Each test builds vectors of AutomationValue and calls methods by
 * name. It then checks the typed AutomationResult and what the recording client saw go out, such
 * as the placed contract and order or the cancelled ids. Fills, positions, errors and connection
 * state are injected through the desk's handler before queries are made. Refusal tests check the
 * CallOutcome status and error text, and that a refused call leaves the client, the next order id
 * and the sleeper untouched.
 */
#include "automation/automation_object.h"

#include <limits>

#include "automation/argument_conversion.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/account_page.h"
#include "desk/executions_page.h"
#include "desk/messages_page.h"
#include "desk/order_desk.h"
#include "desk/pending_orders_page.h"
#include "desk/portfolio_page.h"
#include "desk/settings.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

using Args = std::vector<AutomationValue>;
// One-letter builders wrap a C string, integer, double or bool as an AutomationValue so argument
// tables stay compact; NONE is the empty variant used for an omitted optional argument.
AutomationValue S(const char* s) { return std::string(s); }
AutomationValue I(std::int64_t n) { return n; }
AutomationValue D(double d) { return d; }
AutomationValue B(bool b) { return b; }
const AutomationValue NONE = std::monostate{};

// The eight required arguments of PlaceOrder for a limit order, then `extra`.
Args limitOrder(const char* ticker, double price, Args extra = {}, bool transmit = true) {
    // The eight are Ticker, Action, Quantity, OrderType, LimitPrice, a second price (0.0 here),
    // TimeInForce and TransmitFlag; with no extras every optional argument takes its default.
    Args a = {S(ticker), S("BUY"), I(100), S("LMT"), D(price), D(0.0), S("DAY"), B(transmit)};
    // Extras are appended in order, so extras[0] lands at position 8, which the optional-argument
    // tests treat as TickSize.
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Counts Reconnect calls so a test can see that an automation method reached the connection
// control.
class RecordingControl : public ConnectionControl {
public:
    int reconnects = 0;
    void Reconnect() override { ++reconnects; }
};

class AutomationObjectTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so settings and clock exist before desk, and desk
    // exists before object; control and sleeps are also complete by the time the body hands them
    // over.
    AutomationObjectTest() : desk(settings, clock), object(desk) {
        desk.SetClient(&client);
        object.SetConnectionControl(&control);
        // The sleeper records each requested duration instead of blocking, so the Sleep tests can
        // check what was passed and that refused calls never reach it.
        object.SetSleeper([this](int ms) { sleeps.push_back(ms); });
    }

    // A failed call is reported with the method name and error, but the result is still returned
    // so the test can go on.
    AutomationResult call(const char* method, const Args& args = {}) {
        CallOutcome out = object.Call(method, args);
        EXPECT_TRUE(out.ok()) << method << ": " << out.error;
        return out.result;
    }
    // Each typed helper also checks the result kind, so a method that answers with the wrong kind
    // fails even when its value happens to match.
    std::string text(const char* method, const Args& args = {}) {
        AutomationResult r = call(method, args);
        EXPECT_EQ(r.kind, ResultKind::Text) << method;
        return r.text;
    }
    int number(const char* method, const Args& args = {}) {
        AutomationResult r = call(method, args);
        EXPECT_EQ(r.kind, ResultKind::Long) << method;
        return r.number;
    }
    bool flag(const char* method, const Args& args = {}) {
        AutomationResult r = call(method, args);
        EXPECT_EQ(r.kind, ResultKind::Bool) << method;
        return r.flag;
    }
    // The last order that went out.
    testing::RecordedCall lastPlaced() const {
        // Falls back to an empty RecordedCall when nothing was placed, so a failed expectation
        // never reads past an empty vector.
        auto placed = client.callsTo("placeOrder");
        EXPECT_FALSE(placed.empty());
        return placed.empty() ? testing::RecordedCall{} : placed.back();
    }
    // Delivers next valid id 1000. The tests show that IsConnected then moves from 0 to 2 and that
    // ClearList starts sending requests.
    void connect() { desk.Handler().onNextValidId(1000); }
    void fill(int id, int quantity = 100) {
        // Reports the whole quantity filled at an average of 95.5, which the executions queries
        // later read back.
        desk.Handler().onOrderStatus(id, "Filled", quantity, 0, 95.5, 0, 0, 95.5, 0, "");
    }
    void position(const char* symbol, int size, const char* account = "U1") {
        Contract c;
        c.symbol = symbol;
        c.secType = "STK";
        c.currency = "USD";
        // Market value is 10 per share times size, average cost 9.5 and unrealized PnL 25.5, the
        // values PositionQueries reads back; for example, IBM 100 gives a market value of 1000.
        desk.Handler().onPortfolioValue(c, size, 10.0, 10.0 * size, 9.5, 25.5, 0.0, account);
    }

    MemorySettings settings;
    testing::FixedClock clock;
    testing::RecordingTwsClient client;
    OrderDesk desk;
    AutomationObject object;
    RecordingControl control;
    std::vector<int> sleeps;
};

TEST_F(AutomationObjectTest, PlaceOrderWithTrailingArgumentsOmitted) {
    EXPECT_EQ(text("PlaceOrder", limitOrder("IBM", 95.5)), "1000");
    // The order goes out followed by one request for open orders, and nothing else is sent.
    ASSERT_EQ(client.names(), (std::vector<std::string>{"placeOrder", "requestOpenOrders"}));
    const auto placed = lastPlaced();
    EXPECT_EQ(placed.intArg(0), 1000);
    EXPECT_EQ(placed.contract.symbol, "IBM");
    EXPECT_EQ(placed.contract.secType, "STK");
    // Contract fields the call never names come out as STK, SMART and USD.
    EXPECT_EQ(placed.contract.exchange, "SMART");
    EXPECT_EQ(placed.contract.currency, "USD");
    EXPECT_EQ(placed.order.action, "BUY");
    EXPECT_EQ(placed.order.totalQuantity, 100);
    EXPECT_EQ(placed.order.orderType, "LMT");
    EXPECT_EQ(placed.order.lmtPrice, 95.5);
    EXPECT_EQ(placed.order.tif, "DAY");
    EXPECT_TRUE(placed.order.transmit);
    EXPECT_EQ(placed.order.parentId, 0);
    EXPECT_EQ(placed.order.ocaGroup, "");
    EXPECT_EQ(placed.order.ocaType, 0);
    EXPECT_EQ(placed.order.faGroup, "");
    EXPECT_EQ(placed.order.account, "");
    EXPECT_FALSE(placed.order.outsideRth);
    // A second order takes the next id; the default step is 0.01.
    EXPECT_EQ(text("PlaceOrder", limitOrder("IBM", 10.006)), "1001");
    // 10.006 is 0.004 below 10.01 and 0.006 above 10.00, so 10.01 is sent.
    EXPECT_DOUBLE_EQ(lastPlaced().order.lmtPrice, 10.01);
}

TEST_F(AutomationObjectTest, TickSizeCountsInUnitsOfOneTenThousandth) {
    struct Case {
        AutomationValue tickSize;
        double limit;
        double sent;
    };
    // TickSize counts steps of 0.0001. For example, 25 gives 0.0025, so 10.0026 becomes 10.0025,
    // and 2500 gives 0.25, so 1201.13 goes to 1201.25 (0.12 away) rather than 1201.00 (0.13 away).
    // The double 2500.0 acts the same, sending 1201.1 to 1201.0. Zero, a negative size and true
    // each round to one unit, so 10.00264 becomes 10.0026.
    const Case cases[] = {
        {NONE, 10.006, 10.01},
        {I(25), 10.0026, 10.0025},
        {I(0), 10.00264, 10.0026},
        {I(-5), 10.00264, 10.0026},
        {I(2500), 1201.13, 1201.25},
        {D(2500.0), 1201.1, 1201.0},
        {S("2500"), 1201.13, 1201.25},
        {S("abc"), 10.006, 10.01},  // not a number: the default
        {B(true), 10.00264, 10.0026},
    };
    for (const auto& c : cases) {
        text("PlaceOrder", limitOrder("IBM", c.limit, {c.tickSize}));
        // EXPECT_NEAR absorbs binary rounding, and a failing case is named by its TickSize shown
        // as text.
        EXPECT_NEAR(lastPlaced().order.lmtPrice, c.sent, 1e-9) << VariantToText(c.tickSize);
    }
}

TEST_F(AutomationObjectTest, OptionalOrderArgumentsAndTheirConversions) {
    struct Case {
        Args extras;  // TickSize, Attributes, ParentID, OCAGroup, OCAType, FAParams, Account
        int parentId;
        std::string ocaGroup;
        int ocaType;
        std::string faGroup;
        std::string account;
        bool outsideRth;
    };
    // ParentID accepts an integer, numeric text or a whole double, while unparsable text gives 0.
    // OCAType accepts text such as 2, and an Attributes value of OutsideRTH sets outsideRth. An
    // Account of F123456 with no FAParams comes back with faGroup All. Empty strings and a
    // TickSize of 1 leave every field at its default.
    const Case cases[] = {
        {{NONE, NONE, I(1234)}, 1234, "", 0, "", "", false},
        {{NONE, NONE, S("1234")}, 1234, "", 0, "", "", false},
        {{NONE, NONE, D(1234.0)}, 1234, "", 0, "", "", false},
        {{NONE, NONE, S("abc")}, 0, "", 0, "", "", false},
        {{NONE, S("OutsideRTH"), NONE, S("grp"), S("2")}, 0, "grp", 2, "", "", true},
        {{NONE, NONE, NONE, NONE, I(3), S("Group1"), S("U7")}, 0, "", 3, "Group1", "U7", false},
        {{NONE, NONE, NONE, NONE, NONE, NONE, S("F123456")}, 0, "", 0, "All", "F123456", false},
        {{I(1), S(""), S(""), S(""), S(""), S(""), S("")}, 0, "", 0, "", "", false},
    };
    for (const auto& c : cases) {
        text("PlaceOrder", limitOrder("IBM", 95.5, c.extras));
        const Order o = lastPlaced().order;
        // The trace names the failing case by how many extras it passed.
        SCOPED_TRACE(c.extras.size());
        EXPECT_EQ(o.parentId, c.parentId);
        EXPECT_EQ(o.ocaGroup, c.ocaGroup);
        EXPECT_EQ(o.ocaType, c.ocaType);
        EXPECT_EQ(o.faGroup, c.faGroup);
        EXPECT_EQ(o.account, c.account);
        EXPECT_EQ(o.outsideRth, c.outsideRth);
    }
}

TEST_F(AutomationObjectTest, TypedParametersAcceptOtherScalarTypes) {
    // Ticker as a number, Quantity as text and as a double, prices as text,
    // TransmitFlag as an integer.
    Args a = {I(1234), S("SELL"), S("100"), S("LMT"), S("95.5"), I(0), S("GTC"), I(0)};
    // Values convert across types: the integer ticker becomes the symbol text 1234, the text
    // quantity and price are parsed, and the integer 0 transmit flag means false.
    EXPECT_EQ(text("PlaceOrder", a), "1000");
    const auto placed = lastPlaced();
    EXPECT_EQ(placed.contract.symbol, "1234");
    EXPECT_EQ(placed.order.totalQuantity, 100);
    EXPECT_EQ(placed.order.lmtPrice, 95.5);
    EXPECT_EQ(placed.order.tif, "GTC");
    EXPECT_FALSE(placed.order.transmit);
    // An order placed without transmitting reports NotYetTransmitted.
    EXPECT_EQ(text("GetStatus", {S("1000")}), "NotYetTransmitted");

    a[2] = D(99.5);  // rounds half to even
    // The text true is accepted for the flag, unlike maybe, which the refusal test shows is an
    // error.
    a[7] = S("true");
    text("PlaceOrder", a);
    // 99.5 lies halfway between 99 and 100, and the even neighbour, 100, is sent.
    EXPECT_EQ(lastPlaced().order.totalQuantity, 100);
    EXPECT_TRUE(lastPlaced().order.transmit);
}

TEST_F(AutomationObjectTest, ModifyOrderKeepsThePendingIdElseTakesANewOne) {
    text("PlaceOrder", limitOrder("IBM", 95.5));  // 1000, pending
    // Puts the order id in front of the eight PlaceOrder arguments, the layout ModifyOrder takes.
    auto modify = [&](AutomationValue id, double price) {
        Args a = {id};
        Args rest = limitOrder("IBM", price);
        a.insert(a.end(), rest.begin(), rest.end());
        return text("ModifyOrder", a);
    };
    // An id that is still pending is reused: the same id goes out again with the new price.
    EXPECT_EQ(modify(S("1000"), 96.0), "1000");
    EXPECT_EQ(lastPlaced().intArg(0), 1000);
    EXPECT_EQ(lastPlaced().order.lmtPrice, 96.0);
    // The id is read from its leading digits after whitespace, so the trailing letters are
    // ignored.
    EXPECT_EQ(modify(S(" 1000abc"), 96.5), "1000");
    EXPECT_EQ(modify(I(1000), 97.0), "1000");  // the id as a number
    // Zero and empty text name no order, so each takes the next id, 1001 and then 1002.
    EXPECT_EQ(modify(S("0"), 96.0), "1001");
    EXPECT_EQ(modify(S(""), 96.0), "1002");
    fill(1000);
    EXPECT_EQ(modify(S("1000"), 96.0), "1003");  // finished: a new order
}

TEST_F(AutomationObjectTest, SetAccountBecomesTheDefaultAccount) {
    // SetAccount returns true and supplies the account for later orders that give none; an
    // explicit Account argument still takes precedence.
    EXPECT_TRUE(flag("SetAccount", {S("DU555")}));
    text("PlaceOrder", limitOrder("IBM", 95.5));
    EXPECT_EQ(lastPlaced().order.account, "DU555");
    text("PlaceOrder", limitOrder("IBM", 95.5, {NONE, NONE, NONE, NONE, NONE, NONE, S("U9")}));
    EXPECT_EQ(lastPlaced().order.account, "U9");
}

TEST_F(AutomationObjectTest, CancelTransmitAndPendingQueries) {
    text("PlaceOrder", limitOrder("IBM", 95.5, {}, false));  // 1000, NotYetTransmitted
    text("PlaceOrder", limitOrder("MSFT", 20.0));            // 1001, PreSubmitted
    EXPECT_TRUE(flag("IsOrderPending", {S("1000")}));
    // An unknown id and non-numeric text are both simply not pending.
    EXPECT_FALSE(flag("IsOrderPending", {S("999")}));
    EXPECT_FALSE(flag("IsOrderPending", {S("abc")}));
    // With 0 the list holds ids and with 1 contract descriptions joined by dashes. The filter
    // matches status ignoring case, and empty text lists everything.
    EXPECT_EQ(text("GetPendingList", {I(0), S("")}), "1000,1001");
    EXPECT_EQ(text("GetPendingList", {I(0), S("notyettransmitted")}), "1000");
    EXPECT_EQ(text("GetPendingList", {I(1), S("")}), "IBM-SMART-STK,MSFT-SMART-STK");

    client.clear();
    EXPECT_EQ(number("Transmit", {S("1001")}), 0);  // PreSubmitted: nothing sent
    EXPECT_TRUE(client.calls.empty());
    // For an order that was not transmitted, Transmit resends the same id with transmit set and
    // returns 1.
    EXPECT_EQ(number("Transmit", {S("1000")}), 1);
    EXPECT_TRUE(lastPlaced().order.transmit);
    EXPECT_EQ(lastPlaced().intArg(0), 1000);

    client.clear();
    EXPECT_FALSE(flag("CancelOrder", {S("4242")}));  // no row, the request still goes out
    EXPECT_EQ(client.cancelledIds(), std::vector<int>{4242});
    // An order that has a row gives true.
    EXPECT_TRUE(flag("CancelOrder", {S("1001")}));
}

TEST_F(AutomationObjectTest, GetStatusLooksInTheExecutionsOnlyWhenAsked) {
    text("PlaceOrder", limitOrder("IBM", 95.5));
    fill(1000);
    desk.Sweep();
    struct Case {
        Args args;
        std::string status;
    };
    // The second argument switches the lookup into the executions. Absence, 0 and the text no give
    // empty, while 1, true and the text 1 give Filled; an unknown id gives empty either way.
    const Case cases[] = {
        {{S("1000")}, ""},
        {{S("1000"), I(0)}, ""},
        {{S("1000"), I(1)}, "Filled"},
        {{S("1000"), B(true)}, "Filled"},
        {{S("1000"), S("1")}, "Filled"},
        {{S("1000"), S("no")}, ""},
        {{S("77"), I(1)}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text("GetStatus", c.args), c.status) << c.args.size();
    // GetExecList filters by status ignoring case and, with 0, lists ids.
    EXPECT_EQ(text("GetExecList", {I(0), S("FILLED")}), "1000");
    EXPECT_EQ(text("GetExecList", {I(0), S("Cancelled")}), "");
}

TEST_F(AutomationObjectTest, IsConnectedReportsTheRawState) {
    // IsConnected returns the desk's numeric state as is: 0 at first, 2 after the next valid id
    // and 3 after error code 2104 arrives.
    EXPECT_EQ(number("IsConnected"), 0);
    connect();
    EXPECT_EQ(number("IsConnected"), 2);
    desk.Handler().onError(-1, 2104, "Market data farm connection is OK");
    EXPECT_EQ(number("IsConnected"), 3);
}

TEST_F(AutomationObjectTest, PositionQueries) {
    position("IBM", 100);
    position("MSFT", -50);
    position("INFY", 10);  // a text that strtod would take for infinity
    position("NAN", 5);
    // The ticker lookup ignores case, and an unknown ticker gives 0.
    EXPECT_EQ(number("GetPositionSize", {S("IBM")}), 100);
    EXPECT_EQ(number("GetPositionSize", {S("msft")}), -50);
    EXPECT_EQ(number("GetPositionSize", {S("AAPL")}), 0);
    // Positions are listed in the order they arrived.
    EXPECT_EQ(text("GetPositionList"), "IBM,MSFT,INFY,NAN");

    struct Case {
        const char* ticker;
        const char* field;
        bool isNumber;
        double value;
    };
    // Every case here yields a Variant, and column names match ignoring case. The Symbol column
    // comes back as the number 0 for each ticker, including the two that strtod could read as
    // special values. An unknown column or ticker gives the empty variant.
    const Case cases[] = {
        {"IBM", "Position", true, 100.0},
        {"IBM", "POSITION", true, 100.0},
        {"IBM", "avg. cost", true, 9.5},
        {"IBM", "Unrealized PNL", true, 25.5},
        {"IBM", "Symbol", true, 0.0},
        {"INFY", "Symbol", true, 0.0},
        {"NAN", "symbol", true, 0.0},
        {"IBM", "No such column", false, 0.0},
        {"AAPL", "Position", false, 0.0},
    };
    for (const auto& c : cases) {
        AutomationResult r = call("GetPositionInfo", {S(c.ticker), S(c.field)});
        ASSERT_EQ(r.kind, ResultKind::Variant);
        EXPECT_EQ(r.variantIsNumber, c.isNumber) << c.ticker << " " << c.field;
        if (c.isNumber)
            EXPECT_EQ(r.real, c.value) << c.field;
        else
            EXPECT_EQ(r.text, "") << c.field;  // the empty variant
    }
}

TEST_F(AutomationObjectTest, ExecInfoGivesTextOrNumber) {
    text("PlaceOrder", limitOrder("IBM", 95.5));
    fill(1000);
    struct Case {
        const char* id;
        const char* field;
        bool isNumber;
        double real;
        const char* text;
    };
    // GetExecInfo answers text columns as text and numeric ones, such as order id, Filled and Avg.
    // Price, as numbers. An unknown column or order gives an empty, non-numeric variant.
    const Case cases[] = {
        {"1000", "Status", false, 0, "Filled"},
        {"1000", "order id", true, 1000.0, ""},
        {"1000", "Filled", true, 100.0, ""},
        {"1000", "Avg. Price", true, 95.5, ""},
        {"1000", "Action", false, 0, "BUY"},
        {"1000", "Nope", false, 0, ""},
        {"999", "Status", false, 0, ""},
    };
    for (const auto& c : cases) {
        AutomationResult r = call("GetExecInfo", {S(c.id), S(c.field)});
        ASSERT_EQ(r.kind, ResultKind::Variant);
        EXPECT_EQ(r.variantIsNumber, c.isNumber) << c.field;
        EXPECT_EQ(r.real, c.real) << c.field;
        EXPECT_EQ(r.text, c.text) << c.field;
    }
}

TEST_F(AutomationObjectTest, AccountValueAndLastError) {
    // The two values arrive with different currencies, USD and BASE, and a lookup by the bare key
    // finds each.
    desk.Handler().onAccountValue("NetLiquidation", "100000", "USD", "U1");
    desk.Handler().onAccountValue("BuyingPower", "400000", "BASE", "U1");
    EXPECT_EQ(text("GetAccountValue", {S("BuyingPower")}), "400000");
    EXPECT_EQ(text("GetAccountValue", {S("NetLiquidation")}), "100000");  // found as [USD]NetLiquidation
    EXPECT_EQ(text("GetAccountValue", {S("Nothing")}), "");

    text("PlaceOrder", limitOrder("IBM", 95.5));
    desk.Handler().onError(1000, 201, "Order rejected");
    // For a known order, GetLastError joins the error code and its text with a dot.
    EXPECT_EQ(text("GetLastError", {S("1000")}), "201. Order rejected");
    EXPECT_EQ(text("GetLastError", {S("5")}), "");
    // Id 0 and unparsable text both fall back to the newest row of the messages page, read from
    // its message column.
    const std::string newest = desk.Messages().CellText(0, MessagesPage::ColMessage);
    EXPECT_FALSE(newest.empty());
    EXPECT_EQ(text("GetLastError", {S("0")}), newest);
    EXPECT_EQ(text("GetLastError", {S("abc")}), newest);
}

TEST_F(AutomationObjectTest, CancelAllAndCloseAllTakeAnOptionalTicker) {
    text("PlaceOrder", limitOrder("IBM", 95.5));
    text("PlaceOrder", limitOrder("MSFT", 20.0));
    client.clear();
    // With a ticker, only that ticker's order, 1000, is cancelled, yet the returned count is 2
    // either way.
    EXPECT_EQ(number("CancelAllPendingOrders", {S("IBM")}), 2);
    EXPECT_EQ(client.cancelledIds(), std::vector<int>{1000});
    client.clear();
    EXPECT_EQ(number("CancelAllPendingOrders"), 2);
    // Without a ticker both are cancelled, the newest first.
    EXPECT_EQ(client.cancelledIds(), (std::vector<int>{1001, 1000}));

    position("IBM", 100);
    position("MSFT", -50);
    client.clear();
    // Empty text counts as no ticker. Each position is closed by an opposite market order for its
    // size: SELL 100 for IBM's +100 and BUY 50 for MSFT's -50.
    EXPECT_EQ(number("CloseAllOpenPositions", {S("")}), 2);
    auto placed = client.callsTo("placeOrder");
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].order.action, "SELL");
    EXPECT_EQ(placed[0].order.totalQuantity, 100);
    EXPECT_EQ(placed[1].order.action, "BUY");
    EXPECT_EQ(placed[1].order.totalQuantity, 50);
    EXPECT_EQ(placed[1].order.orderType, "MKT");
    client.clear();
    // The ticker narrows the orders sent to one, though the returned count stays 2.
    EXPECT_EQ(number("CloseAllOpenPositions", {S("MSFT")}), 2);
    EXPECT_EQ(client.callsTo("placeOrder").size(), 1u);
}

TEST_F(AutomationObjectTest, ClearListSleepReconnectAndInfoAccount) {
    text("PlaceOrder", limitOrder("IBM", 95.5));
    client.clear();
    call("ClearList", {I(5)});  // clears nothing; not connected, so no request
    EXPECT_EQ(desk.PendingOrders().RowCount(), 1);
    EXPECT_TRUE(client.calls.empty());
    connect();
    // Once connected, -2 clears no table but asks for open orders again.
    call("ClearList", {I(-2)});
    EXPECT_EQ(desk.PendingOrders().RowCount(), 1);
    EXPECT_EQ(client.names(), std::vector<std::string>{"requestOpenOrders"});
    // 0 empties the pending table, after which the executions table holds one row.
    call("ClearList", {I(0)});
    EXPECT_EQ(desk.PendingOrders().RowCount(), 0);
    EXPECT_EQ(desk.Executions().RowCount(), 1);
    // -1 empties the executions table.
    call("ClearList", {I(-1)});
    EXPECT_EQ(desk.Executions().RowCount(), 0);

    // Sleep returns nothing. 0 and -1 never reach the sleeper, while the maximum does.
    EXPECT_EQ(call("Sleep", {I(250)}).kind, ResultKind::None);
    call("Sleep", {I(0)});
    call("Sleep", {I(-1)});
    call("Sleep", {I(AutomationObject::MAX_SLEEP_MS)});
    EXPECT_EQ(sleeps, (std::vector<int>{250, AutomationObject::MAX_SLEEP_MS}));

    call("Reconnect");
    EXPECT_EQ(control.reconnects, 1);

    // SetInfoAccount stops updates for the current account with 0 and refreshes open and auto open
    // orders. It then subscribes the new account with 1.
    desk.Handler().SetUpdatesAccount("U1");
    client.clear();
    EXPECT_TRUE(flag("SetInfoAccount", {S("U2")}));
    ASSERT_EQ(client.names(), (std::vector<std::string>{"requestAccountUpdates", "requestOpenOrders",
                                                        "requestAutoOpenOrders", "requestAccountUpdates"}));
    EXPECT_EQ(client.calls[0].args, (std::vector<std::string>{"0", "U1"}));
    EXPECT_EQ(client.calls[3].args, (std::vector<std::string>{"1", "U2"}));
}

TEST_F(AutomationObjectTest, MethodNamesMatchIgnoringCase) {
    // Method names ignore case, but a name that differs by a letter is UnknownMethod rather than
    // InvalidArgs.
    EXPECT_EQ(number("isconnected"), 0);
    EXPECT_EQ(text("PLACEORDER", limitOrder("IBM", 95.5)), "1000");
    EXPECT_EQ(object.Call("PlaceOrders", {}).status, CallOutcome::Status::UnknownMethod);
}

TEST_F(AutomationObjectTest, BadArgumentsAreRefusedAndNothingIsSent) {
    struct Case {
        const char* method;
        Args args;
        const char* mentions;  // the parameter (or count) the message must name
    };
    // Eight extras make 16 arguments, one more than the 8 required plus 7 optional.
    Args tooMany = limitOrder("IBM", 95.5, {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE});
    Args quantityText = limitOrder("IBM", 95.5);
    quantityText[2] = S("abc");
    Args quantityHuge = limitOrder("IBM", 95.5);
    // A whole-number double too large for a quantity is refused, just like the text abc.
    quantityHuge[2] = D(3e9);
    Args priceNaN = limitOrder("IBM", std::numeric_limits<double>::quiet_NaN());
    Args tickerArray = limitOrder("IBM", 95.5);
    // Unconvertible carries a type description, here an array, for a value that no parameter
    // converts from.
    tickerArray[0] = Unconvertible{"an array (as)"};
    Args tickSizeStruct = limitOrder("IBM", 95.5, {Unconvertible{"a struct (ii)"}});
    Args hugeTicker = limitOrder("IBM", 95.5);
    // A 100000-character ticker checks that the message stays short instead of quoting the value.
    hugeTicker[0] = std::string(100000, 'X');
    // The account text has an embedded NUL at its third character.
    Args nulInAccount = limitOrder("IBM", 95.5, {NONE, NONE, NONE, NONE, NONE, NONE, std::string("U1\0x", 4)});
    Args sevenOnly = limitOrder("IBM", 95.5);
    sevenOnly.pop_back();
    Args transmitWord = limitOrder("IBM", 95.5);
    transmitWord[7] = S("maybe");
    // Each case must give InvalidArgs with a message naming the method and the parameter or limit.
    // GetPendingList needs both of its arguments, and Sleep refuses anything above 30000 ms,
    // including the int maximum.
    const Case cases[] = {
        {"PlaceOrder", sevenOnly, "TransmitFlag"},
        {"PlaceOrder", {}, "Ticker"},
        {"PlaceOrder", tooMany, "at most 15"},
        {"PlaceOrder", quantityText, "Quantity"},
        {"PlaceOrder", quantityHuge, "Quantity"},
        {"PlaceOrder", priceNaN, "LimitPrice"},
        {"PlaceOrder", tickerArray, "Ticker"},
        {"PlaceOrder", tickSizeStruct, "TickSize"},
        {"PlaceOrder", hugeTicker, "Ticker"},
        {"PlaceOrder", nulInAccount, "Account"},
        {"PlaceOrder", transmitWord, "TransmitFlag"},
        {"IsConnected", {I(1)}, "takes no arguments"},
        {"CancelOrder", {}, "OrderId"},
        {"GetStatus", {S("1"), I(1), I(2)}, "at most 2"},
        {"GetPendingList", {I(0)}, "StatusFilter"},
        {"Sleep", {S("soon")}, "Milliseconds"},
        {"Sleep", {I(AutomationObject::MAX_SLEEP_MS + 1)}, "at most 30000 ms"},
        {"Sleep", {I(2147483647)}, "at most 30000 ms"},
        {"ClearList", {Unconvertible{"a dictionary (a{sv})"}}, "Index"},
        {"CancelAllPendingOrders", {Unconvertible{"an array (ai)"}}, "Ticker"},
    };
    for (const auto& c : cases) {
        CallOutcome out = object.Call(c.method, c.args);
        EXPECT_EQ(out.status, CallOutcome::Status::InvalidArgs) << c.method << " " << c.mentions;
        EXPECT_NE(out.error.find(c.method), std::string::npos) << out.error;
        EXPECT_NE(out.error.find(c.mentions), std::string::npos) << out.error;
        EXPECT_LT(out.error.size(), 300u) << "the message quotes too much";
    }
    // Across all the refusals nothing was sent, no order id was used up and no sleep was taken.
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(desk.Handler().NextOrderId(), 1000);
    EXPECT_TRUE(sleeps.empty());
    // And the object still serves.
    EXPECT_EQ(text("PlaceOrder", limitOrder("IBM", 95.5)), "1000");
}

TEST_F(AutomationObjectTest, ATextLeftNullIsAnAbsentTimeInForce) {
    // Only an in-process caller can pass a null text; the bus has none.
    text("PlaceOrder", limitOrder("IBM", 95.5, {}, false));
    // a leaves TimeInForce as NONE, the empty variant, which only an in-process call can pass.
    Args a = {S("1000"), S("IBM"), S("BUY"), I(100), S("LMT"), D(95.5), D(0.0), NONE, B(false)};
    // GTC is set first so that a kept value can be told apart from a default.
    text("ModifyOrder", {S("1000"), S("IBM"), S("BUY"), I(100), S("LMT"), D(95.5), D(0.0), S("GTC"), B(false)});
    EXPECT_EQ(lastPlaced().order.tif, "GTC");
    EXPECT_EQ(text("ModifyOrder", a), "1000");
    EXPECT_EQ(lastPlaced().order.tif, "GTC");  // kept
    a[7] = S("");
    text("ModifyOrder", a);
    EXPECT_EQ(lastPlaced().order.tif, "");  // present but empty
}

// A pacer with a settable backlog.
class BacklogPacing : public RequestPacing {
public:
    // waiting() returns backlog, so the test can move the queue length across the busy threshold.
    std::size_t backlog = 0;
    void setMaxRate(int) override {}
    int maxRate() const override { return 45; }
    void setPacingListener(PacingListener*) override {}
    std::size_t waiting() const override { return backlog; }
    bool holdsOrderRequest(int) const override { return false; }
    // A drain of 45501 ms is what the busy message rounds to about 46 s.
    std::chrono::milliseconds expectedDrain() const override { return std::chrono::milliseconds(45501); }
};

TEST_F(AutomationObjectTest, WhileTooManyRequestsWaitCallsThatWouldAddMoreAreBusyAndDoNothing) {
    BacklogPacing pacing;
    desk.SetPacing(&pacing);
    connect();
    text("PlaceOrder", limitOrder("IBM", 95.5));
    position("IBM", 100);
    client.clear();

    // With exactly BUSY_WAITING requests waiting, every call that would send a request answers
    // Busy and changes no table or account.
    pacing.backlog = AutomationObject::BUSY_WAITING;
    const struct {
        const char* method;
        Args args;
    } busy[] = {
        {"PlaceOrder", limitOrder("IBM", 95.5)},
        {"ModifyOrder", {S("1000"), S("IBM"), S("BUY"), I(100), S("LMT"), D(96.0), D(0.0), S("DAY"), B(true)}},
        {"CancelOrder", {S("1000")}},
        {"CancelAllPendingOrders", {}},
        {"CloseAllOpenPositions", {}},
        {"Transmit", {S("1000")}},
        {"ClearList", {I(-1)}},
        {"SetInfoAccount", {S("U2")}},
    };
    for (const auto& c : busy) {
        const CallOutcome out = object.Call(c.method, c.args);
        EXPECT_EQ(out.status, CallOutcome::Status::Busy) << c.method;
        // The message names the method, the backlog of 2048 and the drain time, 45.501 s rounded
        // to 46.
        EXPECT_EQ(out.error, std::string(c.method) +
                                 ": 2048 requests are waiting for TWS's message limit (about 46 s); nothing was "
                                 "done, call again when fewer wait");
    }
    EXPECT_TRUE(client.calls.empty());
    // The pending order and the position are still there, so no Busy call cleared or closed
    // anything.
    EXPECT_EQ(desk.PendingOrders().RowCount(), 1);
    EXPECT_EQ(desk.Portfolio().RowCount(), 1);
    EXPECT_NE(desk.Handler().UpdatesAccount(), "U2");

    // Queries, and calls that make no request, are answered as always.
    EXPECT_EQ(text("GetStatus", {S("1000")}), "PreSubmitted");
    EXPECT_TRUE(flag("SetAccount", {S("U1")}));
    call("Reconnect");
    EXPECT_EQ(control.reconnects, 1);
    // Bad arguments are still reported as such.
    EXPECT_EQ(object.Call("CancelOrder", {}).status, CallOutcome::Status::InvalidArgs);

    // One below the threshold, the call goes through and takes the next id, 1001.
    pacing.backlog = AutomationObject::BUSY_WAITING - 1;
    EXPECT_EQ(text("PlaceOrder", limitOrder("IBM", 95.5)), "1001");
    // The desk holds the pacer's address, and pacing is local, so it is detached before the test
    // ends.
    desk.SetPacing(nullptr);
}

}  // namespace
}  // namespace ordrelay
