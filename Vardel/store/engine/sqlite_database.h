#pragma once

// A thin RAII layer over the SQLite C API: connections, prepared statements, transactions,
// collations and functions.

#include "Vardel/store/engine/store_value.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace vardel {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, int extendedCode, std::string message, int systemError = 0);
    int code() const { return code_; }                  // primary result code (SQLITE_BUSY, ...)
    int extendedCode() const { return extendedCode_; }  // extended result code
    int systemError() const { return systemError_; }    // errno of the failed system call, 0 when none

private:
    int code_;
    int extendedCode_;
    int systemError_;
};

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Binds 1-based parameters.
    SqliteStatement& bind(int index, const Value& value);
    SqliteStatement& bindAll(const std::vector<Value>& values);
    // Binds texts and blobs without copying them: the values must stay in place, unchanged, until
    // the statement is reset.
    SqliteStatement& bindAllInPlace(const std::vector<Value>& values);

    // Advances; true while a row is available. Throws SqliteError on failure.
    bool step();
    // Steps to the end, for statements without rows.
    void run();
    void reset();

    int columnCount() const;
    Value column(int index) const;
    bool isNullColumn(int index) const;
    std::int64_t columnInt(int index) const;
    double columnDouble(int index) const;
    std::string columnText(int index) const;
    Blob columnBlob(int index) const;

    // The statement itself, for reading column values in place.
    sqlite3_stmt* handle() const { return stmt_; }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = true;
};

struct SqliteOpenOptions {
    bool readOnly = false;
    bool create = true;
    bool uri = false;
};

class SqliteConnection {
public:
    // Opens or creates the database; throws SqliteError.
    SqliteConnection(const std::string& filename, SqliteOpenOptions options);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* handle() const { return db_; }

    // SQLite keeps process-wide memory statistics behind one lock that every allocation of every
    // connection takes, so that connections reading at the same time wait on each other. The
    // first connection of the process turns them off, unless this ran before it (for a program
    // that reads sqlite3_memory_used).
    static void keepMemoryStatistics();

    // A new statement, owned by the caller.
    SqliteStatement prepare(std::string_view sql);
    // A statement kept in this connection's cache and reset for reuse. Only for constant SQL.
    SqliteStatement& cached(const std::string& sql);

    void execute(std::string_view sql);
    std::int64_t scalarInt(std::string_view sql);
    std::int64_t changes() const;

    void setBusyTimeout(int milliseconds);

    // Registers a collation and scalar functions; the callables outlive the connection's use.
    void createCollation(const std::string& name, int (*compare)(std::string_view, std::string_view));
    using ScalarFunction = std::function<Value(const std::vector<Value>& arguments)>;
    void createFunction(const std::string& name, int argumentCount, bool deterministic, ScalarFunction function);

    // Throws SqliteError for a result code that is not OK/ROW/DONE.
    void check(int resultCode) const;

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

// Told when a database file answers that its contents are damaged (SQLITE_CORRUPT or
// SQLITE_NOTADB) to any connection of the process, whichever thread it runs on. The watcher runs
// on that thread, before the error is thrown, and must not use SQLite itself. A watch lasts as
// long as this object.
class SqliteDamageWatch {
public:
    using Watcher = std::function<void(const std::string& message)>;
    SqliteDamageWatch(const std::filesystem::path& file, Watcher watcher);
    ~SqliteDamageWatch();
    SqliteDamageWatch(const SqliteDamageWatch&) = delete;
    SqliteDamageWatch& operator=(const SqliteDamageWatch&) = delete;

private:
    std::uint64_t id_;
};

// True for the result codes that mean the database file itself is damaged.
bool isSqliteDamage(int resultCode);

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless commit() ran.
class SqliteTransaction {
public:
    enum class Mode { deferred, immediate };
    explicit SqliteTransaction(SqliteConnection& connection, Mode mode = Mode::immediate);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    void commit();
    void rollback();

private:
    SqliteConnection& connection_;
    bool open_ = true;
};

}  // namespace vardel
