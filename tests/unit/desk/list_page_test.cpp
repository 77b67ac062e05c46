/*
 * Checks ListPage, a table of text cells with one int of row data per row whose columns come from
 * a comma-separated title list. The tests cover column parsing, row insert, delete and clear with
 * their out-of-range cases, whole-cell text search that ignores case, and data search compared
 * with a linear scan over random operations. They also check listener calls before and after each
 * change, including listeners that remove themselves or others while being told. RecordingListener
 * turns every callback into a string holding the row count at that moment, so one vector
 * comparison pins both order and timing.
 */
#include "desk/list_page.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

// Keeps every callback as one string, such as "beforeInsert 0 n=0", so a test can compare the
// whole history at once.
class RecordingListener : public ListPageListener {
public:
    // Filled in call order across all callbacks. Tests compare it whole or check its size.
    std::vector<std::string> events;
    // Row count seen at each call: shows whether the call came before or after the change.
    void rowAboutToBeInserted(const ListPage& p, int row) override { add("beforeInsert", row, p); }
    void rowInserted(const ListPage& p, int row) override { add("inserted", row, p); }
    void rowAboutToBeDeleted(const ListPage& p, int row) override { add("beforeDelete", row, p); }
    void rowDeleted(const ListPage& p, int row) override { add("deleted", row, p); }
    void rowsAboutToBeCleared(const ListPage& p) override { add("beforeClear", -1, p); }
    void rowsCleared(const ListPage& p) override { add("cleared", -1, p); }
    // Reads the cell during the call, so "cell 0,1=v" shows the new text is already stored when
    // listeners are told.
    void cellChanged(const ListPage& p, int row, int column) override {
        events.push_back("cell " + std::to_string(row) + "," + std::to_string(column) + "=" +
                         p.CellText(row, column));
    }

private:
    // Clear events pass -1 as the row because they concern no single row.
    void add(const char* what, int row, const ListPage& p) {
        events.push_back(std::string(what) + " " + std::to_string(row) + " n=" + std::to_string(p.RowCount()));
    }
};

TEST(ListPage, ColumnsComeFromTheTitleList) {
    // Only commas split titles: "B;C" stays one title, and ",," gives an empty one. Each of the
    // four columns gets width 100.
    ListPage page(12, "A,B;C,,D");
    EXPECT_EQ(page.controlId(), 12);
    EXPECT_EQ(page.columnTitles(), (std::vector<std::string>{"A", "B;C", "", "D"}));
    EXPECT_EQ(page.defaultColumnWidths(), (std::vector<int>{100, 100, 100, 100}));
}

TEST(ListPage, RowOperations) {
    ListPage page(1, "A,B");
    // InsertRow returns the index where the row landed.
    EXPECT_EQ(page.InsertRow(0, "x"), 0);
    // Position 5 with one row present lands at index 1.
    EXPECT_EQ(page.InsertRow(5, "z"), 1);  // past the end appends
    // Goes between "x" and "z", pushing "z" to row 2.
    EXPECT_EQ(page.InsertRow(1, "y"), 1);
    EXPECT_EQ(page.RowCount(), 3);
    EXPECT_EQ(page.CellText(1, 0), "y");
    // The inserted text fills column 0 only. Other cells start empty and row data starts at 0.
    EXPECT_EQ(page.CellText(1, 1), "");
    EXPECT_EQ(page.RowData(1), 0);

    page.SetCellText(2, 1, "b");
    EXPECT_EQ(page.CellText(2, 1), "b");
    // Out of range is ignored and reads as empty.
    page.SetCellText(3, 0, "no");
    // Column 2 does not exist in a two-column page, so this write is dropped too.
    page.SetCellText(0, 2, "no");
    EXPECT_EQ(page.CellText(3, 0), "");
    EXPECT_EQ(page.CellText(-1, 0), "");
    // Row 7 is past the end, so the count stays 3.
    page.DeleteRow(7);
    EXPECT_EQ(page.RowCount(), 3);

    // Deleting row 0 moves "y" up from row 1 to row 0.
    page.DeleteRow(0);
    EXPECT_EQ(page.CellText(0, 0), "y");
    page.ClearRows();
    EXPECT_EQ(page.RowCount(), 0);
}

TEST(ListPage, FindRowByTextIgnoresCaseAndMatchesWholeCell) {
    ListPage page(1, "Name");
    // Appends in order, giving rows IBM, ibmx, msft, Ibm.
    for (const char* t : {"IBM", "ibmx", "msft", "Ibm"}) page.InsertRow(page.RowCount(), t);
    EXPECT_EQ(page.FindRowByText("ibm"), 0);
    // With a start row the search begins after it: row 1 "ibmx" fails the whole-cell test, so row
    // 3 "Ibm" matches.
    EXPECT_EQ(page.FindRowByText("ibm", 0), 3);
    EXPECT_EQ(page.FindRowByText("ibm", 3), -1);  // no wrap-around
    EXPECT_EQ(page.FindRowByText("ib"), -1);      // a prefix is no match
    EXPECT_EQ(page.FindRowByText("MSFT"), 2);
}

// Rows never given data hold 0, so a search for 0 finds the first such row.
TEST(ListPage, FindRowByDataOnUnsetRowsFindsOnlyZero) {
    ListPage page(1, "A");
    page.InsertRow(0, "a");
    page.InsertRow(1, "b");
    EXPECT_EQ(page.FindRowByData(0), 0);
    EXPECT_EQ(page.FindRowByData(1), -1);
    page.SetRowData(0, 5);
    // Row 0 now holds 5, so the first 0 is row 1.
    EXPECT_EQ(page.FindRowByData(0), 1);
    EXPECT_EQ(page.FindRowByData(5), 0);
}

