/*
 * Checks the executions page. Rows are keyed by order id in order of first sight and filled from
 * status and order updates, and freezing rules stop some updates once an order is filled. The
 * fixture's helpers feed UpdateStatus and UpdateOrder with a fixed futures contract and zeros for
 * the unused status figures. Every cell is rendered from a per-row record, so Restore and
 * RestoreFromCells put back rows that show exactly what their record says. The FIELDS table lets
 * scripts address the same columns by title.
 */
#include "desk/executions_page.h"

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

using E = ExecutionsPage;

class ExecutionsPageTest : public ::testing::Test {
protected:
    ExecutionsPage page;

    void status(int id, const char* s, int filled, int remaining, double avg = 0) {
        // The last four UpdateStatus arguments are always zero here, so only id, status, filled,
        // remaining and average price vary.
        page.UpdateStatus(id, s, filled, remaining, avg, 0, 0, 0, 0);
    }
    void order(int id, const char* action) {
        // localSymbol becomes the Symbol cell and secType the Type cell, as row0 below shows.
        Contract c;
        c.symbol = "ES";
        c.localSymbol = "ESZ0";
        c.secType = "FUT";
        c.exchange = "GLOBEX";
        c.currency = "USD";
        Order o;
        o.action = action;
        o.account = "U1";
        page.UpdateOrder(id, c, o);
    }
};

TEST_F(ExecutionsPageTest, TitlesAndIdentifier) {
    EXPECT_EQ(page.controlId(), 11);
    EXPECT_EQ(page.columnTitles(),
              (std::vector<std::string>{"Order ID", "Action", "Status", "Symbol", "Filled", "Remaining",
                                        "Avg. Price", "Currency", "Exchange", "Account", "Type"}));
    // Scripts address the same titles, column for column.
    ASSERT_EQ(E::FIELDS.size(), page.columnTitles().size());
    // FIELDS must match columnTitles index by index, since scripts find a column by title and the
    // page reads cells by index.
    for (std::size_t c = 0; c < E::FIELDS.size(); ++c) EXPECT_EQ(E::FIELDS[c].title, page.columnTitles()[c]);
    // Title lookup ignores letter case but needs the exact spelling. No match gives -1.
    EXPECT_EQ(FieldByTitle(E::FIELDS, "AVG. PRICE"), E::ColAvgPrice);
    EXPECT_EQ(FieldByTitle(E::FIELDS, "Avg Price"), -1);
}

TEST_F(ExecutionsPageTest, RowsAppearInOrderOfFirstSight) {
    order(7, "BUY");
    // Order 7 gets its row from an order update and order 3 from a status update. The later status
    // of 7 updates row 0 in place instead of adding a row.
    status(3, "Submitted", 0, 10, 0);
    status(7, "Filled", 10, 0, 95.123456);
    ASSERT_EQ(page.RowCount(), 2);
    EXPECT_EQ(page.OrderIdAt(0), 7);
    // RowData and OrderIdAt both give the row's order id.
    EXPECT_EQ(page.RowData(1), 3);
    const std::vector<std::string> row0 = {"7", "BUY", "Filled", "ESZ0", "10", "0", "95.123456", "USD",
                                           "GLOBEX", "U1", "FUT"};
    // Row 0 joins cells from both kinds of update: action and account from the order, status and
    // figures from the status.
    for (int c = 0; c < page.columnCount(); ++c) EXPECT_EQ(page.CellText(0, c), row0[c]) << c;
}

TEST_F(ExecutionsPageTest, AveragePriceKeepsEveryDigitAScriptReadsBack) {
    struct Case {
        double price;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{17890.25, "17890.25"}, {95.5, "95.5"}, {0, "0"},
                                           {1234567.125, "1234567.125"}, {0.000123456789, "0.000123456789"},
                                           {1e21, "1e+21"}, {26.753333333333334, "26.753333333333334"}}) {
        // Every iteration reuses order 1 and its single row. Status Submitted with 1 remaining
        // never freezes it.
        status(1, "Submitted", 1, 1, c.price);
        EXPECT_EQ(page.CellText(0, E::ColAvgPrice), c.text) << c.price;
        // stod of the cell must give back the exact double. For example 26.753333333333334 needs
        // all 17 significant digits.
        EXPECT_EQ(std::stod(page.CellText(0, E::ColAvgPrice)), c.price);
    }
}

