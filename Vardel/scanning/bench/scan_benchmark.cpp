// Times the scan of a generated tree of small PNG files with generation text: the first scan, an
// unchanged rescan and a rescan after touching 1% of the files, and reports peak memory. Beside
// them, in the same run and over the same tree, it times what the machine allows: the floor of a
// first scan (the same records, read beforehand, inserted through the library's own store by one
// writer with nothing else running, in rounds interleaved with first scans into new libraries),
// raw SQLite inserting the store's rows (every table, in the store's order, with the floor's
// transactions and connection settings) into the same schema (what the store's inserts are held
// to; the floor and raw SQLite take turns at going first, and raw SQLite's library is checked
// against the store's once), `find` listing and stating the tree (the measure of an unchanged rescan) and
// the metadata reader alone on one thread. Each first scan also reports the processor time of the
// thread that saves the batches (a first scan lists the folder on a thread of its own, a rescan on
// this one), the median beside the floor's: on a loaded
// machine the wall times swing with the load, that thread's processor time much less. A timed
// program, not a test; run it by hand:
//   vardel_indexing_benchmark [files=100000] [folder for the tree, default a temporary one] [options]
// Options: --reuse-tree keeps a tree of that many files already in the folder (the libraries are
// always new); --rounds=N first scans and floors, interleaved (default 3); --floor-batch=N records
// per save of the floor (default 5000, about the fastest here); --first-scans-only ends after the rounds; --floor-only
// times the floor and raw SQLite alone, --rounds times (for profiling them);
// --compare-log-limit=MB times first scans with the store's bound of the write-ahead log and with a
// bound of MB, interleaved, and reports both with the largest the log's file grew (and nothing else);
// --synced-saves has every save of the scans sync the write-ahead log at its commit, as the
// user's edits do (to measure what that would cost the scans);
// --first-scan-only runs one first scan and nothing else (for counting its system calls:
// strace -f -c vardel_indexing_benchmark 10000 DIR --reuse-tree --first-scan-only).
// Memory is sampled every 5 ms (malloc's total every 50 ms) while each scan runs and reported
// above the state before the first scan: anonymous pages (the scan's figure: heap, SQLite's page
// caches and scan data), file-backed pages (the mapped library file, clean and reclaimable),
// SQLite's own heap and malloc's total.

#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/sqlite_database.h"

#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/scanning/folder_enumerator.h"
#include "Vardel/scanning/scan_diff.h"
#include "Vardel/scanning/scan_library.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <malloc.h>
#include <sqlite3.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vardel;

void putU32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void chunk(std::string& out, const char* type, const std::string& data) {
    putU32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    putU32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}
std::string png(int seed) {
    std::string out("\x89PNG\r\n\x1a\n", 8), ihdr;
    putU32(ihdr, 8);
    putU32(ihdr, 8);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(out, "IHDR", ihdr);
    chunk(out, "tEXt", "parameters" + std::string(1, '\0') + "a castle at dusk, " + std::to_string(seed) +
                           "\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: " +
                           std::to_string(seed) + ", Size: 8x8, Model: dreamshaper");
    std::string raw;
    for (int y = 0; y < 8; ++y) raw += std::string(1, '\0') + std::string(24, static_cast<char>(seed & 0xFF));
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    z.resize(size);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

long statusKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
    return 0;
}

// The write-ahead log of the scans' library, whose file size the memory samples take too.
fs::path scanLogPath;

