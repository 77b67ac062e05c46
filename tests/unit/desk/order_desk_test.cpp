#include "desk/order_desk.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/account_page.h"
#include "desk/executions_page.h"
#include "desk/messages_page.h"
#include "desk/order_params.h"
#include "desk/pending_orders_page.h"
#include "desk/portfolio_page.h"
#include "desk/settings.h"
#include "support/book_consistency.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

using testing::FixedClock;
using testing::RecordedCall;
using testing::RecordingTwsClient;

OrderParams limitBuy(const std::string& ticker, double limit = 95.5, bool transmit = true) {
    OrderParams p;
    p.ticker = ticker;
    p.action = "BUY";
    p.orderType = "LMT";
    p.quantity = 100;
    p.limitPrice = limit;
    p.timeInForce = "DAY";
    p.transmit = transmit;
    p.priceStep = 0.01;
    return p;
}

Contract position(const std::string& symbol, const std::string& secType = "STK") {
    Contract c;
    if (secType == "STK") {
        c.symbol = symbol;
    } else {
        c.localSymbol = symbol;
    }
    c.secType = secType;
    c.currency = "USD";
    return c;
}

class CountingConfirmation : public PanicConfirmation {
public:
    explicit CountingConfirmation(bool answer) : answer_(answer) {}
    bool Confirm(const std::string& question) override {
        questions.push_back(question);
        return answer_;
    }
    std::vector<std::string> questions;

private:
    bool answer_;
};

class OrderDeskTest : public ::testing::Test {
protected:
    OrderDeskTest() : desk(settings, clock) { desk.SetClient(&client); }
    // Whatever a test did, the order table shows what the order book holds.
    void TearDown() override {
        testing::ExpectRowsShowTheirRecords(desk.PendingOrders(), desk.Book(), desk.Handler().FaAccount());
    }

    TwsHandler& handler() { return desk.Handler(); }
    PendingOrdersPage& pending() { return desk.PendingOrders(); }

    std::string status(int id) {
        int row = pending().FindRowByData(id);
        return row < 0 ? "(no row)" : pending().StatusAt(row);
    }
    // TWS reports a status for the order.
    void report(int id, const std::string& text) {
        handler().onOrderStatus(id, text, 0, 100, 0, 0, 0, 0, 0, "");
    }
    int submitted(const OrderParams& p) {
        int id = desk.SubmitOrder(p);
        client.clear();
        return id;
    }

    MemorySettings settings;
    FixedClock clock;
    OrderDesk desk;
    RecordingTwsClient client;
};

// --- submit ---

TEST_F(OrderDeskTest, SubmitPlacesTheOrderAndAsksForOpenOrders) {
    handler().SetFaAccount("U123");
    int id = desk.SubmitOrder(limitBuy("IBM", 95.5));
    EXPECT_EQ(id, 1000);
    EXPECT_EQ(handler().NextOrderId(), 1001);

    ASSERT_EQ(client.names(), (std::vector<std::string>{"placeOrder", "requestOpenOrders"}));
    const RecordedCall& place = client.calls[0];
    EXPECT_EQ(place.intArg(0), 1000);
    EXPECT_EQ(place.contract.symbol, "IBM");
    EXPECT_EQ(place.contract.secType, "STK");
    EXPECT_EQ(place.contract.exchange, "SMART");
    EXPECT_EQ(place.contract.currency, "USD");
    EXPECT_EQ(place.order.action, "BUY");
    EXPECT_EQ(place.order.orderType, "LMT");
    EXPECT_EQ(place.order.totalQuantity, 100);
    EXPECT_DOUBLE_EQ(place.order.lmtPrice, 95.5);
    EXPECT_EQ(place.order.tif, "DAY");
    EXPECT_TRUE(place.order.transmit);
    EXPECT_EQ(place.order.account, "U123");
    // Cleared by the build whatever the record defaults are.
    EXPECT_FALSE(place.order.eTradeOnly);
    EXPECT_FALSE(place.order.firmQuoteOnly);
    EXPECT_FALSE(place.order.hidden);

    EXPECT_EQ(status(1000), "PreSubmitted");
    int execRow = desk.Executions().FindRowByData(1000);
    ASSERT_GE(execRow, 0);
    EXPECT_EQ(desk.Executions().StatusAt(execRow), "PreSubmitted");
    EXPECT_EQ(desk.Executions().CellText(execRow, ExecutionsPage::ColRemaining), "100");
}

TEST_F(OrderDeskTest, TwoNewOrdersTakeConsecutiveIds) {
    handler().SetNextOrderId(2000);
    EXPECT_EQ(desk.SubmitOrder(limitBuy("IBM")), 2000);
    EXPECT_EQ(desk.SubmitOrder(limitBuy("IBM")), 2001);
    EXPECT_EQ(handler().NextOrderId(), 2002);
}

TEST_F(OrderDeskTest, NewOrdersNeverTakeAnIdThatNamesARow) {
    // Two orders placed while the connection was down; TWS never saw them.
    desk.SetClient(nullptr);
    int first = desk.SubmitOrder(limitBuy("IBM"));
    int second = desk.SubmitOrder(limitBuy("IBM", 95.5, false));
    EXPECT_EQ(status(first), "Error");
    desk.SetClient(&client);

    handler().SetNextOrderId(first);  // TWS's next valid id starts again below them
    int third = desk.SubmitOrder(limitBuy("MSFT"));
    EXPECT_EQ(third, second + 1);
    EXPECT_EQ(client.callsTo("placeOrder").at(0).intArg(0), third);
    EXPECT_EQ(status(third), "PreSubmitted");
    EXPECT_EQ(status(first), "Error");  // the failed order keeps its own row

    // Rows kept only in the executions table count too (an order of TWS's
    // own numbering, already swept from the order table).
    desk.Executions().UpdateStatus(5000, "Filled", 100, 0, 10.0, 0, 0, 10.0, 0);
    handler().SetNextOrderId(5000);
    EXPECT_EQ(desk.SubmitOrder(limitBuy("MSFT")), 5001);
}

TEST_F(OrderDeskTest, AnIdAnEarlierRunHandedOutIsNeverHandedOutAgain) {
    handler().NoteOrderIdHandedOut(1500);
    handler().SetNextOrderId(1200);  // TWS never heard of the orders above
    EXPECT_EQ(desk.SubmitOrder(limitBuy("IBM")), 1501);
    handler().NoteOrderIdHandedOut(1400);  // a lower mark changes nothing
    EXPECT_EQ(desk.SubmitOrder(limitBuy("IBM")), 1502);
}

TEST_F(OrderDeskTest, UntransmittedOrderStaysOutOfTheExecutionsTable) {
    int id = desk.SubmitOrder(limitBuy("IBM", 95.5, false));
    EXPECT_EQ(status(id), "NotYetTransmitted");
    EXPECT_EQ(desk.Executions().RowCount(), 0);
    EXPECT_FALSE(client.calls[0].order.transmit);
    desk.Sweep();
    EXPECT_EQ(status(id), "NotYetTransmitted");
}

TEST_F(OrderDeskTest, AnUntransmittedOrderStaysTransmittableThroughANotice) {
    handler().SetConnectionState(Connection::Connected);
    desk.ReconcileOrders(0);
    const int id = submitted(limitBuy("IBM", 95.5, false));
    handler().onError(-1, 1102, "Connectivity between IB and TWS has been restored- data maintained.");
    handler().onCurrentTime(1700000000);  // TWS listed nothing
    EXPECT_EQ(status(id), "NotYetTransmitted");
    client.clear();
    EXPECT_TRUE(desk.TransmitOrderById(id));
    ASSERT_EQ(client.count("placeOrder"), 1u);
    EXPECT_TRUE(client.callsTo("placeOrder").at(0).order.transmit);
}

TEST_F(OrderDeskTest, TheRefreshTickTakesAPutOffAccountSubscriptionBackByTheDesksClock) {
    handler().SetConnectionState(Connection::Connected);
    handler().onError(-1, 2100, "taken");
    clock.steady += std::chrono::seconds(5);
    handler().onError(-1, 2100, "taken");
    client.clear();
    desk.Sweep();
    EXPECT_EQ(client.count("requestAccountUpdates"), 0u);
    clock.steady += std::chrono::seconds(55);
    desk.Sweep();
    EXPECT_EQ(client.count("requestAccountUpdates"), 1u);
}

TEST_F(OrderDeskTest, WithoutAClientTheOrderIsKeptAndMarkedNotConnected) {
    desk.SetClient(nullptr);
    int id = desk.SubmitOrder(limitBuy("IBM"));
    EXPECT_EQ(id, 1000);
    EXPECT_EQ(status(id), "Error");
    EXPECT_EQ(desk.LastErrorText(id), "504. Not connected");
    EXPECT_EQ(desk.LastErrorText(0), "ID=-1. Error 504. Not connected");  // the open-orders request
}

