#include "Vardel/store/schema/library_store.h"

#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/engine/prepared_changes.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/engine/store_error.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/thread_handover.h"
#include "Vardel/support/pool_handover.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace vardel {

namespace {

constexpr const char* newerStoreText = "The library was written by a newer version of Vardel.";

StoreError corruptStore(const std::string& detail) {
    return StoreError(StoreError::Domain::store, StoreError::corruptFileCode,
                      fmt::format("The library file is damaged and could not be opened ({}).", detail));
}

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Refuses files that SQLite would open but that cannot hold the library: empty or cut short.
void checkStoreFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw corruptStore(ec.message());
    std::filesystem::path wal = path;
    wal += "-wal";
    const auto walSize = std::filesystem::exists(wal, ec) ? std::filesystem::file_size(wal, ec) : 0;
    if (size == 0) {
        if (walSize == 0) throw corruptStore("the file is empty");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 100> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    if (in.gcount() < 100 || std::memcmp(header.data(), "SQLite format 3", 16) != 0)
        throw corruptStore("not a library database");
    std::uint32_t pageSize = (std::uint32_t{header[16]} << 8) | header[17];
    if (pageSize == 1) pageSize = 65536;
    const std::uint32_t pageCount = bigEndian32(&header[28]);
    const bool countValid = bigEndian32(&header[24]) == bigEndian32(&header[92]);
    if (countValid && walSize == 0 && static_cast<std::uintmax_t>(pageCount) * pageSize > size)
        throw corruptStore("the file is truncated");
}

void configure(SqliteConnection& c, const StoreOptions& options, ConnectionRole role) {
    c.setBusyTimeout(options.busyTimeoutMilliseconds);
    c.execute("PRAGMA foreign_keys = ON");
    const int cacheKilobytes = role == ConnectionRole::main ? options.mainCacheKilobytes : options.backgroundCacheKilobytes;
    // A negative cache size is a size in KiB rather than a number of pages.
    c.execute(fmt::format("PRAGMA cache_size = {}", -std::max(cacheKilobytes, 64)));
    c.execute("PRAGMA temp_store = MEMORY");
    registerStoreFunctions(c.handle());
}

// The first problems SQLite's quick check lists, or none when it reports the file sound.
std::optional<std::string> quickCheckProblems(SqliteConnection& c) {
    auto check = c.prepare("PRAGMA quick_check(8)");
    std::string problems;
    while (check.step()) {
        const std::string line = check.columnText(0);
        if (line == "ok") continue;
        if (!problems.empty()) problems += "; ";
        problems += line;
    }
    if (problems.empty()) return std::nullopt;
    return problems;
}

bool fileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

void syncPath(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Moves a damaged store file and its journal files to "<name>.damaged-<time>", a name that does
// not exist yet; returns where the store file went.
std::filesystem::path moveDamagedAside(const std::filesystem::path& path) {
    const std::string stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss").toStdString();
    std::filesystem::path aside;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        aside = path;
        aside += attempt == 0 ? fmt::format(".damaged-{}", stamp) : fmt::format(".damaged-{}-{}", stamp, attempt);
        error = moveNoReplace(path, aside);
    }
    if (error != 0)
        throw StoreError(StoreError::Domain::file, error,
                         fmt::format("The damaged library could not be moved aside: {}", std::strerror(error)));
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path from = path, to = aside;
        from += suffix;
        to += suffix;
        if (fileExists(from)) moveNoReplace(from, to);
    }
    return aside;
}

void removeRebuilt(const std::filesystem::path& rebuilt) {
    std::error_code ec;
    std::filesystem::remove(rebuilt, ec);
    std::filesystem::path journal = rebuilt;
    journal += "-journal";
    std::filesystem::remove(journal, ec);
}

