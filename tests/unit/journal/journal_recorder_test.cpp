/*
 * End-to-end tests of the journal recorder. A desk's TWS client and event handler are both wrapped
 * by the recorder, which writes requests, TWS reports, connection changes, operator commands and
 * table rows to a SQLite journal. A new ProgramRun over the same file must then bring back the
 * tables, the order book and the next order id. WaitWritten is called before a run ends or before
 * its file is read, so that background writing is done. stored() reads entries back as "kind name"
 * through a separate read-only store.
 */
#include "journal/journal_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>

#include "desk/executions_page.h"
#include "desk/order_desk.h"
#include "desk/order_params.h"
#include "desk/pending_orders_page.h"
#include "desk/settings.h"
#include "journal/journal_store.h"
#include "protocol/execution.h"
#include "protocol/order_state.h"
#include "support/book_consistency.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"
#include "support/temp_folder.h"

namespace ordrelay {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FixedClock;
using testing::RecordingTwsClient;
using testing::TempFolder;
using namespace std::chrono_literals;

// A limit buy of 100 at 95.5 for the day. Passing false for transmit gives an order that is held,
// not sent on.
OrderParams limitBuy(const std::string& ticker, bool transmit = true) {
    OrderParams p;
    p.ticker = ticker;
    p.action = "BUY";
    p.orderType = "LMT";
    p.quantity = 100;
    p.limitPrice = 95.5;
    p.timeInForce = "DAY";
    p.transmit = transmit;
    p.priceStep = 0.01;
    return p;
}

// One run of the program: a desk whose client and event sink pass through
// the recorder, over a journal in `path`.
struct ProgramRun {
    // The port is written first because TargetOf(settings) reads it to name the TWS the journal
    // belongs to. The tests use 7497, or 7496 for "another TWS". The short retry interval and busy
    // timeout keep the locked-file test quick, and maxWaiting caps the rows the writer holds back.
    ProgramRun(const std::string& path, std::size_t maxWaiting = 200000, int port = 7497) : desk(settings, clock) {
        settings.writeInt(settings_keys::SECTION, settings_keys::PORT, port);
        Journal::Options o;
        o.path = path;
        o.retryInterval = 5ms;
        o.writeBusyTimeoutMs = 20;
        o.maxWaiting = maxWaiting;
        // Messages the journal logs are collected for the locked-file test to wait on.
        journal = std::make_unique<Journal>(o, [this](const std::string& t, bool) { logged.push_back(t); });
        recorder = std::make_unique<JournalRecorder>(*journal, desk);
        auto inner = std::make_unique<RecordingTwsClient>();
        sent = inner.get();
        // The recording client ends up owned through the recorder's wrapper. sent keeps a raw
        // pointer to read the requests it received.
        client = recorder->WrapClient(std::move(inner));
        desk.SetClient(client.get());
        RestoredState restored;
        // The journal fills restored from the file. The recorder then hands it on to the desk
        // before the connection is marked up.
        started = journal->Start(LocalMidnightUs(JournalNowUs()), JournalRecorder::TargetOf(settings), restored);
        recorder->Start(restored);
        desk.Handler().SetConnectionState(Connection::Connected);
    }
    // The recorder goes before the client it wraps. The desk drops its pointer because client,
    // declared after desk, is destroyed before it.
    ~ProgramRun() {
        recorder.reset();
        desk.SetClient(nullptr);
    }
    // Callbacks must go through the recorder's wrapper of the handler, or they would not be
    // journaled.
    TwsEvents& tws() { return recorder->EventsFor(desk.Handler()); }
    void status(int id, const std::string& s, int filled = 0) {
        // When filled is nonzero the fill prices are 95.5, and remaining is 100 minus filled.
        tws().onOrderStatus(id, s, filled, 100 - filled, filled ? 95.5 : 0, 7, 0, filled ? 95.5 : 0, 0, "");
    }
    // A snapshot of every cell of a table, used to compare tables across restarts.
    std::vector<std::vector<std::string>> rows(ListPage& page) {
        std::vector<std::vector<std::string>> out;
        for (int r = 0; r < page.RowCount(); ++r) {
            out.emplace_back();
            for (int c = 0; c < page.columnCount(); ++c) out.back().push_back(page.CellText(r, c));
        }
        return out;
    }

