#include "journal/journal_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "desk/order_status.h"
#include "desk/pending_orders_page.h"

namespace ordrelay {

namespace {

// entries: one row per journal entry, in the order they were appended.
// The indexes serve the three questions: everything about one order
// (--order, "what happened to order 1234"), everything since a time
// (--since, the retention sweep). table_rows holds the current rows of the
// order and executions tables, so a restart reads only those, however long
// the journal, each with the TWS it came from (host:port), so a start
// against another TWS (paper, then live) does not bring back its orders. marks holds the order-id high-water mark, which must outlive
// the retention sweep.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS entries("
    " id INTEGER PRIMARY KEY,"
    " time INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " order_id INTEGER,"
    " name TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " outcome TEXT,"
    " caller TEXT,"
    " pid INTEGER);"
    "CREATE INDEX IF NOT EXISTS entries_by_order ON entries(order_id) WHERE order_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS entries_by_time ON entries(time);"
    "CREATE TABLE IF NOT EXISTS table_rows("
    " table_id INTEGER NOT NULL,"
    " order_id INTEGER NOT NULL,"
    " position INTEGER NOT NULL,"
    " changed INTEGER NOT NULL,"
    " target TEXT NOT NULL,"
    " cells BLOB NOT NULL,"
    " PRIMARY KEY(table_id, order_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS marks(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;";

constexpr const char* HIGHEST_ORDER_ID = "highest_order_id";

constexpr const char* ENTRY_COLUMNS = "id, time, kind, order_id, name, detail, outcome, caller, pid";

// The file exists with mode 0600 before SQLite opens it (SQLite gives the
// -wal and -shm files the same mode). A file that is not a regular file of
// ours is left alone and SQLite's own checks decide.
void prepareFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0600)
        ::fchmod(fd, 0600);
    ::close(fd);
}

std::string localStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

// " AND kind NOT IN (...)" for the kinds kept as state, and the entries of
// orders the order table still shows (a stored row) left out. The texts are the program's own
// constants, not anything from outside.
std::string removableOnly() {
    std::string kept;
    for (int k = 0; k < ENTRY_KIND_COUNT; ++k) {
        const auto kind = static_cast<EntryKind>(k);
        if (!EntryKindIsKeptState(kind)) continue;
        kept += kept.empty() ? "'" : ", '";
        kept += EntryKindText(kind);
        kept += "'";
    }
    std::string sql = " AND (order_id IS NULL OR order_id NOT IN (SELECT order_id FROM table_rows WHERE table_id = " +
                      std::to_string(static_cast<int>(JournalTable::PendingOrders)) + "))";
    if (!kept.empty()) sql += " AND kind NOT IN (" + kept + ")";
    return sql;
}

JournalStore::OpenOutcome outcomeOf(const SqliteResult& r) {
    if (r.ok()) return {JournalStore::OpenStatus::Ok, r};
    if (JournalStore::isCorruption(r)) return {JournalStore::OpenStatus::Corrupt, r};
    return {JournalStore::OpenStatus::Unavailable, r};
}

void bindOptionalText(SqliteStatement& s, int index, const std::string& text) {
    if (text.empty()) s.bindNull(index);
    else s.bindText(index, text);
}

}  // namespace

bool IsPendingOrderRow(const std::vector<std::string>& cells) {
    const auto column = static_cast<std::size_t>(PendingOrdersPage::ColStatus);
    return cells.size() > column && order_status::isPending(cells[column]);
}

bool JournalStore::isCorruption(const SqliteResult& result) {
    return result.primary() == SQLITE_CORRUPT || result.primary() == SQLITE_NOTADB;
}

JournalStore::OpenOutcome JournalStore::openForWriting(const std::string& path, int busyTimeoutMs) {
    close();
    prepareFile(path);
    SqliteResult r = db_.open(path, SqliteDatabase::Mode::ReadWriteCreate);
    if (!r.ok()) return outcomeOf(r);
    db_.setBusyTimeout(busyTimeoutMs);
    // NORMAL: a commit is in the operating system once it returns, so a
    // crash or kill of the program loses nothing committed; only a power
    // loss can take the transactions since the last checkpoint. No
    // checkpoint in a commit (it waits for the disk): Checkpoint() on a
    // connection of its own does them.
    // Appends touch the last pages of each index only: a small page cache
    // keeps the program's memory flat however long the journal grows.
    r = db_.exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=67108864;"
        "PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=-256;");
    if (!r.ok()) {
        close();
        return outcomeOf(r);
    }
    OpenOutcome outcome = prepareSchema();
    if (outcome.status == OpenStatus::Ok) outcome = outcomeOf(prepareWriteStatements());
    if (outcome.status != OpenStatus::Ok) close();
    return outcome;
}

