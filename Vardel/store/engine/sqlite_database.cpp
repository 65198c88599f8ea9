/*
 * Wraps SQLite handles in owning objects and turns failing result codes into SqliteError. Values
 * travel as Value variants: bindValue() carries them into a statement, column() and
 * argumentValue() bring them back by the storage class SQLite reports. Failures after opening
 * mostly pass through throwFor(), which saves the connection's error text, tells the damage
 * watches registered for that file and then throws. The watch list is shared by the whole process
 * behind one mutex, while a connection opens without a SQLite mutex and so belongs to one thread
 * at a time, together with its statements.
 */
#include "Vardel/store/engine/sqlite_database.h"

#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace vardel {

// Orders values as SQLite orders storage classes: null, then numbers, then text, then blobs.
// Integers and doubles share a rank and compare by number, so 2 equals 2.0, while the text "2"
// sorts after both.
int compareValues(const Value& a, const Value& b) {
    const auto rank = [](const Value& v) {
        switch (v.index()) {
        case 0: return 0;
        case 1:
        case 2: return 1;
        case 3: return 2;
        default: return 3;
        }
    };
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
    case 0: return 0;
    case 1: {
        // Two integers are compared without converting them, because as doubles 9007199254740993
        // and 9007199254740992 would come out equal.
        if (a.index() == 1 && b.index() == 1) {
            const auto x = std::get<std::int64_t>(a), y = std::get<std::int64_t>(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        const double x = a.index() == 1 ? static_cast<double>(std::get<std::int64_t>(a)) : std::get<double>(a);
        const double y = b.index() == 1 ? static_cast<double>(std::get<std::int64_t>(b)) : std::get<double>(b);
        // NaN equals itself and sorts after every other number, so that it is never lost as "unchanged".
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) == std::isnan(y) ? 0 : (std::isnan(x) ? 1 : -1);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 2: {
        // Compares bytes, not letters of a language, so "Z" sorts before "a"; the result is
        // reduced to -1, 0 or 1.
        const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: {
        const int c = std::get<Blob>(a).bytes.compare(std::get<Blob>(b).bytes);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    }
}

bool valuesEqual(const Value& a, const Value& b) { return compareValues(a, b) == 0; }

SqliteError::SqliteError(int code, int extendedCode, std::string message, int systemError)
    : std::runtime_error(std::move(message)), code_(code), extendedCode_(extendedCode), systemError_(systemError) {}

// --- damage reports

namespace {

// The watcher is shared so that reportDamage() can keep it alive while calling it outside the
// lock, even if its entry is erased meanwhile.
struct DamageWatchEntry {
    std::uint64_t id;
    std::string file;
    std::shared_ptr<const SqliteDamageWatch::Watcher> watcher;
};

// A local static is built on first use, so a watch created during static initialization elsewhere
// still finds the mutex and the list ready.
std::mutex& damageWatchMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<DamageWatchEntry>& damageWatches() {
    static std::vector<DamageWatchEntry> watches;
    return watches;
}

// Lets reportDamage() skip the lock and the path lookup while nobody watches. It is written under
// damageWatchMutex(), in step with the list.
std::atomic<bool> anyDamageWatch{false};

// SQLite names a database file by its absolute path with symbolic links resolved.
std::string comparableName(const std::filesystem::path& file) {
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist yet, so a watch can be
    // set before the database is created. If resolving fails, the name is cleaned up as text, with
    // links left in it.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
    if (ec) resolved = std::filesystem::absolute(file, ec).lexically_normal();
    return resolved.string();
}

void reportDamage(sqlite3* db, int rc, const std::string& message) {
    if (!db || !isSqliteDamage(rc) || !anyDamageWatch.load(std::memory_order_acquire)) return;
    const char* name = sqlite3_db_filename(db, "main");
    // In-memory and temporary databases have no file name, hence nothing to match against a watch.
    if (!name || !*name) return;
    const std::string file = comparableName(name);
    std::vector<std::shared_ptr<const SqliteDamageWatch::Watcher>> told;
    {
        std::lock_guard lock(damageWatchMutex());
        for (const auto& entry : damageWatches())
            if (entry.file == file) told.push_back(entry.watcher);
    }
    // Called after the lock is released, so a watcher that creates or destroys a watch does not
    // deadlock on the mutex.
    for (const auto& watcher : told) (*watcher)(message);
}

}  // namespace

bool isSqliteDamage(int resultCode) {
    // The low byte holds the primary code and the higher bits the detail: SQLITE_CORRUPT_VTAB is
    // 267, and 267 & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = resultCode & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

SqliteDamageWatch::SqliteDamageWatch(const std::filesystem::path& file, Watcher watcher) {
    static std::atomic<std::uint64_t> nextID{1};
    // The id, not the file name, identifies the entry on destruction, so two watches on one file
    // do not remove each other.
    id_ = nextID.fetch_add(1);
    std::lock_guard lock(damageWatchMutex());
    damageWatches().push_back({id_, comparableName(file), std::make_shared<const Watcher>(std::move(watcher))});
    anyDamageWatch.store(true, std::memory_order_release);
}

SqliteDamageWatch::~SqliteDamageWatch() {
    std::lock_guard lock(damageWatchMutex());
    auto& watches = damageWatches();
    std::erase_if(watches, [this](const DamageWatchEntry& entry) { return entry.id == id_; });
    anyDamageWatch.store(!watches.empty(), std::memory_order_release);
}

// --- statements

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), owned_(other.owned_) {
    // The source gives up the handle, so its destructor does not finalize the statement a second
    // time.
    other.stmt_ = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        if (owned_ && stmt_) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        owned_ = other.owned_;
        other.stmt_ = nullptr;
    }
    return *this;
}

SqliteStatement::~SqliteStatement() {
    if (owned_ && stmt_) sqlite3_finalize(stmt_);
}

namespace {

int fileErrno(sqlite3_file* file) {
    int error = 0;
    // A file that is not open has null pMethods and is reported as 0, the same as having no error.
    if (file && file->pMethods && file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &error) == SQLITE_OK)
        return error;
    return 0;
}

// The errno behind an I/O error. SQLite records it for some failing calls only (not for the
// writes and syncs of a commit); the files that failed keep their own: the log (or journal)
// first, where a commit writes, then the database file.
int systemErrorOf(sqlite3* db, int rc) {
    if (!db || (rc & 0xff) != SQLITE_IOERR) return db ? sqlite3_system_errno(db) : 0;
    if (const int error = sqlite3_system_errno(db)) return error;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) == SQLITE_OK)
        if (const int error = fileErrno(file)) return error;
    file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK) return fileErrno(file);
    return 0;
}

