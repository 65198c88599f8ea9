/*
 * Opens or creates a library database, brings its schema up to date and hands out the connections
 * and contexts that work on it. An open checks the file, migrates it on an anchor connection and
 * keeps that connection until close() or the destructor; contexts work on connections of their
 * own. Saves come back through publish, which prepares the change set on the saving thread and
 * queues it to the notifier, whose thread delivers it to the view context and the other listeners.
 * Teardown therefore detaches the listeners before it frees the view context or the notifier.
 */
#include "Vardel/store/library_store.h"

#include "Vardel/store/entity_description.h"
#include "Vardel/store/media_change_feed.h"
#include "Vardel/store/object_context.h"
#include "Vardel/store/predicate.h"
#include "Vardel/store/prepared_changes.h"
#include "Vardel/store/sqlite_database.h"
#include "Vardel/store/store_error.h"
#include "Vardel/store/text_folding.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace vardel {

namespace {

constexpr const char* newerStoreText = "The library was written by a newer version of Vardel.";

// The store's domain makes reportedCode() return 259 for these errors instead of 0.
StoreError corruptStore(const std::string& detail) {
    return StoreError(StoreError::Domain::store, StoreError::corruptFileCode,
                      fmt::format("The library file is damaged and could not be opened ({}).", detail));
}

// Joins four bytes in the order SQLite's file header uses, whatever the host's own order is: 00 00
// 01 02 gives 258.
std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Refuses files that SQLite would open but that cannot hold the library: empty or cut short.
void checkStoreFile(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing file passes, since only a file that exists can be damaged.
    if (!std::filesystem::exists(path, ec)) return;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw corruptStore(ec.message());
    std::filesystem::path wal = path;
    wal += "-wal";
    const auto walSize = std::filesystem::exists(wal, ec) ? std::filesystem::file_size(wal, ec) : 0;
    // In WAL mode committed pages may still be in the log alone, so an empty main file counts as
    // damaged only when the log is empty or missing too.
    if (size == 0) {
        if (walSize == 0) throw corruptStore("the file is empty");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 100> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    // The header's magic is 15 characters and a terminating zero, hence 16 bytes. A file under 100
    // bytes fails on gcount before its header is looked at.
    if (in.gcount() < 100 || std::memcmp(header.data(), "SQLite format 3", 16) != 0)
        throw corruptStore("not a library database");
    // The page size is a 16-bit big-endian number, which cannot hold 65536; the format writes that
    // size as 1. Bytes 10 00 give 4096, bytes 00 01 give 65536.
    std::uint32_t pageSize = (std::uint32_t{header[16]} << 8) | header[17];
    if (pageSize == 1) pageSize = 65536;
    const std::uint32_t pageCount = bigEndian32(&header[28]);
    // The header's page count holds only while the change counter at 24 equals the number at 92;
    // otherwise it may be stale and the size is not judged.
    const bool countValid = bigEndian32(&header[24]) == bigEndian32(&header[92]);
    // With a log present the file may rightly be shorter than its page count. Without one, 300
    // pages of 4096 bytes need 1,228,800 bytes, and a shorter file is refused. The product is
    // widened because it can exceed 32 bits.
    if (countValid && walSize == 0 && static_cast<std::uintmax_t>(pageCount) * pageSize > size)
        throw corruptStore("the file is truncated");
}

// These are settings SQLite keeps per connection and not in the file, so the anchor and the
// working connections all pass through here. The busy timeout is set first and so already covers
// the statements after it.
void configure(SqliteConnection& c, const StoreOptions& options, ConnectionRole role) {
    c.setBusyTimeout(options.busyTimeoutMilliseconds);
    c.execute("PRAGMA foreign_keys = ON");
    // The size is floored at 64 before it is negated: an option of 0 still gives -64, while 8192
    // gives -8192.
    const int cacheKilobytes = role == ConnectionRole::main ? options.mainCacheKilobytes : options.backgroundCacheKilobytes;
    // A negative cache size is a size in KiB rather than a number of pages.
    c.execute(fmt::format("PRAGMA cache_size = {}", -std::max(cacheKilobytes, 64)));
    c.execute("PRAGMA temp_store = MEMORY");
    registerStoreFunctions(c.handle());
}

// Connections that open the same memdb name share one database, so each in-memory store needs a
// name of its own and its connections must all use that one.
std::string memoryName() {
    static std::atomic<int> counter{0};
    return fmt::format("file:/vardel-memory-{}-{}?vfs=memdb", QUuid::createUuid().toString(QUuid::Id128).toStdString(),
                       counter.fetch_add(1));
}

}  // namespace

LibraryStore::LibraryStore(std::filesystem::path path, std::string connectionName, bool inMemory, StoreOptions options)
    : path_(std::move(path)), connectionName_(std::move(connectionName)), inMemory_(inMemory), options_(options),
      notifier_(new StoreNotifier), held_(std::make_shared<HeldRecordIds>()) {
    // A queued connection to didSave has to copy its argument, which Qt does only for a registered
    // type.
    qRegisterMetaType<vardel::ChangeSet>();
    // Queued notifications run on the notifier's thread, so a store built on another thread moves
    // it to the application's. Without an application object it stays where it was made.
    if (auto* app = QCoreApplication::instance(); app && notifier_->thread() != app->thread())
        notifier_->moveToThread(app->thread());
}

LibraryStore::~LibraryStore() {
    viewContextAddress_.store(nullptr, std::memory_order_release);
    detachViewContextListeners();
    // The last reference may go on a pool thread while the notifier's thread is delivering a
    // change set or using the view context: both then go on that thread, after what was queued
    // for it.
    QThread* home = notifier_->thread();
    // A finished thread handles no more events, so anything queued to it would not be freed; in
    // that case both are deleted right here.
    if (home == nullptr || home == QThread::currentThread() || home->isFinished()) {
        viewContext_.reset();
        delete notifier_;
    } else {
        // Queued ahead of deleteLater because the notifier is the receiver: Qt drops calls still
        // queued for an object that is gone, and the context would leak.
        if (ObjectContext* context = viewContext_.release())
            QMetaObject::invokeMethod(notifier_, [context] { delete context; }, Qt::QueuedConnection);
        notifier_->deleteLater();
    }
    anchor_.reset();
}

// The didSave connection holds the view context's raw address, so this has to run before the
// context is freed.
void LibraryStore::detachViewContextListeners() {
    QObject::disconnect(mergeConnection_);
    mergeConnection_ = {};
    const bool home = notifier_->thread() == QThread::currentThread();
    for (auto* feed : notifier_->findChildren<MediaChangeFeed*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Disconnected first, so that a feed whose deletion is only queued hears of no further
        // save.
        QObject::disconnect(notifier_, nullptr, feed, nullptr);
        if (home)
            delete feed;
        else
            feed->deleteLater();
    }
}

// The order of the steps matters: the file is checked before SQLite opens it, and its version is
// read before WAL mode is set, because that mode is stored in the file and a library of a newer
// version is to be refused unchanged.
std::shared_ptr<LibraryStore> LibraryStore::openFile(const std::filesystem::path& path, StoreOptions options) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    checkStoreFile(path);
    std::shared_ptr<LibraryStore> store(new LibraryStore(path, path.string(), false, options));
    try {
        store->anchor_ = std::make_unique<SqliteConnection>(path.string(), SqliteOpenOptions{});
        configure(*store->anchor_, options, ConnectionRole::background);
        // SQLite reads the file lazily. This first read brings out a file that is no database, and
        // the catch below reports it as damaged.
        store->anchor_->scalarInt("SELECT count(*) FROM sqlite_master");
        const std::int64_t version = store->anchor_->scalarInt("PRAGMA user_version");
        if (version > currentSchemaVersion())
            throw StoreError(StoreError::Domain::store, StoreError::newerStoreCode, newerStoreText);
        store->anchor_->execute("PRAGMA journal_mode = WAL");
        store->anchor_->execute("PRAGMA synchronous = NORMAL");
        store->migrate(*store->anchor_);
        // ANALYZE creates sqlite_stat1, so a library that has the table is not analyzed again on
        // opening.
        if (!store->anchor_->scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") &&
            store->anchor_->scalarInt("SELECT count(*) FROM media") >= plannerStatisticsThreshold)
            store->updatePlannerStatistics();
        // The store's own connection stays open for the life of the store; the pages a migration
        // or a reindex read are of no further use to it.
        sqlite3_db_release_memory(store->anchor_->handle());
    } catch (const SqliteError& e) {
        if (e.code() == SQLITE_NOTADB || e.code() == SQLITE_CORRUPT) throw corruptStore(e.what());
        throw StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code());
    }
    return store;
}

