/*
 * Tests the pending orders table as a view over OrderRecord values held in a map: fixture helpers
 * change a record through order_rules (ShowAfresh, ApplyOrder, ApplyStatus, ApplyError) and then
 * call Show, so the page only displays what the rules decided. The cases cover column layout, the
 * cell text of a row, status transitions, sticky errors, sweeping finished rows with cancel
 * requests captured by a RecordingTwsClient, and reading a row back into a Contract and Order with
 * exact prices.
 */
#include "desk/pending_orders_page.h"

#include <gtest/gtest.h>

#include <map>

#include "desk/order_status.h"
#include "desk/ticker.h"
#include "support/recording_tws_client.h"

namespace ordrelay {
namespace {

using testing::RecordingTwsClient;
using P = PendingOrdersPage;

// The table is a view of the order records: each helper changes a record by
// the order rules, as the desk does, and shows it.
class PendingOrdersPageTest : public ::testing::Test {
protected:
    PendingOrdersPage page;
    // Keyed by order id; record() creates an entry on first use and stamps its key with that id.
    std::map<int, OrderRecord> records;
    RecordingTwsClient client;

    static Contract stock(const char* symbol) {
        Contract c;
        ParseTicker(symbol, c);
        return c;
    }
    static Order limitOrder(double price) {
        Order o;
        o.action = "BUY";
        o.orderType = "LMT";
        o.totalQuantity = 100;
        o.lmtPrice = price;
        o.tif = "DAY";
        return o;
    }
    OrderRecord& record(int id) {
        OrderRecord& r = records[id];
        r.key.orderId = id;
        return r;
    }
    // A description of the order (sent, or reported): appends its row when it has none.
    void update(int id, const Contract& contract, const Order& order) {
        OrderRecord& r = record(id);
        // ShowAfresh runs only when the page has no row for the id, so a second description
        // refreshes the existing row instead of adding one.
        if (page.FindRowByData(id) < 0) order_rules::ShowAfresh(r);
        order_rules::ApplyOrder(r, contract, order);
        // The true flag is passed for descriptions only; reports and errors call Show without it.
        page.Show(r, true);
    }
    void report(int id, const char* status) {
        order_rules::ApplyStatus(record(id), status);
        page.Show(record(id));
    }
    void error(int id, int code, const char* message) {
        order_rules::ApplyError(record(id), code, message);
        page.Show(record(id));
    }
    void setStatus(int id, const char* status) {
        // Writes the status directly, skipping the transition rules, to set up a starting state.
        record(id).status = status;
        page.Show(record(id));
    }
    void setLastError(int id, const char* text) {
        // A last error with code 0, used to put text in the cell without going through ApplyError.
        record(id).lastError = OrderError{0, text, true};
        page.Show(record(id));
    }
    int add(int id, const char* status = nullptr) {
        update(id, stock("IBM"), limitOrder(95.5));
        if (status) report(id, status);
        return page.FindRowByData(id);
    }
    std::string status(int id) const { return page.StatusAt(page.FindRowByData(id)); }
};

TEST_F(PendingOrdersPageTest, TitlesAndIdentifier) {
    EXPECT_EQ(page.controlId(), 10);
    // Twenty columns; titles at indices 6, 18 and 19 are checked by position.
    ASSERT_EQ(page.columnCount(), 20);
    EXPECT_EQ(page.columnTitles()[18], "FA Group;Profile;Method;Percentage");
    EXPECT_EQ(page.columnTitles()[6], "Limit Price");
    EXPECT_EQ(page.columnTitles()[19], "Account");
}

TEST_F(PendingOrdersPageTest, ARowShowsEveryCellOfItsRecord) {
    Contract c = stock("ESZ0-GLOBEX-FUT");
    c.symbol = "ES";
    c.expiry = "20101217";
    Order o = limitOrder(1234.5678);
    o.auxPrice = 17890.25;
    o.outsideRth = true;
    o.eTradeOnly = false;
    o.firmQuoteOnly = false;
    o.goodAfterTime = "GAT";
    o.goodTillDate = "GTD";
    o.parentId = 7;
    o.ocaGroup = "g";
    o.ocaType = 2;
    o.faGroup = "All";
    o.faMethod = "AvailableEquity";
    o.account = "F1";
    update(1000, c, o);

    ASSERT_EQ(page.RowCount(), 1);
    EXPECT_EQ(page.RowData(0), 1000);
    // The symbol cell shows the local symbol ESZ0, not the contract's ES; the limit keeps all four
    // decimals; attributes omit the false flags; the FA cell writes all four positions even when
    // profile and percentage are empty.
    const std::vector<std::string> expected = {
        "1000", "BUY", "NoStatus", "LMT", "ESZ0", "100", "1234.5678", "17890.25", "GLOBEX", "DAY", "FUT", "",
        "GAT", "GTD", "outsideRth ", "7", "g", "2", "All;;AvailableEquity;", "F1"};
    for (int col = 0; col < 20; ++col) EXPECT_EQ(page.CellText(0, col), expected[col]) << col;
}

TEST_F(PendingOrdersPageTest, RefreshKeepsStatusParentAndOcaTypeWhenZero) {
    Order o = limitOrder(10);
    o.parentId = 7;
    o.ocaType = 3;
    update(1, stock("IBM"), o);
    report(1, "Submitted");
    setLastError(1, "old");
    // Zero parent id and OCA type in a new description keep the earlier 7 and 3, while the limit
    // price changes, the status stays and the last error is cleared.
    o.parentId = 0;
    o.ocaType = 0;
    o.lmtPrice = 11;
    update(1, stock("IBM"), o);
    EXPECT_EQ(page.CellText(0, P::ColParentId), "7");
    EXPECT_EQ(page.CellText(0, P::ColOcaType), "3");
    EXPECT_EQ(page.CellText(0, P::ColLimitPrice), "11");
    EXPECT_EQ(page.CellText(0, P::ColLastError), "");
    EXPECT_EQ(page.StatusAt(0), "Submitted");
    EXPECT_EQ(page.RowCount(), 1);
}

TEST_F(PendingOrdersPageTest, StatusMachine) {
    struct Case { const char* before; const char* report; const char* after; };
    // Error and Cancelled ignore later reports; a PendingCancel on a NoStatus order becomes
    // Cancelled; Filled is not sticky, so a later Submitted replaces it.
    const Case cases[] = {
        {"NoStatus", "PendingCancel", "Cancelled"},
        {"NoStatus", "Submitted", "Submitted"},
        {"Submitted", "PendingCancel", "PendingCancel"},
        {"PreSubmitted", "Filled", "Filled"},
        {"NotYetTransmitted", "PreSubmitted", "PreSubmitted"},
        {"Error", "Submitted", "Error"},
        {"Error", "PendingCancel", "Error"},
        {"Cancelled", "Submitted", "Cancelled"},
        {"Cancelled", "PendingCancel", "Cancelled"},
        {"Filled", "Submitted", "Submitted"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty page and map so earlier rows do not interfere.
        page.ClearRows();
        records.clear();
        add(5);
        setStatus(5, c.before);
        report(5, c.report);
        EXPECT_EQ(status(5), c.after) << c.before << " + " << c.report;
    }
    // No row: nothing happens.
    report(99, "Submitted");
    EXPECT_EQ(page.RowCount(), 1);
}

TEST_F(PendingOrdersPageTest, ErrorsAreStickyUntil202) {
    add(1, "Submitted");
    // The last error cell shows "code. message" for an ordinary error.
    error(1, 201, "Order rejected");
    EXPECT_EQ(status(1), "Error");
    EXPECT_EQ(page.LastErrorAt(0), "201. Order rejected");

    report(1, "Submitted");
    Order changed = limitOrder(50);
    changed.action = "SELL";
    // While in Error, neither a status report nor a new description changes the row: the action
    // stays BUY.
    update(1, stock("IBM"), changed);
    EXPECT_EQ(status(1), "Error");
    EXPECT_EQ(page.CellText(0, P::ColAction), "BUY");
    EXPECT_EQ(page.LastErrorAt(0), "201. Order rejected");

    // Code 202 turns Error into Cancelled and shows the message without the code prefix.
    error(1, 202, "Order Canceled - reason:");
    EXPECT_EQ(status(1), "Cancelled");
    EXPECT_EQ(page.LastErrorAt(0), "Order Canceled - reason:");

    // An error overrides a sticky Cancelled too.
    error(1, 504, "Not connected");
    EXPECT_EQ(status(1), "Error");
    EXPECT_EQ(page.LastErrorAt(0), "504. Not connected");

    // An error for an id with no row adds nothing.
    error(-1, 502, "x");  // no such order
    EXPECT_EQ(page.RowCount(), 1);
}

TEST_F(PendingOrdersPageTest, SweepWithoutAutoCancel) {
    const char* statuses[] = {"NoStatus", "Submitted", "Filled", "NotYetTransmitted", "Cancelled",
                              "Error", "PendingCancel", "PreSubmitted"};
    int id = 1;
    for (const char* s : statuses) {
        add(id);
        setStatus(id++, s);
    }
    error(6, 201, "rejected");
    // Without auto-cancel, finished rows (NoStatus, Filled, Cancelled) are removed and no request
    // goes to the client; the Error row stays.
    page.Sweep(false, client);
    EXPECT_TRUE(client.calls.empty());
    std::vector<std::string> left;
    for (int r = 0; r < page.RowCount(); ++r) left.push_back(page.StatusAt(r));
    EXPECT_EQ(left, (std::vector<std::string>{"Submitted", "NotYetTransmitted", "Error", "PendingCancel",
                                              "PreSubmitted"}));
    // The index follows the deletions in the middle.
    EXPECT_EQ(page.FindRowByData(8), 4);
    EXPECT_EQ(page.FindRowByData(3), -1);
}

TEST_F(PendingOrdersPageTest, SweepWithAutoCancel) {
    add(1, "Submitted");
    add(2, "Submitted");
    add(3, "Submitted");
    add(4, "Submitted");
    error(1, 135, "Can't find order with id =1");
    error(2, 201, "Order rejected");
    error(3, 504, "Not connected");
    // Replaces the 504 error text with a code-0 error; the status stays Error.
    setLastError(3, "no code");

    // Error rows get a cancel request, row 3 too despite its code-0 error, while the row whose
    // error is 135 is removed without one; row 4 is untouched.
    page.Sweep(true, client);
    // Walked from the last row to the first; 135 goes without a request.
    EXPECT_EQ(client.cancelledIds(), (std::vector<int>{3, 2}));
    EXPECT_EQ(page.FindRowByData(1), -1);
    EXPECT_EQ(page.RowCount(), 3);

    // Each sweep repeats the cancel until TWS answers.
    client.clear();
    page.Sweep(true, client);
    EXPECT_EQ(client.cancelledIds(), (std::vector<int>{3, 2}));

    // 202 makes order 2 Cancelled, which the next sweep removes; 135 on order 3 removes it without
    // a request, leaving only order 4.
    error(2, 202, "Order Canceled");
    error(3, 135, "Can't find order");
    client.clear();
    page.Sweep(true, client);
    EXPECT_TRUE(client.calls.empty());
    EXPECT_EQ(page.RowCount(), 1);
    EXPECT_EQ(page.RowData(0), 4);
}

TEST_F(PendingOrdersPageTest, ReadOrderRoundTrip) {
    Order o = limitOrder(1234.5678);
    o.auxPrice = 17890.25;
    o.tif = "GTD";
    o.goodTillDate = "20261231";
    o.goodAfterTime = "20261201";
    o.outsideRth = true;
    o.allOrNone = true;
    o.parentId = 9;
    o.ocaGroup = "grp";
    o.ocaType = 1;
    o.faGroup = "G";
    o.faPercentage = "10";
    o.account = "U1";
    o.eTradeOnly = false;
    o.firmQuoteOnly = false;
    update(1234, stock("ibm-island"), o);

    Contract c;
    Order r;
    // ReadOrder uses the account passed in, not the Account cell, and returns false for a row that
    // does not exist.
    ASSERT_TRUE(page.ReadOrder(0, c, r, "DEFAULT"));
    EXPECT_EQ(r.orderId, 1234);
    EXPECT_EQ(r.action, "BUY");
    EXPECT_EQ(r.orderType, "LMT");
    EXPECT_EQ(r.totalQuantity, 100);
    // Exact prices: the six-digit %g would have given 1234.57 and 17890.2.
    EXPECT_EQ(r.lmtPrice, 1234.5678);
    EXPECT_EQ(r.auxPrice, 17890.25);
    EXPECT_EQ(r.tif, "GTD");
    EXPECT_EQ(r.goodTillDate, "20261231");
    EXPECT_EQ(r.goodAfterTime, "20261201");
    EXPECT_TRUE(r.outsideRth);
    EXPECT_FALSE(r.allOrNone);  // not kept by the Attributes cell
    EXPECT_FALSE(r.eTradeOnly);
    EXPECT_FALSE(r.firmQuoteOnly);
    EXPECT_EQ(r.parentId, 9);
    EXPECT_EQ(r.ocaGroup, "grp");
    EXPECT_EQ(r.ocaType, 1);
    EXPECT_EQ(r.faGroup, "G");
    EXPECT_EQ(r.faPercentage, "10");
    EXPECT_EQ(r.account, "DEFAULT");  // the default account, not the cell
    EXPECT_TRUE(r.transmit);          // record default
    // The ticker "ibm-island" keeps the symbol's case, uppercases the exchange and defaults the
    // security type to STK.
    EXPECT_EQ(c.symbol, "ibm");
    EXPECT_EQ(c.localSymbol, "");
    EXPECT_EQ(c.secType, "STK");
    EXPECT_EQ(c.exchange, "ISLAND");
    EXPECT_EQ(c.currency, "");

    EXPECT_FALSE(page.ReadOrder(1, c, r, ""));
}

TEST_F(PendingOrdersPageTest, ExactPricesSurviveManyValues) {
    int id = 1;
    // Values such as 1/3 and 0.1 + 0.2 need enough digits in the cell to parse back to the same
    // double, yet 95.5 and 0 are shown without extra digits.
    for (double price : {95.5, 17890.25, 1234.5678, 0.0001, 1.0 / 3.0, 100000.01, 2.675, 0.1 + 0.2}) {
        update(id, stock("IBM"), limitOrder(price));
        Contract c;
        Order r;
        page.ReadOrder(page.FindRowByData(id), c, r, "");
        EXPECT_EQ(r.lmtPrice, price) << page.CellText(page.FindRowByData(id), P::ColLimitPrice);
        ++id;
    }
    EXPECT_EQ(page.CellText(0, P::ColLimitPrice), "95.5");
    EXPECT_EQ(page.CellText(0, P::ColStopPrice), "0");
}

TEST_F(PendingOrdersPageTest, ReadOrderOfAFuturesRowAndLenientCells) {
    Contract fut = stock("ESZ0-GLOBEX-FUT");
    fut.symbol = "ES";
    fut.expiry = "20101217";
    update(3, fut, limitOrder(1));
    // Cells are read leniently: leading spaces are skipped and trailing junk ignored, giving 12,
    // while empty or non-numeric text gives 0.
    page.SetCellText(0, P::ColQuantity, "  12abc");
    page.SetCellText(0, P::ColParentId, "");
    page.SetCellText(0, P::ColOcaType, "x");
    page.SetCellText(0, P::ColAttributes, "outsideRth ");
    Contract c;
    Order r;
    page.ReadOrder(0, c, r, "");
    // Both symbol fields come from the Symbol cell's ESZ0; expiry and currency are not kept by the
    // row.
    EXPECT_EQ(c.symbol, "ESZ0");
    EXPECT_EQ(c.localSymbol, "ESZ0");
    EXPECT_EQ(c.expiry, "");
    EXPECT_EQ(c.currency, "");
    EXPECT_EQ(r.totalQuantity, 12);
    EXPECT_EQ(r.parentId, 0);
    EXPECT_EQ(r.ocaType, 0);
    EXPECT_TRUE(r.outsideRth);
    // Reading the Attributes cell clears the flags it does not name, as ConvertAttributes reading
    // does.
    EXPECT_FALSE(r.allOrNone || r.eTradeOnly || r.firmQuoteOnly);
    EXPECT_EQ(page.OrderIdAt(0), 3);
}

}  // namespace
}  // namespace ordrelay