[[noreturn]] void throwFor(sqlite3* db, int rc) {
    // Code and message are copied out before the watchers run and before the files are queried.
    // Since extended codes are switched on, rc may carry detail: 522 (SQLITE_IOERR_SHORT_READ) is
    // thrown with code 10 and extended code 522.
    const int extended = db ? sqlite3_extended_errcode(db) : rc;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    reportDamage(db, rc, message);
    throw SqliteError(rc & 0xff, extended, std::move(message), systemErrorOf(db, rc));
}

// The keeping argument decides who holds the bytes of texts and blobs: SQLITE_TRANSIENT makes
// SQLite copy them during the call, SQLITE_STATIC makes it keep the caller's pointer.
int bindValue(sqlite3_stmt* stmt, int index, const Value& value, sqlite3_destructor_type keeping) {
    int rc = SQLITE_OK;
    switch (value.index()) {
    case 0: rc = sqlite3_bind_null(stmt, index); break;
    case 1: rc = sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(value)); break;
    case 2: {
        const double d = std::get<double>(value);
        // SQLite turns a NaN into NULL; keep it as the text "NaN" so that it reads back as NaN.
        if (std::isnan(d)) rc = sqlite3_bind_text(stmt, index, "NaN", 3, SQLITE_STATIC);
        else rc = sqlite3_bind_double(stmt, index, d);
        break;
    }
    case 3: {
        const auto& s = std::get<std::string>(value);
        rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), keeping, SQLITE_UTF8);
        break;
    }
    default: {
        const auto& b = std::get<Blob>(value).bytes;
        // data() of an empty string is not null, so an empty blob is bound as a zero-length blob;
        // a null pointer would bind NULL.
        rc = sqlite3_bind_blob64(stmt, index, b.data(), b.size(), keeping);
        break;
    }
    }
    return rc;
}

}  // namespace

SqliteStatement& SqliteStatement::bind(int index, const Value& value) {
    const int rc = bindValue(stmt_, index, value, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throwFor(db_, rc);
    return *this;
}

SqliteStatement& SqliteStatement::bindAll(const std::vector<Value>& values) {
    // values[0] goes to parameter 1. Surplus values throw with SQLITE_RANGE, while parameters
    // beyond the list keep what they had, which is NULL on a fresh or reset statement.
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
    return *this;
}

SqliteStatement& SqliteStatement::bindAllInPlace(const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Short texts may sit inside the std::string object itself, so even a reallocation of the
        // vector would leave SQLite with a stale pointer.
        const int rc = bindValue(stmt_, static_cast<int>(i + 1), values[i], SQLITE_STATIC);
        if (rc != SQLITE_OK) throwFor(db_, rc);
    }
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Ends the failed execution so that the statement can run again. The connection still holds
    // the error afterwards, and throwFor() reads it from there.
    sqlite3_reset(stmt_);
    throwFor(db_, rc);
}

