/*
 * Wraps raw sqlite3 and sqlite3_stmt handles so each is released by its owner's destructor or on
 * move-assignment, moves leaving the source empty. A SqliteDatabase prepares statements that keep
 * a copy of its handle for error messages; calls return a SqliteResult carrying extended codes,
 * which open turns on for each connection.
 */
#include "journal/sqlite_database.h"

#include <sqlite3.h>

#include <utility>

namespace ordrelay {

// SQLITE_ROW and SQLITE_DONE are the normal results of step, so they count as success.
bool SqliteResult::ok() const { return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE; }

// --- statement ---

SqliteStatement::~SqliteStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // The held statement is finalized before the other's is taken, so move-assignment never
        // leaves it unfinalized.
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void SqliteStatement::bindNull(int index) { sqlite3_bind_null(stmt_, index); }

void SqliteStatement::bindInt(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
}

void SqliteStatement::bindText(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after binding.
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqliteStatement::bindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

SqliteResult SqliteStatement::step() {
    // A statement that failed to prepare or was moved from reports SQLITE_MISUSE without calling
    // into SQLite.
    if (!stmt_) return {SQLITE_MISUSE, "no statement"};
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return {rc, {}};
    // Failures report the connection's extended code and message instead of rc.
    return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

void SqliteStatement::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    // Cleared bindings mean every run must bind its parameters again; unbound ones are NULL.
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::columnIsNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t SqliteStatement::columnInt(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string SqliteStatement::columnText(int index) const {
    // Blob access keeps embedded NULs; the bytes are the same for text.
    const void* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    // A NULL column or an empty value gives an empty string.
    if (!data || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// --- database ---

SqliteDatabase::~SqliteDatabase() { close(); }

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

SqliteResult SqliteDatabase::open(const std::string& path, Mode mode) {
    close();
    // NOFOLLOW refuses symbolic links; FULLMUTEX serializes use of the connection across threads.
    int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    switch (mode) {
        case Mode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case Mode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 may hand back a handle even on failure; its message is taken before the
        // handle is closed, and with no handle the generic text for rc is used.
        SqliteResult r{db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close_v2(db);
        return r;
    }
    // Extended codes are what primary() strips back, e.g. SQLITE_IOERR_WRITE to SQLITE_IOERR.
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
    return {SQLITE_OK, {}};
}

void SqliteDatabase::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

SqliteResult SqliteDatabase::failure(int code) const {
    if (!db_) return {code, sqlite3_errstr(code)};
    return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

SqliteResult SqliteDatabase::exec(const char* sql) {
    if (!db_) return {SQLITE_MISUSE, "database not open"};
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? SqliteResult{SQLITE_OK, {}} : failure(rc);
}

SqliteResult SqliteDatabase::prepare(std::string_view sql, SqliteStatement& out) {
    // Emptied first, so after a failure out is invalid rather than still holding an older
    // statement.
    out = SqliteStatement();
    if (!db_) return {SQLITE_MISUSE, "database not open"};
    sqlite3_stmt* stmt = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be reused many times.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) return failure(rc);
    out = SqliteStatement(stmt, db_);
    return {SQLITE_OK, {}};
}

std::int64_t SqliteDatabase::queryInt(const char* sql, std::int64_t fallback, SqliteResult* result) {
    SqliteStatement stmt;
    SqliteResult r = prepare(sql, stmt);
    std::int64_t value = fallback;
    if (r.ok()) {
        r = stmt.step();
        // The fallback stands when preparing fails, no row comes back, or the value is NULL;
        // result still tells a failure from an empty answer.
        if (r.code == SQLITE_ROW && !stmt.columnIsNull(0)) value = stmt.columnInt(0);
    }
    if (result) *result = r;
    return value;
}

void SqliteDatabase::setBusyTimeout(int milliseconds) {
    if (db_) sqlite3_busy_timeout(db_, milliseconds);
}

std::int64_t SqliteDatabase::lastInsertRowId() const {
    return db_ ? static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_)) : 0;
}

// Counts only the most recent statement's direct changes, and 0 when no database is open.
std::int64_t SqliteDatabase::changes() const { return db_ ? static_cast<std::int64_t>(sqlite3_changes64(db_)) : 0; }

}  // namespace ordrelay