long long fileBytes(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Memory of the process at one moment: anonymous pages (heap, SQLite's page caches, scan data),
// file-backed pages (the mapped library file and shared libraries, reclaimable), SQLite's own heap
// and what malloc has handed out; beside them the size of the library's write-ahead log file.
struct MemorySample {
    long anonKb = 0;
    long fileKb = 0;
    long long sqliteBytes = 0;
    long long mallocBytes = 0;
    long long logBytes = 0;
    // withMalloc: malloc's figure too, which walks every arena under its lock (the sampler takes
    // it only every tenth time, so that it does not hold up the allocations of the scan it measures).
    static MemorySample now(bool withMalloc = true) {
        MemorySample m;
        m.anonKb = statusKilobytes("RssAnon");
        m.fileKb = statusKilobytes("RssFile");
        m.sqliteBytes = sqlite3_memory_used();
        if (!scanLogPath.empty()) m.logBytes = fileBytes(scanLogPath);
        if (withMalloc) m.mallocBytes = static_cast<long long>(mallinfo2().uordblks);
        return m;
    }
    void takeMax(const MemorySample& o) {
        anonKb = std::max(anonKb, o.anonKb);
        fileKb = std::max(fileKb, o.fileKb);
        sqliteBytes = std::max(sqliteBytes, o.sqliteBytes);
        mallocBytes = std::max(mallocBytes, o.mallocBytes);
        logBytes = std::max(logBytes, o.logBytes);
    }
};

// Samples the process's memory every few milliseconds and keeps the peaks since the last reset.
class MemorySampler {
public:
    MemorySampler() : thread_([this] { run(); }) {}
    ~MemorySampler() {
        stop_ = true;
        thread_.join();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        peak_ = MemorySample::now();
    }
    MemorySample peak() {
        std::lock_guard lock(mutex_);
        peak_.takeMax(MemorySample::now());
        return peak_;
    }

private:
    void run() {
        for (unsigned n = 0; !stop_; ++n) {
            const MemorySample m = MemorySample::now(n % 10 == 0);
            {
                std::lock_guard lock(mutex_);
                peak_.takeMax(m);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::mutex mutex_;
    MemorySample peak_ = MemorySample::now();
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double megabytes(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds that `find DIR -type f -printf '%s %T@ %i\n'` takes over the tree, its output thrown away.
double timeFind(const fs::path& root) {
    const std::string command = "find '" + root.string() + "' -type f -printf '%s %T@ %i\\n' > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) std::printf("find failed (%d)\n", status);
    return seconds;
}

// Files per second that the metadata reader alone reads on one thread, over up to `sample` files
// of the tree: the same reads a first scan makes, without the scan around them.
double readerAloneRate(const fs::path& root, int sample) {
    EnumerationOutcome listing = enumerateMediaTree(root, {}, ListedURLs::absolute);
    if (listing.files.size() > static_cast<std::size_t>(sample)) listing.files.resize(static_cast<std::size_t>(sample));
    const MediaReaders readers = MediaReaders::standard();
    const auto start = std::chrono::steady_clock::now();
    std::size_t read = 0;
    for (const auto& f : listing.files) read += readMetadata(f, false, readers).width > 0 ? 1 : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (read != listing.files.size()) std::printf("the reader missed %zu files\n", listing.files.size() - read);
    return static_cast<double>(listing.files.size()) / seconds;
}


// The records a first scan of the tree writes, read beforehand on a few threads as the scan's
// readers read them (same listing, same diff against an empty library, same work items).
std::vector<MediaMetadata> firstScanRecords(const fs::path& root) {
    EnumerationOutcome listing = enumerateMediaTree(root, {}, ListedURLs::absolute);
    ScanDiff diff = diffScan(std::move(listing.files), listing.skipped, {});
    std::vector<MetadataWorkItem> items = takeWorkItems(diff, moveCandidateSizes(diff));
    const MediaReaders readers = MediaReaders::standard();
    std::vector<MediaMetadata> records(items.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::min(8u, std::thread::hardware_concurrency())); ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < items.size();) {
                MetadataItem item = extractMetadata(items[i], readers);
                if (auto* n = std::get_if<NewMetadataItem>(&item)) records[i] = std::move(n->metadata);
            }
        });
    for (auto& t : threads) t.join();
    return records;
}

// A new library at file with one project for root; any earlier library there is removed first.
// logLimit: the bound of its write-ahead log, in bytes. The project takes projectId when it holds
// one (so that two libraries hold the same project row), a new id otherwise, and projectId is set to it.
// Whether the scan's saves sync the log at each commit (--synced-saves), as the user's edits do.
bool syncedSaves = false;

std::shared_ptr<LibraryStore> newLibrary(const fs::path& file, const fs::path& root, QUuid& projectId,
                                         std::int64_t logLimit = StoreOptions().logSizeLimitBytes) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    StoreOptions options;
    options.logSizeLimitBytes = logLimit;
    options.backgroundSavesSynced = syncedSaves;
    auto store = LibraryStore::openFile(file, options);
    std::error_code ec;
    auto context = store->newBackgroundContext();
    auto project = projectId.isNull() ? context->insert<ProjectEntity>() : context->insert<ProjectEntity>(projectId);
    project->setName("Benchmark");
    project->setFolderBookmark(BookmarkResolver::system().makeBookmark(root, ec).value_or(QByteArray()).toStdString());
    context->save();
    projectId = project->id();
    return store;
}

// The page cache of the scan's saving connection, in KiB, given to the floor's writer too.
constexpr int floorCacheKilobytes = 16384;

// The settings of the floor's writer, given to raw SQLite's writer as well: the page cache of the
// scan's saving connection, and, as on that connection, no copying of the log into the library
// file by the writer itself (unlike the scan, nothing else copies it meanwhile). Everything else
// (journal mode, synchronous, page size, foreign keys, memory-mapped reads, the log's bound) is
// what the store gives every connection it opens, and both writers use one it opened.
void writerSettings(SqliteConnection& connection) {
    connection.execute("PRAGMA cache_size = -" + std::to_string(floorCacheKilobytes));
    connection.execute("PRAGMA wal_autocheckpoint = 0");
}

// What a writer took: its saves (or transactions), then the planner statistics that a first scan
// of that many records updates.
struct WriterTimes {
    double inserts = 0;
    // The processor time of the inserts (user and system, of the one thread that makes them): on a
    // shared machine it leaves out the time the writer waited for a processor.
    double insertsCpu = 0;
    double statistics = 0;
    double total() const { return inserts + statistics; }
};

// The processor time this thread has taken, in seconds.
double threadSeconds() {
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The statistics of a first scan of that many records, timed.
double timePlannerStatistics(LibraryStore& store, std::size_t records) {
    const auto start = std::chrono::steady_clock::now();
    if (records >= static_cast<std::size_t>(LibraryStore::plannerStatisticsThreshold)) store.updatePlannerStatistics();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What one writer takes to insert records into a new library at file through the library's own
// apply and saves, batch records per save, with nothing else running. Fresh ids each time, made
// before the clock starts, as the scan makes fresh ones; the project has the id projectId.
WriterTimes timeFloor(const fs::path& file, const fs::path& root, const std::vector<MediaMetadata>& records,
                      std::size_t batch, QUuid projectId) {
    auto store = newLibrary(file, root, projectId);
    std::vector<FileScanOutput> batches;
    for (std::size_t i = 0; i < records.size(); i += batch) {
        FileScanOutput out;
        for (std::size_t j = i; j < std::min(records.size(), i + batch); ++j)
            out.newEntries.emplace_back(records[j], QUuid::createUuid());
        batches.push_back(std::move(out));
    }
    const std::vector<ExistingImageSnapshot> noRecords;
    const SnapshotIds known(noRecords);
    const ApplyHooks hooks = ApplyHooks::standard();
    int failed = 0;
    WriterTimes times;
    {
        auto context = store->newBackgroundContext();
        writerSettings(context->connection());
        const auto start = std::chrono::steady_clock::now();
        const double startCpu = threadSeconds();
        for (auto& out : batches) {
            ApplyCancellation cancellation;
            const ApplyOutcome outcome =
                applyScanOutput(out, *context, projectId, out.touchedPaths(), false, cancellation, hooks, nullptr, &known);
            failed += outcome.failedSaves + (outcome.readFailed ? 1 : 0);
            out = FileScanOutput();
        }
        context.reset();
        times.insertsCpu = threadSeconds() - startCpu;
        times.inserts = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    times.statistics = timePlannerStatistics(*store, records.size());
    if (failed != 0) std::printf("the floor failed %d saves\n", failed);
    // What the floor's saves left in the allocator goes back before the next scan is measured.
    store.reset();
    ::malloc_trim(0);
    return times;
}

// The rows the store's inserts left in the library at referenceFile, as SQLite values: every
// ordinary table's rows that a new library with the same project does not hold, table by table in
// the schema's order, each table's rows in the order the store inserted them (their row ids).
// Tables that triggers fill (the tag counts) are left out: the triggers write them again.
struct RawTable {
    std::string name;
    int columns = 0;
    std::vector<sqlite3_value*> values;  // rows * columns, owned
    std::size_t rows() const { return columns > 0 ? values.size() / static_cast<std::size_t>(columns) : 0; }
};

void checkRaw(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(std::string("raw SQLite: ") + sqlite3_errmsg(db));
}

// The ordinary tables of the library on db (its main schema) in the schema's order, and the text
// of its triggers.
std::pair<std::vector<std::string>, std::string> libraryTables(sqlite3* db) {
    std::vector<std::string> tables;
    std::string triggers;
    sqlite3_stmt* schema = nullptr;
    checkRaw(db, sqlite3_prepare_v2(db, "SELECT type, name, sql FROM main.sqlite_schema "
                                        "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid", -1, &schema, nullptr));
    while (sqlite3_step(schema) == SQLITE_ROW) {
        const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(schema, 0));
        const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(schema, 2));
        if (type == "table") tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(schema, 1)));
        if (type == "trigger" && sql) triggers += sql;
    }
    sqlite3_finalize(schema);
    return {tables, triggers};
}

// The quoted column names of a table, for "(a, b, …)" with the given qualifier.
std::string columnTuple(sqlite3* db, const std::string& table, const std::string& qualifier) {
    sqlite3_stmt* info = nullptr;
    checkRaw(db, sqlite3_prepare_v2(db, ("SELECT name FROM pragma_table_info('" + table + "')").c_str(), -1, &info,
                                    nullptr));
    std::string tuple;
    while (sqlite3_step(info) == SQLITE_ROW)
        tuple += (tuple.empty() ? "(" : ", ") + qualifier + ".\"" +
                 reinterpret_cast<const char*>(sqlite3_column_text(info, 0)) + "\"";
    sqlite3_finalize(info);
    return tuple + ")";
}

// Binds a value without copying its text or bytes, as the store binds a record's values: the value
// stays in place until the statement is reset.
void bindInPlace(sqlite3_stmt* insert, int index, sqlite3_value* value) {
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: sqlite3_bind_int64(insert, index, sqlite3_value_int64(value)); break;
    case SQLITE_FLOAT: sqlite3_bind_double(insert, index, sqlite3_value_double(value)); break;
    case SQLITE_TEXT:
        sqlite3_bind_text64(insert, index, reinterpret_cast<const char*>(sqlite3_value_text(value)),
                            static_cast<sqlite3_uint64>(sqlite3_value_bytes(value)), SQLITE_STATIC, SQLITE_UTF8);
        break;
    case SQLITE_BLOB:
        sqlite3_bind_blob64(insert, index, sqlite3_value_blob(value), static_cast<sqlite3_uint64>(sqlite3_value_bytes(value)),
                            SQLITE_STATIC);
        break;
    default: sqlite3_bind_null(insert, index); break;
    }
}

bool withoutRowid(sqlite3* db, const std::string& table) {
    sqlite3_stmt* probe = nullptr;
    const bool fails = sqlite3_prepare_v2(db, ("SELECT rowid FROM main.\"" + table + "\"").c_str(), -1, &probe, nullptr) !=
                       SQLITE_OK;
    sqlite3_finalize(probe);
    return fails;
}

void attachReference(sqlite3* db, const fs::path& referenceFile) {
    sqlite3_stmt* attach = nullptr;
    checkRaw(db, sqlite3_prepare_v2(db, "ATTACH DATABASE ? AS reference", -1, &attach, nullptr));
    sqlite3_bind_text(attach, 1, referenceFile.c_str(), -1, SQLITE_TRANSIENT);
    checkRaw(db, sqlite3_step(attach));
    sqlite3_finalize(attach);
}

std::vector<RawTable> referenceRows(sqlite3* fresh, const fs::path& referenceFile) {
    attachReference(fresh, referenceFile);
    const auto [tables, triggers] = libraryTables(fresh);
    std::vector<RawTable> out;
    for (const auto& table : tables) {
        if (triggers.find("INTO " + table + " ") != std::string::npos) continue;
        RawTable t;
        t.name = table;
        const std::string sql = "SELECT * FROM reference.\"" + table + "\" AS f WHERE NOT EXISTS (SELECT 1 FROM main.\"" +
                                table + "\" AS m WHERE " + columnTuple(fresh, table, "m") + " IS " +
                                columnTuple(fresh, table, "f") + ")" + (withoutRowid(fresh, table) ? "" : " ORDER BY f.rowid");
        sqlite3_stmt* select = nullptr;
        checkRaw(fresh, sqlite3_prepare_v2(fresh, sql.c_str(), -1, &select, nullptr));
        t.columns = sqlite3_column_count(select);
        while (sqlite3_step(select) == SQLITE_ROW)
            for (int c = 0; c < t.columns; ++c) t.values.push_back(sqlite3_value_dup(sqlite3_column_value(select, c)));
        sqlite3_finalize(select);
        if (!t.values.empty()) out.push_back(std::move(t));
    }
    checkRaw(fresh, sqlite3_exec(fresh, "DETACH DATABASE reference", nullptr, nullptr, nullptr));
    return out;
}

// The rows by which the library on db and the one at referenceFile differ, over every table
// (those that triggers fill too; not SQLite's own statistics), each table named with its count.
std::string libraryDifferences(sqlite3* db, const fs::path& referenceFile) {
    attachReference(db, referenceFile);
    std::string out;
    for (const auto& table : libraryTables(db).first) {
        const std::string a = "SELECT * FROM main.\"" + table + "\"", b = "SELECT * FROM reference.\"" + table + "\"";
        const std::string sql = "SELECT (SELECT count(*) FROM (" + a + " EXCEPT " + b + ")) + (SELECT count(*) FROM (" + b +
                                " EXCEPT " + a + "))";
        sqlite3_stmt* count = nullptr;
        checkRaw(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &count, nullptr));
        checkRaw(db, sqlite3_step(count));
        if (const auto n = sqlite3_column_int64(count, 0); n != 0) out += " " + table + " " + std::to_string(n);
        sqlite3_finalize(count);
    }
    checkRaw(db, sqlite3_exec(db, "DETACH DATABASE reference", nullptr, nullptr, nullptr));
    return out;
}