TEST_F(OrderDeskTest, WhichIdASubmitUses) {
    struct Case {
        const char* name;
        const char* rowStatus;  // status of order 500, or null for no row
        int askedId;
        bool keepsId;
    };
    const std::vector<Case> cases = {
        {"pending Submitted", "Submitted", 500, true},
        {"pending PreSubmitted", "PreSubmitted", 500, true},
        {"pending PendingCancel", "PendingCancel", 500, true},
        {"Error row", nullptr, 500, false},  // made Error below
        {"Filled row", "Filled", 500, false},
        {"no row", nullptr, 777, false},
        {"zero", "Submitted", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pending().ClearRows();
        handler().onOpenOrder(500, position("IBM"), Order{}, OrderState{});
        if (c.rowStatus) {
            report(500, "Submitted");  // PendingCancel on a NoStatus row would read Cancelled
            report(500, c.rowStatus);
        } else {
            handler().onError(500, 201, "rejected");
        }
        const int next = handler().NextOrderId();
        client.clear();

        OrderParams p = limitBuy("IBM");
        p.orderId = c.askedId;
        int id = desk.SubmitOrder(p);

        EXPECT_EQ(id, c.keepsId ? 500 : next);
        EXPECT_EQ(handler().NextOrderId(), c.keepsId ? next : next + 1);
        ASSERT_EQ(client.count("placeOrder"), 1u);
        EXPECT_EQ(client.callsTo("placeOrder")[0].intArg(0), id);
    }
}

TEST_F(OrderDeskTest, ModificationKeepsWhatTheScriptLeftOut) {
    OrderParams first = limitBuy("IBM", 95.5);
    first.parentId = 77;
    first.ocaGroup = "grp";
    first.ocaType = 2;
    first.attributes = "outsideRTH";
    first.timeInForce = "GTC";
    first.faParams = "G1;P1;M1;10";
    int id = desk.SubmitOrder(first);
    report(id, "Submitted");
    handler().SetFaAccount("DEFAULT");
    client.clear();

    OrderParams change;
    change.orderId = id;
    change.ticker = "IBM";
    change.action = "SELL";
    change.orderType = "LMT";
    change.quantity = 50;
    change.limitPrice = 96.25;
    change.transmit = true;
    change.priceStep = 0.01;  // timeInForce absent, no parent, no OCA, no attributes, no FA
    EXPECT_EQ(desk.SubmitOrder(change), id);

    const Order& sent = client.callsTo("placeOrder").at(0).order;
    EXPECT_EQ(sent.action, "SELL");
    EXPECT_EQ(sent.totalQuantity, 50);
    EXPECT_DOUBLE_EQ(sent.lmtPrice, 96.25);
    EXPECT_EQ(sent.parentId, 77);
    EXPECT_EQ(sent.ocaGroup, "grp");
    EXPECT_EQ(sent.ocaType, 2);
    EXPECT_TRUE(sent.outsideRth);
    EXPECT_EQ(sent.tif, "GTC");
    EXPECT_EQ(sent.faGroup, "G1");
    EXPECT_EQ(sent.faPercentage, "10");
    EXPECT_EQ(sent.account, "DEFAULT");  // the row's account is not reused
}

TEST_F(OrderDeskTest, AdvisorAccountsGetTheDefaultAllocation) {
    struct Case {
        const char* account;
        const char* fa;
        const char* group;
        const char* method;
    };
    const std::vector<Case> cases = {
        {"F123456", "", "All", "AvailableEquity"},
        {"DF123456", "", "All", "AvailableEquity"},
        {"U123456", "", "", ""},
        {"f123456", "", "", ""},
        {"U123456", "Group1", "Group1", ""},
        {"F123456", "Group1", "Group1", ""},
    };
    for (const Case& c : cases) {
        OrderParams p = limitBuy("IBM");
        p.account = c.account;
        p.faParams = c.fa;
        BuiltOrder built = desk.BuildOrder(p);
        EXPECT_EQ(built.order.faGroup, c.group) << c.account << " " << c.fa;
        EXPECT_EQ(built.order.faMethod, c.method) << c.account << " " << c.fa;
        EXPECT_EQ(built.order.faProfile, "");
        EXPECT_EQ(built.order.account, c.account);
    }
}

TEST_F(OrderDeskTest, BuildRoundsPricesAndAppliesTimeInForce) {
    struct Case {
        double step;
        double limit;
        double stop;
        double expectedLimit;
        double expectedStop;
    };
    const std::vector<Case> cases = {
        {0.01, 10.006, 10.004, 10.01, 10.0},
        {0.25, 1201.13, 1201.125, 1201.25, 1201.25},
        {0.0025, 10.0026, 0, 10.0025, 0},
        {0, 10.00004, 0, 10.0, 0},  // step 0 means 0.0001
        {-1, 10.00006, 0, 10.0001, 0},
    };
    for (const Case& c : cases) {
        OrderParams p = limitBuy("IBM", c.limit);
        p.stopPrice = c.stop;
        p.priceStep = c.step;
        BuiltOrder built = desk.BuildOrder(p);
        EXPECT_NEAR(built.order.lmtPrice, c.expectedLimit, 1e-9) << c.step << " " << c.limit;
        EXPECT_NEAR(built.order.auxPrice, c.expectedStop, 1e-9) << c.step << " " << c.stop;
    }

    OrderParams gtd = limitBuy("IBM");
    gtd.timeInForce = "gtd20260101 16:00:00;GAT 20251231 09:30:00";
    BuiltOrder built = desk.BuildOrder(gtd);
    EXPECT_EQ(built.order.tif, "GTD");
    EXPECT_EQ(built.order.goodTillDate, "20260101 16:00:00");
    EXPECT_EQ(built.order.goodAfterTime, "20251231 09:30:00");

    OrderParams absent = limitBuy("IBM");
    absent.timeInForce.reset();
    EXPECT_EQ(desk.BuildOrder(absent).order.tif, "DAY");
}

TEST_F(OrderDeskTest, BuildUsesTheFuturesMap) {
    handler().futuresMap["ESZ0"] = "ES|20201218";
    BuiltOrder built = desk.BuildOrder(limitBuy("ESZ0-GLOBEX-FUT"));
    EXPECT_EQ(built.contract.symbol, "ES");
    EXPECT_EQ(built.contract.expiry, "20201218");
    EXPECT_EQ(built.contract.localSymbol, "ESZ0");
}

// --- cancel and transmit ---

TEST_F(OrderDeskTest, CancelById) {
    EXPECT_FALSE(desk.CancelOrderById(4242));
    EXPECT_EQ(client.cancelledIds(), std::vector<int>{4242});

    int untransmitted = submitted(limitBuy("IBM", 95.5, false));
    int live = submitted(limitBuy("IBM"));
    report(live, "Submitted");
    EXPECT_TRUE(desk.CancelOrderById(untransmitted));
    EXPECT_TRUE(desk.CancelOrderById(live));
    EXPECT_EQ(status(untransmitted), "Cancelled");
    EXPECT_EQ(status(live), "Submitted");  // TWS's reports decide
    desk.Sweep();
    EXPECT_EQ(status(untransmitted), "(no row)");
}

TEST_F(OrderDeskTest, TransmitById) {
    int live = submitted(limitBuy("IBM"));
    EXPECT_FALSE(desk.TransmitOrderById(live));  // PreSubmitted
    report(live, "Submitted");
    EXPECT_FALSE(desk.TransmitOrderById(live));
    EXPECT_FALSE(desk.TransmitOrderById(9999));
    EXPECT_TRUE(client.calls.empty());

    handler().SetFaAccount("U9");
    int held = submitted(limitBuy("IBM", 17890.25, false));
    EXPECT_TRUE(desk.TransmitOrderById(held));
    ASSERT_EQ(client.names(), (std::vector<std::string>{"placeOrder", "requestOpenOrders"}));
    const RecordedCall& place = client.calls[0];
    EXPECT_EQ(place.intArg(0), held);
    EXPECT_TRUE(place.order.transmit);
    EXPECT_EQ(place.order.lmtPrice, 17890.25);  // the price the script asked for, not 17890.2
    EXPECT_EQ(place.order.account, "U9");
    EXPECT_EQ(place.contract.symbol, "IBM");
    EXPECT_EQ(status(held), "NotYetTransmitted");  // until TWS reports
    EXPECT_GE(desk.Executions().FindRowByData(held), 0);

    // An order that failed can be sent again.
    handler().onError(held, 201, "rejected");
    client.clear();
    EXPECT_TRUE(desk.TransmitOrderById(held));
    EXPECT_EQ(client.count("placeOrder"), 1u);
    // It reads "Error" until TWS answers the transmit: then it shows what TWS says.
    EXPECT_EQ(status(held), "Error");
    report(held, "Submitted");
    EXPECT_EQ(status(held), "Submitted");
    EXPECT_EQ(desk.OrderStatusText(held, true), "Submitted");

    // Refused again by TWS: the error stays through TWS's status after it.
    handler().onError(held, 201, "rejected again");
    EXPECT_TRUE(desk.TransmitOrderById(held));
    handler().onError(held, 201, "rejected for good");
    report(held, "Cancelled");
    EXPECT_EQ(status(held), "Error");
    EXPECT_EQ(desk.LastErrorText(held), "201. rejected for good");
}

TEST_F(OrderDeskTest, TransmitSelectedSendsUntransmittedRowsTopToBottom) {
    int a = submitted(limitBuy("IBM", 1, false));
    int b = submitted(limitBuy("MSFT", 2));
    int c = submitted(limitBuy("AAPL", 3, false));
    desk.OnTransmitSelected({2, 1, 0, 2, 17, -1});
    std::vector<int> sent;
    for (const auto& call : client.callsTo("placeOrder")) sent.push_back(call.intArg(0));
    EXPECT_EQ(sent, (std::vector<int>{a, c}));
    EXPECT_EQ(client.count("requestOpenOrders"), 2u);
    (void)b;
}

TEST_F(OrderDeskTest, CancelSelectedCancelsEveryRowAndEndsUntransmittedAndFailedOnes) {
    int held = submitted(limitBuy("IBM", 1, false));
    int live = submitted(limitBuy("MSFT", 2));
    report(live, "Submitted");
    int failed = submitted(limitBuy("AAPL", 3));
    handler().onError(failed, 201, "rejected");
    client.clear();

    desk.OnCancelSelected({2, 0, 1});
    EXPECT_EQ(client.cancelledIds(), (std::vector<int>{held, live, failed}));
    EXPECT_EQ(status(held), "Cancelled");
    EXPECT_EQ(status(live), "Submitted");
    EXPECT_EQ(status(failed), "Cancelled");
}

TEST_F(OrderDeskTest, CancelAllPendingWithATickerCancelsThatInstrumentOnly) {
    int ibm = submitted(limitBuy("IBM"));
    int msft = submitted(limitBuy("MSFT"));
    int ibmIsland = submitted(limitBuy("IBM-ISLAND"));
    int ibmHeld = submitted(limitBuy("IBM", 90, false));
    int ibmCancelled = submitted(limitBuy("IBM"));
    handler().onError(ibmCancelled, 202, "Order Canceled");
    client.clear();

    EXPECT_EQ(desk.CancelAllPending("IBM"), 5);
    EXPECT_EQ(client.cancelledIds(), (std::vector<int>{ibmHeld, ibm}));  // last row first
    (void)msft;
    (void)ibmIsland;

    client.clear();
    EXPECT_EQ(desk.CancelAllPending(""), 5);
    EXPECT_EQ(client.cancelledIds(), (std::vector<int>{ibmIsland, msft, ibm}));  // Cancelled rows skipped
}

TEST_F(OrderDeskTest, CancelAllPendingMatchesFuturesByLocalSymbol) {
    int future = submitted(limitBuy("ESZ0-GLOBEX-FUT"));
    submitted(limitBuy("ESH1-GLOBEX-FUT"));
    EXPECT_EQ(desk.CancelAllPending("ESZ0-GLOBEX-FUT"), 2);
    EXPECT_EQ(client.cancelledIds(), std::vector<int>{future});
}

// --- positions ---

class PortfolioDeskTest : public OrderDeskTest {
protected:
    PortfolioDeskTest() {
        Contract ibm = position("IBM");
        handler().onPortfolioValue(ibm, 100, 95, 9500, 90, 500, 0, "U1");
        handler().onPortfolioValue(position("MSFT"), -50, 300, -15000, 310, 500, 0, "U2");
        Contract future = position("ESZ0", "FUT");
        future.exchange = "GLOBEX";
        handler().onPortfolioValue(future, 2, 4000, 400000, 3900, 100, 0, "F77");
        client.clear();
    }

    std::vector<std::string> closeOrders() const {
        std::vector<std::string> out;
        for (const auto& c : client.callsTo("placeOrder")) {
            out.push_back(c.order.action + " " + std::to_string(c.order.totalQuantity) + " " +
                          (c.contract.localSymbol.empty() ? c.contract.symbol : c.contract.localSymbol) + " " +
                          c.order.account);
        }
        return out;
    }
};

TEST_F(PortfolioDeskTest, CloseAllPositionsSendsMarketOrdersAgainstEveryPosition) {
    EXPECT_EQ(desk.CloseAllPositions(""), 3);
    EXPECT_EQ(closeOrders(), (std::vector<std::string>{"SELL 100 IBM U1", "BUY 50 MSFT U2", "SELL 2 ESZ0 F77"}));
    for (const auto& c : client.callsTo("placeOrder")) {
        EXPECT_EQ(c.order.orderType, "MKT");
        EXPECT_EQ(c.order.tif, "DAY");
        EXPECT_TRUE(c.order.transmit);
        EXPECT_EQ(c.order.lmtPrice, 0);
    }
    // The advisor account gets the default allocation.
    EXPECT_EQ(client.callsTo("placeOrder")[2].order.faGroup, "All");
    EXPECT_EQ(client.callsTo("placeOrder")[0].order.faGroup, "");
}

TEST_F(PortfolioDeskTest, CloseAllPositionsWithAStockTickerClosesThatStock) {
    // The IBM row has no exchange and reads "IBM"; the ticker parses to IBM-SMART-STK.
    EXPECT_EQ(desk.PositionSize("IBM"), 100);
    EXPECT_EQ(desk.CloseAllPositions("IBM"), 3);
    EXPECT_EQ(closeOrders(), std::vector<std::string>{"SELL 100 IBM U1"});

    client.clear();
    desk.CloseAllPositions("ibm");  // the symbol key ignores case, as the position queries do
    EXPECT_EQ(closeOrders(), std::vector<std::string>{"SELL 100 IBM U1"});

    client.clear();
    desk.CloseAllPositions("ESZ0-GLOBEX-FUT");
    EXPECT_EQ(closeOrders(), std::vector<std::string>{"SELL 2 ESZ0 F77"});

    client.clear();
    desk.CloseAllPositions("IBM--OPT");  // same symbol, other type
    EXPECT_TRUE(client.calls.empty());
}

TEST_F(PortfolioDeskTest, PositionsInOtherCurrenciesAreClosedInTheirCurrency) {
    Contract sap = position("SAP");
    sap.currency = "EUR";  // no exchange until the contract details come
    handler().onPortfolioValue(sap, 30, 1, 30, 1, 0, 0, "U1");
    Contract cash = position("EUR.JPY", "CASH");
    cash.currency = "JPY";
    cash.exchange = "IDEALPRO";
    handler().onPortfolioValue(cash, -20000, 1, 1, 1, 0, 0, "U1");
    client.clear();

    desk.CloseAllPositions("SAP");
    ASSERT_EQ(client.count("placeOrder"), 1u);
    Contract sent = client.callsTo("placeOrder")[0].contract;
    EXPECT_EQ(sent.symbol, "SAP");
    EXPECT_EQ(sent.exchange, "SMART");
    EXPECT_EQ(sent.currency, "EUR");

    client.clear();
    desk.CloseAllPositions("EUR.JPY-IDEALPRO-CASH");
    ASSERT_EQ(client.count("placeOrder"), 1u);
    sent = client.callsTo("placeOrder")[0].contract;
    EXPECT_EQ(sent.localSymbol, "EUR.JPY");
    EXPECT_EQ(sent.exchange, "IDEALPRO");
    EXPECT_EQ(sent.currency, "JPY");
    EXPECT_EQ(client.callsTo("placeOrder")[0].order.action, "BUY");

    // US-dollar rows keep their plain ticker: "IBM" parses to SMART, USD.
    client.clear();
    desk.CloseAllPositions("IBM");
    EXPECT_EQ(client.callsTo("placeOrder")[0].contract.currency, "USD");
}

struct OperatorLog : OperatorListener {
    void operatorCommand(const std::string& command, const std::string& detail) override {
        lines.push_back(command + ": " + detail);
    }
    std::vector<std::string> lines;
};

TEST_F(PortfolioDeskTest, OperatorCommandsAreToldBeforeTheirRequests) {
    int a = submitted(limitBuy("IBM", 1, false));
    int b = submitted(limitBuy("MSFT", 2, false));
    OperatorLog log;
    desk.OperatorListeners().add(&log);
    struct FirstRequest : OperatorListener {
        RecordingTwsClient* client;
        std::size_t sent = 99;
        void operatorCommand(const std::string&, const std::string&) override { sent = client->calls.size(); }
    } first;
    first.client = &client;
    desk.OperatorListeners().add(&first);

    desk.OnTransmitSelected({1, 0});
    EXPECT_EQ(first.sent, 0u);
    desk.OnCancelSelected({1});
    FixedPanicAnswer yes(true);
    desk.SetPanicConfirmation(&yes);
    desk.OnPanic();
    desk.ReportOperatorCommand(operator_commands::RECONNECT);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Transmit selected orders: ids=" + std::to_string(a) + "," + std::to_string(b),
                             "Cancel selected orders: ids=" + std::to_string(b),
                             "PANIC: orders=2 positions=3",
                             "Reconnect: ",
                         }));
    desk.OperatorListeners().remove(&first);
    desk.OperatorListeners().remove(&log);
}