TEST_F(ExecutionsPageTest, FreezingRules) {
    // Filled with nothing remaining: frozen against status and order updates.
    status(1, "Filled", 100, 0, 10);
    // Filled with 0 remaining freezes the row, so this Cancelled with 0 filled is ignored.
    status(1, "Cancelled", 0, 0, 0);
    order(1, "SELL");
    EXPECT_EQ(page.StatusAt(0), "Filled");
    EXPECT_EQ(page.CellText(0, E::ColFilled), "100");
    // The row was created by a status update and the frozen row refused the order update, so
    // Action stays empty.
    EXPECT_EQ(page.CellText(0, E::ColAction), "");

    // Filled with 5 remaining still takes status updates, but no order updates.
    status(2, "Filled", 95, 5, 10);
    order(2, "SELL");
    // While the status is Filled, even with 5 remaining, order updates are ignored.
    EXPECT_EQ(page.CellText(1, E::ColAction), "");
    status(2, "Submitted", 95, 5, 10);
    EXPECT_EQ(page.StatusAt(1), "Submitted");
    order(2, "SELL");
    // Once the status has moved back to Submitted, the same order update is taken.
    EXPECT_EQ(page.CellText(1, E::ColAction), "SELL");
}

TEST_F(ExecutionsPageTest, MarkCancelledOnlyFor202) {
    status(1, "Submitted", 0, 10);
    // Only error code 202 marks a row cancelled. Other codes leave the status unchanged.
    page.MarkCancelled(1, 201, "Order rejected");
    EXPECT_EQ(page.StatusAt(0), "Submitted");
    page.MarkCancelled(1, 202, "Order Canceled");
    EXPECT_EQ(page.StatusAt(0), "Cancelled");
    // An id with no row creates none.
    page.MarkCancelled(2, 202, "unknown id");
    EXPECT_EQ(page.RowCount(), 1);
}

// A refused change puts back the row it had; an order restored from the
// journal shows the cells it was journaled with. Every cell is what the
// record renders.
TEST_F(ExecutionsPageTest, RestoredRowsShowTheirRecords) {
    order(4, "BUY");
    status(4, "Submitted", 0, 10, 0);
    // A copy of the whole record, taken before the changes, so Restore can put back every cell
    // including the zero average.
    const ExecutionRecord before = page.RecordAt(0);
    order(4, "SELL");
    status(4, "PreSubmitted", 3, 7, 101.25);
    page.Restore(0, before);
    EXPECT_EQ(page.RecordAt(0), before);
    EXPECT_EQ(page.CellText(0, E::ColAction), "BUY");
    EXPECT_EQ(page.CellText(0, E::ColAvgPrice), "0");

    const std::vector<std::string> journaled = {"9", "SELL", "Filled", "VOD", "300", "0", "512255.5", "GBP",
                                                "LSE", "U2", "STK"};
    page.RestoreFromCells(9, journaled);
    // RestoreFromCells for an id that already has a row leaves that row alone.
    page.RestoreFromCells(9, {"9", "BUY"});  // the order has its row already
    ASSERT_EQ(page.RowCount(), 2);
    EXPECT_EQ(page.RowData(1), 9);
    EXPECT_EQ(page.OrderIdAt(1), 9);
    for (int c = 0; c < page.columnCount(); ++c) EXPECT_EQ(page.CellText(1, c), journaled[c]) << c;
    // Figures never reported stay empty, as they were journaled.
    page.RestoreFromCells(10, {"10", "BUY", "NoStatus", "ES"});
    EXPECT_EQ(page.CellText(2, E::ColFilled), "");
    EXPECT_FALSE(page.RecordAt(2).hasFill);
    // A complete fill restored is final.
    status(9, "Cancelled", 0, 0);
    EXPECT_EQ(page.StatusAt(1), "Filled");

    // For every row and column, the cell text must equal what Render makes of that row's record.
    for (int row = 0; row < page.RowCount(); ++row)
        for (int c = 0; c < page.columnCount(); ++c)
            EXPECT_EQ(page.CellText(row, c), E::Render(page.RecordAt(row), c)) << row << "," << c;
}

}  // namespace
}  // namespace ordrelay
