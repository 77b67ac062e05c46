/*
 * Tests for JournalStore, the SQLite-backed store of journal entries and order table rows. They
 * cover cell packing, the restore of pending-order and execution rows, queries by order, time and
 * kind, chunked retention, the file's mode and WAL journaling, and how damaged or newer files are
 * handled. Each test opens a store on a file in a temporary folder, appends entries and row
 * changes built by the helpers below, then checks the result through restore, query or a raw
 * sqlite3 connection.
 */
#include "journal/journal_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_folder.h"

namespace ordrelay {
namespace {

using ::testing::ElementsAre;
using testing::TempFolder;

// Sets only time, kind, order id and name, so every other field keeps its default; for example pid
// stays empty, as checked further down.
JournalEntry entry(std::int64_t time, EntryKind kind, std::optional<int> orderId, std::string name) {
    JournalEntry e;
    e.timeUs = time;
    e.kind = kind;
    e.orderId = orderId;
    e.name = std::move(name);
    return e;
}

// Passes position and inserted through unchanged; the tests give each change a rising position and
// set inserted only on a row's first appearance.
RowChange upsert(JournalTable table, int id, std::int64_t time, std::int64_t position, bool inserted,
                 std::vector<std::string> cells) {
    RowChange c;
    c.op = RowChange::Op::Upsert;
    c.table = table;
    c.orderId = id;
    c.timeUs = time;
    c.position = position;
    c.inserted = inserted;
    c.cells = std::move(cells);
    return c;
}

// Carries only op, table and id; Delete is the default, and Clear is passed with id 0 to empty a
// whole table.
RowChange removal(JournalTable table, int id, RowChange::Op op = RowChange::Op::Delete) {
    RowChange c;
    c.op = op;
    c.table = table;
    c.orderId = id;
    return c;
}

// Keeps the order in which restore returned the rows, so ElementsAre also checks that order.
std::vector<int> ids(const std::vector<RestoredRow>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.orderId);
    return out;
}

// The callback returns true to keep the query going; a failed query fails the test but still
// returns whatever names were gathered.
std::vector<std::string> names(JournalStore& store, const JournalQuery& q) {
    std::vector<std::string> out;
    EXPECT_TRUE(store.query(q, [&](const StoredEntry& s) {
                         out.push_back(s.entry.name);
                         return true;
                     }).ok());
    return out;
}

TEST(CellPacking, AnyBytesRoundTripAndDamageIsRefused) {
    // The cells include an empty one, one with an embedded NUL (length 3 via the constructor), and
    // ones holding ':' and ','. The damaged inputs are a length longer than the bytes left, a
    // non-digit length, no separator, an empty length and an oversized length; each must be
    // refused.
    const std::vector<std::string> cells = {"", "12:34", std::string("a\0b", 3), "9:x,", "1000"};
    std::vector<std::string> back;
    ASSERT_TRUE(UnpackCells(PackCells(cells), back));
    EXPECT_EQ(back, cells);
    for (const char* bad : {"5:abc", "x:abc", "3abc", ":", "99999999999:a"}) EXPECT_FALSE(UnpackCells(bad, back)) << bad;
}

TEST(JournalStore, RowsComeBackInTableOrderAsLastChanged) {
    TempFolder dir;
    JournalStore store;
    ASSERT_EQ(store.openForWriting(dir.file("j.sqlite3"), 100).status, JournalStore::OpenStatus::Ok);
    const auto P = JournalTable::PendingOrders;
    const auto E = JournalTable::Executions;
    // The last argument is the highest order id mark, 1003 here.
    ASSERT_TRUE(store
                    .append({entry(10, EntryKind::Call, 1001, "PlaceOrder")},
                            {upsert(P, 1001, 100, 1, true, {"1001", "BUY", "PreSubmitted"}),
                             upsert(P, 1002, 100, 2, true, {"1002", "SELL", "PreSubmitted"}),
                             upsert(P, 1003, 100, 3, true, {"1003", "BUY", "PreSubmitted"}),
                             upsert(E, 1001, 100, 4, true, {"1001", "BUY", "PreSubmitted"}),
                             upsert(E, 999, 5, 5, true, {"999", "BUY", "Filled"})},
                            1003)
                    .ok());
    // An update keeps the row's place; a deleted row and a re-inserted one.
    ASSERT_TRUE(store
                    .append({}, {upsert(P, 1001, 200, 6, false, {"1001", "BUY", "Filled"}),
                                 removal(P, 1002), upsert(P, 1002, 200, 7, true, {"1002", "SELL", "Submitted"}),
                                 removal(P, 1003), upsert(E, 1001, 200, 8, false, {"1001", "BUY", "Filled"})},
                            900)
                    .ok());

    RestoredState state;
    // The day begins at 50. Pending rows 1001 (updated) and 1002 (re-inserted at position 7) come
    // back in that order, 1003 was deleted, and execution 999 was last changed at 5.
    ASSERT_TRUE(store.restore(50, "", state).ok());
    EXPECT_THAT(ids(state.pendingOrders), ElementsAre(1001, 1002));
    EXPECT_THAT(state.pendingOrders[0].cells, ElementsAre("1001", "BUY", "Filled"));
    EXPECT_THAT(ids(state.executions), ElementsAre(1001));  // 999 was last changed before the day began
    EXPECT_EQ(state.highestOrderId, 1003);                   // the mark never goes down
    // Equals the highest position appended, 8, from the second batch.
    EXPECT_EQ(state.nextPosition, 8);

    // Clear on PendingOrders empties only that table, and a mark of 0 leaves the stored 1003 in
    // place.
    ASSERT_TRUE(store.append({}, {removal(P, 0, RowChange::Op::Clear)}, 0).ok());
    ASSERT_TRUE(store.restore(50, "", state).ok());
    EXPECT_TRUE(state.pendingOrders.empty());
    EXPECT_THAT(ids(state.executions), ElementsAre(1001));
}

// Rows of earlier days (before 50): only this program's orders still
// pending come back, each with its executions row; the sweep at start keeps
// exactly those, and the retention keeps their entries.
TEST(JournalStore, OurOrdersStillPendingFromEarlierDaysComeBackWithTheirEntries) {
    TempFolder dir;
    JournalStore store;
    ASSERT_EQ(store.openForWriting(dir.file("j.sqlite3"), 100).status, JournalStore::OpenStatus::Ok);
    const auto P = JournalTable::PendingOrders;
    const auto E = JournalTable::Executions;
    JournalEntry placed = entry(1, EntryKind::Call, 11, "PlaceOrder");
    placed.outcome = "11";
    // Rows at time 10 fall before the day start of 50. Order 11 is tied to a Call whose outcome is
    // its id, 12 to a placeOrder Request, and 14 only to a Tws openOrder.
    ASSERT_TRUE(store
                    .append({placed, entry(2, EntryKind::Request, 12, "placeOrder"),
                             entry(3, EntryKind::Request, 13, "placeOrder"), entry(4, EntryKind::Tws, 14, "openOrder")},
                            {upsert(P, 11, 10, 1, true, {"11", "BUY", "NotYetTransmitted"}),
                             upsert(E, 11, 10, 2, true, {"11", "BUY", "NotYetTransmitted"}),
                             upsert(P, 12, 10, 3, true, {"12", "BUY", "Submitted"}),
                             upsert(P, 13, 10, 4, true, {"13", "BUY", "Error"}),  // finished for good
                             upsert(E, 13, 10, 5, true, {"13", "BUY", "Error"}),
                             upsert(P, 14, 10, 6, true, {"14", "SELL", "Submitted"}),  // another client's
                             upsert(P, 15, 60, 7, true, {"15", "BUY", "Filled"}),       // today's
                             upsert(P, 16, 10, 8, true, {})},                           // no status cell
                            16)
                    .ok());
    RestoredState state;
    ASSERT_TRUE(store.restore(50, "", state).ok());
    // 11 and 12 come back because they are tied to this program's entries and still pending, and
    // 15 because it changed today. 13 (Error), 14 (Tws only) and 16 (no status cell) are left out.
    EXPECT_THAT(ids(state.pendingOrders), ElementsAre(11, 12, 15));
    EXPECT_THAT(ids(state.executions), ElementsAre(11));

    // Deletes rows last changed before 50 except those of the listed ids, so the sweep keeps
    // exactly what restore returned.
    ASSERT_TRUE(store.removeRowsBefore(50, {11, 12, 15}).ok());
    int removed = 0;
    // Removes entries before 50 in chunks of 10, sparing those of kept orders; the entries of 13
    // and 14 go.
    ASSERT_TRUE(store.removeEntriesBefore(50, 10, removed).ok());
    EXPECT_THAT(names(store, {}), ElementsAre("PlaceOrder", "placeOrder"));  // those of 11 and 12
    // With a day start of 0 no row counts as earlier, so 13, 14 and 16 staying absent shows they
    // were deleted, not filtered.
    ASSERT_TRUE(store.restore(0, "", state).ok());
    EXPECT_THAT(ids(state.pendingOrders), ElementsAre(11, 12, 15));
    EXPECT_THAT(ids(state.executions), ElementsAre(11));
    EXPECT_TRUE(state.pendingOrders[0].placedHere);
}

TEST(JournalStore, FileIsPrivateAndInWalMode) {
    TempFolder dir;
    const std::string path = dir.file("j.sqlite3");
    {
        // An existing world-readable file must also end up 0600 after opening.
        std::ofstream(path) << "";
        ::chmod(path.c_str(), 0644);  // an existing file is made private too
    }
    JournalStore store;
    ASSERT_EQ(store.openForWriting(path, 100).status, JournalStore::OpenStatus::Ok);
    // The append makes the -wal file exist so its mode can be checked too.
    ASSERT_TRUE(store.append({entry(1, EntryKind::Operator, std::nullopt, "PANIC")}, {}, 0).ok());
    for (const std::string& f : {path, path + "-wal"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // WAL mode is stored in the database file, so a fresh connection reports it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(JournalStore, QueriesByOrderAndTimeInTimeOrder) {
    TempFolder dir;
    const std::string path = dir.file("j.sqlite3");
    JournalStore writer;
    ASSERT_EQ(writer.openForWriting(path, 100).status, JournalStore::OpenStatus::Ok);
    JournalEntry call = entry(300, EntryKind::Call, 7, "PlaceOrder");
    call.detail = "Ticker=\"IBM\"";
    call.outcome = "7";
    call.caller = ":1.42";
    call.pid = 4242;
    // Entries are appended out of time order (300 before 250); queries must return them by time.
    ASSERT_TRUE(writer
                    .append({entry(100, EntryKind::Connection, std::nullopt, "connected"),
                             entry(200, EntryKind::Request, 8, "placeOrder"), call,
                             entry(250, EntryKind::Tws, 7, "orderStatus")},
                            {}, 8)
                    .ok());

    // Read-only, while the writer keeps its connection open.
    JournalStore reader;
    ASSERT_EQ(reader.openReadOnly(path, 100).status, JournalStore::OpenStatus::Ok);
    EXPECT_THAT(names(reader, {}), ElementsAre("connected", "placeOrder", "orderStatus", "PlaceOrder"));
    // The query fields are start time, order id and kind, and an unset field does not filter.
    EXPECT_THAT(names(reader, {std::nullopt, 7, std::nullopt}), ElementsAre("orderStatus", "PlaceOrder"));
    // The start time is inclusive: the entry at 250 is returned.
    EXPECT_THAT(names(reader, {250, std::nullopt, std::nullopt}), ElementsAre("orderStatus", "PlaceOrder"));
    EXPECT_THAT(names(reader, {260, 7, std::nullopt}), ElementsAre("PlaceOrder"));
    EXPECT_THAT(names(reader, {std::nullopt, std::nullopt, EntryKind::Tws}), ElementsAre("orderStatus"));
    EXPECT_THAT(names(reader, {260, std::nullopt, EntryKind::Call}), ElementsAre("PlaceOrder"));
    // Filters combine: order 8 has only a Request, so asking for a Call yields nothing.
    EXPECT_THAT(names(reader, {std::nullopt, 8, EntryKind::Call}), ElementsAre());

    std::vector<StoredEntry> all;
    reader.query({std::nullopt, 7, std::nullopt}, [&](const StoredEntry& s) {
        all.push_back(s);
        return true;
    });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].entry.detail, "Ticker=\"IBM\"");
    EXPECT_EQ(all[1].entry.outcome, "7");
    EXPECT_EQ(all[1].entry.caller, ":1.42");
    EXPECT_EQ(all[1].entry.pid, 4242);
    // The orderStatus entry comes first by time and was built without a pid.
    EXPECT_FALSE(all[0].entry.pid.has_value());

    // A writer in the middle of a transaction does not stop the reader.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock and the delete stays uncommitted; in WAL mode the
    // reader still sees the last committed snapshot, all 4 entries.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; DELETE FROM entries;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(names(reader, {}).size(), 4u);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // The reader writes nothing: it cannot.
    EXPECT_FALSE(reader.append({entry(1, EntryKind::Call, 1, "x")}, {}, 0).ok());
}

TEST(JournalStore, RetentionRemovesOldEntriesInChunks) {
    TempFolder dir;
    JournalStore store;
    ASSERT_EQ(store.openForWriting(dir.file("j.sqlite3"), 100).status, JournalStore::OpenStatus::Ok);
    std::vector<JournalEntry> entries;
    for (int i = 0; i < 25; ++i) entries.push_back(entry(i, EntryKind::Tws, i, "old"));
    entries.push_back(entry(1000, EntryKind::Tws, 1, "new"));
    ASSERT_TRUE(store.append(entries, {}, 0).ok());
    int removed = 0;
    std::vector<int> chunks;
    // Repeats while a full chunk was removed: 25 old entries go as 10, 10, then 5, and 5 ends the
    // loop. With 30 there would be a fourth round removing 0.
    do {
        ASSERT_TRUE(store.removeEntriesBefore(500, 10, removed).ok());
        chunks.push_back(removed);
    } while (removed == 10);
    EXPECT_THAT(chunks, ElementsAre(10, 10, 5));
    EXPECT_THAT(names(store, {}), ElementsAre("new"));
}

TEST(JournalStore, DamagedAndForeignFiles) {
    TempFolder dir;
    const std::string path = dir.file("j.sqlite3");
    // 8192 bytes of 'x' are no SQLite database, so opening reports Corrupt, and its message is
    // printed if the check fails.
    std::ofstream(path) << std::string(8192, 'x');
    JournalStore store;
    const auto opened = store.openForWriting(path, 100);
    EXPECT_EQ(opened.status, JournalStore::OpenStatus::Corrupt) << opened.sqlite.message;
    // A stray -wal file is created so the move aside must take it along.
    std::ofstream(path + "-wal") << "wal";  // its log goes along with it

    // The returned name holds ".corrupt-"; an empty result means the move failed.
    const std::string aside = JournalStore::moveAside(path);
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(aside.find(".corrupt-"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_TRUE(std::filesystem::exists(aside + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(store.openForWriting(path, 100).status, JournalStore::OpenStatus::Ok);
    // The store is closed before the raw connection changes the schema version.
    store.close();

    // Written by a later version: neither written nor read.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // A user_version above what the store knows marks the file as newer, and both opens refuse it.
    sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(store.openForWriting(path, 100).status, JournalStore::OpenStatus::Newer);
    EXPECT_EQ(store.openReadOnly(path, 100).status, JournalStore::OpenStatus::Newer);

    // Reading a file that is missing creates nothing.
    EXPECT_NE(store.openReadOnly(dir.file("none.sqlite3"), 100).status, JournalStore::OpenStatus::Ok);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.sqlite3")));
}

}  // namespace
}  // namespace ordrelay