JournalStore::OpenOutcome JournalStore::openReadOnly(const std::string& path, int busyTimeoutMs) {
    close();
    SqliteResult r = db_.open(path, SqliteDatabase::Mode::ReadOnly);
    if (!r.ok()) return outcomeOf(r);
    db_.setBusyTimeout(busyTimeoutMs);
    const std::int64_t version = db_.queryInt("PRAGMA user_version", -1, &r);
    if (!r.ok()) {
        close();
        return outcomeOf(r);
    }
    if (version > SCHEMA_VERSION) {
        close();
        return {OpenStatus::Newer, {}};
    }
    const std::int64_t tables =
        db_.queryInt("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='entries'", 0, &r);
    if (!r.ok() || tables == 0) {
        close();
        return r.ok() ? OpenOutcome{OpenStatus::Unavailable, {SQLITE_ERROR, "not an Ordrelay journal"}}
                      : outcomeOf(r);
    }
    return {OpenStatus::Ok, {}};
}

SqliteResult JournalStore::checkpoint(const std::string& path, int busyTimeoutMs) {
    if (!db_.isOpen()) {
        SqliteResult r = db_.open(path, SqliteDatabase::Mode::ReadWrite);
        if (!r.ok()) {
            db_.close();
            return r;
        }
        db_.setBusyTimeout(busyTimeoutMs);
        // Never a checkpoint of its own when it closes (it would wait for
        // the disk where nobody expects it).
        db_.exec("PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=-256");
    }
    // Passive: copies what no reader still needs, waits for nobody.
    return db_.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

void JournalStore::close() {
    insertEntry_ = SqliteStatement();
    upsertRow_ = SqliteStatement();
    deleteRow_ = SqliteStatement();
    clearRows_ = SqliteStatement();
    raiseMark_ = SqliteStatement();
    begin_ = SqliteStatement();
    commit_ = SqliteStatement();
    rollback_ = SqliteStatement();
    db_.close();
}

JournalStore::OpenOutcome JournalStore::prepareSchema() {
    SqliteResult r;
    const std::int64_t version = db_.queryInt("PRAGMA user_version", -1, &r);
    if (!r.ok()) return outcomeOf(r);
    if (version > SCHEMA_VERSION) return {OpenStatus::Newer, {}};
    r = db_.exec("BEGIN IMMEDIATE");
    if (!r.ok()) return outcomeOf(r);
    r = db_.exec(SCHEMA);
    if (r.ok()) r = db_.exec("PRAGMA user_version=1");
    if (r.ok()) r = db_.exec("COMMIT");
    if (!r.ok()) {
        db_.exec("ROLLBACK");
        return outcomeOf(r);
    }
    return {OpenStatus::Ok, {}};
}

SqliteResult JournalStore::prepareWriteStatements() {
    SqliteResult r = db_.prepare(
        "INSERT INTO entries(time, kind, order_id, name, detail, outcome, caller, pid) VALUES(?,?,?,?,?,?,?,?)",
        insertEntry_);
    if (r.ok())
        r = db_.prepare(
            "INSERT INTO table_rows(table_id, order_id, position, changed, cells, target) "
            "VALUES(?1,?2,?3,?4,?5,?7) "
            "ON CONFLICT(table_id, order_id) DO UPDATE SET changed=excluded.changed, cells=excluded.cells, "
            "target=excluded.target, "
            "position=CASE WHEN ?6 THEN excluded.position ELSE table_rows.position END",
            upsertRow_);
    if (r.ok()) r = db_.prepare("DELETE FROM table_rows WHERE table_id=?1 AND order_id=?2", deleteRow_);
    if (r.ok()) r = db_.prepare("DELETE FROM table_rows WHERE table_id=?1 AND target=?2", clearRows_);
    if (r.ok())
        r = db_.prepare(
            "INSERT INTO marks(name, value) VALUES(?1, ?2) "
            "ON CONFLICT(name) DO UPDATE SET value=max(value, excluded.value)",
            raiseMark_);
    if (r.ok()) r = db_.prepare("BEGIN IMMEDIATE", begin_);
    if (r.ok()) r = db_.prepare("COMMIT", commit_);
    if (r.ok()) r = db_.prepare("ROLLBACK", rollback_);
    return r;
}

SqliteResult JournalStore::append(const std::vector<JournalEntry>& entries, const std::vector<RowChange>& rows,
                                  int highestOrderId) {
    if (!insertEntry_.valid()) return {SQLITE_MISUSE, "journal not open for writing"};
    auto run = [](SqliteStatement& s, SqliteResult& result) {
        result = s.step();
        s.reset();
        return result.ok();
    };
    SqliteResult r;
    if (!run(begin_, r)) return r;
    for (const JournalEntry& e : entries) {
        SqliteStatement& s = insertEntry_;
        s.bindInt(1, e.timeUs);
        s.bindText(2, EntryKindText(e.kind));
        if (e.orderId) s.bindInt(3, *e.orderId);
        else s.bindNull(3);
        s.bindText(4, e.name);
        s.bindText(5, e.detail);
        bindOptionalText(s, 6, e.outcome);
        bindOptionalText(s, 7, e.caller);
        if (e.pid) s.bindInt(8, *e.pid);
        else s.bindNull(8);
        if (!run(s, r)) break;
    }
    for (std::size_t i = 0; r.ok() && i < rows.size(); ++i) {
        const RowChange& c = rows[i];
        const int table = static_cast<int>(c.table);
        switch (c.op) {
            case RowChange::Op::Upsert:
                upsertRow_.bindInt(1, table);
                upsertRow_.bindInt(2, c.orderId);
                upsertRow_.bindInt(3, c.position);
                upsertRow_.bindInt(4, c.timeUs);
                upsertRow_.bindBlob(5, PackCells(c.cells));
                upsertRow_.bindInt(6, c.inserted ? 1 : 0);
                upsertRow_.bindText(7, c.target);
                run(upsertRow_, r);
                break;
            case RowChange::Op::Delete:
                deleteRow_.bindInt(1, table);
                deleteRow_.bindInt(2, c.orderId);
                run(deleteRow_, r);
                break;
            case RowChange::Op::Clear:
                clearRows_.bindInt(1, table);
                clearRows_.bindText(2, c.target);
                run(clearRows_, r);
                break;
        }
    }
    if (r.ok() && highestOrderId > 0) {
        raiseMark_.bindText(1, HIGHEST_ORDER_ID);
        raiseMark_.bindInt(2, highestOrderId);
        run(raiseMark_, r);
    }
    if (r.ok()) run(commit_, r);
    if (!r.ok()) {
        SqliteResult ignored;
        run(rollback_, ignored);
    }
    return r;
}

SqliteResult JournalStore::removeEntriesBefore(std::int64_t cutoffUs, int limit, int& removed) {
    removed = 0;
    SqliteStatement s;
    SqliteResult r = db_.prepare("DELETE FROM entries WHERE id IN (SELECT id FROM entries WHERE time < ?1" +
                                     removableOnly() + " LIMIT ?2)",
                                 s);
    if (!r.ok()) return r;
    s.bindInt(1, cutoffUs);
    s.bindInt(2, limit);
    r = s.step();
    if (r.ok()) removed = static_cast<int>(db_.changes());
    return r;
}

std::optional<std::int64_t> JournalStore::oldestRemovableTime(SqliteResult* result) {
    SqliteStatement s;
    SqliteResult r = db_.prepare("SELECT time FROM entries WHERE 1" + removableOnly() + " ORDER BY time LIMIT 1", s);
    std::optional<std::int64_t> time;
    if (r.ok()) r = s.step();
    if (r.code == SQLITE_ROW) time = s.columnInt(0);
    if (result) *result = r;
    return time;
}

std::int64_t JournalStore::usedBytes() {
    SqliteResult r;
    const std::int64_t pages = db_.queryInt("PRAGMA page_count", -1, &r);
    const std::int64_t free = r.ok() ? db_.queryInt("PRAGMA freelist_count", -1, &r) : -1;
    const std::int64_t size = r.ok() ? db_.queryInt("PRAGMA page_size", -1, &r) : -1;
    if (!r.ok() || pages < 0 || free < 0 || size <= 0) return -1;
    return (pages - free) * size;
}

SqliteResult JournalStore::removeRowsBefore(std::int64_t cutoffUs, const std::vector<int>& keep) {
    SqliteStatement s;
    SqliteResult r;
    if (keep.empty()) {
        r = db_.prepare("DELETE FROM table_rows WHERE changed < ?1", s);
        if (!r.ok()) return r;
        s.bindInt(1, cutoffUs);
        return s.step();
    }
    // Few rows are kept (the orders still pending): one statement per row
    // is cheap, and the ids never become SQL text.
    std::vector<std::pair<std::int64_t, std::int64_t>> old;
    r = db_.prepare("SELECT table_id, order_id FROM table_rows WHERE changed < ?1", s);
    if (!r.ok()) return r;
    s.bindInt(1, cutoffUs);
    const std::unordered_set<std::int64_t> kept(keep.begin(), keep.end());
    while ((r = s.step()).code == SQLITE_ROW)
        if (kept.count(s.columnInt(1)) == 0) old.emplace_back(s.columnInt(0), s.columnInt(1));
    if (!r.ok()) return r;
    r = db_.exec("BEGIN IMMEDIATE");
    if (!r.ok()) return r;
    r = db_.prepare("DELETE FROM table_rows WHERE table_id = ?1 AND order_id = ?2", s);
    for (std::size_t i = 0; r.ok() && i < old.size(); ++i) {
        s.reset();
        s.bindInt(1, old[i].first);
        s.bindInt(2, old[i].second);
        r = s.step();
    }
    if (r.ok()) r = db_.exec("COMMIT");
    if (!r.ok()) db_.exec("ROLLBACK");
    return r;
}

SqliteResult JournalStore::restore(std::int64_t sinceUs, const std::string& target, RestoredState& state) {
    state = RestoredState();
    SqliteResult r;
    state.nextPosition = db_.queryInt("SELECT max(position) FROM table_rows", 0, &r) + 1;
    if (!r.ok()) return r;
    SqliteStatement s;
    r = db_.prepare("SELECT value FROM marks WHERE name=?1", s);
    if (!r.ok()) return r;
    s.bindText(1, HIGHEST_ORDER_ID);
    r = s.step();
    if (!r.ok()) return r;
    if (r.code == SQLITE_ROW) {
        const std::int64_t mark = s.columnInt(0);
        state.highestOrderId = mark > 0 && mark <= INT32_MAX ? static_cast<int>(mark) : 0;
    }
    // Every row of the target; those of earlier days are chosen below.
    r = db_.prepare("SELECT table_id, order_id, changed, cells FROM table_rows WHERE target = ?1 ORDER BY position", s);
    if (!r.ok()) return r;
    s.bindText(1, target);
    std::unordered_set<int> earlierOrders, earlierExecutions;
    while ((r = s.step()).code == SQLITE_ROW) {
        const std::int64_t table = s.columnInt(0);
        const std::int64_t orderId = s.columnInt(1);
        const bool earlier = s.columnInt(2) < sinceUs;
        RestoredRow row;
        if (orderId < INT32_MIN || orderId > INT32_MAX || !UnpackCells(s.columnText(3), row.cells)) continue;
        row.orderId = static_cast<int>(orderId);
        if (table == static_cast<int>(JournalTable::PendingOrders)) {
            if (earlier && !IsPendingOrderRow(row.cells)) continue;
            if (earlier) earlierOrders.insert(row.orderId);
            state.pendingOrders.push_back(std::move(row));
        } else if (table == static_cast<int>(JournalTable::Executions)) {
            if (earlier) earlierExecutions.insert(row.orderId);
            state.executions.push_back(std::move(row));
        }
    }
    if (!r.ok()) return r;
    // For each row of the order table, whether the journal holds an entry
    // of the kind asked (?1: the order id; ?2, where the statement has it:
    // the id as text).
    auto mark = [&](const char* sql, bool RestoredRow::*flag) {
        SqliteResult m = db_.prepare(sql, s);
        for (RestoredRow& row : state.pendingOrders) {
            if (!m.ok()) break;
            s.reset();
            s.bindInt(1, row.orderId);
            s.bindText(2, std::to_string(row.orderId));
            m = s.step();
            row.*flag = m.code == SQLITE_ROW;
        }
        return m;
    };
    // Whose order each is: a later settling round must not take another
    // client's order for one of ours.
    r = mark("SELECT 1 FROM entries WHERE order_id = ?1 AND ((kind = 'call' AND name IN ('PlaceOrder', 'ModifyOrder') "
             "AND outcome = ?2) OR (kind = 'request' AND name = 'placeOrder')) LIMIT 1",
             &RestoredRow::placedHere);
    if (!r.ok()) return r;
    // Which TWS had reported: a change of such an order that TWS refuses is
    // not the order's own refusal.
    r = mark("SELECT 1 FROM entries WHERE order_id = ?1 AND kind = 'tws' "
             "AND name IN ('orderStatus', 'openOrder') LIMIT 1",
             &RestoredRow::reportedByTws);
    if (!r.ok()) return r;
    // An earlier day's order comes back only when this program placed it:
    // the reconnect's settling round then confirms or corrects it. Another
    // client's is for TWS to list again if it still works (the round never
    // settles another client's order, so a stale row would stay for good).
    std::erase_if(state.pendingOrders, [&](const RestoredRow& row) {
        return !row.placedHere && earlierOrders.count(row.orderId) != 0;
    });
    // An earlier day's executions row comes back with its order's row.
    std::unordered_set<int> restoredOrders;
    for (const RestoredRow& row : state.pendingOrders) restoredOrders.insert(row.orderId);
    std::erase_if(state.executions, [&](const RestoredRow& row) {
        return earlierExecutions.count(row.orderId) != 0 && restoredOrders.count(row.orderId) == 0;
    });
    return SqliteResult{};
}

SqliteResult JournalStore::query(const JournalQuery& query, const std::function<bool(const StoredEntry&)>& visit) {
    std::string sql = std::string("SELECT ") + ENTRY_COLUMNS + " FROM entries";
    std::string where;
    const auto also = [&](const char* condition) { where += (where.empty() ? " WHERE " : " AND ") + std::string(condition); };
    if (query.orderId) also("order_id = ?1");
    if (query.sinceUs) also("time >= ?2");
    if (query.kind) also("kind = ?3");
    sql += where + " ORDER BY time, id";
    SqliteStatement s;
    SqliteResult r = db_.prepare(sql, s);
    if (!r.ok()) return r;
    if (query.orderId) s.bindInt(1, *query.orderId);
    if (query.sinceUs) s.bindInt(2, *query.sinceUs);
    if (query.kind) s.bindText(3, EntryKindText(*query.kind));
    while ((r = s.step()).code == SQLITE_ROW) {
        StoredEntry stored;
        stored.id = s.columnInt(0);
        JournalEntry& e = stored.entry;
        e.timeUs = s.columnInt(1);
        const auto kind = EntryKindFromText(s.columnText(2));
        if (!kind) continue;  // a kind of a later version
        e.kind = *kind;
        if (!s.columnIsNull(3)) e.orderId = static_cast<int>(s.columnInt(3));
        e.name = s.columnText(4);
        e.detail = s.columnText(5);
        e.outcome = s.columnText(6);
        e.caller = s.columnText(7);
        if (!s.columnIsNull(8)) e.pid = static_cast<int>(s.columnInt(8));
        if (!visit(stored)) return {SQLITE_DONE, {}};
    }
    return r;
}

std::string JournalStore::moveAside(const std::string& path, std::string* error) {
    std::string target = path + ".corrupt-" + localStamp();
    // Two in the same second: keep both.
    for (int n = 2; ::access(target.c_str(), F_OK) == 0 && n < 100; ++n)
        target = path + ".corrupt-" + localStamp() + "-" + std::to_string(n);
    if (::rename(path.c_str(), target.c_str()) != 0) {
        if (error) *error = std::strerror(errno);
        return {};
    }
    ::rename((path + "-wal").c_str(), (target + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    return target;
}

}  // namespace ordrelay