TEST_F(PortfolioDeskTest, ATickerThatNamesACurrencyClosesOnlyPositionsInIt) {
    desk.CloseAllPositions("IBM-SMART-STK-EUR");  // the IBM row is in US dollars
    EXPECT_TRUE(client.calls.empty());
    desk.CloseAllPositions("IBM-SMART-STK-usd");
    EXPECT_EQ(closeOrders(), std::vector<std::string>{"SELL 100 IBM U1"});

    Contract sap = position("SAP");
    sap.currency = "EUR";
    handler().onPortfolioValue(sap, 30, 1, 30, 1, 0, 0, "U1");
    client.clear();
    desk.CloseAllPositions("SAP-SMART-STK-EUR");
    ASSERT_EQ(client.count("placeOrder"), 1u);
    EXPECT_EQ(client.callsTo("placeOrder")[0].contract.currency, "EUR");
    client.clear();
    desk.CloseAllPositions("SAP");  // names no currency: the query rules alone decide
    EXPECT_EQ(client.count("placeOrder"), 1u);
}

TEST_F(PortfolioDeskTest, PanicAsksAndThenCancelsAndCloses) {
    int held = submitted(limitBuy("AAPL", 1, false));

    desk.OnPanic();  // nobody to ask: nothing happens
    EXPECT_TRUE(client.calls.empty());

    CountingConfirmation no(false);
    desk.SetPanicConfirmation(&no);
    desk.OnPanic();
    EXPECT_EQ(no.questions,
              std::vector<std::string>{"Do you really want to cancel all pending orders and close all open positions?"});
    EXPECT_TRUE(client.calls.empty());

    FixedPanicAnswer yes(true);
    desk.SetPanicConfirmation(&yes);
    desk.OnPanic();
    EXPECT_EQ(client.cancelledIds(), std::vector<int>{held});
    EXPECT_EQ(client.calls.front().name, "cancelOrder");  // cancels before closing
    EXPECT_EQ(client.count("placeOrder"), 3u);
    EXPECT_EQ(status(held), "Cancelled");
}

