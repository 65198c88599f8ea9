/*
 * Answers questions about selected media from remembered results, so that repeated reads need no
 * new query. Ratings, color labels and edit state each keep one answer, stored with the id set
 * asked for and the records it rests on. The store's change feed drives invalidate, which drops
 * answers a change may affect and emits shownChange. Readers then have to ask again, since nothing
 * is refetched here.
 */
#include "Vardel/window/selection_caches.h"

#include "Vardel/fileops/media_service.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

namespace {

std::set<QUuid> toSet(const QSet<QUuid>& ids) { return std::set<QUuid>(ids.begin(), ids.end()); }

// True when the change names records and none of them is among records.
bool spares(const MediaChange& change, const std::set<QUuid>& records) {
    // A change that names no records could concern any of them, so it spares nothing. Without this
    // check the loop would run zero times and report true.
    if (change.mediaIDs.isEmpty()) return false;
    for (const QUuid& id : change.mediaIDs)
        if (records.count(id) != 0) return false;
    return true;
}

bool intersects(const std::set<std::string>& keys, const std::set<std::string>& others) {
    for (const auto& key : keys)
        if (others.count(key) != 0) return true;
    return false;
}

}  // namespace

const std::set<std::string>& SelectionCaches::editRelevantKeys() {
    static const std::set<std::string> keys{"prompt", "editedFields", "hasUserEdits"};
    return keys;
}

SelectionCaches::SelectionCaches(MediaService& mediaService, SelectionModel& selection, QObject* parent)
    : QObject(parent), mediaService_(mediaService), selection_(selection) {
    auto& feed = MediaChangeFeed::of(mediaService.context().store());
    connect(&feed, &MediaChangeFeed::summaryPublished, this,
            [this](const MediaChangeSummary& summary) { invalidate(summary.merged()); });
}

SelectionCaches::~SelectionCaches() = default;

// Only the last id set is remembered: after {A, B}, asking for {A} queries again and replaces the
// answer.
std::set<std::int16_t> SelectionCaches::ratings(const QSet<QUuid>& ids) {
    if (!ratingCache_ || ratingCache_->ids != ids) {
        auto [values, records] = mediaService_.ratings(toSet(ids));
        ratingCache_ = Ratings{ids, std::move(values), std::move(records)};
    }
    return ratingCache_->ratings;
}

std::set<std::optional<std::string>> SelectionCaches::colorLabels(const QSet<QUuid>& ids) {
    if (!colorLabelCache_ || colorLabelCache_->ids != ids) {
        auto [labels, records] = mediaService_.colorLabels(toSet(ids));
        colorLabelCache_ = ColorLabels{ids, std::move(labels), std::move(records)};
    }
    return colorLabelCache_->labels;
}

bool SelectionCaches::hasEdits(const QSet<QUuid>& ids) {
    if (!editsCache_ || editsCache_->ids != ids) {
        auto [edited, records] = mediaService_.editedState(toSet(ids));
        editsCache_ = Edits{ids, edited, std::move(records)};
    }
    return editsCache_->edited;
}

// A cached record is checked again on each hit, because it may have been deleted or given another
// project since. A miss is not remembered, so the next call fetches again.
std::shared_ptr<MediaEntity> SelectionCaches::generationTarget(const QUuid& id, const QUuid& projectID) {
    const auto ofProject = [&](const MediaEntity& media) {
        return isLive(&media) && uuidFromValue(media.value(MediaEntity::aProject)) == projectID;
    };
    if (generationTargetCache_ && generationTargetCache_->first == id && generationTargetCache_->second &&
        ofProject(*generationTargetCache_->second))
        return generationTargetCache_->second;
    std::shared_ptr<MediaEntity> found;
    for (auto& media : mediaService_.fetchMedia(std::vector<QUuid>{id}))
        if (media && ofProject(*media)) {
            found = std::move(media);
            break;
        }
    if (found)
        generationTargetCache_.emplace(id, found);
    else
        generationTargetCache_.reset();
    return found;
}

void SelectionCaches::invalidate(const MediaChange& change) {
    // A broad change skips the key tests but not the record test. With cached records {A, B}, a
    // rating change naming only C keeps the answer, and one naming B drops it.
    const bool broad = change.hasUnknownKeys || change.hasInsertionsOrDeletions;

    // A dropped rating answer is announced like the others, so that a rating written by another
    // window reaches this window's read-outs.
    if (ratingCache_ && (broad || change.changedKeys.count("rating") != 0) && !spares(change, ratingCache_->records)) {
        ratingCache_.reset();
        Q_EMIT shownChange();
    }
    if (colorLabelCache_ && (broad || change.changedKeys.count("colorLabel") != 0) &&
        !spares(change, colorLabelCache_->records)) {
        colorLabelCache_.reset();
        Q_EMIT shownChange();
    }
    if (broad || intersects(change.changedKeys, editRelevantKeys())) {
        // The open image and the generation target are watched too, so shownChange is sent for
        // them even when no edit answer is cached. The target's own cache is kept, as
        // generationTarget checks it on use.
        std::set<QUuid> watched;
        if (editsCache_) watched = editsCache_->records;
        if (const auto& open = selection_.selectedMedia()) watched.insert(open->id());
        if (generationTargetCache_ && generationTargetCache_->second)
            watched.insert(generationTargetCache_->second->id());
        if (!watched.empty() && !spares(change, watched)) {
            editsCache_.reset();
            Q_EMIT shownChange();
        }
    }
}

}  // namespace vardel

#include "moc_selection_caches.cpp"