// Writes a new store file from the tables of a damaged one: tables first, their rows read from
// the tables alone (never through an index, and never copied page by page, which would carry a
// damaged index along), then indexes built afresh from the new rows, then triggers, and the
// schema version.
void copyTables(const std::filesystem::path& damaged, const std::filesystem::path& rebuilt, const StoreOptions& options) {
    SqliteConnection c(rebuilt.string(), SqliteOpenOptions{false, true, false});
    configure(c, options, ConnectionRole::background);
    c.execute("PRAGMA foreign_keys = OFF");
    auto attach = c.prepare("ATTACH DATABASE ? AS damaged");
    attach.bind(1, damaged.string());
    attach.run();
    const auto schema = [&c](const char* sql) {
        std::vector<std::pair<std::string, std::string>> rows;
        auto s = c.prepare(sql);
        while (s.step()) rows.emplace_back(s.columnText(0), s.columnText(1));
        return rows;
    };
    const auto tables = schema("SELECT name, sql FROM damaged.sqlite_schema WHERE type = 'table' AND sql IS NOT NULL "
                               "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
    const auto later = schema("SELECT name, sql FROM damaged.sqlite_schema WHERE type IN ('index', 'trigger', 'view') "
                              "AND sql IS NOT NULL ORDER BY type = 'trigger', rowid");
    const std::int64_t version = c.scalarInt("PRAGMA damaged.user_version");
    c.execute("BEGIN IMMEDIATE");
    for (const auto& [name, sql] : tables) {
        c.execute(sql);
        // The WHERE clause keeps SQLite from transferring the table's pages as they are.
        std::string quoted = "\"";
        for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        quoted += '"';
        c.execute(fmt::format("INSERT INTO main.{0} SELECT * FROM damaged.{0} NOT INDEXED WHERE 1", quoted));
    }
    for (const auto& entry : later) c.execute(entry.second);
    c.execute(fmt::format("PRAGMA main.user_version = {}", version));
    c.execute("COMMIT");
    c.execute("DETACH DATABASE damaged");
}

// Repairs a store file whose pages were found damaged. An index rebuilt from its table is often
// enough (REINDEX); when the damaged pages belong to an index, rebuilding it in place fails on
// them, and the file is copied table by table into a new one whose indexes are built afresh. The
// damaged file is then kept beside the new one, never deleted. Throws the corrupt-store error
// when the tables themselves cannot be read: only starting over helps then.
void repairStoreFile(const std::filesystem::path& path, const StoreOptions& options,
                     std::optional<std::filesystem::path>& setAside) {
    std::filesystem::path rebuilt = path;
    rebuilt += fmt::format(".rebuild-{}", QUuid::createUuid().toString(QUuid::Id128).toStdString());
    std::string failure;
    try {
        SqliteConnection c(path.string(), SqliteOpenOptions{false, false, false});
        configure(c, options, ConnectionRole::background);
        try {
            c.execute("REINDEX");
            const auto problems = quickCheckProblems(c);
            if (!problems) {
                AppLogger::coreData().notice("Rebuilt the library's indexes; the library is sound again");
                return;
            }
            failure = *problems;
        } catch (const SqliteError& e) {
            if (!isSqliteDamage(e.code())) throw;
            failure = e.what();
        }
        AppLogger::coreData().notice("Rebuilding the indexes in place did not repair the library ({}); copying its "
                                     "tables into a new file",
                                     failure);
    } catch (const SqliteError& e) {
        AppLogger::coreData().error("The damaged library could not be repaired: {}", e.what());
        throw corruptStore(e.what());
    }
    try {
        copyTables(path, rebuilt, options);
    } catch (const SqliteError& e) {
        removeRebuilt(rebuilt);
        AppLogger::coreData().error("The damaged library could not be repaired: {}", e.what());
        throw corruptStore(e.what());
    }
    try {
        SqliteConnection check(rebuilt.string(), SqliteOpenOptions{false, false, false});
        configure(check, options, ConnectionRole::background);
        if (const auto problems = quickCheckProblems(check)) throw corruptStore(*problems);
    } catch (const SqliteError& e) {
        removeRebuilt(rebuilt);
        throw corruptStore(e.what());
    } catch (const StoreError&) {
        removeRebuilt(rebuilt);
        throw;
    }
    syncPath(rebuilt, O_RDONLY);
    setAside = moveDamagedAside(path);
    if (const int error = moveNoReplace(rebuilt, path); error != 0) {
        // The damaged file stays aside; the rebuilt copy stays under its own name for the user.
        throw StoreError(StoreError::Domain::file, error,
                         fmt::format("The repaired library could not be put in place: {}", std::strerror(error)));
    }
    syncPath(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), O_RDONLY | O_DIRECTORY);
    AppLogger::coreData().notice("Rebuilt the damaged library from its tables; the damaged file is kept as {}",
                                 priv(setAside->string()));
}