TEST_F(PortfolioDeskTest, PositionQueries) {
    EXPECT_EQ(desk.PositionSize("MSFT"), -50);
    EXPECT_EQ(desk.PositionSize("GOOG"), 0);
    EXPECT_EQ(desk.PositionList(), "IBM,MSFT,ESZ0-GLOBEX-FUT");

    EXPECT_EQ(desk.PositionInfo("IBM", "position"), CellValue(100.0));
    EXPECT_EQ(desk.PositionInfo("IBM", "Avg. Cost"), CellValue(90.0));
    EXPECT_EQ(desk.PositionInfo("IBM", "Symbol"), CellValue(0.0));
    EXPECT_EQ(desk.PositionInfo("IBM", "Nope"), CellValue());
    EXPECT_EQ(desk.PositionInfo("GOOG", "Position"), CellValue());
}

// --- queries ---

TEST_F(OrderDeskTest, PendingMeansARowWithALiveStatus) {
    struct Case {
        const char* status;
        bool pending;
    };
    for (const Case& c : std::vector<Case>{{"Submitted", true}, {"PreSubmitted", true}, {"PendingCancel", true},
                                           {"Filled", false}, {"Cancelled", false}, {"NoStatus", false}}) {
        pending().ClearRows();
        handler().onOpenOrder(300, position("IBM"), Order{}, OrderState{});
        if (std::string(c.status) != "NoStatus") {
            report(300, "Submitted");
            report(300, c.status);
        }
        EXPECT_EQ(desk.FindPendingOrder(300), c.pending) << c.status;
    }
    handler().onError(300, 201, "x");
    EXPECT_FALSE(desk.FindPendingOrder(300));
    EXPECT_FALSE(desk.FindPendingOrder(0));
    EXPECT_FALSE(desk.FindPendingOrder(301));

    Order loaded;
    desk.FindPendingOrder(300, &loaded);  // loaded whatever the status
    EXPECT_EQ(loaded.orderId, 300);
}

TEST_F(OrderDeskTest, StatusTextLooksInTheExecutionsTableOnRequest) {
    int id = submitted(limitBuy("IBM"));
    handler().onOrderStatus(id, "Filled", 100, 0, 95.5, 0, 0, 95.5, 0, "");
    EXPECT_EQ(desk.OrderStatusText(id, false), "Filled");
    desk.Sweep();
    EXPECT_EQ(desk.OrderStatusText(id, false), "");
    EXPECT_EQ(desk.OrderStatusText(id, true), "Filled");
    EXPECT_EQ(desk.OrderStatusText(id + 1, true), "");
}

TEST_F(OrderDeskTest, LastErrorText) {
    EXPECT_EQ(desk.LastErrorText(0), "");
    int id = submitted(limitBuy("IBM"));
    EXPECT_EQ(desk.LastErrorText(id), "");
    handler().onError(id, 201, "rejected");
    handler().onError(-1, 2158, "newest");
    EXPECT_EQ(desk.LastErrorText(id), "201. rejected");
    EXPECT_EQ(desk.LastErrorText(id + 5), "");
    EXPECT_EQ(desk.LastErrorText(0), "ID=-1. Error 2158. newest");
    EXPECT_EQ(desk.LastErrorText(-3), "ID=-1. Error 2158. newest");
}

TEST_F(OrderDeskTest, PendingListByIdOrTicker) {
    int a = submitted(limitBuy("IBM", 1, false));
    submitted(limitBuy("MSFT", 2));
    int c = submitted(limitBuy("ESZ0-GLOBEX-FUT", 3, false));
    EXPECT_EQ(desk.PendingList(0, "notyettransmitted"), std::to_string(a) + "," + std::to_string(c));
    EXPECT_EQ(desk.PendingList(1, "NOTYETTRANSMITTED"), "IBM-SMART-STK,ESZ0-GLOBEX-FUT");
    EXPECT_EQ(desk.PendingList(1, ""), "IBM-SMART-STK,MSFT-SMART-STK,ESZ0-GLOBEX-FUT");
    EXPECT_EQ(desk.PendingList(0, "Filled"), "");
}

TEST_F(OrderDeskTest, ExecutionQueries) {
    Contract eur;
    eur.localSymbol = "EUR.USD";
    eur.secType = "CASH";
    eur.exchange = "IDEALPRO";
    eur.currency = "JPY";
    Order o;
    o.action = "BUY";
    handler().onOpenOrder(10, position("IBM"), o, OrderState{});
    handler().onOpenOrder(11, eur, o, OrderState{});
    handler().onOrderStatus(10, "Filled", 100, 0, 95.25, 0, 0, 95.25, 0, "");
    handler().onOrderStatus(11, "Submitted", 0, 5, 0, 0, 0, 0, 0, "");
    handler().onOrderStatus(12, "Filled", 1, 0, -1.5, 0, 0, 0, 0, "");

    EXPECT_EQ(desk.ExecList(0, "filled"), "10,12");
    EXPECT_EQ(desk.ExecList(0, ""), "10,11,12");
    EXPECT_EQ(desk.ExecList(1, "submitted"), "EUR.USD-IDEALPRO-CASH-JPY");

    EXPECT_EQ(desk.ExecInfo(10, "status"), CellValue(std::string("Filled")));
    EXPECT_EQ(desk.ExecInfo(10, "Order ID"), CellValue(10.0));
    EXPECT_EQ(desk.ExecInfo(10, "Avg. Price"), CellValue(95.25));
    EXPECT_EQ(desk.ExecInfo(12, "Avg. Price"), CellValue(std::string("-1.5")));  // not a digit first
    EXPECT_EQ(desk.ExecInfo(12, "Currency"), CellValue(0.0));                    // empty cell
    EXPECT_EQ(desk.ExecInfo(10, "Nope"), CellValue());
    EXPECT_EQ(desk.ExecInfo(99, "Status"), CellValue());
}

TEST_F(OrderDeskTest, ClearListEmptiesPagesAndRefillsOrdersWhenConnected) {
    auto fill = [&] {
        submitted(limitBuy("IBM"));
        handler().onPortfolioValue(position("IBM"), 1, 1, 1, 1, 0, 0, "U1");
        handler().onAccountValue("NetLiquidation", "1", "BASE", "U1");
        desk.Log("hello", false);
        client.clear();
    };
    auto counts = [&] {
        std::vector<int> out;
        for (int i = 0; i < 5; ++i) out.push_back(desk.PageAt(i)->RowCount());
        return out;
    };

    fill();
    handler().SetConnectionState(Connection::Closed);
    desk.ClearList(2);
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0, 2, 1}));
    EXPECT_TRUE(client.calls.empty());

    handler().SetConnectionState(Connection::ConnectedSpoken);
    desk.ClearList(-1);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(client.names(), std::vector<std::string>{"requestOpenOrders"});

    for (int index : {5, -2}) {
        fill();
        const std::vector<int> before = counts();
        desk.ClearList(index);
        EXPECT_EQ(counts(), before) << index;
        EXPECT_EQ(client.names(), std::vector<std::string>{"requestOpenOrders"});
    }
}

TEST_F(OrderDeskTest, AccountsAndAccountValues) {
    EXPECT_TRUE(desk.SetAccount("U42"));
    EXPECT_EQ(desk.BuildOrder(limitBuy("IBM")).order.account, "U42");

    handler().SetUpdatesAccount("OLD");
    handler().SetConnectionState(Connection::Connected);
    EXPECT_TRUE(desk.SetInfoAccount("NEW"));
    EXPECT_EQ(handler().UpdatesAccount(), "NEW");
    ASSERT_EQ(client.calls.size(), 4u);
    EXPECT_EQ(client.calls[0].name, "requestAccountUpdates");
    EXPECT_EQ(client.calls[0].args, (std::vector<std::string>{"0", "OLD"}));
    EXPECT_EQ(client.calls[1].name, "requestOpenOrders");
    EXPECT_EQ(client.calls[2].name, "requestAutoOpenOrders");
    EXPECT_EQ(client.calls[3].args, (std::vector<std::string>{"1", "NEW"}));

    client.clear();
    handler().SetConnectionState(Connection::Closed);
    desk.SetInfoAccount("OTHER");
    EXPECT_EQ(client.names(), std::vector<std::string>{"requestAccountUpdates"});

    handler().onAccountValue("CashBalance", "12.5", "USD", "U1");
    EXPECT_EQ(desk.AccountValue("CashBalance"), "12.5");
    EXPECT_EQ(desk.AccountValue("Nothing"), "");
}

