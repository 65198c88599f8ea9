#include "Vardel/window/selection_model.h"

#include "Vardel/store/schema/media_entity.h"

namespace vardel {

bool isLive(const ManagedObject* object) {
    return object != nullptr && !object->isDeleted() && object->managedObjectContext() != nullptr;
}

SelectionModel::SelectionModel(std::shared_ptr<FeedClock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

SelectionModel::~SelectionModel() { cancelSettle(); }

void SelectionModel::setSelectedMedia(MediaPtr media) {
    MediaPtr before = std::move(selectedMedia_);
    selectedMedia_ = std::move(media);
    selectedMediaDidChange(before);
}

void SelectionModel::setSelectedMediaIDs(QSet<QUuid> ids) {
    selectedMediaIDs_ = std::move(ids);
    selectedMediaIDsDidChange();
}

void SelectionModel::setDisplayOrder(Order order) {
    displayOrder_ = std::move(order);
    displayOrderDidChange();
}

void SelectionModel::selectedMediaDidChange(const MediaPtr& before) {
    if (onSelectedMediaChange_) onSelectedMediaChange_(before, selectedMedia_);
    updateSettledState();
    announceShownChange();
}

void SelectionModel::selectedMediaIDsDidChange() {
    if (selectedMediaIDs_.isEmpty()) anchor_.reset();
    firstSelectedMediaCache_.reset();
    updateSettledState();
    announceShownChange();
}

void SelectionModel::displayOrderDidChange() {
    firstSelectedMediaCache_.reset();
    displayIndex_.reset();
    announceShownChange();
}

void SelectionModel::announceShownChange() {
    if (batchDepth_ != 0) {
        hasPendingShownChange_ = true;
        return;
    }
    hasPendingShownChange_ = false;
    Q_EMIT shownChange();
}

void SelectionModel::performBatch(bool navigating, const std::function<void()>& body) {
    isNavigatingSelection_ = navigating;
    ++batchDepth_;
    body();
    isNavigatingSelection_ = false;
    --batchDepth_;
    if (batchDepth_ == 0 && hasPendingShownChange_) {
        hasPendingShownChange_ = false;
        Q_EMIT shownChange();
    }
}

void SelectionModel::cancelSettle() {
    if (settleTimer_ == 0) return;
    clock_->cancelTimer(settleTimer_);
    settleTimer_ = 0;
}

void SelectionModel::updateSettledState() {
    cancelSettle();
    if (!isNavigatingSelection_) {
        settle();
        return;
    }
    settleTimer_ = clock_->startTimer(settleDelay, [this] {
        settleTimer_ = 0;
        settle();
    });
}

void SelectionModel::settle() {
    bool assigned = false;
    if (settledSelectedMedia_ != selectedMedia_) {
        settledSelectedMedia_ = selectedMedia_;
        assigned = true;
    } else if (settledSelectedMedia_ && !isLive(settledSelectedMedia_.get())) {
        // The same record, deleted meanwhile: its readers are told again.
        assigned = true;
    }
    if (settledSelectedMediaIDs_ != selectedMediaIDs_) {
        settledSelectedMediaIDs_ = selectedMediaIDs_;
        assigned = true;
    }
    if (assigned) Q_EMIT settledChange();
}

void SelectionModel::selectOne(const QUuid& id, const OpenMedia& media, bool navigating) {
    performBatch(navigating, [&] {
        anchor_ = id;
        if (media) setSelectedMedia(*media);
        setSelectedMediaIDs({id});
    });
}

void SelectionModel::select(const QUuid& id, OpenMedia media) { selectOne(id, media, false); }

void SelectionModel::navigate(const QUuid& id, OpenMedia media) { selectOne(id, media, true); }

void SelectionModel::setOpenMedia(MediaPtr media) {
    performBatch([&] {
        if (media) {
            const QUuid id = media->id();
            anchor_ = id;
            setSelectedMedia(std::move(media));
            setSelectedMediaIDs({id});
        } else {
            anchor_.reset();
            setSelectedMedia(nullptr);
            setSelectedMediaIDs({});
        }
    });
}

bool SelectionModel::removeFromSelection(const QUuid& id) {
    if (selectedMediaIDs_.size() < 2 || !selectedMediaIDs_.contains(id)) return false;
    QSet<QUuid> remaining = selectedMediaIDs_;
    remaining.remove(id);
    const QUuid next = selection_rules::firstInOrder(displayOrder_, remaining).value_or(*remaining.begin());
    const std::optional<QUuid> anchor = anchor_ && remaining.contains(*anchor_) ? anchor_ : std::optional<QUuid>(next);
    const bool opensNext = selectedMedia_ && selectedMedia_->id() == id;
    performBatch([&] {
        anchor_ = anchor;
        if (opensNext) setSelectedMedia(resolve(next));
        setSelectedMediaIDs(std::move(remaining));
    });
    return true;
}

void SelectionModel::clearSelection() {
    performBatch([&] {
        anchor_.reset();
        setSelectedMediaIDs({});
    });
}

selection_rules::Toggle SelectionModel::toggledSelection(const QUuid& id, const Order& order) const {
    return selection_rules::toggled(selectedMediaIDs_, anchor_, id, order);
}

std::optional<QSet<QUuid>> SelectionModel::rangeIDs(const QUuid& target, const Order& order) const {
    std::optional<QUuid> from = anchor_;
    if (!from && selectedMedia_) from = selectedMedia_->id();
    return selection_rules::range(from, target, order);
}

void SelectionModel::pruneSelection(const Order& order, const std::optional<QSet<QUuid>>& visible) {
    if (selectedMediaIDs_.isEmpty() && !anchor_) return;
    auto prune = selection_rules::pruned(selectedMediaIDs_, anchor_, order, visible);
    if (prune.kept != selectedMediaIDs_) setSelectedMediaIDs(std::move(prune.kept));
    // The anchor is looked at after the ids' observer, which drops it with an empty selection.
    if (!anchor_ || !prune.anchorMoves) return;
    anchor_ = selection_rules::firstInOrder(order, selectedMediaIDs_);
}

std::optional<QUuid> SelectionModel::primaryID(const QSet<QUuid>& ids, const Order& order) const {
    return selection_rules::primaryID(ids, anchor_, order);
}

std::optional<std::size_t> SelectionModel::displayPosition(const QUuid& id) const {
    if (!displayIndex_) {
        QHash<QUuid, std::size_t> index;
        index.reserve(static_cast<qsizetype>(displayOrder_.size()));
        for (std::size_t k = 0; k < displayOrder_.size(); ++k)
            if (!index.contains(displayOrder_[k])) index.insert(displayOrder_[k], k);
        displayIndex_ = std::move(index);
    }
    const auto it = displayIndex_->constFind(id);
    if (it == displayIndex_->cend()) return std::nullopt;
    return it.value();
}

SelectionModel::MediaPtr SelectionModel::settledShownMedia() const {
    if (settledSelectedMedia_) return settledSelectedMedia_;
    if (settledSelectedMediaIDs_.size() != 1) return nullptr;
    return resolve(*settledSelectedMediaIDs_.cbegin());
}

SelectionModel::MediaPtr SelectionModel::resolve(const QUuid& id) const {
    return mediaResolver_ ? mediaResolver_(id) : nullptr;
}

SelectionModel::MediaPtr SelectionModel::firstSelectedMedia() const {
    if (firstSelectedMediaCache_) return *firstSelectedMediaCache_;
    std::optional<QUuid> first;
    std::optional<std::size_t> best;
    for (const QUuid& id : selectedMediaIDs_) {
        const auto position = displayPosition(id);
        if (position && (!best || *position < *best)) {
            best = position;
            first = id;
        }
    }
    if (!first && !selectedMediaIDs_.isEmpty()) first = *selectedMediaIDs_.begin();
    MediaPtr media = first ? resolve(*first) : nullptr;
    firstSelectedMediaCache_ = media;
    return media;
}

std::vector<SelectionModel::MediaPtr> SelectionModel::selectedMediaInDisplayOrder() const {
    std::vector<QUuid> ids;
    ids.reserve(static_cast<std::size_t>(selectedMediaIDs_.size()));
    QSet<QUuid> placed;
    for (const QUuid& id : displayOrder_)
        if (selectedMediaIDs_.contains(id) && !placed.contains(id)) {
            placed.insert(id);
            ids.push_back(id);
        }
    for (const QUuid& id : selectedMediaIDs_)
        if (!placed.contains(id)) ids.push_back(id);

    std::vector<MediaPtr> records;
    if (mediaBatchResolver_) {
        QHash<QUuid, MediaPtr> byID;
        for (auto& media : mediaBatchResolver_(ids))
            if (media && !byID.contains(media->id())) byID.insert(media->id(), std::move(media));
        for (const QUuid& id : ids)
            if (auto it = byID.constFind(id); it != byID.cend()) records.push_back(it.value());
        return records;
    }
    if (!mediaResolver_) return records;
    for (const QUuid& id : ids)
        if (auto media = mediaResolver_(id)) records.push_back(std::move(media));
    return records;
}

SelectionModel::MediaPtr SelectionModel::mediaAfterRemoving(const QSet<QUuid>& removing) const {
    const auto next = nearestRemainingID(removing, displayOrder_);
    return next ? resolve(*next) : nullptr;
}

}  // namespace vardel

#include "moc_selection_model.cpp"