std::string memoryName() {
    static std::atomic<int> counter{0};
    return fmt::format("file:/vardel-memory-{}-{}?vfs=memdb", QUuid::createUuid().toString(QUuid::Id128).toStdString(),
                       counter.fetch_add(1));
}

}  // namespace

struct StoreDamageState {
    std::atomic<bool> damaged{false};
    std::mutex mutex;
    std::string message;
    // Cleared under the lock before the notifier goes.
    StoreNotifier* notifier = nullptr;
    // Empty for a store in memory.
    std::filesystem::path marker;
};

namespace {

void markDamaged(StoreDamageState& state, const std::string& message) {
    if (state.damaged.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(state.mutex);
    state.message = message;
    AppLogger::coreData().error("The library file is damaged: {}", message);
    if (!state.marker.empty()) {
        const int fd = ::open(state.marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const ssize_t written = ::write(fd, message.data(), message.size());
            if (written < 0) AppLogger::coreData().error("The library's repair mark could not be written");
            ::close(fd);
        } else if (errno != EEXIST) {
            AppLogger::coreData().error("The library's repair mark could not be made: {}", std::strerror(errno));
        }
    }
    if (StoreNotifier* notifier = state.notifier) {
        const QString text = QString::fromStdString(message);
        postQueued(notifier, [notifier, text] { emit notifier->damaged(text); });
    }
}

// How often the open store's file is looked at (a stat on the notifier's thread).
constexpr int kFileCheckMilliseconds = 3000;

// Watches the open store's file for what no query may meet for a long time, its pages being in the
// connections' caches: the file emptied by another program, or another file put in its place on
// the same disk. Either is damage: the windows say so and the next opening repairs what it can. A
// file that cannot be looked at (its disk gone for a while) is left to the queries.
void watchStoreFile(StoreNotifier* notifier, const std::shared_ptr<StoreDamageState>& state,
                    const std::filesystem::path& path) {
    struct stat opened {};
    if (::stat(path.c_str(), &opened) != 0) return;
    postQueued(notifier, [notifier, state, path, device = opened.st_dev, inode = opened.st_ino] {
        auto* timer = new QTimer(notifier);
        timer->setInterval(kFileCheckMilliseconds);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, state, path, device, inode] {
            struct stat now {};
            if (::stat(path.c_str(), &now) != 0) return;
            const bool replaced = now.st_dev == device && now.st_ino != inode;
            if (!replaced && now.st_size != 0) return;
            timer->stop();
            markDamaged(*state, replaced ? "it was replaced while open"
                                         : "it was cut short while open");
        });
        timer->start();
    });
}

}  // namespace

std::filesystem::path LibraryStore::repairMarkerPath(const std::filesystem::path& path) {
    std::filesystem::path marker = path;
    marker += "-repair";
    return marker;
}

bool LibraryStore::isDamaged() const { return damage_->damaged.load(std::memory_order_acquire); }

std::optional<std::string> LibraryStore::damage() const {
    if (!isDamaged()) return std::nullopt;
    std::lock_guard lock(damage_->mutex);
    return damage_->message;
}

void LibraryStore::noteDamage(const std::string& message) { markDamaged(*damage_, message); }

bool LibraryStore::checkIntegrity() {
    try {
        auto c = openConnection();
        if (const auto problems = quickCheckProblems(*c)) {
            noteDamage(*problems);
            return false;
        }
        return true;
    } catch (const SqliteError& e) {
        // A damaged page that stops the check itself was reported as the error was raised.
        return !isSqliteDamage(e.code());
    } catch (const StoreError& e) {
        return !isSqliteDamage(e.sqliteCode());
    }
}