TEST_F(OrderDeskTest, SweepCancelsFailedOrdersOnlyWithAutoCancel) {
    int id = submitted(limitBuy("IBM"));
    handler().onError(id, 201, "rejected");
    desk.Sweep();
    EXPECT_TRUE(client.calls.empty());
    desk.SetAutoCancelErrors(true);
    desk.Sweep();
    EXPECT_EQ(client.cancelledIds(), std::vector<int>{id});
    EXPECT_EQ(status(id), "Error");
}

TEST_F(OrderDeskTest, HighlightedLinesReachTheHighlightHandler) {
    int highlights = 0;
    desk.Messages().setHighlightHandler([&] { ++highlights; });
    handler().onNextValidId(5);
    handler().onError(-1, 2158, "x");
    EXPECT_EQ(highlights, 1);
}


// --- orders whose reports were lost with the connection ---

class ReconnectTest : public OrderDeskTest {
protected:
    ReconnectTest() {
        desk.AttachPages();
        handler().SetConnectionState(Connection::Connected);
    }
    Execution fill(const std::string& execId, int shares, double price, int clientId = 0) {
        Execution e;
        e.execId = execId;
        e.shares = shares;
        e.price = price;
        e.clientId = clientId;
        return e;
    }
    std::string lastError(int id) {
        int row = pending().FindRowByData(id);
        return row < 0 ? "(no row)" : pending().LastErrorAt(row);
    }
    std::string execCell(int id, int column) {
        int row = desk.Executions().FindRowByData(id);
        return row < 0 ? "(no row)" : desk.Executions().CellText(row, column);
    }
};

TEST_F(ReconnectTest, UnreportedOrdersAreSettledFromTheirExecutionsAtTheEndMark) {
    const int lost = submitted(limitBuy("IBM"));        // never reached TWS
    const int working = submitted(limitBuy("IBM"));     // still working
    report(working, "Submitted");
    const int filled = submitted(limitBuy("MSFT"));     // filled during the cut
    const int partial = submitted(limitBuy("MSFT"));    // part filled, then gone
    report(partial, "Submitted");
    const int held = submitted(limitBuy("XOM", 95.5, false));  // transmit off: not TWS's to report
    const int failed = submitted(limitBuy("XOM"));
    handler().onError(failed, 201, "Order rejected");

    desk.ReconcileOrders(0);
    ASSERT_EQ(client.names(), (std::vector<std::string>{"requestExecutions", "requestCurrentTime"}));

    // The refresh and the executions, then the end mark.
    report(working, "Submitted");
    handler().onExecutionDetails(filled, Contract{}, fill("e1", 60, 10.0));
    handler().onExecutionDetails(filled, Contract{}, fill("e2", 40, 11.0));
    handler().onExecutionDetails(filled, Contract{}, fill("e2", 40, 11.0));  // the same fill again
    handler().onExecutionDetails(partial, Contract{}, fill("e3", 40, 10.0));
    handler().onExecutionDetails(lost, Contract{}, fill("e4", 100, 10.0, 7));  // another client's order
    EXPECT_EQ(status(lost), "PreSubmitted");  // nothing is settled before the mark
    handler().onCurrentTime(1700000000);

    EXPECT_EQ(status(working), "Submitted");
    EXPECT_EQ(status(filled), "Filled");
    EXPECT_EQ(execCell(filled, ExecutionsPage::ColStatus), "Filled");
    EXPECT_EQ(execCell(filled, ExecutionsPage::ColFilled), "100");
    EXPECT_EQ(execCell(filled, ExecutionsPage::ColRemaining), "0");
    EXPECT_EQ(execCell(filled, ExecutionsPage::ColAvgPrice), "10.4");
    EXPECT_EQ(status(lost), "Error");
    EXPECT_EQ(lastError(lost),
              "0. TWS no longer reports this order: rejected, cancelled or never received (filled 0 of 100)");
    EXPECT_EQ(status(partial), "Error");
    EXPECT_NE(lastError(partial).find("(filled 40 of 100)"), std::string::npos);
    EXPECT_EQ(status(held), "NotYetTransmitted");
    EXPECT_EQ(lastError(failed), "201. Order rejected");
    const std::string logged = desk.Messages().CellText(0, 0);
    EXPECT_EQ(logged.rfind("ID=" + std::to_string(partial) + ". Error 0. TWS no longer", 0), 0u);

    // A later report from TWS is the truth, sticky or not.
    report(lost, "Submitted");
    EXPECT_EQ(status(lost), "Submitted");
    // A TWS error stays sticky as before.
    report(failed, "Submitted");
    EXPECT_EQ(status(failed), "Error");
}

TEST_F(ReconnectTest, IdsHandedOutWhileDisconnectedAreNeverHandedOutAgain) {
    desk.SetClient(nullptr);
    const int first = desk.SubmitOrder(limitBuy("IBM"));
    const int second = desk.SubmitOrder(limitBuy("IBM"));
    desk.ClearList(-1);  // their rows are gone, the script still holds the ids
    desk.SetClient(&client);
    handler().onNextValidId(first);  // TWS never saw them
    EXPECT_EQ(desk.SubmitOrder(limitBuy("IBM")), second + 1);
    handler().onNextValidId(second + 100);  // a higher id from TWS is taken as it is
    EXPECT_EQ(desk.SubmitOrder(limitBuy("IBM")), second + 100);
}

TEST_F(ReconnectTest, NothingToSettleMeansNoExtraRequests) {
    const int done = submitted(limitBuy("IBM"));
    report(done, "Filled");
    desk.ReconcileOrders(0);
    EXPECT_TRUE(client.calls.empty());

    handler().SetConnectionState(Connection::Closed);
    submitted(limitBuy("IBM"));
    desk.ReconcileOrders(0);
    EXPECT_TRUE(client.calls.empty());
}

TEST_F(ReconnectTest, AConnectionLostBeforeTheEndMarkSettlesNothing) {
    const int id = submitted(limitBuy("IBM"));
    desk.ReconcileOrders(0);
    handler().onConnectionClosed();
    handler().onCurrentTime(1700000000);
    EXPECT_EQ(status(id), "PreSubmitted");

    // The next connection starts a new round and settles it.
    handler().SetConnectionState(Connection::Connected);
    desk.ReconcileOrders(0);
    handler().onCurrentTime(1700000001);
    EXPECT_EQ(status(id), "Error");
}

TEST_F(ReconnectTest, ATransmitThatCannotGoOutLeavesTheUntransmittedOrderAsItWas) {
    // Placed untransmitted while connected; TWS has not listed it yet.
    const int id = submitted(limitBuy("IBM", 95.5, false));
    const OrderRecord placed = *desk.Book().FindOwn(id);
    desk.SetClient(nullptr);
    EXPECT_TRUE(desk.TransmitOrderById(id));
    EXPECT_EQ(status(id), "NotYetTransmitted");
    EXPECT_EQ(lastError(id), "504. Not connected");
    // So does a modification that would transmit it, and the row keeps what TWS holds.
    OrderParams modify = limitBuy("IBM", 96.0);
    modify.orderId = id;
    modify.quantity = 30;
    EXPECT_EQ(desk.SubmitOrder(modify), id);
    EXPECT_EQ(status(id), "NotYetTransmitted");
    EXPECT_EQ(lastError(id), "504. Not connected");
    EXPECT_EQ(pending().CellText(pending().FindRowByData(id), PendingOrdersPage::ColQuantity), "100");

    // The next connection finds it at TWS, untransmitted, and Transmit works.
    desk.SetClient(&client);
    handler().onConnectionClosed();
    handler().SetConnectionState(Connection::Connected);
    desk.ReconcileOrders(0);
    handler().onOpenOrder(id, placed.contract, placed.order, OrderState{});
    handler().onCurrentTime(1700000000);
    EXPECT_EQ(status(id), "NotYetTransmitted");
    client.clear();
    EXPECT_TRUE(desk.TransmitOrderById(id));
    EXPECT_EQ(client.names()[0], "placeOrder");

    // An order TWS no longer had (Error) that cannot be transmitted stays an error.
    const int lost = submitted(limitBuy("IBM", 95.5, false));
    handler().onConnectionClosed();
    handler().SetConnectionState(Connection::Connected);
    desk.ReconcileOrders(0);
    handler().onCurrentTime(1700000001);
    ASSERT_EQ(status(lost), "Error");
    desk.SetClient(nullptr);
    desk.TransmitOrderById(lost);
    EXPECT_EQ(status(lost), "Error");
    EXPECT_EQ(lastError(lost), "504. Not connected");
    desk.SetClient(&client);
}