// What raw SQLite takes to insert the rows of the store's library at referenceFile into a new
// library at file with the same project: the same schema with its indexes and triggers, on a
// connection the store opened with the floor's settings, one prepared INSERT per table, the rows
// in the store's order with their values bound in place (as the store binds them), and the floor's transactions: one per batch of media rows, each opened and
// closed as the store's saves are (BEGIN IMMEDIATE, deferred foreign keys, COMMIT); rows of tables
// before the media in the schema go into the first one, rows of later tables into the last. Then
// the floor's planner statistics. The rows are read before the clock starts. With check, the new
// library is compared with the reference afterwards, every table, and any difference is printed.
// Returns the times and the rows inserted.
std::pair<WriterTimes, std::size_t> timeRawSqlite(const fs::path& file, const fs::path& referenceFile,
                                                  const fs::path& root, std::size_t records, std::size_t batch,
                                                  QUuid projectId, bool check) {
    auto store = newLibrary(file, root, projectId);
    WriterTimes times;
    std::size_t rows = 0;
    {
        auto context = store->newBackgroundContext();
        sqlite3* db = context->connection().handle();
        writerSettings(context->connection());
        std::vector<RawTable> tables = referenceRows(db, referenceFile);
        const auto media = std::find_if(tables.begin(), tables.end(), [](const RawTable& t) { return t.name == "media"; });
        const std::size_t mediaRows = media == tables.end() ? 0 : media->rows();
        const std::size_t transactions = std::max<std::size_t>(1, (mediaRows + batch - 1) / batch);
        const auto start = std::chrono::steady_clock::now();
        const double startCpu = threadSeconds();
        std::vector<sqlite3_stmt*> inserts;
        for (const auto& t : tables) {
            std::string sql = "INSERT INTO \"" + t.name + "\" VALUES (";
            for (int c = 0; c < t.columns; ++c) sql += c == 0 ? "?" : ", ?";
            sql += ")";
            sqlite3_stmt* insert = nullptr;
            checkRaw(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr));
            inserts.push_back(insert);
        }
        const auto insertRows = [&](std::size_t table, std::size_t from, std::size_t to) {
            const RawTable& t = tables[table];
            sqlite3_stmt* insert = inserts[table];
            const auto columns = static_cast<std::size_t>(t.columns);
            for (std::size_t r = from; r < to; ++r) {
                for (int c = 0; c < t.columns; ++c) bindInPlace(insert, c + 1, t.values[r * columns + static_cast<std::size_t>(c)]);
                checkRaw(db, sqlite3_step(insert));
                sqlite3_reset(insert);
                ++rows;
            }
        };
        const auto mediaAt = static_cast<std::size_t>(media - tables.begin());
        for (std::size_t k = 0; k < transactions; ++k) {
            checkRaw(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
            checkRaw(db, sqlite3_exec(db, "PRAGMA defer_foreign_keys = ON", nullptr, nullptr, nullptr));
            for (std::size_t i = 0; i < tables.size(); ++i) {
                if (i == mediaAt) insertRows(i, k * batch, std::min(mediaRows, (k + 1) * batch));
                else if ((i < mediaAt && k == 0) || (i > mediaAt && k + 1 == transactions)) insertRows(i, 0, tables[i].rows());
            }
            checkRaw(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        }
        for (sqlite3_stmt* insert : inserts) sqlite3_finalize(insert);
        context.reset();
        times.insertsCpu = threadSeconds() - startCpu;
        times.inserts = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (auto& t : tables)
            for (sqlite3_value* v : t.values) sqlite3_value_free(v);
    }
    times.statistics = timePlannerStatistics(*store, records);
    if (check) {
        auto context = store->newBackgroundContext();
        const std::string differences = libraryDifferences(context->connection().handle(), referenceFile);
        std::printf("raw SQLite's library beside the store's, every table: %s\n",
                    differences.empty() ? "the same rows" : ("DIFFERENT rows:" + differences).c_str());
    }
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
    ::malloc_trim(0);
    return {times, rows};
}

}  // namespace

