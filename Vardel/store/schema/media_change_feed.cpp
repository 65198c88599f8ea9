/*
 * Groups the media records of a saved change set by project and passes the result on as coalesced
 * signals. PreparedMediaSummary::prepare sorts what the change set itself can tell and lists the
 * rest in unknown; complete resolves that list through an ObjectContext. MediaChangeFeed::deliver
 * runs these steps, or takes over a summary prepared earlier, and emits it; each
 * MediaChangeSubscription then picks its part, filters it and decides by two time rules when to
 * trigger. complete needs the change set that prepare saw, because unknown holds indexes into its
 * updated list.
 */
#include "Vardel/store/schema/media_change_feed.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/media_changes.h"
#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/prepared_changes.h"

namespace vardel {

void MediaChange::combine(const MediaChange& other) {
    mediaIDs.unite(other.mediaIDs);
    changedKeys.insert(other.changedKeys.begin(), other.changedKeys.end());
    hasUnknownKeys = hasUnknownKeys || other.hasUnknownKeys;
    hasInsertionsOrDeletions = hasInsertionsOrDeletions || other.hasInsertionsOrDeletions;
}

// A project without an entry still gets the unscoped change, since a record of unknown project
// might belong to it. With entry A: x and unscoped y, A gets x and y combined and B gets y alone;
// without y, B gets nothing.
std::optional<MediaChange> MediaChangeSummary::change(const QUuid& projectID) const {
    const auto it = byProject.find(projectID);
    if (it == byProject.end()) return unscoped;
    MediaChange c = it->second;
    if (unscoped) c.combine(*unscoped);
    return c;
}

MediaChange MediaChangeSummary::merged() const {
    MediaChange c = unscoped.value_or(MediaChange{});
    for (const auto& [project, change] : byProject) c.combine(change);
    return c;
}

namespace {

// The out flag keeps two empty results apart: a registered record without a project, which needs
// no fetch, and an id not registered as media, which complete() has to fetch.
std::optional<QUuid> projectOfRegistered(ObjectContext& context, const QUuid& id, bool& registered) {
    registered = false;
    auto object = context.registeredObject(id);
    if (!object || object->entity().name != MediaEntity::entityName) return std::nullopt;
    registered = true;
    return uuidFromValue(object->value(MediaEntity::aProject));
}

}  // namespace

namespace {

// The change a record of that project (or of none) goes into.
class SummaryTargets {
public:
    explicit SummaryTargets(MediaChangeSummary& summary) : summary_(summary) {}
    MediaChange& operator()(const std::optional<QUuid>& project) {
        // Records of one save mostly share a project: skip the map look-up for runs of them.
        if (last_ != nullptr && lastProject_ == project) return *last_;
        if (project) {
            last_ = &summary_.byProject[*project];
        } else {
            if (!summary_.unscoped) summary_.unscoped = MediaChange{};
            last_ = &*summary_.unscoped;
        }
        lastProject_ = project;
        return *last_;
    }

private:
    MediaChangeSummary& summary_;
    // Stays valid between calls, because std::map never moves its nodes and unscoped is filled at
    // most once. Null until the first call: lastProject_ starts empty too, so without the null
    // test a first record of no project would match it and dereference null.
    MediaChange* last_ = nullptr;
    std::optional<QUuid> lastProject_;
};

void addInsertedOrDeleted(MediaChange& c, const QUuid& id) {
    c.mediaIDs.insert(id);
    c.hasInsertionsOrDeletions = true;
}

// An update that lists no keys could have changed anything, so it sets hasUnknownKeys instead of
// passing as a change of nothing.
void addUpdated(MediaChange& c, const QUuid& id, const std::vector<std::string>& keys) {
    c.mediaIDs.insert(id);
    c.changedKeys.insert(keys.begin(), keys.end());
    if (keys.empty()) c.hasUnknownKeys = true;
}

// The projects a change set names for its inserted and updated records. They mostly come in the
// order of the records, so a cursor answers most look-ups; a hash of them answers the rest.
class NamedProjects {
public:
    explicit NamedProjects(const std::vector<std::pair<QUuid, QUuid>>& owners) : owners_(owners) {}
    // The cursor moves only on a hit. For owners a, b and look-ups a, x, b, the cursor answers a,
    // x goes to the hash and gives null, and b is still next for the cursor. If a look-up skips an
    // owner, the cursor waits there and the hash, filled once, answers the others.
    const QUuid* find(const QUuid& id) {
        if (next_ < owners_.size() && owners_[next_].first == id) return &owners_[next_++].second;
        if (!hashed_) {
            byId_.reserve(static_cast<qsizetype>(owners_.size()));
            for (const auto& [record, project] : owners_) byId_.insert(record, project);
            hashed_ = true;
        }
        const auto found = byId_.constFind(id);
        return found == byId_.constEnd() ? nullptr : &*found;
    }

private:
    // Only referenced, so the change set must outlive this object; find() also returns pointers
    // into it.
    const std::vector<std::pair<QUuid, QUuid>>& owners_;
    std::size_t next_ = 0;
    bool hashed_ = false;
    QHash<QUuid, QUuid> byId_;
};

const EntityChanges* mediaChanges(const ChangeSet& changes) {
    const auto it = changes.entities.find(std::string(MediaEntity::entityName));
    if (it == changes.entities.end()) return nullptr;
    const EntityChanges& media = it->second;
    if (media.inserted.empty() && media.updated.empty() && media.deleted.empty()) return nullptr;
    return &media;
}

}  // namespace

std::optional<PreparedMediaSummary> PreparedMediaSummary::prepare(const ChangeSet& changes) {
    const EntityChanges* found = mediaChanges(changes);
    if (found == nullptr) return std::nullopt;
    const EntityChanges& media = *found;

    NamedProjects projects(media.owners);
    PreparedMediaSummary prepared;
    SummaryTargets target(prepared.summary);
    for (const QUuid& id : media.inserted) {
        if (const QUuid* project = projects.find(id)) addInsertedOrDeleted(target(*project), id);
        else prepared.unknown.emplace_back(id, -1);
    }
    // Runs of records with the same keys in the same change add their keys once.
    const MediaChange* lastChange = nullptr;
    const std::vector<std::string>* lastKeys = nullptr;
    for (std::size_t i = 0; i < media.updated.size(); ++i) {
        const auto& [id, keys] = media.updated[i];
        const QUuid* project = projects.find(id);
        if (project == nullptr) {
            prepared.unknown.emplace_back(id, static_cast<std::ptrdiff_t>(i));
            continue;
        }
        MediaChange& c = target(*project);
        // The address of c stands for the project, as each project has one MediaChange. lastKeys
        // is set together with lastChange, so it is not null once the addresses match. The keys,
        // or hasUnknownKeys for an empty list, are in c already, which leaves just the id to add.
        if (&c == lastChange && keys == *lastKeys) {
            c.mediaIDs.insert(id);
            continue;
        }
        addUpdated(c, id, keys);
        lastChange = &c;
        lastKeys = &keys;
    }
    // The store names the project each deleted record belonged to; one it cannot name makes the
    // change unscoped, so that it reaches the listeners of every project.
    QHash<QUuid, QUuid> owners;
    for (const auto& [id, project] : media.deletedOwners) owners.insert(id, project);
    for (const QUuid& id : media.deleted) {
        const auto owner = owners.constFind(id);
        addInsertedOrDeleted(target(owner != owners.constEnd() ? std::optional<QUuid>(*owner) : std::nullopt), id);
    }
    return prepared;
}

// Fills in a copy, so the prepared summary stays as it was; with nothing unknown the context is
// not touched.
MediaChangeSummary PreparedMediaSummary::complete(const ChangeSet& changes, ObjectContext& context) const {
    if (unknown.empty()) return summary;
    const EntityChanges* media = mediaChanges(changes);
    // Registered records answer at once; the remainder comes in one fetch of their ids.
    QHash<QUuid, std::optional<QUuid>> projects;
    std::vector<QUuid> missing;
    for (const auto& [id, index] : unknown) {
        if (projects.contains(id)) continue;
        bool registered = false;
        auto project = projectOfRegistered(context, id, registered);
        if (registered) projects.insert(id, project);
        else missing.push_back(id);
    }
    if (!missing.empty()) {
        FetchRequest request;
        request.entityName = std::string(MediaEntity::entityName);
        request.predicate = Predicate::idIn(std::move(missing));
        for (const auto& row : context.fetchValues(request, {"id", "project"}))
            if (auto id = uuidFromValue(row[0])) projects.insert(*id, uuidFromValue(row[1]));
    }
    MediaChangeSummary out = summary;
    SummaryTargets target(out);
    for (const auto& [id, index] : unknown) {
        // An id that neither step resolved has no entry, and value() then gives an empty optional,
        // so the record lands in the unscoped change like one without a project.
        MediaChange& c = target(projects.value(id));
        if (index < 0 || media == nullptr) addInsertedOrDeleted(c, id);
        else addUpdated(c, id, media->updated[static_cast<std::size_t>(index)].second);
    }
    return out;
}

std::optional<MediaChangeSummary> MediaChangeSummary::fromChangeSet(const ChangeSet& changes, ObjectContext& context) {
    auto prepared = PreparedMediaSummary::prepare(changes);
    if (!prepared) return std::nullopt;
    return prepared->complete(changes, context);
}

// The notifier is the feed's parent and so serves as registry and owner: a second call finds the
// child made by the first, and Qt deletes the feed with the notifier.
MediaChangeFeed& MediaChangeFeed::of(LibraryStore& store) {
    StoreNotifier& notifier = store.notifier();
    if (auto* existing = notifier.findChild<MediaChangeFeed*>(QString(), Qt::FindDirectChildrenOnly)) return *existing;
    return *new MediaChangeFeed(store, store.viewContext(), &notifier);
}

MediaChangeFeed::MediaChangeFeed(LibraryStore& store, ObjectContext& context, QObject* parent)
    : QObject(parent), context_(context) {
    // The static runs the registration once per process; queued signal connections need the type
    // registered to copy a summary.
    static const int registered = qRegisterMetaType<vardel::MediaChangeSummary>();
    (void)registered;
    connect(&store.notifier(), &StoreNotifier::didSave, this, &MediaChangeFeed::deliver);
    // Saves from now on carry most of their summary, made on the saving thread.
    store.prepareMediaSummaries();
}

void MediaChangeFeed::deliver(const ChangeSet& changes) {
    std::optional<MediaChangeSummary> summary;
    try {
        // The saving thread has mostly made the summary already; the view context adds the
        // records of unknown project.
        if (changes.prepared && changes.prepared->media) {
            // A prepared value that is present but empty says the save touched no media, so
            // nothing is published.
            if (const auto& media = *changes.prepared->media) summary = media->complete(changes, context_);
        } else {
            summary = MediaChangeSummary::fromChangeSet(changes, context_);
        }
    } catch (const std::exception& e) {
        // Without the projects every change becomes unscoped, so that no listener misses it.
        AppLogger::coreData().error("Failed to fetch MediaEntity: {}", priv(std::string(e.what())));
        const auto it = changes.entities.find(std::string(MediaEntity::entityName));
        MediaChange c;
        c.hasUnknownKeys = true;
        c.hasInsertionsOrDeletions = !it->second.inserted.empty() || !it->second.deleted.empty();
        for (const QUuid& id : it->second.inserted) c.mediaIDs.insert(id);
        for (const auto& [id, keys] : it->second.updated) {
            c.mediaIDs.insert(id);
            c.changedKeys.insert(keys.begin(), keys.end());
        }
        for (const QUuid& id : it->second.deleted) c.mediaIDs.insert(id);
        summary = MediaChangeSummary{};
        summary->unscoped = c;
    }
    // The summary goes out first: if it makes a subscription hold back its trigger, the
    // contextSavedMedia of the same save can still release it. Saves from other contexts do not
    // release held triggers.
    if (summary) emit summaryPublished(*summary);
    if (changes.source == &context_ && BrowsingQueries::changeSetTouchesMedia(changes)) emit contextSavedMedia();
}

std::unique_ptr<MediaChangeSubscription> MediaChangeFeed::subscribe(const QUuid& projectID, Filter filter,
                                                                    std::shared_ptr<FeedClock> clock) {
    return std::unique_ptr<MediaChangeSubscription>(
        new MediaChangeSubscription(*this, projectID, std::move(filter), std::move(clock), false));
}

std::unique_ptr<MediaChangeSubscription> MediaChangeFeed::subscribeAll(Filter filter,
                                                                       std::shared_ptr<FeedClock> clock) {
    // An empty project id makes receive() use merged(), which folds in every project's change.
    return std::unique_ptr<MediaChangeSubscription>(
        new MediaChangeSubscription(*this, std::nullopt, std::move(filter), std::move(clock), false));
}

std::unique_ptr<MediaChangeSubscription> MediaChangeFeed::reloadTriggers(const QUuid& projectID, Filter filter,
                                                                         std::shared_ptr<FeedClock> clock) {
    return std::unique_ptr<MediaChangeSubscription>(
        new MediaChangeSubscription(*this, projectID, std::move(filter), std::move(clock), true));
}

MediaChangeSubscription::MediaChangeSubscription(MediaChangeFeed& feed, std::optional<QUuid> projectID,
                                                 MediaChangeFeed::Filter filter, std::shared_ptr<FeedClock> clock,
                                                 bool deferWhileUnsaved)
    : feed_(&feed), projectID_(projectID), filter_(std::move(filter)), clock_(std::move(clock)),
      deferWhileUnsaved_(deferWhileUnsaved) {
    connect(&feed, &MediaChangeFeed::summaryPublished, this, &MediaChangeSubscription::receive);
    if (deferWhileUnsaved_)
        connect(&feed, &MediaChangeFeed::contextSavedMedia, this, [this] {
            if (awaitingSave_) {
                // Cleared before the signal, so a save made by a listener meanwhile does not
                // release the same trigger again.
                awaitingSave_ = false;
                emit triggered();
            }
        });
}

MediaChangeSubscription::~MediaChangeSubscription() {
    // The timer callback captures this, so a pending one must not outlive the subscription.
    if (quietTimer_ != 0) clock_->cancelTimer(quietTimer_);
}

void MediaChangeSubscription::receive(const MediaChangeSummary& summary) {
    std::optional<MediaChange> change = projectID_ ? summary.change(*projectID_) : summary.merged();
    // Rejected changes return before the timers, so they neither prolong the quiet wait nor open a
    // window. An empty filter accepts every change.
    if (!change || (filter_ && !filter_(*change))) return;

    // Quiet branch: restart the 200 ms wait.
    if (quietTimer_ != 0) clock_->cancelTimer(quietTimer_);
    quietTimer_ = clock_->startTimer(quietDelay, [this] { quietFired(); });

    // Maximum-wait branch: the first change opens the window, the first one a second or more later
    // closes it with an event.
    const auto now = clock_->now();
    // With a change every 150 ms from 0 on, each one restarts the quiet timer. At 900 the window
    // is still open; at 1050 it is past 1000, so an event fires and the window closes. If nothing
    // follows, the quiet timer fires another at 1250.
    if (!windowStart_) {
        windowStart_ = now;
    } else if (now - *windowStart_ >= maxWait) {
        windowStart_.reset();
        fire();
    }
}

void MediaChangeSubscription::quietFired() {
    quietTimer_ = 0;
    windowStart_.reset();
    fire();
}

void MediaChangeSubscription::fire() {
    // feed_ turns null when the feed is destroyed, and the trigger then goes out directly.
    // awaitingSave_ is a flag and no counter, so several held events come out as one.
    if (deferWhileUnsaved_ && feed_ && BrowsingQueries::hasUnsavedMediaChanges(feed_->context())) {
        awaitingSave_ = true;
        return;
    }
    emit triggered();
}

}  // namespace vardel

#include "moc_media_change_feed.cpp"