TEST_F(ReconnectTest, AModificationLostWithTheConnectionLeavesAnUntransmittedOrderAsTwsListsIt) {
    for (const bool reachedTws : {false, true}) {
        SCOPED_TRACE(reachedTws ? "the modification reached TWS" : "the modification was lost");
        const int id = submitted(limitBuy("IBM", 95.5, false));
        const OrderRecord placed = *desk.Book().FindOwn(id);
        handler().onOpenOrder(id, placed.contract, placed.order, OrderState{});
        OrderParams modify = limitBuy("IBM", 96.0);  // and transmit it
        modify.orderId = id;
        modify.quantity = 30;
        EXPECT_EQ(desk.SubmitOrder(modify), id);
        const OrderRecord sent = *desk.Book().FindOwn(id);
        EXPECT_EQ(status(id), "PreSubmitted");

        // The connection goes before TWS answers; the next one's round.
        handler().onConnectionClosed();
        handler().SetConnectionState(Connection::Connected);
        client.clear();
        desk.ReconcileOrders(0);
        if (reachedTws) {
            handler().onOpenOrder(id, sent.contract, sent.order, OrderState{});
            report(id, "Submitted");
        } else {
            handler().onOpenOrder(id, placed.contract, placed.order, OrderState{});
        }
        handler().onCurrentTime(1700000000);
        const int row = pending().FindRowByData(id);
        if (reachedTws) {
            EXPECT_EQ(status(id), "Submitted");
            EXPECT_EQ(pending().CellText(row, PendingOrdersPage::ColQuantity), "30");
            continue;
        }
        EXPECT_EQ(status(id), "NotYetTransmitted");
        EXPECT_NE(lastError(id).find("did not reach TWS"), std::string::npos);
        EXPECT_EQ(pending().CellText(row, PendingOrdersPage::ColQuantity), "100");
        EXPECT_EQ(pending().CellText(row, PendingOrdersPage::ColLimitPrice), "95.5");
        // Transmit still places it.
        client.clear();
        EXPECT_TRUE(desk.TransmitOrderById(id));
        EXPECT_EQ(client.names()[0], "placeOrder");
    }
}

TEST_F(ReconnectTest, ACancelMadeHereThatTwsNeverHadGoesAgainWhenTwsStillListsTheOrder) {
    struct Case {
        const char* what;
        bool connected;        // the cancel went out (and was lost), or was refused with 504
        const char* twsSaid;   // TWS's word on the cancel before it lists the order again, or null
        bool swept;            // the sweep took the row before TWS listed the order
        bool sentAgain;
    };
    for (const Case& c : {Case{"lost with the connection", true, nullptr, true, true},
                          Case{"refused while disconnected", false, nullptr, false, true},
                          Case{"confirmed cancelled", true, "Cancelled", true, false},
                          Case{"confirmed pending cancel", true, "PendingCancel", false, false}}) {
        SCOPED_TRACE(c.what);
        const int id = submitted(limitBuy("IBM", 95.5, false));
        const OrderRecord listed = *desk.Book().FindOwn(id);
        handler().onOpenOrder(id, listed.contract, listed.order, OrderState{});
        if (!c.connected) desk.SetClient(nullptr);
        EXPECT_TRUE(desk.CancelOrderById(id));
        desk.SetClient(&client);
        EXPECT_EQ(status(id), "Cancelled");
        if (c.twsSaid) report(id, c.twsSaid);
        if (c.swept) desk.Sweep();
        client.clear();

        // TWS lists it again (a refresh after the reconnect).
        handler().onOpenOrder(id, listed.contract, listed.order, OrderState{});
        if (!c.sentAgain) {
            EXPECT_TRUE(client.calls.empty());
            continue;
        }
        // A second listing before TWS has answered (it answers a request
        // made before the cancel went) sends no second cancel.
        handler().onOpenOrder(id, listed.contract, listed.order, OrderState{});
        ASSERT_EQ(client.names(), std::vector<std::string>{"cancelOrder"});
        EXPECT_EQ(client.calls[0].intArg(0), id);
        // TWS's answer settles it, and a late listing sends nothing more.
        report(id, "Cancelled");
        EXPECT_EQ(status(id), "Cancelled");
        client.clear();
        handler().onOpenOrder(id, listed.contract, listed.order, OrderState{});
        EXPECT_TRUE(client.calls.empty());
    }
}

TEST_F(ReconnectTest, ACancelOfAWorkingOrderLostWithTheConnectionGoesAgainAfterTheRound) {
    struct Case {
        const char* what;
        const char* answeredBefore;  // TWS's word on the cancel before the connection went, or null
        bool cancelledAgain;         // the script cancels again on the new connection, before the round ends
        const char* roundStatus;     // what the round lists, or null: not listed
        bool sentAgain;
    };
    for (const Case& c : {Case{"lost with the connection", nullptr, false, "Submitted", true},
                          Case{"answered before the cut", "Cancelled", false, nullptr, false},
                          Case{"cancelled again meanwhile", nullptr, true, "Submitted", false},
                          Case{"pending cancel at TWS", nullptr, false, "PendingCancel", false}}) {
        SCOPED_TRACE(c.what);
        const int id = submitted(limitBuy("IBM"));
        report(id, "Submitted");
        const OrderRecord listed = *desk.Book().FindOwn(id);
        EXPECT_TRUE(desk.CancelOrderById(id));
        if (c.answeredBefore) report(id, c.answeredBefore);

        handler().onConnectionClosed();
        handler().SetConnectionState(Connection::Connected);
        client.clear();
        desk.ReconcileOrders(0);
        if (c.cancelledAgain) {
            EXPECT_TRUE(desk.CancelOrderById(id));
        }
        if (c.roundStatus) {
            handler().onOpenOrder(id, listed.contract, listed.order, OrderState{});
            report(id, c.roundStatus);
        }
        handler().onCurrentTime(1700000000);
        const std::vector<int> expected = c.sentAgain || c.cancelledAgain ? std::vector<int>{id} : std::vector<int>{};
        EXPECT_EQ(client.cancelledIds(), expected);
        bool told = false;
        for (int row = 0; row < desk.Messages().RowCount(); ++row)
            told |= desk.Messages().CellText(row, MessagesPage::ColMessage).find(
                        "ID=" + std::to_string(id) + ". TWS still lists") != std::string::npos;
        EXPECT_EQ(told, c.sentAgain);
        if (!c.sentAgain) continue;
        // Once: a later round on the same connection sends nothing more,
        // and TWS's answer settles the order.
        client.clear();
        desk.ReconcileOrders(0);
        handler().onOpenOrder(id, listed.contract, listed.order, OrderState{});
        handler().onCurrentTime(1700000001);
        EXPECT_TRUE(client.cancelledIds().empty());
        report(id, "Cancelled");
        EXPECT_EQ(status(id), "Cancelled");
    }
}

TEST_F(ReconnectTest, AChangeThatCannotGoOutLeavesAWorkingOrderAsItIs) {
    const int id = submitted(limitBuy("IBM", 95.5));
    report(id, "Submitted");
    desk.SetClient(nullptr);  // the connection is down

    EXPECT_TRUE(desk.CancelOrderById(id));
    EXPECT_EQ(status(id), "Submitted");
    EXPECT_EQ(lastError(id), "504. Not connected");

    OrderParams modify = limitBuy("IBM", 96.0);
    modify.orderId = id;
    EXPECT_EQ(desk.SubmitOrder(modify), id);
    EXPECT_EQ(status(id), "Submitted");
    EXPECT_EQ(lastError(id), "504. Not connected");

    desk.OnCancelSelected({pending().FindRowByData(id)});
    EXPECT_EQ(status(id), "Submitted");

    // So its fill still shows once TWS reports it.
    report(id, "Filled");
    EXPECT_EQ(status(id), "Filled");

    // A new order that cannot go out is still an error.
    EXPECT_EQ(status(desk.SubmitOrder(limitBuy("IBM"))), "Error");
    // And so is the cancel of an order TWS does not work on.
    desk.SetClient(&client);
    const int heldBack = submitted(limitBuy("IBM", 95.5, false));
    desk.SetClient(nullptr);
    desk.CancelOrderById(heldBack);
    EXPECT_EQ(status(heldBack), "Error");
    desk.SetClient(&client);

    // A request TWS dropped for its rate says nothing about a working order either...
    const int other = submitted(limitBuy("MSFT"));
    report(other, "Submitted");
    handler().onError(other, 100, "Max rate of messages per second has been exceeded");
    EXPECT_EQ(status(other), "Submitted");
    EXPECT_EQ(lastError(other), "100. Max rate of messages per second has been exceeded");
    // ...but may have been the order itself while TWS had not yet taken it.
    const int unconfirmed = submitted(limitBuy("MSFT"));
    handler().onError(unconfirmed, 100, "Max rate of messages per second has been exceeded");
    EXPECT_EQ(status(unconfirmed), "Error");
}

