#pragma once

// The library store: one SQLite database (WAL, foreign keys on, a busy timeout, schema versioned
// with user_version), or a named in-memory database that several connections share. Every object
// context gets its own connection; after each commit the store publishes what changed on the
// GUI thread.

#include "Vardel/store/engine/change_set.h"

#include <QFuture>
#include <QObject>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vardel {

class HeldRecordIds;
class ObjectContext;
class SqliteConnection;
class SqliteDamageWatch;
struct StoreDamageState;

// Emits didSave on the thread it lives on (the GUI thread when a QCoreApplication exists).
class StoreNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void didSave(const vardel::ChangeSet& changes);
    // Once, the first time the store's file was found damaged (queued to the notifier's thread).
    void damaged(const QString& message);
};

struct StoreOptions {
    int busyTimeoutMilliseconds = 5000;
    // The main context's connection serves browsing on the GUI thread: a large page cache.
    int mainCacheKilobytes = 65536;
    // Bytes of the store file read through a memory map instead of read(2); none by default. A
    // mapped page that is gone (the file cut short by another program, a removable, network or
    // failing disk under the library) ends the process with SIGBUS at its next read, where a read
    // of that page only fails with an error the store reports. Kept for measuring the difference.
    std::int64_t mainMmapBytes = 0;
    // Every background context (one scan, one pass, one batch operation, one browse load) has a
    // connection of its own and several run at once, so each keeps a small page cache.
    int backgroundCacheKilobytes = 8192;
    std::int64_t backgroundMmapBytes = 0;
    // The write-ahead log's bound: a connection that starts the log over cuts its file back to
    // this size, and a long import has it copied into the store file before it grows past it.
    std::int64_t logSizeLimitBytes = 67108864;
    // Whether background contexts sync every save as the view context does. Off: their bulk
    // writes (a scan's records, which the next scan writes again) reach the disk at the log's
    // checkpoint. Kept for measuring the difference.
    bool backgroundSavesSynced = false;
};

// Which settings a new connection gets.
enum class ConnectionRole { main, background };

class LibraryStore : public std::enable_shared_from_this<LibraryStore> {
public:
    // Opens the store file, creating it and its folder when absent, and migrates it to the current
    // schema. Throws StoreError: code 134100 for a store of a newer version, 259 for a file that is
    // not a readable store, or the SQLite error.
    static std::shared_ptr<LibraryStore> openFile(const std::filesystem::path& path, StoreOptions options = {});
    // A fresh in-memory store shared by all connections of this store.
    static std::shared_ptr<LibraryStore> openInMemory(StoreOptions options = {});

    // The file beside a store that asks its next opening to check and repair it.
    static std::filesystem::path repairMarkerPath(const std::filesystem::path& path);
    // Where a damaged store file went when its opening rebuilt it, if it did.
    const std::optional<std::filesystem::path>& setAsideDamagedFile() const { return setAside_; }

    // The user_version of a store file, read without changing it; none when the file is absent or
    // not a readable SQLite database.
    static std::optional<std::int64_t> storedSchemaVersion(const std::filesystem::path& path);

    ~LibraryStore();
    LibraryStore(const LibraryStore&) = delete;
    LibraryStore& operator=(const LibraryStore&) = delete;

    bool isInMemory() const { return inMemory_; }
    const std::filesystem::path& path() const { return path_; }
    const StoreOptions& options() const { return options_; }

    // A new connection configured for the store (pragmas, functions, collation).
    std::unique_ptr<SqliteConnection> openConnection(ConnectionRole role = ConnectionRole::background) const;

    StoreNotifier& notifier() const { return *notifier_; }

    // Whether a connection to the store's file was told that the file is damaged (a query or a
    // save that failed with SQLITE_CORRUPT or SQLITE_NOTADB, or a failed check), and the first
    // such message. A file store so found leaves the repair marker beside it, so that its next
    // opening checks and repairs it.
    bool isDamaged() const;
    std::optional<std::string> damage() const;
    // Records damage found otherwise than through an error (a check that listed problems).
    void noteDamage(const std::string& message);
    // SQLite's quick check of the whole file, on a connection of its own: true when it found no
    // problem. A problem is recorded as damage. Reads every page: a background task.
    bool checkIntegrity();

    // Gathers the query planner's statistics (a sampled ANALYZE) so that filtered counts and tag
    // queries start from the selective side. Cheap; run after changes of many records. Returns
    // false, having changed nothing, when the statistics cannot be written (a busy or full store).
    bool updatePlannerStatistics() const;
    // Record counts at or above this with no statistics yet get them when a file store opens.
    static constexpr std::int64_t plannerStatisticsThreshold = 1000;

    // The main context, for the GUI thread; it merges the saves of other contexts. It lives as
    // long as the store (until close()) and does not keep the store alive.
    ObjectContext& viewContext();
    // A new context with its own connection, for one background task.
    std::unique_ptr<ObjectContext> newBackgroundContext();
    // Runs the task on the global thread pool with a new background context.
    QFuture<void> performBackgroundTask(std::function<void(ObjectContext&)> task);

    // Publishes a committed change set to didSave, always queued. On the saving thread it first
    // works out what the GUI thread's listeners need (see PreparedChanges), reading the rows the
    // view context holds over reader, the saving context's connection.
    void publish(ChangeSet changes, SqliteConnection* reader = nullptr) const;

    // From now on published change sets carry their media summary (the media change feed asks).
    void prepareMediaSummaries() { mediaSummaries_.store(true, std::memory_order_release); }

    // Closes the view context and the store's own connection: first the view context stops
    // taking in saves and the media change feed over it goes, so that no change set published
    // before or after reaches it. Call it on the notifier's thread (the GUI thread); background
    // contexts must be gone.
    void close();

private:
    LibraryStore(std::filesystem::path path, std::string connectionName, bool inMemory, StoreOptions options);
    void migrate(SqliteConnection& connection);
    // Stops everything that reads the view context from taking in change sets.
    void detachViewContextListeners();

    std::filesystem::path path_;
    std::string connectionName_;
    bool inMemory_;
    StoreOptions options_;
    std::unique_ptr<SqliteConnection> anchor_;
    std::unique_ptr<ObjectContext> viewContext_;
    StoreNotifier* notifier_;
    std::shared_ptr<StoreDamageState> damage_;
    std::unique_ptr<SqliteDamageWatch> damageWatch_;
    std::optional<std::filesystem::path> setAside_;
    // Set once the opening has migrated the file: from then on every new connection must find it.
    bool opened_ = false;
    // The view context's intake of other contexts' saves.
    QMetaObject::Connection mergeConnection_;
    std::mutex mutex_;
    std::shared_ptr<HeldRecordIds> held_;
    std::atomic<const ObjectContext*> viewContextAddress_{nullptr};
    std::atomic<bool> mediaSummaries_{false};
    // Rows are read and their notification posted under this lock, so that notifications reach
    // the GUI thread in the order their rows were read.
    mutable std::mutex publishMutex_;
};

}  // namespace vardel