// The index must give exactly what a linear search gives, whatever the
// sequence of inserts, deletes and rowData changes (duplicates included).
TEST(ListPage, FindRowByDataAgreesWithLinearSearch) {
    // A fixed seed makes any failing step repeat on every run.
    std::mt19937 rng(7);
    ListPage page(1, "A");
    auto linear = [&](int v) {
        for (int r = 0; r < page.RowCount(); ++r)
            if (page.RowData(r) == v) return r;
        return -1;
    };
    for (int step = 0; step < 20000; ++step) {
        // Out of 10: 0 inserts at a random row, 1-2 append, 3 sets the last row's data, 4-5 a
        // random row's, 6 deletes the last row, 7 a random one, 8 clears once in 50 tries, 9 does
        // nothing.
        const int op = static_cast<int>(rng() % 10);
        const int n = page.RowCount();
        // With no rows this avoids a modulo by zero; the set and delete branches also need n to be
        // nonzero.
        const int row = n ? static_cast<int>(rng() % static_cast<unsigned>(n)) : 0;
        const int value = static_cast<int>(rng() % 12);
        if (op < 3) {
            page.InsertRow(op == 0 ? row : n, "r");
        } else if (op < 6 && n) {
            page.SetRowData(op == 3 ? n - 1 : row, value);
        } else if (op < 8 && n) {
            page.DeleteRow(op == 6 ? n - 1 : row);
        } else if (op == 8 && rng() % 50 == 0) {
            page.ClearRows();
        }
        // Values set are 0..11 but probes run to 12, so every step also checks a value no row can
        // hold.
        const int probe = static_cast<int>(rng() % 13);
        ASSERT_EQ(page.FindRowByData(probe), linear(probe)) << "step " << step;
        // Probing the value just used hits the row touched in this step.
        ASSERT_EQ(page.FindRowByData(value), linear(value)) << "step " << step;
    }
}

TEST(ListPage, ListenersHearBeforeAndAfterEveryChange) {
    ListPage page(1, "A,B");
    RecordingListener listener;
    page.addListener(&listener);

    page.InsertRow(0, "x");
    page.SetCellText(0, 1, "v");
    page.SetCellText(0, 1, "v");  // unchanged text: no notification
    page.SetCellText(0, 5, "w");  // no such column: no notification
    page.InsertRow(0, "y");
    page.DeleteRow(1);
    page.ClearRows();

    // Each "before" event sees the old count and each "after" event the new one. The repeated text
    // and the missing column add nothing.
    EXPECT_EQ(listener.events, (std::vector<std::string>{
                                   "beforeInsert 0 n=0", "inserted 0 n=1", "cell 0,1=v",
                                   "beforeInsert 0 n=1", "inserted 0 n=2",
                                   "beforeDelete 1 n=2", "deleted 1 n=1",
                                   "beforeClear -1 n=1", "cleared -1 n=0"}));

    page.removeListener(&listener);
    page.InsertRow(0, "z");
    // Still 9 events: the insert after removal was not heard.
    EXPECT_EQ(listener.events.size(), 9u);
}

TEST(ListPage, ListenerMayRemoveItselfWhileBeingTold) {
    struct OneShot : ListPageListener {
        ListPage* page = nullptr;
        int calls = 0;
        // Removes itself from inside the very call that notifies it.
        void rowInserted(const ListPage&, int) override {
            ++calls;
            page->removeListener(this);
        }
    };
    ListPage page(1, "A");
    OneShot first, second;
    first.page = second.page = &page;
    page.addListener(&first);
    page.addListener(&second);
    page.InsertRow(0, "x");
    page.InsertRow(0, "y");
    EXPECT_EQ(first.calls, 1);
    // Second may or may not hear the first insert here. Since it removes itself on its first call,
    // it can never hear two.
    EXPECT_LE(second.calls, 1);
}

TEST(ListPage, EveryOtherListenerHearsAChangeThatMadeOneLeave) {
    // A listener that leaves, or sends another away, while it is told: the
    // others still hear the change, a listener sent away hears nothing more,
    // and one added meanwhile hears the next change.
    struct Leaver : ListPageListener {
        ListPage* page = nullptr;
        ListPageListener* alsoRemove = nullptr;
        ListPageListener* add = nullptr;
        int calls = 0;
        void cellChanged(const ListPage&, int, int) override {
            ++calls;
            page->removeListener(this);
            if (alsoRemove) page->removeListener(alsoRemove);
            if (add) page->addListener(add);
        }
    };
    ListPage page(1, "A,B");
    page.InsertRow(0, "x");
    Leaver leaver;
    RecordingListener stays, sentAway, added;
    leaver.page = &page;
    leaver.alsoRemove = &sentAway;
    leaver.add = &added;
    page.addListener(&leaver);
    page.addListener(&stays);
    page.addListener(&sentAway);

    // While this change is sent, leaver removes itself and sentAway and adds added. Only stays
    // hears it; the listener added during the change does not.
    page.SetCellText(0, 1, "v");
    EXPECT_EQ(leaver.calls, 1);
    EXPECT_EQ(stays.events, std::vector<std::string>{"cell 0,1=v"});
    EXPECT_TRUE(sentAway.events.empty());
    EXPECT_TRUE(added.events.empty());

    page.SetCellText(0, 1, "w");
    // Leaver stays at one call because it left during the first change; added joined in time to
    // hear this one.
    EXPECT_EQ(leaver.calls, 1);
    EXPECT_EQ(stays.events, (std::vector<std::string>{"cell 0,1=v", "cell 0,1=w"}));
    EXPECT_TRUE(sentAway.events.empty());
    EXPECT_EQ(added.events, std::vector<std::string>{"cell 0,1=w"});
}

}  // namespace
}  // namespace ordrelay