TEST_F(ReconnectTest, AChangeIsKeptUntilTwsConfirmsOrRefusesIt) {
    // A queue between the desk and the socket may send a change late, or drop
    // it: the change and what TWS last confirmed travel with the order.
    const int id = submitted(limitBuy("IBM", 95.5));
    report(id, "Submitted");
    EXPECT_TRUE(desk.CancelOrderById(id));
    const OrderChange* change = handler().PendingOrderChange(id);
    ASSERT_NE(change, nullptr) << "kept after the send, until TWS says something";
    EXPECT_EQ(change->kind, OrderChange::Kind::Cancel);
    EXPECT_EQ(change->statusBefore, "Submitted");
    ASSERT_TRUE(change->contractBefore && change->orderBefore);
    EXPECT_EQ(change->contractBefore->symbol, "IBM");

    // Dropped later, unsent: the order is what it was.
    handler().onError(id, 504, "Not connected");
    EXPECT_EQ(status(id), "Submitted");
    EXPECT_EQ(lastError(id), "504. Not connected");
    EXPECT_EQ(handler().PendingOrderChange(id), nullptr);
    // A second "Not connected" has no change left to explain it, but TWS
    // has reported the order: the request was not the order itself.
    handler().onError(id, 504, "Not connected");
    EXPECT_EQ(status(id), "Submitted");

    // A modification carries the order as sent; a report from TWS confirms it.
    const int modified = submitted(limitBuy("MSFT", 50.0));
    report(modified, "Submitted");
    OrderParams modify = limitBuy("MSFT", 51.0);
    modify.orderId = modified;
    desk.SubmitOrder(modify);
    change = handler().PendingOrderChange(modified);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->kind, OrderChange::Kind::Modify);
    EXPECT_EQ(change->statusBefore, "Submitted");
    ASSERT_TRUE(change->orderBefore);
    EXPECT_DOUBLE_EQ(change->orderBefore->lmtPrice, 50.0);
    EXPECT_DOUBLE_EQ(change->order.lmtPrice, 51.0);
    report(modified, "Submitted");  // a status alone may answer an older request
    ASSERT_NE(handler().PendingOrderChange(modified), nullptr);
    handler().onOpenOrder(modified, Contract{}, change->order, OrderState{});  // the values sent
    EXPECT_EQ(handler().PendingOrderChange(modified), nullptr);

    // Refused by TWS: the error stands, and the change is over.
    desk.CancelOrderById(modified);
    handler().onError(modified, 201, "Order rejected");
    EXPECT_EQ(status(modified), "Error");
    EXPECT_EQ(handler().PendingOrderChange(modified), nullptr);

    // The operation a queue calls when it drops a change without a report.
    const int queued = submitted(limitBuy("AAPL"));
    report(queued, "PreSubmitted");
    desk.CancelOrderById(queued);
    EXPECT_TRUE(handler().RefuseOrderChange(queued, 504, "Not connected"));
    EXPECT_EQ(status(queued), "PreSubmitted");
    EXPECT_EQ(lastError(queued), "504. Not connected");
    EXPECT_FALSE(handler().RefuseOrderChange(queued, 504, "Not connected"));

    // A new order, a transmit and an order TWS does not work on carry no change.
    const int fresh = submitted(limitBuy("AAPL", 1.0, false));
    EXPECT_EQ(handler().PendingOrderChange(fresh), nullptr);
    desk.CancelOrderById(fresh);
    EXPECT_EQ(handler().PendingOrderChange(fresh), nullptr);
}

TEST_F(ReconnectTest, OnlyTheExecutionsOfThisClientCount) {
    // TWS answers a filter with client id 0 with the fills of every client,
    // so the round asks for its own client id and counts only those fills.
    const int id = submitted(limitBuy("IBM"));
    desk.ReconcileOrders(5);
    ASSERT_EQ(client.names(), (std::vector<std::string>{"requestExecutions", "requestCurrentTime"}));
    EXPECT_EQ(client.calls[0].filter.clientId, 5);
    handler().onExecutionDetails(id, Contract{}, fill("e1", 100, 10.0, 0));  // another client's fill
    handler().onCurrentTime(1700000000);
    EXPECT_EQ(status(id), "Error");

    const int mine = submitted(limitBuy("IBM"));
    desk.ReconcileOrders(5);
    handler().onExecutionDetails(mine, Contract{}, fill("e2", 100, 10.0, 5));
    handler().onCurrentTime(1700000001);
    EXPECT_EQ(status(mine), "Filled");
}

TEST_F(ReconnectTest, WhatTwsSaysDuringTheRoundIsNotOverwrittenAtItsEnd) {
    // TWS refuses one remembered order and cancels another before the end
    // mark: its own words stay, not the inferred "no longer reports".
    const int refused = submitted(limitBuy("IBM"));
    const int cancelled = submitted(limitBuy("MSFT"));
    report(cancelled, "Submitted");
    const int lost = submitted(limitBuy("XOM"));
    desk.ReconcileOrders(0);

    handler().onError(refused, 201, "Order rejected - reason: no trading permissions");
    handler().onError(cancelled, 202, "Order Canceled - reason:");
    handler().onCurrentTime(1700000000);

    EXPECT_EQ(status(refused), "Error");
    EXPECT_EQ(lastError(refused), "201. Order rejected - reason: no trading permissions");
    EXPECT_EQ(status(cancelled), "Cancelled");
    EXPECT_EQ(lastError(cancelled), "Order Canceled - reason:");
    EXPECT_EQ(status(lost), "Error");  // the round itself did run
    EXPECT_NE(lastError(lost).find("TWS no longer reports"), std::string::npos);
    // The refused order stays what TWS made it when it reports it again.
    report(refused, "Submitted");
    EXPECT_EQ(status(refused), "Error");
}

TEST_F(ReconnectTest, ARefusedRequestAboutAnOrderTwsReportedNeverFailsTheOrder) {
    // Whatever the request was (a modification, a cancel, one of the
    // selected rows, one that could not go out), once TWS has reported the
    // order a refusal or a request that did not go out cannot be the order
    // itself: its status stays and Last Error says why.
    struct Case {
        const char* name;
        std::function<void(OrderDesk&, int)> change;
        bool connected;  // whether the change itself reaches the client
    };
    const Case cases[] = {
        {"modification", [](OrderDesk& d, int id) {
             OrderParams m = limitBuy("IBM", 96.0);
             m.orderId = id;
             d.SubmitOrder(m);
         }, true},
        {"cancel", [](OrderDesk& d, int id) { d.CancelOrderById(id); }, true},
        {"cancel of the selected row",
         [](OrderDesk& d, int id) { d.OnCancelSelected({d.PendingOrders().FindRowByData(id)}); }, true},
        {"cancel that could not go out", [](OrderDesk& d, int id) { d.CancelOrderById(id); }, false},
    };
    for (const char* workingStatus : {"Submitted", "PreSubmitted"}) {
        for (int code : {504, 100}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " of a " + workingStatus + " order, " + std::to_string(code));
                const int id = submitted(limitBuy("IBM"));
                report(id, workingStatus);
                if (!c.connected) desk.SetClient(nullptr);
                c.change(desk, id);
                desk.SetClient(&client);
                report(id, workingStatus);  // TWS's word on the order since

                handler().onError(id, code, "refused");
                EXPECT_EQ(status(id), workingStatus);
                EXPECT_EQ(lastError(id), std::to_string(code) + ". refused");
                EXPECT_EQ(pending().CellText(pending().FindRowByData(id), PendingOrdersPage::ColLimitPrice), "95.5");
            }
        }
    }
    // The order itself refused, before TWS ever reported it: an error.
    const int fresh = submitted(limitBuy("IBM"));
    handler().onError(fresh, 100, "refused");
    EXPECT_EQ(status(fresh), "Error");
    // The order itself refused, but a modification of it follows: that one
    // places the order under the same id, unless TWS refuses it too.
    for (bool secondRefused : {false, true}) {
        SCOPED_TRACE(secondRefused ? "modification refused too" : "modification taken");
        const int placed = submitted(limitBuy("IBM"));
        OrderParams change = limitBuy("IBM", 96.0);
        change.orderId = placed;
        desk.SubmitOrder(change);
        handler().onError(placed, 100, "refused");
        EXPECT_EQ(status(placed), "PreSubmitted");
        EXPECT_EQ(lastError(placed), "100. refused");
        EXPECT_EQ(pending().CellText(pending().FindRowByData(placed), PendingOrdersPage::ColLimitPrice), "96");
        if (secondRefused) {
            handler().onError(placed, 100, "refused again");
            EXPECT_EQ(status(placed), "Error");
            EXPECT_EQ(lastError(placed), "100. refused again");
        } else {
            report(placed, "Submitted");
            EXPECT_EQ(status(placed), "Submitted");
        }
    }
    // Sent, its report lost with the connection, then changed while the
    // connection is down: the change did not go out, the order did.
    const int sent = submitted(limitBuy("IBM"));
    desk.SetClient(nullptr);
    OrderParams m = limitBuy("IBM", 96.0);
    m.orderId = sent;
    desk.SubmitOrder(m);
    desk.CancelOrderById(sent);
    desk.SetClient(&client);
    EXPECT_EQ(status(sent), "PreSubmitted");
    report(sent, "Submitted");  // the refresh after the reconnect
    EXPECT_EQ(status(sent), "Submitted");
}