    MemorySettings settings;
    FixedClock clock;
    OrderDesk desk;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<JournalRecorder> recorder;
    std::unique_ptr<TwsClient> client;
    RecordingTwsClient* sent = nullptr;
    std::vector<std::string> logged;
    bool started = false;
};

std::vector<std::string> stored(const std::string& path, std::optional<int> orderId = std::nullopt) {
    JournalStore reader;
    std::vector<std::string> out;
    // Opening with a 500 ms timeout. Failing to open gives an empty list rather than an assertion.
    if (reader.openReadOnly(path, 500).status != JournalStore::OpenStatus::Ok) return out;
    reader.query({std::nullopt, orderId, std::nullopt}, [&](const StoredEntry& s) {
        out.push_back(std::string(EntryKindText(s.entry.kind)) + " " + s.entry.name);
        // Returning true keeps the query going over every match.
        return true;
    });
    return out;
}

class RecorderTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("journal.sqlite3"); }
    TempFolder dir;
};

// An order's story is kept in order: request, openOrder, status, execution, status. A second
// identical status, a second identical openOrder and the 2104 notice are not kept, and neither is
// the reqOpenOrders request.
TEST_F(RecorderTest, AnOrdersStoryIsKeptAndNothingThatChangedNothing) {
    ProgramRun run(path());
    ASSERT_TRUE(run.started);
    const int id = run.desk.SubmitOrder(limitBuy("IBM"));
    Contract c;
    c.symbol = "IBM";
    c.secType = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    Order o = run.sent->callsTo("placeOrder").at(0).order;
    o.account = "DU1234567";  // TWS names the account the order went to
    run.tws().onOpenOrder(id, c, o, OrderState{});
    run.status(id, "Submitted");
    run.status(id, "Submitted");           // the refresh again: changes nothing
    run.tws().onOpenOrder(id, c, o, OrderState{});  // neither does this
    Execution e;
    e.execId = "0001";
    e.shares = 100;
    e.price = 95.5;
    run.tws().onExecutionDetails(id, c, e);  // kept although no table shows it
    run.status(id, "Filled", 100);
    run.tws().onError(-1, 2104, "Market data farm connection is OK");  // skipped by the desk: not kept
    run.desk.ReportOperatorCommand(operator_commands::RECONNECT);
    ASSERT_TRUE(run.recorder->WaitWritten(5s));

    EXPECT_THAT(stored(path(), id), ElementsAre("request placeOrder", "tws openOrder", "tws orderStatus",
                                                "tws execDetails", "tws orderStatus"));
    const auto all = stored(path());
    EXPECT_THAT(all, Contains("connection connected"));
    EXPECT_THAT(all, Contains("operator Reconnect"));
    EXPECT_THAT(all, Not(Contains("tws error")));
    EXPECT_THAT(all, Not(Contains("request reqOpenOrders")));
}