// Rows are discarded. The statement is left at its end, so reset() must come before new values are
// bound, or SQLite answers SQLITE_MISUSE.
void SqliteStatement::run() {
    while (step()) {
    }
}

void SqliteStatement::reset() {
    // Its result is ignored because it repeats the failure of the last step, which step() has
    // already thrown. Resetting keeps the bindings, so they are cleared separately; that also
    // drops pointers left by bindAllInPlace().
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::columnCount() const { return sqlite3_column_count(stmt_); }

// Goes by the type of the value in the current row, not the declared column type, so one column
// can yield different alternatives from row to row. Columns count from 0, unlike parameters.
Value SqliteStatement::column(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT: return columnText(index);
    default: return columnBlob(index);
    }
}

// Ask this before reading the column in another type, since SQLite leaves the reported type
// undefined after a conversion. columnInt() and columnDouble() give 0 for NULL, so they cannot
// tell the two apart.
bool SqliteStatement::isNullColumn(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
std::int64_t SqliteStatement::columnInt(int index) const { return sqlite3_column_int64(stmt_, index); }
double SqliteStatement::columnDouble(int index) const { return sqlite3_column_double(stmt_, index); }

std::string SqliteStatement::columnText(int index) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The length is asked after the text, because fetching the text may convert the value: the
    // integer 42 becomes "42" with 2 bytes. Using the length keeps embedded zero bytes.
    const int n = sqlite3_column_bytes(stmt_, index);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Blob SqliteStatement::columnBlob(int index) const {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an
    // empty Blob.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    return Blob{p ? std::string(p, static_cast<std::size_t>(n)) : std::string()};
}

// --- connections

namespace {

std::atomic<bool> memoryStatisticsKept{false};
std::once_flag processSettings;

}  // namespace

void SqliteConnection::keepMemoryStatistics() { memoryStatisticsKept = true; }

SqliteConnection::SqliteConnection(const std::string& filename, SqliteOpenOptions options) {
    // Settings of the whole process, which SQLite takes only before its first use: it refuses
    // them (SQLITE_MISUSE, nothing changed) when other code of the process used it first.
    std::call_once(processSettings, [] {
        if (!memoryStatisticsKept) sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
    int flags = options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // Read-only wins over create, as SQLite does not accept the two flags together.
    if (options.create && !options.readOnly) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    flags |= SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(filename.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which has to be closed here because the
        // destructor does not run when the constructor throws. The message belongs to that handle
        // and is copied before the close.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const int extended = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(rc & 0xff, extended, std::move(message));
    }
    sqlite3_extended_result_codes(db_, 1);
}

SqliteConnection::~SqliteConnection() {
    // Cached statements are finalized first so that the close can take effect at once. If a
    // statement from prepare() is still alive, sqlite3_close_v2 defers the release until that one
    // is finalized.
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the view needs no terminating zero. Just the first statement of the
    // text is compiled; whatever follows it is ignored.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) throwFor(db_, rc);
    return SqliteStatement(db_, stmt, true);
}

SqliteStatement& SqliteConnection::cached(const std::string& sql) {
    // The key is the exact SQL text and entries stay until the connection closes, so SQL with
    // values written into it would grow the cache with every new value.
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &stmt, nullptr);
        if (rc != SQLITE_OK) throwFor(db_, rc);
        it = cache_.emplace(sql, std::make_unique<SqliteStatement>(db_, stmt, true)).first;
    }
    // Callers with the same text share one statement: asking for it again while its rows are still
    // being read ends that reading and clears its bindings.
    it->second->reset();
    return *it->second;
}

void SqliteConnection::execute(std::string_view sql) {
    // sqlite3_exec needs a terminated string, hence the copy. It runs all statements in the text,
    // separated by semicolons, and drops their rows.
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // The message from sqlite3_exec is allocated by SQLite, so it is copied and then freed
        // before anything throws.
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        reportDamage(db_, rc, message);
        throw SqliteError(rc & 0xff, sqlite3_extended_errcode(db_), std::move(message), systemErrorOf(db_, rc));
    }
}