LibraryStore::LibraryStore(std::filesystem::path path, std::string connectionName, bool inMemory, StoreOptions options)
    : path_(std::move(path)), connectionName_(std::move(connectionName)), inMemory_(inMemory), options_(options),
      notifier_(new StoreNotifier), damage_(std::make_shared<StoreDamageState>()),
      held_(std::make_shared<HeldRecordIds>()) {
    qRegisterMetaType<vardel::ChangeSet>();
    damage_->notifier = notifier_;
    if (!inMemory_) {
        damage_->marker = repairMarkerPath(path_);
        damageWatch_ = std::make_unique<SqliteDamageWatch>(
            path_, [state = damage_](const std::string& message) { markDamaged(*state, message); });
    }
    if (auto* app = QCoreApplication::instance(); app && notifier_->thread() != app->thread())
        notifier_->moveToThread(app->thread());
}

LibraryStore::~LibraryStore() {
    damageWatch_.reset();
    {
        std::lock_guard lock(damage_->mutex);
        damage_->notifier = nullptr;
    }
    viewContextAddress_.store(nullptr, std::memory_order_release);
    detachViewContextListeners();
    // The last reference may go on a pool thread while the notifier's thread is delivering a
    // change set or using the view context: both then go on that thread, after what was queued
    // for it.
    QThread* home = notifier_->thread();
    if (home == nullptr || home == QThread::currentThread() || home->isFinished()) {
        viewContext_.reset();
        delete notifier_;
    } else {
        // The queued call owns the context: when that thread's loop ends before running it (the
        // program quitting while a pool thread let the store go), the call is dropped unrun and the
        // context goes with it instead of being lost.
        if (ObjectContext* context = viewContext_.release())
            QMetaObject::invokeMethod(
                notifier_, [context = std::shared_ptr<ObjectContext>(context)]() mutable { context.reset(); },
                Qt::QueuedConnection);
        notifier_->deleteLater();
    }
    anchor_.reset();
}

void LibraryStore::detachViewContextListeners() {
    QObject::disconnect(mergeConnection_);
    mergeConnection_ = {};
    const bool home = notifier_->thread() == QThread::currentThread();
    for (auto* feed : notifier_->findChildren<MediaChangeFeed*>(QString(), Qt::FindDirectChildrenOnly)) {
        QObject::disconnect(notifier_, nullptr, feed, nullptr);
        if (home)
            delete feed;
        else
            feed->deleteLater();
    }
}

std::shared_ptr<LibraryStore> LibraryStore::openFile(const std::filesystem::path& path, StoreOptions options) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    checkStoreFile(path);
    // A store found damaged while it was in use is checked and repaired before anything reads it;
    // so is one whose opening meets a damaged page.
    const std::filesystem::path marker = repairMarkerPath(path);
    std::optional<std::filesystem::path> setAside;
    bool repaired = false;
    const auto repair = [&] {
        repaired = true;
        if (fileExists(path)) repairStoreFile(path, options, setAside);
        std::filesystem::remove(marker, ec);
    };
    if (fileExists(marker)) repair();
    for (;;) {
        std::shared_ptr<LibraryStore> store(new LibraryStore(path, path.string(), false, options));
        try {
            store->anchor_ = std::make_unique<SqliteConnection>(path.string(), SqliteOpenOptions{});
            configure(*store->anchor_, options, ConnectionRole::background);
            store->anchor_->scalarInt("SELECT count(*) FROM sqlite_master");
            const std::int64_t version = store->anchor_->scalarInt("PRAGMA user_version");
            if (version > currentSchemaVersion())
                throw StoreError(StoreError::Domain::store, StoreError::newerStoreCode, newerStoreText);
            store->anchor_->execute("PRAGMA journal_mode = WAL");
            store->anchor_->execute("PRAGMA synchronous = NORMAL");
            store->migrate(*store->anchor_);
            if (!store->anchor_->scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") &&
                store->anchor_->scalarInt("SELECT count(*) FROM media") >= plannerStatisticsThreshold)
                store->updatePlannerStatistics();
            // The store's own connection stays open for the life of the store; the pages a migration
            // or a reindex read are of no further use to it.
            sqlite3_db_release_memory(store->anchor_->handle());
        } catch (const SqliteError& e) {
            if (!isSqliteDamage(e.code())) throw StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code());
            // The attempt's own damage report is of no use: the repair decides.
            store.reset();
            std::filesystem::remove(marker, ec);
            if (repaired) throw corruptStore(e.what());
            repair();
            continue;
        }
        store->setAside_ = std::move(setAside);
        store->opened_ = true;
        watchStoreFile(store->notifier_, store->damage_, path);
        return store;
    }
}