// Three runs share one file. The first makes filled, working, held and rejected orders, sweeps and
// clears, then hands out ids whose rows it removes. The second runs against port 7496: it sees
// none of those rows but must keep counting ids. The third, back on 7497, must show the same
// tables and still count on, though TWS offers 1000.
TEST_F(RecorderTest, TheTablesComeBackAsTheyWereAndNoIdIsHandedOutAgain) {
    std::vector<std::vector<std::string>> pendingBefore, executionsBefore;
    int last = 0;
    {
        ProgramRun run(path());
        const int filled = run.desk.SubmitOrder(limitBuy("IBM"));
        const int working = run.desk.SubmitOrder(limitBuy("MSFT"));
        const int held = run.desk.SubmitOrder(limitBuy("AAPL", false));
        const int rejected = run.desk.SubmitOrder(limitBuy("XYZ"));
        run.recorder->EndTurn();
        run.status(filled, "Filled", 100);
        run.status(working, "Submitted");
        run.tws().onError(rejected, 201, "Order rejected - reason: no");
        run.desk.Sweep();  // the filled order leaves the order table
        run.desk.ClearList(3);
        // last is the higher id handed out so far, before the four held orders below take the next
        // ids.
        last = held > rejected ? held : rejected;
        pendingBefore = run.rows(run.desk.PendingOrders());
        executionsBefore = run.rows(run.desk.Executions());
        ASSERT_EQ(pendingBefore.size(), 3u);
        ASSERT_EQ(executionsBefore.size(), 3u);
        // Handed out, but the row is gone: the id still counts.
        last = run.desk.SubmitOrder(limitBuy("IBM", false));
        run.desk.ClearList(0);
        run.desk.ClearList(0);
        for (int i = 0; i < 3; ++i) run.desk.SubmitOrder(limitBuy("QQQ", false));
        run.desk.ClearList(0);
        // The three QQQ orders take the three ids after last.
        last += 3;
        ASSERT_TRUE(run.recorder->WaitWritten(5s));
        // Taken again after the clearing, since the restored table must match the table as it
        // ends.
        pendingBefore = run.rows(run.desk.PendingOrders());
    }
    {
        // Started against another TWS (live after paper): none of these
        // orders are its own, but the ids stay taken.
        ProgramRun live(path(), 200000, 7496);
        EXPECT_EQ(live.desk.PendingOrders().RowCount(), 0);
        EXPECT_EQ(live.desk.Executions().RowCount(), 0);
        live.desk.Handler().SetNextOrderId(1000);
        // The id continues past every id the journal has seen, not from TWS's 1000.
        EXPECT_EQ(live.desk.SubmitOrder(limitBuy("IBM")), last + 1);
        live.desk.ClearList(-1);
        ASSERT_TRUE(live.recorder->WaitWritten(5s));
        last += 1;
    }
    ProgramRun again(path());
    EXPECT_EQ(again.rows(again.desk.PendingOrders()), pendingBefore);
    EXPECT_EQ(again.rows(again.desk.Executions()), executionsBefore);
    again.desk.Handler().SetNextOrderId(1000);  // TWS's next valid id, lower than ours
    EXPECT_EQ(again.desk.SubmitOrder(limitBuy("IBM")), last + 1);
}

// An order of client 7 came back from TWS, and a script later asked about it by id. After a
// restart, a reconcile in which TWS lists nothing must settle our own order as Error and leave the
// other client's order as it was.
TEST_F(RecorderTest, AnotherClientsOrderBroughtBackIsNotSettledAsOneOfOurs) {
    const int theirs = 999999983;
    int ours = 0;
    {
        ProgramRun run(path());
        ours = run.desk.SubmitOrder(limitBuy("IBM"));
        run.status(ours, "Submitted");
        Contract c;
        c.symbol = "MSFT";
        c.secType = "STK";
        c.exchange = "SMART";
        c.currency = "USD";
        Order o = run.sent->callsTo("placeOrder").at(0).order;
        o.clientId = 7;
        run.tws().onOpenOrder(theirs, c, o, OrderState{});
        run.tws().onOrderStatus(theirs, "Submitted", 0, 100, 0, 8, 0, 0, 7, "");
        JournalEntry asked;  // a script asked about it: that makes it no order of ours
        asked.kind = EntryKind::Call;
        asked.name = "GetStatus";
        asked.orderId = theirs;
        asked.outcome = "Submitted";
        run.recorder->Record(asked);
        ASSERT_TRUE(run.recorder->WaitWritten(5s));
    }
    ProgramRun again(path());
    auto status = [&](int id) {
        const PendingOrdersPage& page = again.desk.PendingOrders();
        const int row = page.FindRowByData(id);
        return row < 0 ? std::string("(no row)") : page.StatusAt(row);
    };
    ASSERT_EQ(status(theirs), "Submitted");
    // TWS lists neither after the restart (both ended meanwhile).
    ASSERT_TRUE(again.desk.Handler().BeginReconcile(0));
    // onCurrentTime comes with no order listed since BeginReconcile, which settles own orders that
    // went unlisted.
    again.desk.Handler().onCurrentTime(1700000000);
    EXPECT_EQ(status(ours), "Error");
    EXPECT_EQ(status(theirs), "Submitted");
}