std::int64_t SqliteConnection::scalarInt(std::string_view sql) {
    SqliteStatement s = prepare(sql);
    // No row gives 0, and so does a NULL result, such as max() over an empty table.
    return s.step() ? s.columnInt(0) : 0;
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

// Zero or a negative number turns waiting off, so a locked database fails at once with
// SQLITE_BUSY.
void SqliteConnection::setBusyTimeout(int milliseconds) { check(sqlite3_busy_timeout(db_, milliseconds)); }

void SqliteConnection::check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) throwFor(db_, rc);
}

namespace {

int collationTrampoline(void* context, int na, const void* a, int nb, const void* b) {
    // The context is the comparison function itself, as createCollation() passed it. The texts
    // arrive with byte lengths and without a promised terminator, so they are handed on as views.
    auto compare = reinterpret_cast<int (*)(std::string_view, std::string_view)>(context);
    return compare(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(na)),
                   std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(nb)));
}

Value argumentValue(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return sqlite3_value_double(v);
    case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        // The pointer is fetched before the byte count, as in columnText(), because fetching may
        // convert the text.
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    }
    default: {
        const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
        return Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)))};
    }
    }
}

void functionTrampoline(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto* fn = static_cast<SqliteConnection::ScalarFunction*>(sqlite3_user_data(ctx));
    std::vector<Value> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(argumentValue(argv[i]));
    try {
        // Exceptions must not travel through SQLite's C frames. One derived from std::exception
        // becomes an SQL error, and the statement that called the function then fails with its
        // text.
        const Value r = (*fn)(args);
        switch (r.index()) {
        case 0: sqlite3_result_null(ctx); break;
        case 1: sqlite3_result_int64(ctx, std::get<std::int64_t>(r)); break;
        case 2: sqlite3_result_double(ctx, std::get<double>(r)); break;
        case 3: {
            const auto& s = std::get<std::string>(r);
            // The result is local to this block, so SQLite has to copy it.
            sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        default: {
            const auto& b = std::get<Blob>(r).bytes;
            sqlite3_result_blob64(ctx, b.data(), b.size(), SQLITE_TRANSIENT);
            break;
        }
        }
    } catch (const std::exception& e) {
        sqlite3_result_error(ctx, e.what(), -1);
    }
}

void destroyFunction(void* p) { delete static_cast<SqliteConnection::ScalarFunction*>(p); }

}  // namespace

void SqliteConnection::createCollation(const std::string& name, int (*compare)(std::string_view, std::string_view)) {
    // The function pointer owns nothing, so no destructor is registered for it.
    check(sqlite3_create_collation_v2(db_, name.c_str(), SQLITE_UTF8, reinterpret_cast<void*>(compare),
                                      collationTrampoline, nullptr));
}

void SqliteConnection::createFunction(const std::string& name, int argumentCount, bool deterministic,
                                      ScalarFunction function) {
    // SQLite owns the holder from the registration on: it calls destroyFunction() when the
    // function is replaced, when the connection closes and also when the registration itself
    // fails, so nothing is deleted here before check() throws.
    auto* holder = new ScalarFunction(std::move(function));
    int flags = SQLITE_UTF8;
    // Deterministic lets SQLite reuse results for equal arguments and allow the function in
    // indexes; innocuous allows it in views and triggers even when the schema is not trusted. Pass
    // true just for functions without side effects whose result depends on their arguments alone.
    if (deterministic) flags |= SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    check(sqlite3_create_function_v2(db_, name.c_str(), argumentCount, flags, holder, functionTrampoline, nullptr,
                                     nullptr, destroyFunction));
}

// --- transactions

SqliteTransaction::SqliteTransaction(SqliteConnection& connection, Mode mode) : connection_(connection) {
    // Immediate mode takes the write lock here, so a competing writer shows up now and not at the
    // first write. If this throws, the destructor does not run and no ROLLBACK is sent.
    connection_.execute(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

SqliteTransaction::~SqliteTransaction() {
    if (open_) {
        try {
            // Errors are swallowed because this may run while another exception unwinds, and
            // because SQLite may have rolled back by itself after a serious error, which makes
            // ROLLBACK fail.
            connection_.execute("ROLLBACK");
        } catch (...) {
        }
    }
}

void SqliteTransaction::commit() {
    connection_.execute("COMMIT");
    // Cleared after COMMIT succeeds: if it throws, for example with SQLITE_BUSY, the destructor
    // still rolls back.
    open_ = false;
}

void SqliteTransaction::rollback() {
    // Cleared first, so that a failing ROLLBACK is reported once and not tried again by the
    // destructor.
    open_ = false;
    connection_.execute("ROLLBACK");
}

}  // namespace vardel
