// The journal database itself, used from one thread at a time: the schema,
// appending a batch in one transaction, the retention sweep, the state a
// restart rebuilds from, and the queries of `ordrelay journal`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal_entry.h"
#include "journal/sqlite_database.h"

namespace ordrelay {

// A stored row of the order table whose order may still trade or be sent
// (its Status cell, by the order table's rules).
bool IsPendingOrderRow(const std::vector<std::string>& cells);

// An entry as stored, with its place in the journal.
struct StoredEntry {
    std::int64_t id = 0;
    JournalEntry entry;
};

struct JournalQuery {
    std::optional<std::int64_t> sinceUs;  // entries at or after this time
    std::optional<int> orderId;           // entries about this order
    std::optional<EntryKind> kind;        // entries of this kind
};

class JournalStore {
public:
    static constexpr int SCHEMA_VERSION = 1;

    enum class OpenStatus {
        Ok,
        Corrupt,      // not a database, or damaged: move it aside and begin anew
        Newer,        // written by a newer version: left alone
        Unavailable,  // cannot be created, opened, read or written (permissions, disk, lock)
    };
    struct OpenOutcome {
        OpenStatus status = OpenStatus::Ok;
        SqliteResult sqlite;  // the failure, if any
    };

    // Opens or creates the journal for appending: the file mode 0600 (set
    // also on an existing file of ours), WAL, the schema.
    OpenOutcome openForWriting(const std::string& path, int busyTimeoutMs);
    // Opens an existing journal without writing anything; works while
    // another process appends.
    OpenOutcome openReadOnly(const std::string& path, int busyTimeoutMs);
    void close();
    bool isOpen() const { return db_.isOpen(); }
    // On a store of its own (opened here on first use): copies the log's
    // committed pages into the database file, which is where the disk is
    // waited for. Appends meanwhile go on.
    SqliteResult checkpoint(const std::string& path, int busyTimeoutMs);
    void setBusyTimeout(int milliseconds) { db_.setBusyTimeout(milliseconds); }

    // Appends in one transaction: the entries, the row changes in order,
    // and the order-id high-water mark (kept at the highest value seen).
    SqliteResult append(const std::vector<JournalEntry>& entries, const std::vector<RowChange>& rows,
                        int highestOrderId);

    // Removes up to `limit` of the entries older than `cutoffUs`; `removed`
    // says how many went (fewer than `limit`: none older are left). Entries
    // of a kind kept as state (EntryKindIsKeptState) stay, as do the rows
    // and marks, which are other tables, and the entries of every order the
    // order table still shows (a stored row): a start reads them to know
    // whose order it is, and an order's story lasts as long as the order.
    SqliteResult removeEntriesBefore(std::int64_t cutoffUs, int limit, int& removed);
    // The time of the oldest entry removeEntriesBefore could remove; nothing
    // when there is none.
    std::optional<std::int64_t> oldestRemovableTime(SqliteResult* result = nullptr);
    // The bytes the database's pages hold, free pages left out (they are
    // used again before the file grows); -1 when it cannot be read.
    std::int64_t usedBytes();
    // Forgets stored rows last changed before `cutoffUs`, except those of
    // the orders in `keep` (the ones a start brought back).
    SqliteResult removeRowsBefore(std::int64_t cutoffUs, const std::vector<int>& keep = {});

    // The rows of `target` (the TWS they came from) last changed at or after
    // `sinceUs`, in table order, and the order-id high-water mark. Rows of
    // earlier days come back for the orders this program placed that were
    // still pending (IsPendingOrderRow), with their executions rows.
    SqliteResult restore(std::int64_t sinceUs, const std::string& target, RestoredState& state);

    // Visits the matching entries in time order; `visit` returns false to stop.
    SqliteResult query(const JournalQuery& query, const std::function<bool(const StoredEntry&)>& visit);

    // Moves a damaged journal aside (with its -wal; the -shm is removed) as
    // "<path>.corrupt-<local time>". The new name, or empty on failure.
    static std::string moveAside(const std::string& path, std::string* error = nullptr);

    // SQLite's primary codes that mean the file is damaged or not a database.
    static bool isCorruption(const SqliteResult& result);

private:
    OpenOutcome prepareSchema();
    SqliteResult prepareWriteStatements();

    SqliteDatabase db_;
    SqliteStatement insertEntry_;
    SqliteStatement upsertRow_;
    SqliteStatement deleteRow_;
    SqliteStatement clearRows_;
    SqliteStatement raiseMark_;
    // The transaction of an append, prepared once: parsing them cost a tenth
    // of a commit.
    SqliteStatement begin_;
    SqliteStatement commit_;
    SqliteStatement rollback_;
};

}  // namespace ordrelay
