// A small RAII layer over SQLite's C API: one open database, prepared
// statements that finalize themselves, and results instead of exceptions.
// Nothing journal-specific lives here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace ordrelay {

// The outcome of a call: SQLite's primary result code (SQLITE_OK, SQLITE_ROW,
// SQLITE_DONE, SQLITE_BUSY, ...) and, for failures, its message.
struct SqliteResult {
    int code = 0;
    std::string message;

    bool ok() const;
    // The primary code without the extended bits (SQLITE_IOERR_WRITE -> SQLITE_IOERR).
    int primary() const { return code & 0xff; }
};

class SqliteStatement {
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool valid() const { return stmt_ != nullptr; }

    // Parameters count from 1, as in SQLite. Texts and blobs are copied.
    void bindNull(int index);
    void bindInt(int index, std::int64_t value);
    void bindText(int index, std::string_view text);
    void bindBlob(int index, std::string_view bytes);

    // SQLITE_ROW while there are rows, SQLITE_DONE at the end, else a failure.
    SqliteResult step();
    // Ready to run again; bindings are cleared too.
    void reset();

    bool columnIsNull(int index) const;
    std::int64_t columnInt(int index) const;
    std::string columnText(int index) const;

private:
    friend class SqliteDatabase;
    SqliteStatement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

class SqliteDatabase {
public:
    enum class Mode {
        ReadWriteCreate,  // creates the file when it is missing
        ReadWrite,
        ReadOnly,
    };

    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(SqliteDatabase&& other) noexcept;
    SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Symbolic links are refused (SQLITE_OPEN_NOFOLLOW).
    SqliteResult open(const std::string& path, Mode mode);
    void close();
    bool isOpen() const { return db_ != nullptr; }

    // Runs one or more statements without results.
    SqliteResult exec(const char* sql);
    // A prepared statement in `out`; invalid when the text does not compile.
    SqliteResult prepare(std::string_view sql, SqliteStatement& out);
    // The first column of the first row as an integer, or `fallback`.
    std::int64_t queryInt(const char* sql, std::int64_t fallback, SqliteResult* result = nullptr);

    void setBusyTimeout(int milliseconds);
    std::int64_t lastInsertRowId() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

private:
    SqliteResult failure(int code) const;

    sqlite3* db_ = nullptr;
};

}  // namespace ordrelay
