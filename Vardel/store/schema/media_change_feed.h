#pragma once

// The media change feed: turns every committed save of the library (from the main context and
// from background contexts alike) into per-project descriptions of which media records changed and
// which of their attributes, and hands listeners coalesced signals: one 200 ms after a burst of
// changes ends, plus one whenever a change arrives 1 s or more after the current wait began.

#include "Vardel/store/schema/media_change_feed_clock.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class LibraryStore;
class ObjectContext;
struct ChangeSet;

// What changed for one project (or for media whose project is unknown).
struct MediaChange {
    QSet<QUuid> mediaIDs;                // ids of the MediaEntity records concerned
    std::set<std::string> changedKeys;   // attribute and relationship names that changed
    bool hasUnknownKeys = false;         // treat every attribute as possibly changed
    bool hasInsertionsOrDeletions = false;

    bool isEmpty() const {
        return mediaIDs.isEmpty() && changedKeys.empty() && !hasUnknownKeys && !hasInsertionsOrDeletions;
    }
    void combine(const MediaChange& other);
    friend bool operator==(const MediaChange&, const MediaChange&) = default;
};

// Everything one save said about media, by project UUID, plus the media whose project is unknown.
struct MediaChangeSummary {
    std::map<QUuid, MediaChange> byProject;
    std::optional<MediaChange> unscoped;

    // The project's change combined with the unscoped one; absent when neither exists.
    std::optional<MediaChange> change(const QUuid& projectID) const;
    // Every change of the summary in one.
    MediaChange merged() const;
    bool isEmpty() const { return byProject.empty() && !unscoped; }

    // The media part of a committed change set, with the projects of inserted and updated records
    // as the change set names them (its owners), else looked up in the context (its registered
    // records first, then one fetch for the rest), and those of deleted records as the change set
    // names them; media without a known project are unscoped. None when the save touched no
    // media. Throws StoreError when the lookup fails.
    static std::optional<MediaChangeSummary> fromChangeSet(const ChangeSet& changes, ObjectContext& context);
};

// The media summary of a change set as far as the change set alone tells it (made off the GUI
// thread by the store before its notification).
struct PreparedMediaSummary {
    MediaChangeSummary summary;
    // Inserted (index -1) and updated (index into EntityChanges::updated) media records whose
    // project the change set does not name; the context looks them up.
    std::vector<std::pair<QUuid, std::ptrdiff_t>> unknown;

    // None when the save touched no media.
    static std::optional<PreparedMediaSummary> prepare(const ChangeSet& changes);
    // The whole summary: the records of unknown project looked up in the context (registered
    // records first, then one fetch for the rest). Throws StoreError when the lookup fails.
    MediaChangeSummary complete(const ChangeSet& changes, ObjectContext& context) const;
};

class MediaChangeSubscription;

// One feed per store, over its main (view) context, living as long as the store's notifier.
class MediaChangeFeed : public QObject {
    Q_OBJECT
public:
    using Filter = std::function<bool(const MediaChange&)>;

    // The store's feed, made on first use.
    static MediaChangeFeed& of(LibraryStore& store);

    ObjectContext& context() const { return context_; }

    // Coalesced events for one project's changes (and the unscoped ones) that pass the filter.
    // The subscription ends when the returned object is destroyed.
    std::unique_ptr<MediaChangeSubscription> subscribe(const QUuid& projectID, Filter filter,
                                                       std::shared_ptr<FeedClock> clock = FeedClock::system());
    // The same over the changes of all projects.
    std::unique_ptr<MediaChangeSubscription> subscribeAll(Filter filter,
                                                          std::shared_ptr<FeedClock> clock = FeedClock::system());
    // Coalesced project changes that are held back while the main context has unsaved changes and
    // delivered once when its next save touching media is committed.
    std::unique_ptr<MediaChangeSubscription> reloadTriggers(const QUuid& projectID, Filter filter,
                                                            std::shared_ptr<FeedClock> clock = FeedClock::system());

    // Feeds a change set as if the store had published it (the store's own signal calls this).
    void deliver(const ChangeSet& changes);

signals:
    // Uncoalesced: one summary per save that touched media.
    void summaryPublished(const vardel::MediaChangeSummary& summary);
    // A save of the main context itself that touched media.
    void contextSavedMedia();

private:
    MediaChangeFeed(LibraryStore& store, ObjectContext& context, QObject* parent);

    ObjectContext& context_;
};

// A coalescing listener of the feed. Emits triggered() on the feed's thread.
class MediaChangeSubscription : public QObject {
    Q_OBJECT
public:
    static constexpr FeedClock::Duration quietDelay{200};
    static constexpr FeedClock::Duration maxWait{1000};

    ~MediaChangeSubscription() override;

signals:
    void triggered();

private:
    friend class MediaChangeFeed;
    MediaChangeSubscription(MediaChangeFeed& feed, std::optional<QUuid> projectID, MediaChangeFeed::Filter filter,
                            std::shared_ptr<FeedClock> clock, bool deferWhileUnsaved);
    void receive(const MediaChangeSummary& summary);
    void quietFired();
    void fire();

    QPointer<MediaChangeFeed> feed_;
    std::optional<QUuid> projectID_;
    MediaChangeFeed::Filter filter_;
    std::shared_ptr<FeedClock> clock_;
    bool deferWhileUnsaved_;
    bool awaitingSave_ = false;
    FeedClock::TimerId quietTimer_ = 0;
    std::optional<FeedClock::Duration> windowStart_;
};

}  // namespace vardel

Q_DECLARE_METATYPE(vardel::MediaChangeSummary)