std::shared_ptr<LibraryStore> LibraryStore::openInMemory(StoreOptions options) {
    std::shared_ptr<LibraryStore> store(new LibraryStore("/dev/null", memoryName(), true, options));
    try {
        // The anchor stays open after the migration because an in-memory database disappears with
        // its last connection.
        store->anchor_ = std::make_unique<SqliteConnection>(store->connectionName_, SqliteOpenOptions{false, true, true});
        configure(*store->anchor_, options, ConnectionRole::background);
        store->migrate(*store->anchor_);
    } catch (const SqliteError& e) {
        throw StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code());
    }
    return store;
}

// Gives nullopt both for a path that is no regular file and for a file SQLite cannot read. An
// answer of 0 is a valid version, that of a database without a schema.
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

// Steps and version number go into one transaction, so that a file does not end up with a new
// schema under an old version. steps[v] leads from v to v + 1: a file at 3 with a current version
// of 5 runs steps[3] and steps[4].
void LibraryStore::migrate(SqliteConnection& connection) {
    SqliteTransaction transaction(connection);
    // Read again inside the transaction, since another process may have migrated the file after
    // openFile looked.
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
    // A missing row counts as a different version, so a new library is stamped here as well.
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

// Missing statistics only cost plan quality, so a failure is returned and not thrown. Both types
// are caught because openConnection has already turned its SQLite errors into StoreError.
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
            // A negative mmap_size would restore SQLite's default limit, so negative options are
            // raised to 0, which turns mapping off.
            const std::int64_t mmapBytes = role == ConnectionRole::main ? options_.mainMmapBytes : options_.backgroundMmapBytes;
            c->execute(fmt::format("PRAGMA mmap_size = {}", std::max<std::int64_t>(mmapBytes, 0)));
        }
        return c;
    } catch (const SqliteError& e) {
        throw StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code());
    }
}