TEST_F(ReconnectTest, ARefusedModificationLeavesBothRowsAsTwsLastConfirmedThem) {
    // A stop that TWS holds as "PreSubmitted" is trailed: the modification
    // writes its values and "PreSubmitted" into the row, TWS refuses it for
    // its rate or it never goes out.
    OrderParams stop = limitBuy("IBM", 0.0);
    stop.action = "SELL";
    stop.orderType = "STP";
    stop.stopPrice = 90.0;
    for (int code : {100, 504}) {
        SCOPED_TRACE(code);
        const int id = submitted(stop);
        handler().onOrderStatus(id, "PreSubmitted", 30, 70, 10.5, 0, 0, 10.5, 0, "");
        OrderParams trail = stop;
        trail.orderId = id;
        trail.quantity = 200;
        trail.stopPrice = 91.0;
        ASSERT_EQ(desk.SubmitOrder(trail), id);
        const int row = pending().FindRowByData(id);
        EXPECT_EQ(pending().CellText(row, PendingOrdersPage::ColStopPrice), "91");
        EXPECT_EQ(execCell(id, ExecutionsPage::ColFilled), "0");

        handler().onError(id, code, "refused");
        EXPECT_EQ(status(id), "PreSubmitted");
        EXPECT_EQ(lastError(id), std::to_string(code) + ". refused");
        EXPECT_EQ(pending().CellText(row, PendingOrdersPage::ColStopPrice), "90");
        EXPECT_EQ(pending().CellText(row, PendingOrdersPage::ColQuantity), "100");
        EXPECT_EQ(execCell(id, ExecutionsPage::ColStatus), "PreSubmitted");
        EXPECT_EQ(execCell(id, ExecutionsPage::ColFilled), "30");
        EXPECT_EQ(execCell(id, ExecutionsPage::ColRemaining), "70");
        EXPECT_EQ(handler().PendingOrderChange(id), nullptr);
    }

    // Two in flight: TWS takes the first and refuses the second; the row
    // then shows the first, which TWS confirmed.
    const int id = submitted(stop);
    report(id, "PreSubmitted");
    OrderParams first = stop;
    first.orderId = id;
    first.stopPrice = 92.0;
    desk.SubmitOrder(first);
    const BuiltOrder firstSent = desk.BuildOrder(first);
    OrderParams second = first;
    second.stopPrice = 93.0;
    desk.SubmitOrder(second);
    handler().onOpenOrder(id, firstSent.contract, firstSent.order, OrderState{});
    handler().onOrderStatus(id, "PreSubmitted", 0, 100, 0, 0, 0, 0, 0, "");
    handler().onError(id, 100, "refused");
    EXPECT_EQ(status(id), "PreSubmitted");
    EXPECT_EQ(pending().CellText(pending().FindRowByData(id), PendingOrdersPage::ColStopPrice), "92");

    // With auto-cancel on, the sweep leaves such an order alone.
    desk.SetAutoCancelErrors(true);
    client.calls.clear();
    desk.Sweep();
    EXPECT_TRUE(client.calls.empty());
}

TEST_F(ReconnectTest, FillsAreJudgedAgainstTheQuantityTwsLastConfirmed) {
    // A modification to 200 that did not go out; the order filled its 100
    // while the connection was down.
    const int id = submitted(limitBuy("IBM"));
    report(id, "Submitted");
    desk.SetClient(nullptr);
    OrderParams more = limitBuy("IBM");
    more.orderId = id;
    more.quantity = 200;
    desk.SubmitOrder(more);
    EXPECT_EQ(execCell(id, ExecutionsPage::ColRemaining), "100");
    desk.SetClient(&client);
    handler().SetConnectionState(Connection::Connected);
    desk.ReconcileOrders(0);
    handler().onExecutionDetails(id, Contract{}, fill("e1", 100, 10.0));
    handler().onCurrentTime(1700000000);
    EXPECT_EQ(status(id), "Filled");

    // Sent just before the cut, its fate unknown: fills covering either
    // quantity mean the order filled.
    const int sent = submitted(limitBuy("IBM"));
    report(sent, "Submitted");
    more.orderId = sent;
    desk.SubmitOrder(more);
    desk.ReconcileOrders(0);
    handler().onExecutionDetails(sent, Contract{}, fill("e2", 100, 10.0));
    handler().onCurrentTime(1700000001);
    EXPECT_EQ(status(sent), "Filled");
}

TEST_F(ReconnectTest, OtherClientsOrdersAreNeverSettled) {
    // Another API client's order reaches the table through the all-open-orders
    // refresh; the round asks only for this client's open orders.
    Order theirs;
    theirs.action = "BUY";
    theirs.orderType = "LMT";
    theirs.totalQuantity = 10;
    theirs.clientId = 7;
    Contract ibm;
    ibm.symbol = "IBM";
    ibm.secType = "STK";
    handler().onOpenOrder(900001, ibm, theirs, OrderState{});
    handler().onOrderStatus(900001, "Submitted", 0, 10, 0, 0, 0, 0, 7, "");
    const int mine = submitted(limitBuy("IBM"));
    report(mine, "Submitted");

    desk.ReconcileOrders(0);
    handler().onCurrentTime(1700000000);
    EXPECT_EQ(status(900001), "Submitted");
    EXPECT_EQ(status(mine), "Error");

    desk.SetAutoCancelErrors(true);
    client.calls.clear();
    desk.Sweep();
    EXPECT_EQ(client.names(), (std::vector<std::string>{"cancelOrder"}));
    EXPECT_EQ(client.calls[0].intArg(0), mine);
}

TEST_F(ReconnectTest, AnInferredErrorGivesWayOnlyToTwsAndToFillsThatCoverIt) {
    const int refused = submitted(limitBuy("IBM"));
    const int filledLater = submitted(limitBuy("MSFT"));
    const int reported = submitted(limitBuy("XOM"));
    desk.ReconcileOrders(0);
    handler().onExecutionDetails(filledLater, Contract{}, fill("e1", 40, 10.0));
    handler().onCurrentTime(1700000000);
    for (int id : {refused, filledLater, reported}) ASSERT_EQ(status(id), "Error");

    // TWS's own error is sticky: a later report does not lift it.
    handler().onError(refused, 201, "Order rejected");
    report(refused, "Submitted");
    EXPECT_EQ(status(refused), "Error");
    EXPECT_EQ(lastError(refused), "201. Order rejected");

    // Fills that arrive later and cover the order: filled, counted once each.
    handler().onExecutionDetails(filledLater, Contract{}, fill("e1", 40, 10.0));
    EXPECT_EQ(status(filledLater), "Error");
    handler().onExecutionDetails(filledLater, Contract{}, fill("e2", 60, 11.0));
    EXPECT_EQ(status(filledLater), "Filled");
    EXPECT_EQ(execCell(filledLater, ExecutionsPage::ColFilled), "100");
    EXPECT_EQ(execCell(filledLater, ExecutionsPage::ColAvgPrice), "10.6");

    // A report of the order is the truth.
    report(reported, "Submitted");
    EXPECT_EQ(status(reported), "Submitted");
}

TEST_F(ReconnectTest, ARoundWithARefusedRequestSettlesNothingAndStartsAgain) {
    const int lost = submitted(limitBuy("IBM"));
    const int filled = submitted(limitBuy("MSFT"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        client.calls.clear();
        if (attempt == 0) desk.ReconcileOrders(0);
        else desk.Sweep();  // the refresh tick starts it again, open orders first
        const std::vector<std::string> round =
            attempt == 0 ? std::vector<std::string>{"requestExecutions", "requestCurrentTime"}
                         : std::vector<std::string>{"requestOpenOrders", "requestExecutions", "requestCurrentTime"};
        ASSERT_EQ(client.names(), round);
        // The executions request refused for the rate: the end mark still comes.
        handler().onError(-1, 100, "Max rate of messages per second has been exceeded");
        handler().onCurrentTime(1700000000);
        EXPECT_EQ(status(lost), "PreSubmitted");
        EXPECT_EQ(status(filled), "PreSubmitted");
    }
    client.calls.clear();
    desk.Sweep();
    handler().onExecutionDetails(filled, Contract{}, fill("e1", 100, 10.0));
    handler().onCurrentTime(1700000001);
    EXPECT_EQ(status(filled), "Filled");
    EXPECT_EQ(status(lost), "Error");

    // After that many refusals in a row the round ends with a line and settles nothing.
    const int again = submitted(limitBuy("IBM"));
    desk.ReconcileOrders(0);
    for (int attempt = 0; attempt < 4; ++attempt) {
        handler().RequestNotSent(-1);  // dropped by the queue before it went out
        desk.Sweep();
    }
    handler().onCurrentTime(1700000002);
    EXPECT_EQ(status(again), "PreSubmitted");
    EXPECT_NE(desk.Messages().CellText(0, MessagesPage::ColMessage).find("ends without settling"), std::string::npos);
}

TEST_F(ReconnectTest, TheRoundEndsAtItsOwnMarkNotAtAnEarlierProbe) {
    const int id = submitted(limitBuy("IBM"));
    desk.AskCurrentTime();  // the silence watch's probe, sent before the round
    desk.ReconcileOrders(0);
    handler().onCurrentTime(1700000000);  // the probe's answer
    EXPECT_EQ(status(id), "PreSubmitted");
    handler().onCurrentTime(1700000001);
    EXPECT_EQ(status(id), "Error");
}

TEST_F(ReconnectTest, ATransmitJustBeforeTheCutIsSettledByTheRound) {
    const int held = submitted(limitBuy("IBM", 95.5, false));
    handler().onOpenOrder(held, Contract{}, desk.BuildOrder(limitBuy("IBM")).order, OrderState{});
    const int untouched = submitted(limitBuy("IBM", 95.5, false));
    ASSERT_TRUE(desk.TransmitOrderById(held));
    EXPECT_EQ(status(held), "NotYetTransmitted");
    desk.ReconcileOrders(0);
    handler().onExecutionDetails(held, Contract{}, fill("e1", 100, 10.0));
    handler().onCurrentTime(1700000000);
    EXPECT_EQ(status(held), "Filled");
    EXPECT_EQ(status(untouched), "NotYetTransmitted");
}

}  // namespace
}  // namespace ordrelay