// After a restart, own orders come back with origin Journal and their status, fill, contract and
// last error. Orders swept before the restart are found only through Find, not FindOwn. The other
// client's order is kept under UNKNOWN_OTHER_CLIENT until a status report names client 7 and it
// moves to that key.
TEST_F(RecorderTest, TheRestoreFillsTheOrderBook) {
    const int theirs = 999999979;
    int working = 0, rejected = 0, cancelled = 0, filled = 0;
    {
        ProgramRun run(path());
        working = run.desk.SubmitOrder(limitBuy("MSFT"));
        rejected = run.desk.SubmitOrder(limitBuy("XYZ"));
        cancelled = run.desk.SubmitOrder(limitBuy("AAPL"));
        filled = run.desk.SubmitOrder(limitBuy("IBM"));
        run.status(working, "Submitted", 40);
        run.status(filled, "Filled", 100);
        run.tws().onError(rejected, 201, "Order rejected - reason: no");
        run.tws().onError(cancelled, 202, "Order Canceled - reason:");
        run.desk.Sweep();  // the filled and the cancelled order leave the order table
        Contract c;
        c.symbol = "QQQ";
        c.secType = "STK";
        c.exchange = "SMART";
        Order o = run.sent->callsTo("placeOrder").at(0).order;
        o.clientId = 7;
        run.tws().onOpenOrder(theirs, c, o, OrderState{});
        run.tws().onOrderStatus(theirs, "Submitted", 0, 100, 0, 8, 0, 0, 7, "");
        ASSERT_TRUE(run.recorder->WaitWritten(5s));
    }
    ProgramRun again(path());
    const OrderBook& book = again.desk.Book();
    // Checks that each pending row shows what its record in the book holds.
    testing::ExpectRowsShowTheirRecords(again.desk.PendingOrders(), book, again.desk.Handler().FaAccount());
    ASSERT_NE(book.FindOwn(working), nullptr);
    EXPECT_EQ(book.FindOwn(working)->origin, OrderOrigin::Journal);
    EXPECT_EQ(book.FindOwn(working)->status, "Submitted");
    EXPECT_EQ(book.FindOwn(working)->filled, 40);
    EXPECT_EQ(book.FindOwn(working)->contract.symbol, "MSFT");
    ASSERT_NE(book.FindOwn(rejected), nullptr);
    EXPECT_EQ(book.FindOwn(rejected)->lastError.code, 201);
    EXPECT_EQ(book.FindOwn(rejected)->lastError.text, "Order rejected - reason: no");
    // Swept before the restart: the executions table kept their last word.
    ASSERT_NE(book.Find(filled), nullptr);
    EXPECT_EQ(book.Find(filled)->status, "Filled");
    EXPECT_EQ(book.Find(filled)->filled, 100);
    ASSERT_NE(book.Find(cancelled), nullptr);
    EXPECT_EQ(book.Find(cancelled)->status, "Cancelled");
    // Another client's, of a client not known yet: TWS's next report names it.
    ASSERT_NE(book.Find(OrderKey{UNKNOWN_OTHER_CLIENT, theirs}), nullptr);
    again.tws().onOrderStatus(theirs, "Submitted", 10, 90, 1, 8, 0, 1, 7, "");
    EXPECT_EQ(book.Find(OrderKey{UNKNOWN_OTHER_CLIENT, theirs}), nullptr);
    ASSERT_NE(book.Find(OrderKey{7, theirs}), nullptr);
    EXPECT_EQ(book.Find(OrderKey{7, theirs})->origin, OrderOrigin::Journal);
    EXPECT_EQ(book.Find(OrderKey{7, theirs})->filled, 10);
}