std::shared_ptr<LibraryStore> LibraryStore::openInMemory(StoreOptions options) {
    std::shared_ptr<LibraryStore> store(new LibraryStore("/dev/null", memoryName(), true, options));
    try {
        store->anchor_ = std::make_unique<SqliteConnection>(store->connectionName_, SqliteOpenOptions{false, true, true});
        configure(*store->anchor_, options, ConnectionRole::background);
        store->migrate(*store->anchor_);
    } catch (const SqliteError& e) {
        throw StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code());
    }
    return store;
}

std::optional<std::int64_t> LibraryStore::storedSchemaVersion(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    try {
        SqliteConnection c(path.string(), SqliteOpenOptions{true, false, false});
        c.scalarInt("SELECT count(*) FROM sqlite_master");
        return c.scalarInt("PRAGMA user_version");
    } catch (const SqliteError&) {
        return std::nullopt;
    }
}

void LibraryStore::migrate(SqliteConnection& connection) {
    SqliteTransaction transaction(connection);
    const std::int64_t version = connection.scalarInt("PRAGMA user_version");
    if (version > currentSchemaVersion())
        throw StoreError(StoreError::Domain::store, StoreError::newerStoreCode, newerStoreText);
    const auto& steps = schemaMigrations();
    for (std::int64_t v = version; v < currentSchemaVersion(); ++v) connection.execute(steps[static_cast<std::size_t>(v)]);
    if (version != currentSchemaVersion())
        connection.execute(fmt::format("PRAGMA user_version = {}", currentSchemaVersion()));
    // Indexes in the file-manager order stay valid only for the collation version that built them.
    const std::string collation = standardCollationVersion();
    auto stored = connection.prepare("SELECT value FROM store_info WHERE key = 'collationVersion'");
    const bool same = stored.step() && stored.columnText(0) == collation;
    stored = SqliteStatement();
    if (!same) {
        connection.execute("REINDEX VARDEL_STANDARD");
        auto update = connection.prepare("INSERT OR REPLACE INTO store_info (key, value) VALUES ('collationVersion', ?)");
        update.bind(1, collation);
        update.run();
    }
    transaction.commit();
}

bool LibraryStore::updatePlannerStatistics() const {
    try {
        auto c = openConnection();
        // A sample of rows per index is enough for the planner's choices and keeps this to
        // milliseconds on large libraries.
        c->execute("PRAGMA analysis_limit = 1000");
        c->execute("ANALYZE");
        return true;
    } catch (const SqliteError&) {
        return false;
    } catch (const StoreError&) {
        return false;
    }
}

std::unique_ptr<SqliteConnection> LibraryStore::openConnection(ConnectionRole role) const {
    try {
        auto c = std::make_unique<SqliteConnection>(connectionName_, SqliteOpenOptions{false, false, inMemory_});
        configure(*c, options_, role);
        if (!inMemory_) {
            c->execute("PRAGMA synchronous = NORMAL");
            const std::int64_t mmapBytes = role == ConnectionRole::main ? options_.mainMmapBytes : options_.backgroundMmapBytes;
            c->execute(fmt::format("PRAGMA mmap_size = {}", std::max<std::int64_t>(mmapBytes, 0)));
            c->execute(fmt::format("PRAGMA journal_size_limit = {}", std::max<std::int64_t>(options_.logSizeLimitBytes, 0)));
            // A file cut short to nothing by another program reads as an empty database: no
            // error, only a library without its tables. It is damage like any other.
            if (opened_ && c->scalarInt("PRAGMA user_version") != currentSchemaVersion()) {
                markDamaged(*damage_, "it was cut short or replaced while open");
                throw corruptStore("the file was cut short or replaced while it was open");
            }
        }
        return c;
    } catch (const SqliteError& e) {
        throw StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code());
    }
}

