/*
 * Keeps each chart alert's key in a SQLite file of its own, so that the key is on disk before the
 * alert sends anything. open must succeed first: every other method reports failure, or 0, while
 * db_ is null. reserve either makes the row (Reserved) or reads the row already there (Exists);
 * complete then stores the answered status and body, and release deletes a row that was never
 * completed so a retry may send. purge drops rows older than KEEP_SECONDS and runs once from open.
 * Statement wraps prepare and finalize for each query.
 */
#include "gateway/alert_key_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace ordrelay {

namespace {

// A prepared statement freed on every path.
class Statement {
public:
    // When preparing fails, SQLite leaves s_ null, so operator bool reports the failure and
    // finalize in the destructor does nothing.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the statement
    // is stepped.
    void text(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void integer(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }

private:
    sqlite3_stmt* s_ = nullptr;
};

// A NULL column gives an empty string; the length comes from sqlite3_column_bytes rather than from
// a terminating zero.
std::string column(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

}  // namespace

AlertKeyStore::~AlertKeyStore() {
    if (db_) sqlite3_close(db_);
}

bool AlertKeyStore::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The error of create_directories is ignored here; a missing directory shows up when SQLite fails
// to open the file.
bool AlertKeyStore::open(const std::string& path, std::int64_t now, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Made 0600 before SQLite opens it: the file names tokens and keys.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // If this open fails, the process continues and sqlite3_open_v2 reports the problem with its
    // own message.
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, and that handle still has to be
        // closed.
        if (error) *error = path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot be opened");
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // Another connection holding the file locked is waited on for up to 1000 ms before a statement
    // fails as busy.
    sqlite3_busy_timeout(db_, 1000);
    // synchronous=FULL: a reservation is on disk before anything is sent.
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=FULL") ||
        !exec("CREATE TABLE IF NOT EXISTS alert_keys ("
              " token_name TEXT NOT NULL, key TEXT NOT NULL, body_sha256 TEXT NOT NULL,"
              " created INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0,"
              " status INTEGER NOT NULL DEFAULT 0, answer TEXT NOT NULL DEFAULT '',"
              " PRIMARY KEY (token_name, key))") ||
        !exec("CREATE INDEX IF NOT EXISTS alert_keys_created ON alert_keys (created)")) {
        if (error) *error = path + ": " + sqlite3_errmsg(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    purge(now);
    return true;
}

AlertKeyStore::Reserve AlertKeyStore::reserve(const std::string& tokenName, const std::string& key,
                                              const std::string& bodyDigest, std::int64_t now, Entry& existing,
                                              std::string* error) {
    if (!db_) {
        if (error) *error = "the alert key file is not open";
        return Reserve::Failed;
    }
    {
        // The primary key (token_name, key) turns a second insert of the same pair into a no-op.
        // The block finalizes this statement before the select runs.
        Statement insert(db_,
                         "INSERT OR IGNORE INTO alert_keys (token_name, key, body_sha256, created) VALUES (?, ?, ?, ?)");
        if (!insert) {
            if (error) *error = sqlite3_errmsg(db_);
            return Reserve::Failed;
        }
        insert.text(1, tokenName);
        insert.text(2, key);
        insert.text(3, bodyDigest);
        insert.integer(4, now);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            if (error) *error = sqlite3_errmsg(db_);
            return Reserve::Failed;
        }
        // One changed row means this call made the reservation; zero means the row was there
        // already, so the code reads it.
        if (sqlite3_changes(db_) == 1) return Reserve::Reserved;
    }
    Statement select(db_, "SELECT body_sha256, done, status, answer, created FROM alert_keys WHERE token_name = ? AND key = ?");
    if (!select) {
        if (error) *error = sqlite3_errmsg(db_);
        return Reserve::Failed;
    }
    select.text(1, tokenName);
    select.text(2, key);
    // A row that has disappeared since the insert, for example one released by another thread,
    // also ends here as Failed.
    if (sqlite3_step(select.get()) != SQLITE_ROW) {
        if (error) *error = sqlite3_errmsg(db_);
        return Reserve::Failed;
    }
    // existing is written only on this path; on Reserved and Failed it keeps what the caller
    // passed in.
    existing.bodyDigest = column(select.get(), 0);
    existing.done = sqlite3_column_int(select.get(), 1) != 0;
    existing.status = sqlite3_column_int(select.get(), 2);
    existing.answer = column(select.get(), 3);
    existing.created = sqlite3_column_int64(select.get(), 4);
    return Reserve::Exists;
}

// The result is still true when no row matches, because the step finishes with zero changes.
bool AlertKeyStore::complete(const std::string& tokenName, const std::string& key, int status,
                             const std::string& answer) {
    if (!db_) return false;
    Statement update(db_, "UPDATE alert_keys SET done = 1, status = ?, answer = ? WHERE token_name = ? AND key = ?");
    if (!update) return false;
    update.integer(1, status);
    update.text(2, answer);
    update.text(3, tokenName);
    update.text(4, key);
    return sqlite3_step(update.get()) == SQLITE_DONE;
}

bool AlertKeyStore::release(const std::string& tokenName, const std::string& key) {
    if (!db_) return false;
    // done = 0 means a completed key keeps its stored answer; only an unfinished reservation is
    // given back.
    Statement del(db_, "DELETE FROM alert_keys WHERE token_name = ? AND key = ? AND done = 0");
    if (!del) return false;
    del.text(1, tokenName);
    del.text(2, key);
    return sqlite3_step(del.get()) == SQLITE_DONE;
}

int AlertKeyStore::purge(std::int64_t now) {
    if (!db_) return 0;
    Statement del(db_, "DELETE FROM alert_keys WHERE created < ?");
    if (!del) return 0;
    // Example: with now = 200000 the cutoff is 200000 − 172800 = 27200, so rows created before
    // second 27200 go.
    del.integer(1, now - KEEP_SECONDS);
    if (sqlite3_step(del.get()) != SQLITE_DONE) return 0;
    return sqlite3_changes(db_);
}

}  // namespace ordrelay