// After a restart, a change is refused with error 100 before TWS has reported the order again. The
// row must keep Submitted and the old price 95.5, and show the error as "code. text".
TEST_F(RecorderTest, ARefusedChangeOfAnOrderTwsReportedBeforeTheRestartKeepsItWorking) {
    int id = 0;
    {
        ProgramRun run(path());
        id = run.desk.SubmitOrder(limitBuy("IBM"));
        run.status(id, "Submitted");
        ASSERT_TRUE(run.recorder->WaitWritten(5s));
    }
    ProgramRun again(path());
    // Trailed before TWS's first report since the restart, and refused for
    // TWS's rate: the order still works as it was.
    OrderParams change = limitBuy("IBM");
    change.orderId = id;
    change.limitPrice = 96.0;
    again.desk.SubmitOrder(change);
    again.tws().onError(id, 100, "Max rate of messages per second has been exceeded");
    const PendingOrdersPage& page = again.desk.PendingOrders();
    const int row = page.FindRowByData(id);
    ASSERT_GE(row, 0);
    EXPECT_EQ(page.StatusAt(row), "Submitted");
    EXPECT_EQ(page.CellText(row, PendingOrdersPage::ColLimitPrice), "95.5");
    EXPECT_EQ(page.LastErrorAt(row), "100. Max rate of messages per second has been exceeded");
}

// maxWaiting is 4 and another connection holds a write lock through BEGIN IMMEDIATE. Five more
// orders then exceed what the writer keeps.
TEST_F(RecorderTest, RowsChangedWhileTheFileWasLockedAreWrittenAgainWhenItCanBe) {
    std::vector<std::vector<std::string>> before;
    {
        ProgramRun run(path(), 4);
        const int a = run.desk.SubmitOrder(limitBuy("IBM"));
        ASSERT_TRUE(run.recorder->WaitWritten(5s));
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int i = 0; i < 5; ++i) run.desk.SubmitOrder(limitBuy("MSFT"));  // more than the writer keeps
        run.status(a, "Submitted");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (run.logged.empty() && std::chrono::steady_clock::now() < deadline) run.recorder->EndTurn();
        ASSERT_THAT(run.logged, ElementsAre(HasSubstr("is locked by another program")));
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        while (run.logged.size() < 2 && std::chrono::steady_clock::now() < deadline) run.recorder->EndTurn();
        ASSERT_EQ(run.logged.size(), 2u);
        EXPECT_THAT(run.logged[1], HasSubstr("writing again"));
        ASSERT_TRUE(run.recorder->WaitWritten(5s));
        before = run.rows(run.desk.PendingOrders());
    }
    ProgramRun again(path());
    EXPECT_EQ(again.rows(again.desk.PendingOrders()), before);
}

// Within one turn, changes to a row are told cell by cell; the row each
// belongs to must be read anew once rows have moved.
TEST_F(RecorderTest, EveryRowChangedInATurnIsKeptAsItEndsWhateverMovedBetweenItsChanges) {
    std::vector<std::vector<std::string>> before;
    {
        ProgramRun run(path());
        for (const char* ticker : {"IBM", "MSFT", "AAPL", "QQQ"}) run.desk.SubmitOrder(limitBuy(ticker, false));
        ASSERT_TRUE(run.recorder->WaitWritten(5s));
        ListPage& page = run.desk.PendingOrders();
        ASSERT_EQ(page.RowCount(), 4);
        // Row 1 changes, row 0 goes, and the row now at index 1 (another
        // order) changes: its change is its own, not row 1's of before.
        page.SetCellText(1, PendingOrdersPage::ColStatus, "Inactive");
        page.DeleteRow(0);
        page.SetCellText(1, PendingOrdersPage::ColStatus, "Cancelled");
        // The same around a new order's row.
        page.SetCellText(2, PendingOrdersPage::ColStatus, "Inactive");
        // The new order's row changes which row index 2 means, so its later change must go to the
        // order now at 2.
        run.desk.SubmitOrder(limitBuy("SPY", false));
        page.SetCellText(2, PendingOrdersPage::ColStatus, "PendingCancel");
        ASSERT_TRUE(run.recorder->WaitWritten(5s));
        before = run.rows(page);
    }
    ProgramRun again(path());
    // The restart must bring back every cell as the table ended, not as the rows stood when first
    // changed.
    EXPECT_EQ(again.rows(again.desk.PendingOrders()), before);
}

}  // namespace
}  // namespace ordrelay