// Made on first use under the lock, so that callers racing for it get the same context. The
// reference holds until close() or the destructor.
ObjectContext& LibraryStore::viewContext() {
    std::lock_guard lock(mutex_);
    if (!viewContext_) {
        // The store owns its view context, so the context's reference to the store does not own
        // it: the store goes when its last other reference does.
        viewContext_ = std::make_unique<ObjectContext>(std::shared_ptr<LibraryStore>(std::shared_ptr<LibraryStore>(), this),
                                                       openConnection(ConnectionRole::main));
        ObjectContext* context = viewContext_.get();
        // held_ lists the records live in this context, which lets a saving thread read their rows
        // without touching the context itself.
        context->trackHeldRecords(held_);
        viewContextAddress_.store(context, std::memory_order_release);
        // Browsing reads of large libraries use the cores of the machine, up to eight.
        context->setParallelReads(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
        mergeConnection_ = QObject::connect(notifier_, &StoreNotifier::didSave, notifier_,
                                            [context](const ChangeSet& changes) { context->mergeChanges(changes); });
    }
    return *viewContext_;
}

// Unlike the view context, this one holds a counted reference and keeps the store alive.
std::unique_ptr<ObjectContext> LibraryStore::newBackgroundContext() {
    return std::make_unique<ObjectContext>(shared_from_this(), openConnection());
}

// The context is made, used and freed on the pool thread, and self keeps the store alive until
// then.
QFuture<void> LibraryStore::performBackgroundTask(std::function<void(ObjectContext&)> task) {
    auto self = shared_from_this();
    return QtConcurrent::run([self, task = std::move(task)] {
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

// Runs after the commit. Reading the held rows and queueing the notification happen under one
// lock, so that notifications arrive in the order their rows were read; otherwise an older row
// could overwrite a newer one in the view context. Without a reader, the merge queries the rows
// itself.
void LibraryStore::publish(ChangeSet changes, SqliteConnection* reader) const {
    const ObjectContext* view = viewContextAddress_.load(std::memory_order_acquire);
    // The address is compared but not followed. A save by the view context needs no rows read for
    // it, because mergeChanges returns at once for its own changes.
    const bool forView = view != nullptr && changes.source != view;
    const bool withMedia = mediaSummaries_.load(std::memory_order_acquire);
    std::shared_ptr<PreparedChanges> prepared;
    if (forView || withMedia) prepared = PreparedChanges::prepare(changes, withMedia);

    std::lock_guard lock(publishMutex_);
    if (prepared && forView && reader != nullptr) prepared->readHeldRows(changes, *held_, *reader);
    changes.prepared = std::move(prepared);
    // Counted here because the move below empties changes.
    const bool large = recordCount(changes) >= freeOffGuiThreadFrom;
    auto shared = std::make_shared<ChangeSet>(std::move(changes));
    // The queued call holds the notifier and not the store, which may be gone when it runs; the
    // destructor queues the notifier's deletion behind it.
    StoreNotifier* notifier = notifier_;
    QMetaObject::invokeMethod(
        notifier,
        [notifier, shared = std::move(shared), large]() mutable {
            emit notifier->didSave(*shared);
            // Tens of thousands of entries take milliseconds to free: not on the GUI thread.
            if (large) QThreadPool::globalInstance()->start([done = std::move(shared)]() mutable { done.reset(); });
        },
        Qt::QueuedConnection);
}

// Frees the view context directly on the calling thread, with no hand-over as in the destructor,
// so the call belongs on the thread that uses that context.
void LibraryStore::close() {
    std::lock_guard lock(mutex_);
    viewContextAddress_.store(nullptr, std::memory_order_release);
    detachViewContextListeners();
    viewContext_.reset();
    anchor_.reset();
}

}  // namespace vardel