int main(int argc, char** argv) {
    // The SQLite figure of the memory samples.
    vardel::SqliteConnection::keepMemoryStatistics();
    QCoreApplication app(argc, argv);
    std::vector<std::string> positional;
    bool reuseTree = false, firstScanOnly = false, firstScansOnly = false, floorOnly = false;
    int rounds = 3;
    std::size_t floorBatch = 5000;
    std::int64_t comparedLogLimit = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reuse-tree") reuseTree = true;
        else if (a == "--synced-saves") syncedSaves = true;
        else if (a == "--first-scan-only") firstScanOnly = true;
        else if (a == "--first-scans-only") firstScansOnly = true;
        else if (a == "--floor-only") floorOnly = firstScansOnly = true;
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--compare-log-limit=", 0) == 0)
            comparedLogLimit = std::max<std::int64_t>(1, std::atoll(a.c_str() + 20)) * 1024 * 1024;
        else if (a.rfind("--floor-batch=", 0) == 0) floorBatch = static_cast<std::size_t>(std::max(1, std::atoi(a.c_str() + 14)));
        else positional.push_back(a);
    }
    const int files = !positional.empty() ? std::max(1, std::atoi(positional[0].c_str())) : 100000;
    QTemporaryDir temp;
    const fs::path base = positional.size() > 1 ? fs::path(positional[1]) : fs::path(temp.path().toStdString());
    const fs::path root = base / "Tree";
    const int folders = std::max(1, files / 100);
    if (reuseTree && fs::is_directory(root)) {
        std::printf("reusing the tree under %s\n", root.c_str());
    } else {
        fs::create_directories(root);
        std::printf("building %d files in %d folders under %s\n", files, folders, root.c_str());
        for (int i = 0; i < files; ++i) {
            const fs::path folder = root / ("folder" + std::to_string(i % folders));
            if (i < folders) fs::create_directories(folder);
            std::ofstream(folder / ("image" + std::to_string(i) + ".png"), std::ios::binary) << png(i);
        }
    }

    // The scans alone: the content-hash and metadata re-read passes they queue are not started.
    FolderScanService::Options options;
    options.backgroundPasses = false;
    // The processor time of the scan's thread, which saves the batches (the one a first
    // scan waits for), from the folder's resolution to the final apply, beside its wall time: what
    // it took off a processor (checkpoint waits, readers behind, other threads in its place) is the
    // difference. Set on the scan's thread; read once the scan's future has finished.
    struct SavingThreadTimes {
        double cpuStart = 0, cpuEnd = 0;
        std::chrono::steady_clock::time_point start, end;
    } savingThread;
    options.stageHook = [&savingThread](ScanStage stage) {
        if (stage == ScanStage::resolved) {
            savingThread.cpuStart = threadSeconds();
            savingThread.start = std::chrono::steady_clock::now();
        } else if (stage == ScanStage::applying) {
            savingThread.cpuEnd = threadSeconds();
            savingThread.end = std::chrono::steady_clock::now();
        }
    };
    // Each first scan goes into a new library, so it is a first scan; the rescans use the last one.
    std::shared_ptr<LibraryStore> store;
    std::unique_ptr<FolderScanService> service;
    QUuid projectId;
    auto newScanLibrary = [&](std::int64_t logLimit = StoreOptions().logSizeLimitBytes) {
        service.reset();
        store.reset();
        projectId = QUuid();
        store = newLibrary(base / "Vardel.sqlite", root, projectId, logLimit);
        service = std::make_unique<FolderScanService>(store, options);
    };
    scanLogPath = base / "Vardel.sqlite-wal";
    newScanLibrary();
    // The floor's records, read before the memory baseline is taken: they stay in memory beside
    // the scans, which the scans' figures leave out.
    const std::vector<MediaMetadata> records = firstScanOnly ? std::vector<MediaMetadata>() : firstScanRecords(root);
    MemorySampler sampler;
    const MemorySample baseline = MemorySample::now();
    const long baselineHwm = statusKilobytes("VmHWM");
    MemorySample overall = baseline;
    auto report = [&](const char* label, const MemorySample& peak) {
        std::printf("  %-26s anon +%.1f MB, file +%.1f MB, SQLite heap +%.1f MB, malloc +%.1f MB\n", label,
                    (peak.anonKb - baseline.anonKb) / 1024.0, (peak.fileKb - baseline.fileKb) / 1024.0,
                    megabytes(peak.sqliteBytes - baseline.sqliteBytes), megabytes(peak.mallocBytes - baseline.mallocBytes));
    };
    long long lastPeakLogBytes = 0;
    double lastSavingCpu = 0;
    // The scan runs off the main thread while the main thread delivers the store's change
    // notifications, as the application's event loop does.
    auto timed = [&](const char* label) {
        sampler.reset();
        const auto start = std::chrono::steady_clock::now();
        QFuture<ScanOutcome> running = QtConcurrent::run([&] {
            return service->runScan(projectId, ScanScope::full(), std::make_shared<ScanControl>(),
                                    std::make_shared<CancellationToken>());
        });
        // An event loop that sleeps until an event comes, as the application's does.
        QEventLoop loop;
        QFutureWatcher<ScanOutcome> watcher;
        QObject::connect(&watcher, &QFutureWatcher<ScanOutcome>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(running);
        if (!running.isFinished()) loop.exec();
        QCoreApplication::processEvents();
        const ScanOutcome outcome = running.result();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (const auto* r = std::get_if<ScanResult>(&outcome))
            std::printf("%-28s %8.3f s  added %d updated %d removed %d moved %d\n", label, seconds, r->added, r->updated,
                        r->removed, r->moved);
        else
            std::printf("%-28s failed: %s\n", label, std::string(toString(std::get<ScanFailure>(outcome))).c_str());
        lastSavingCpu = savingThread.cpuEnd - savingThread.cpuStart;
        std::printf("  %-26s processor %.3f s of %.3f s from the folder's resolution to the final apply\n",
                    "saving thread:", lastSavingCpu,
                    std::chrono::duration<double>(savingThread.end - savingThread.start).count());
        const MemorySample peak = sampler.peak();
        overall.takeMax(peak);
        lastPeakLogBytes = peak.logBytes;
        report("peak during the scan:", peak);
        std::printf("  %-26s %.1f MB at most, %.1f MB after the scan\n", "write-ahead log file:", megabytes(peak.logBytes),
                    megabytes(fileBytes(scanLogPath)));
        report("after the scan:", MemorySample::now());
        return seconds;
    };
    std::printf("permits %d, %u processors\n", service->limiter().permits(), std::thread::hardware_concurrency());
    if (firstScanOnly) {
        const double first = timed("first scan");
        std::printf("first scan: %.2f s (%.0f files/s)\n", first, files / first);
        return 0;
    }
    if (comparedLogLimit > 0) {
        // First scans with the store's log bound and with another, interleaved, each into a new library.
        const std::int64_t standardLimit = StoreOptions().logSizeLimitBytes;
        std::vector<double> standardTimes, comparedTimes;
        long long standardLog = 0, comparedLog = 0;
        for (int round = 0; round < rounds; ++round) {
            for (const std::int64_t limit : {standardLimit, comparedLogLimit}) {
                newScanLibrary(limit);
                const std::string label = "first scan, log bound " + std::to_string(limit >> 20) + " MB";
                const double seconds = timed(label.c_str());
                (limit == standardLimit ? standardTimes : comparedTimes).push_back(seconds);
                long long& peak = limit == standardLimit ? standardLog : comparedLog;
                peak = std::max(peak, lastPeakLogBytes);
            }
        }
        std::printf("\nfirst scan with the log bound of %lld MB, median of %d: %.2f s; log file at most %.1f MB\n",
                    static_cast<long long>(standardLimit >> 20), rounds, median(standardTimes), megabytes(standardLog));
        std::printf("first scan with the log bound of %lld MB, median of %d: %.2f s; log file at most %.1f MB\n",
                    static_cast<long long>(comparedLogLimit >> 20), rounds, median(comparedTimes), megabytes(comparedLog));
        std::printf("%lld MB / %lld MB: %.3f\n", static_cast<long long>(standardLimit >> 20),
                    static_cast<long long>(comparedLogLimit >> 20), median(standardTimes) / median(comparedTimes));
        return 0;
    }

    // The store's rows that raw SQLite inserts: one untimed floor (which also warms the page cache
    // and the allocator), kept through the rounds. Every library of the floor and of raw SQLite
    // has the same project, so that the reference's rows fit each of them.
    const QUuid floorProject = QUuid::createUuid();
    const fs::path reference = base / "Reference.sqlite";
    timeFloor(reference, root, records, floorBatch, floorProject);
    // Rounds of the floor, raw SQLite and a first scan; the floor and raw SQLite take turns at
    // going first, so that neither always finds the other's pages and allocations behind it.
    // The scan beside the floor of its own round as well as beside the floors' median: on a host
    // whose load drifts from minute to minute the rounds' own ratios swing less than the medians'.
    std::vector<double> firsts, firstsCpu, floors, raws, floorInserts, rawInserts, pairRatios, floorCpu, rawCpu,
        scanRatios;
    for (int round = 0; round < rounds; ++round) {
        WriterTimes floorTimes, rawTimes;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                floorTimes = timeFloor(base / "Floor.sqlite", root, records, floorBatch, floorProject);
                std::printf("%-28s %8.3f s  (saves %.3f s, processor %.3f s; statistics %.3f s)  %zu records in "
                            "saves of %zu\n",
                            "floor: the store's inserts", floorTimes.total(), floorTimes.inserts, floorTimes.insertsCpu,
                            floorTimes.statistics, records.size(), floorBatch);
            } else {
                const auto [times, rawRows] = timeRawSqlite(base / "Raw.sqlite", reference, root, records.size(),
                                                            floorBatch, floorProject, round == 0);
                rawTimes = times;
                std::printf("%-28s %8.3f s  (inserts %.3f s, processor %.3f s; statistics %.3f s)  the same %zu rows, "
                            "the floor's transactions\n",
                            "raw SQLite inserts", rawTimes.total(), rawTimes.inserts, rawTimes.insertsCpu,
                            rawTimes.statistics, rawRows);
            }
        }
        floors.push_back(floorTimes.total());
        raws.push_back(rawTimes.total());
        floorInserts.push_back(floorTimes.inserts);
        rawInserts.push_back(rawTimes.inserts);
        pairRatios.push_back(floorTimes.inserts / rawTimes.inserts);
        floorCpu.push_back(floorTimes.insertsCpu);
        rawCpu.push_back(rawTimes.insertsCpu);
        std::printf("%-28s %8.2f (processor time %.2f)\n", "store / raw, this round", pairRatios.back(),
                    floorTimes.insertsCpu / rawTimes.insertsCpu);
        if (floorOnly) continue;
        if (round > 0) newScanLibrary();
        firsts.push_back(timed("first scan"));
        firstsCpu.push_back(lastSavingCpu);
        scanRatios.push_back(firsts.back() / floors.back());
        std::printf("%-28s %8.2f (processor time %.2f)\n", "first scan / floor, round", scanRatios.back(),
                    firstsCpu.back() / floorCpu.back());
    }
    for (const char* name : {"Floor.sqlite", "Reference.sqlite"})
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(base / (std::string(name) + suffix));
    std::printf("\nraw SQLite (the same rows in the same order into the same schema with its indexes, in the floor's "
                "transactions), median of %d: inserts %.3f s (%.0f records/s), with the planner statistics %.3f s\n",
                rounds, median(rawInserts), static_cast<double>(records.size()) / median(rawInserts), median(raws));
    std::printf("the store's floor, median of %d: saves %.3f s (%.0f records/s), with the planner statistics %.3f s\n",
                rounds, median(floorInserts), static_cast<double>(records.size()) / median(floorInserts), median(floors));
    std::printf("store / raw SQLite: inserts %.2f (median of the rounds' own ratios %.2f), their processor time %.2f "
                "(%.3f s / %.3f s), with the statistics %.2f (target at most 1.25)\n",
                median(floorInserts) / median(rawInserts), median(pairRatios), median(floorCpu) / median(rawCpu),
                median(floorCpu), median(rawCpu), median(floors) / median(raws));
    if (floorOnly) {
        std::printf("floor, median of %d: %.2f s\n", rounds, median(floors));
        return 0;
    }
    const double first = median(firsts), floor = median(floors);
    std::printf("\nfirst scan, median of %d: %.2f s (%.0f files/s)\n", rounds, first, files / first);
    std::printf("floor (one writer inserting the same records through the store), median of %d: %.2f s "
                "(%.0f records/s)\n", rounds, floor, static_cast<double>(records.size()) / floor);
    std::printf("first scan / floor: %.2f (median of the rounds' own ratios %.2f; target at most 1.1)\n",
                first / floor, median(scanRatios));
    std::printf(
        "processor time, median of %d: the scan's saving thread %.3f s, the floor's saves %.3f s "
        "(%.2f)\n",
        rounds, median(firstsCpu), median(floorCpu), median(firstsCpu) / median(floorCpu));
    if (firstScansOnly) return 0;

    std::vector<double> unchanged, touched, found;
    for (int run = 0; run < 3; ++run) {
        unchanged.push_back(timed("unchanged rescan"));
        found.push_back(timeFind(root));
        std::printf("%-28s %8.3f s\n", "find over the tree", found.back());
    }
    for (int run = 0; run < 3; ++run) {
        for (int i = run; i < files; i += 100) {
            const fs::path p = root / ("folder" + std::to_string(i % folders)) / ("image" + std::to_string(i) + ".png");
            // A time no earlier run of the benchmark gave them, so a reused tree changes too.
            const std::time_t stamp = std::time(nullptr) - 3600 + run;
            timespec times[2] = {{stamp, 1}, {stamp, 1}};
            ::utimensat(AT_FDCWD, p.c_str(), times, 0);
        }
        touched.push_back(timed("rescan after touching 1%"));
    }
    const double readerRate = readerAloneRate(root, std::min(files, 20000));
    std::printf("\nfiles %d, permits %d\n", files, service->limiter().permits());
    std::printf("first scan, median of %d: %.2f s (%.0f files/s; %.2f times the floor of %.2f s)\n", rounds, first,
                files / first, first / floor, floor);
    std::printf("metadata reader alone, one thread: %.0f files/s (times %d permits: %.0f files/s)\n", readerRate,
                service->limiter().permits(), readerRate * service->limiter().permits());
    std::printf("unchanged rescan, median of 3: %.2f s\n", median(unchanged));
    std::printf("find -type f -printf '%%s %%T@ %%i\\n', median of 3: %.2f s; rescan / find: %.2f (target at most 2)\n",
                median(found), median(unchanged) / median(found));
    std::printf("rescan after touching 1%%, median of 3: %.2f s (target under 1 s)\n", median(touched));
    std::printf("peak over all scans, above the state before the first scan:\n");
    report("", overall);
    std::printf("anonymous extra memory: %.1f MB (the scan's figure; target under 100 MB); file-backed extra %.1f MB "
                "(mapped library pages, reclaimable)\n",
                (overall.anonKb - baseline.anonKb) / 1024.0, (overall.fileKb - baseline.fileKb) / 1024.0);
    std::printf("peak resident (VmHWM): %.1f MB (%.1f MB above the state before the first scan)\n",
                statusKilobytes("VmHWM") / 1024.0, (statusKilobytes("VmHWM") - baselineHwm) / 1024.0);
    return 0;
}