ObjectContext& LibraryStore::viewContext() {
    std::lock_guard lock(mutex_);
    if (!viewContext_) {
        // The store owns its view context, so the context's reference to the store does not own
        // it: the store goes when its last other reference does.
        viewContext_ = std::make_unique<ObjectContext>(std::shared_ptr<LibraryStore>(std::shared_ptr<LibraryStore>(), this),
                                                       openConnection(ConnectionRole::main));
        ObjectContext* context = viewContext_.get();
        context->trackHeldRecords(held_);
        // The user's edits are saved on this context: each save is on the disk before it returns.
        if (!inMemory_) context->setSavesSynced(true);
        viewContextAddress_.store(context, std::memory_order_release);
        // Browsing reads of large libraries use the cores of the machine, up to eight.
        context->setParallelReads(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
        mergeConnection_ = QObject::connect(notifier_, &StoreNotifier::didSave, notifier_,
                                            [context](const ChangeSet& changes) { context->mergeChanges(changes); });
    }
    return *viewContext_;
}

std::unique_ptr<ObjectContext> LibraryStore::newBackgroundContext() {
    auto context = std::make_unique<ObjectContext>(shared_from_this(), openConnection());
    if (options_.backgroundSavesSynced && !inMemory_) context->setSavesSynced(true);
    return context;
}

QFuture<void> LibraryStore::performBackgroundTask(std::function<void(ObjectContext&)> task) {
    auto self = shared_from_this();
    return runHandedOver([self, task = std::move(task)] {
        auto context = self->newBackgroundContext();
        task(*context);
    });
}

namespace {

// Change sets of at least this many records are freed on the thread pool after their notification.
constexpr std::size_t freeOffGuiThreadFrom = 2048;

std::size_t recordCount(const ChangeSet& changes) {
    std::size_t n = 0;
    for (const auto& [entity, c] : changes.entities) n += c.inserted.size() + c.updated.size() + c.deleted.size();
    return n;
}

}  // namespace

void LibraryStore::publish(ChangeSet changes, SqliteConnection* reader) const {
    const ObjectContext* view = viewContextAddress_.load(std::memory_order_acquire);
    const bool forView = view != nullptr && changes.source != view;
    const bool withMedia = mediaSummaries_.load(std::memory_order_acquire);
    std::shared_ptr<PreparedChanges> prepared;
    if (forView || withMedia) prepared = PreparedChanges::prepare(changes, withMedia);

    std::lock_guard lock(publishMutex_);
    if (prepared && forView && reader != nullptr) prepared->readHeldRows(changes, *held_, *reader);
    changes.prepared = std::move(prepared);
    const bool large = recordCount(changes) >= freeOffGuiThreadFrom;
    auto shared = std::make_shared<ChangeSet>(std::move(changes));
    StoreNotifier* notifier = notifier_;
    postQueued(notifier, [notifier, shared = std::move(shared), large]() mutable {
        emit notifier->didSave(*shared);
        // Tens of thousands of entries take milliseconds to free: not on the GUI thread.
        // The listeners read it here: the pool thread takes it over from this thread before freeing it.
        if (large) (void)runHandedOver([done = std::move(shared)]() mutable { done.reset(); });
    });
}

void LibraryStore::close() {
    std::lock_guard lock(mutex_);
    viewContextAddress_.store(nullptr, std::memory_order_release);
    detachViewContextListeners();
    viewContext_.reset();
    anchor_.reset();
}

}  // namespace vardel

#include "moc_library_store.cpp"
