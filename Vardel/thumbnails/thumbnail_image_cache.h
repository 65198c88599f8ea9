#pragma once

// The memory cache of decoded thumbnails that the tiles show and the full-size viewer reads: keyed
// by text ("t2_<MEDIA UUID>_<content key>"), bounded by cost (bytes) and by count, least recently
// used out first. Nothing is written to disk: the thumbnail files are the disk cache. A miss is
// loaded from the thumbnail file on a worker thread; every asker of one key shares one decode and
// hears its result on the GUI thread, failure included (a missing, truncated or undecodable file).
//
// The loads wait in one queue that the decode threads take newest first: what was asked last (the
// screen a scroll stopped on) is decoded before what was asked on the way there, and a load asked
// ahead (a picture just off screen) only when no other waits. An asker that no
// longer needs a picture withdraws; a load whose askers all withdrew before its decode started is
// dropped unread.

#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace vardel {

// "t2_", the id's upper-case text, "_" and the content key.
QString thumbnailCacheKey(const QUuid& id, std::string_view contentKey);
// The key of the same thumbnail decoded from its file's small stored copy: the key and "_small".
QString smallThumbnailCacheKey(const QString& key);

class ThumbnailImageCache : public QObject {
    Q_OBJECT
public:
    // The limits the application gives the shared cache at start-up.
    static constexpr std::int64_t defaultCostLimit = 262144000;  // 250 MiB
    static constexpr int defaultCountLimit = 200;

    explicit ThumbnailImageCache(std::int64_t costLimit = defaultCostLimit, int countLimit = defaultCountLimit,
                                 QObject* parent = nullptr);
    ~ThumbnailImageCache() override;
    // The process's cache, made on first use on the GUI thread.
    static ThumbnailImageCache& shared();

    void setLimits(std::int64_t costLimit, int countLimit);
    std::int64_t costLimit() const { return costLimit_; }
    int countLimit() const { return countLimit_; }

    // The picture under key, which becomes the most recently used; null on a miss. Allocates
    // nothing.
    const QPixmap* find(const QString& key);
    bool contains(const QString& key) const { return entries_.contains(key); }
    // Memory only; a picture costing more than the whole limit is not kept.
    void insert(const QString& key, const QPixmap& picture);
    // The same picture under a second key, when the first key holds one; false otherwise.
    bool copy(const QString& fromKey, const QString& toKey);
    void remove(const QString& key);
    void removeAll();

    std::int64_t totalCost() const { return totalCost_; }
    int count() const { return static_cast<int>(entries_.size()); }

    // Loads the file into the cache under key unless it is there; done(true) runs when the picture
    // is in the cache (at once on a hit), done(false) when the file cannot be shown. The callbacks
    // run on the GUI thread, in the order they were given; they are dropped with their owner.
    // Asking again for a key that waits moves it to the front of the queue. The decodes start
    // once the event loop turns.
    // A load asked ahead waits behind every other; asked again to be shown, it moves up.
    // With coverSide > 0 the file's smallest stored copy that covers a square of that side is
    // decoded when it has one (see decodeFile); the key should then name that size, since the
    // picture kept under it is smaller than the file's own.
    enum class Priority { shown, ahead };
    void load(const QString& key, const std::filesystem::path& file, QObject* owner, std::function<void(bool)> done,
              Priority priority = Priority::shown, int coverSide = 0);
    // A load waiting ahead is now to be shown: it moves up as if asked to be shown just now.
    void raise(const QString& key);
    // owner no longer waits for key: its callbacks for it will not run. A load nobody else waits
    // for is dropped unless its decode runs already (its picture is then kept as usual).
    void withdraw(const QString& key, QObject* owner);
    // Decodes waiting or running.
    int pendingLoads() const { return static_cast<int>(pending_.size()); }
    // Whether key waits for a decode thread (asked, not started).
    bool isQueued(const QString& key) const;

    // What the decode threads did since the cache was made: decodes started, and loads dropped
    // before their decode because every asker withdrew.
    struct Counters {
        std::int64_t decodesStarted = 0;
        std::int64_t loadsDropped = 0;
    };
    const Counters& counters() const { return counters_; }
    // Newest asked first (the default), or in the order asked, a key asked again keeping its place
    // (the benchmark's earlier way, to compare).
    void setNewestFirst(bool newestFirst) { newestFirst_ = newestFirst; }
    // The most decodes running at once: half the processors this process may use, 2 to 4, unless
    // set. (A view that scrolls fast asks for no decodes, so the threads only shorten the wait for
    // the screen where it stops.)
    void setDecodeThreads(int threads);
    int decodeThreads() const { return decodeThreads_; }
    // The loads to be shown that wait now (a screen where a fast scroll stopped) are decoded on up
    // to burstThreads at once; once none to be shown waits, the decodes go back to decodeThreads
    // (those running finish). Nothing changes when none waits.
    void burst();
    bool bursting() const { return bursting_; }
    // The most decodes of a burst: the processors this process may use, 2 to 8, unless set.
    void setBurstThreads(int threads) { burstThreads_ = std::max(threads, 1); }
    int burstThreads() const { return burstThreads_; }
    // Runs on the decode thread before each decode, with the key (for tests that hold decodes
    // at a gate and watch their order); decodes started after it is set run it.
    void setBeforeDecode(std::function<void(const QString& key)> hook) { beforeDecode_ = std::move(hook); }

    // Decodes a thumbnail file; none when it cannot be read. Runs on any thread. With coverSide > 0,
    // a HEIC file's stored copy whose shorter side is at least coverSide, when it has one.
    static std::optional<QImage> decodeFile(const std::filesystem::path& file, int coverSide = 0);

private:
    struct Entry {
        QPixmap picture;
        std::int64_t cost = 0;
        std::list<QString>::iterator position;
    };
    struct Waiter {
        QPointer<QObject> owner;
        bool hasOwner = false;
        std::function<void(bool)> done;
    };
    struct Pending {
        std::vector<Waiter> waiters;
        std::filesystem::path file;
        std::uint64_t serial = 0;  // its place in queue_ while it waits
        Priority priority = Priority::shown;
        int coverSide = 0;
        bool started = false;
    };

    void startDecodes();
    bool shownWaits() const;
    // How many decodes may run now: the burst's threads while a burst lasts, else the usual ones.
    int decodeLimit() const { return bursting_ ? std::max(decodeThreads_, burstThreads_) : decodeThreads_; }
    void finishLoad(const QString& key, std::optional<QImage> image);
    void evict();

    std::int64_t costLimit_;
    int countLimit_;
    QHash<QString, Entry> entries_;
    std::list<QString> order_;  // most recently used first
    std::int64_t totalCost_ = 0;
    QHash<QString, Pending> pending_;
    // The loads not started, by rank (shown above ahead) and serial: the last one is the newest
    // of the highest rank.
    using Place = std::pair<int, std::uint64_t>;
    static Place placeOf(const Pending& p) { return {p.priority == Priority::shown ? 1 : 0, p.serial}; }
    std::map<Place, QString> queue_;
    std::uint64_t nextSerial_ = 1;
    int running_ = 0;
    bool startScheduled_ = false;
    bool newestFirst_ = true;
    int decodeThreads_;
    int burstThreads_;
    bool bursting_ = false;
    Counters counters_;
    std::function<void(const QString&)> beforeDecode_;
    QThreadPool decoders_;
};

}  // namespace vardel
