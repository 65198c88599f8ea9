#include "Vardel/browser/media_grid_view_model.h"

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/browsing_query_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/selection_rules.h"
#include "Vardel/watching/project_refresh_coordinator.h"

#include <QTimer>

#include <algorithm>
#include <utility>

namespace vardel {

MediaGridViewModel::MediaGridViewModel(std::shared_ptr<FeedClock> clock, QObject* parent)
    : QObject(parent), loader_(std::move(clock)) {}

MediaGridViewModel::~MediaGridViewModel() { *alive_ = false; }

void MediaGridViewModel::attach(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project) {
    if (!window_.isNull()) {
        project_ = std::move(project);
        reload();
        return;
    }
    project_ = std::move(project);
    window_ = &window;
    window.setBrowserMediaLookup([alive = std::weak_ptr<bool>(alive_), this](const QUuid& id) {
        if (auto a = alive.lock(); a && *a) return media(id);
        return std::shared_ptr<MediaEntity>();
    });
    if (project_) {
        loader_.observeMediaChanges(*project_, [alive = std::weak_ptr<bool>(alive_), this] {
            auto a = alive.lock();
            if (!a || !*a || suspended_) return;  // the change stays pending
            // The burst's changes may all have been taken by a load already (the first records
            // of an empty grid, the end of a scan): then the shown rows are current.
            if (loader_.pendingChange().isEmpty() && !loader_.isLoading() && isShowingCurrentQuery()) return;
            reloadIfNeeded();
        });
        // A grid that shows nothing yet (a folder opened for the first time) loads the first
        // records as soon as a save brings them, instead of when the burst of saves has ended.
        if (ObjectContext* context = project_->managedObjectContext()) {
            connect(&MediaChangeFeed::of(context->store()), &MediaChangeFeed::summaryPublished, this,
                    [this, projectID = project_->id()](const MediaChangeSummary& summary) {
                        if (suspended_ || !shownRows_.empty()) return;
                        const auto change = summary.change(projectID);
                        if (!change || !change->hasInsertionsOrDeletions) return;
                        // The load under way may have read the project before this save: its
                        // end looks again.
                        if (!hasShownResult() || loader_.isLoading()) firstRecordsPending_ = true;
                        else reloadIfNeeded();
                    });
        }
    }
    // The last saves of a scan are shown as soon as it ends, not after the change feed's quiet
    // wait: nothing else is coming, and the first screen of a new folder is complete only then.
    connect(&window, &ProjectWindowState::changed, this, [this] {
        const ProjectRefreshCoordinator* coordinator = window_ ? window_->refreshCoordinator() : nullptr;
        const bool running = coordinator && coordinator->isScanning();
        const bool ended = scanWasRunning_ && !running;
        scanWasRunning_ = running;
        if (ended && !suspended_ && project_ && !loader_.isLoading() && !pendingChangeIsClean()) reloadIfNeeded();
    });
    // The window announces a change before it makes it: its requests are read on the next turn.
    seenResultsFocus_ = window.resultsFocusRequest();
    connect(&window, &ProjectWindowState::changed, this, [this] {
        if (std::exchange(resultsFocusCheckQueued_, true)) return;
        QTimer::singleShot(0, this, [this] {
            resultsFocusCheckQueued_ = false;
            resultsFocusMayHaveChanged();
        });
    });
    QObject::disconnect(querySubscription_);
    querySubscription_ = connect(&window.queryModel(), &BrowsingQueryModel::changes, this,
                                 &MediaGridViewModel::queryDelivered);
    // The stream's current value, as a new subscriber gets it.
    queryDelivered(window.queryModel().current());
}

void MediaGridViewModel::queryDelivered(const BrowsingQuery& query) {
    query_ = query;
    if (!suspended_) reload();
}

void MediaGridViewModel::reload() {
    if (!project_ || project_->managedObjectContext() == nullptr) return;
    ++reloadCount_;
    const BrowsingQuery q = query_;
    std::weak_ptr<bool> alive = alive_;
    loader_.load(
        q, *project_, false, false,
        [](const BrowsingQuery& query, ProjectEntity& project, ObjectContext& context) {
            return MediaGridResult::make(BrowsingQueries::gridRows(query, project, context), query);
        },
        [alive, this](MediaGridResult result) {
            if (auto a = alive.lock(); a && *a) apply(std::move(result));
        });
}

void MediaGridViewModel::reloadIfNeeded() {
    if (suspended_) return;
    ObjectContext* context = project_ ? project_->managedObjectContext() : nullptr;
    const QSet<QUuid>& shown = shownIDs_;
    if (loader_.needsReload(query_, context, [&shown](const QUuid& id) { return shown.contains(id); })) reload();
}

void MediaGridViewModel::apply(MediaGridResult result) {
    basePath_ = std::move(result.basePath);
    shownIDs_ = std::move(result.shownIDs);
    shownRows_ = std::move(result.rows);
    shownOrder_ = std::move(result.order);
    shownOrderSet_ = std::move(result.orderSet);
    narrowed_ = !result.query.searchText.empty() || !result.query.filterState.isEmpty();
    groups_ = std::move(result.groups);
    ++shownVersion_;
    indexByID_ = std::move(result.indexByID);
    const bool otherQuery = appliedQuery_ && !(*appliedQuery_ == result.query);
    appliedQuery_ = std::move(result.query);
    if (!suspended_) pushDisplayOrder();
    // Another result under a selection that stays (a search cleared or changed, a filter, a new
    // sort): the grid is to bring the selection into view, which may lie far from where it stood.
    if (otherQuery && !suspended_) followSelection();
    Q_EMIT changed();
    selectFirstResultWhenShown();
    if (std::exchange(firstRecordsPending_, false) && shownRows_.empty() && !loader_.isLoading()) reloadIfNeeded();
}

void MediaGridViewModel::resultsFocusMayHaveChanged() {
    if (window_.isNull() || window_->resultsFocusRequest() == seenResultsFocus_) return;
    seenResultsFocus_ = window_->resultsFocusRequest();
    firstResultPending_ = true;
    selectFirstResultWhenShown();
}

void MediaGridViewModel::selectFirstResultWhenShown() {
    if (!firstResultPending_ || window_.isNull() || suspended_ || loader_.isLoading() || !isShowingCurrentQuery())
        return;
    firstResultPending_ = false;
    if (shownOrder_.empty()) return;
    const QUuid first = shownOrder_.front();
    window_->selection().select(first);
    scrollTargetID = first;
    Q_EMIT changed();
}

void MediaGridViewModel::followSelection() {
    if (window_.isNull()) return;
    const SelectionModel& selection = window_->selection();
    std::shared_ptr<MediaEntity> media = selection.selectedMedia();
    if (!media || !shownOrderSet_.contains(media->id())) media = selection.firstSelectedMedia();
    if (media && shownOrderSet_.contains(media->id())) scrollTargetID = media->id();
}

void MediaGridViewModel::pushDisplayOrder() {
    if (window_.isNull()) return;
    SelectionModel& selection = window_->selection();
    selection.setDisplayOrder(shownOrder_);
    selection.pruneSelection(shownOrder_, shownOrderSet_);
}

bool MediaGridViewModel::pendingChangeIsClean() const {
    const MediaChange& change = loader_.pendingChange();
    return !change.hasInsertionsOrDeletions && !change.hasUnknownKeys && change.mediaIDs.isEmpty();
}

void MediaGridViewModel::resume() {
    suspended_ = false;
    const bool idle = !loader_.isLoading();
    bool checkPending = false;
    if (!idle) {
        if (loader_.loadingQuery() && *loader_.loadingQuery() == query_) checkPending = true;
        else reloadIfNeeded();
    } else if (hasShownResult() && isShowingCurrentQuery()) {
        checkPending = true;
    } else {
        reloadIfNeeded();
    }
    if (checkPending && !pendingChangeIsClean()) reloadIfNeeded();
    if (hasShownResult() && !loader_.isLoading() && isShowingCurrentQuery()) pushDisplayOrder();
}

std::vector<MediaGroup> MediaGridViewModel::subfolderGroups() const {
    std::vector<MediaGroup> out;
    for (const auto& g : groups_)
        if (g.path != basePath_) out.push_back(g);
    return out;
}

std::optional<int> MediaGridViewModel::position(const QUuid& id) const {
    const auto it = indexByID_.constFind(id);
    if (it == indexByID_.cend()) return std::nullopt;
    return it.value();
}

std::optional<MediaGridViewModel::Rows> MediaGridViewModel::reusableRows(const BrowsingQuery& q) const {
    if (!loader_.shownQuery() || !(*loader_.shownQuery() == q) || loader_.isLoading() || !pendingChangeIsClean())
        return std::nullopt;
    ObjectContext* context = project_ ? project_->managedObjectContext() : nullptr;
    if (context == nullptr || BrowsingQueries::hasUnsavedMediaChanges(*context)) return std::nullopt;
    if (q.scope || !q.searchText.empty()) return shownRows_;
    if (q.subfolder && q.subfolder->empty()) return std::nullopt;
    Rows out;
    const std::string prefix = q.subfolder ? *q.subfolder + "/" : std::string();
    for (const auto& row : shownRows_) {
        if (row.relativePath.compare(0, prefix.size(), prefix) != 0) continue;
        if (row.relativePath.find('/', prefix.size()) != std::string::npos) continue;
        out.push_back(row);
    }
    return out;
}

std::shared_ptr<MediaEntity> MediaGridViewModel::media(const QUuid& id) const {
    if (!shownOrderSet_.contains(id)) return nullptr;
    return resolve(id);
}

std::vector<std::shared_ptr<MediaEntity>> MediaGridViewModel::previewMedia(const MediaGroup& group,
                                                                           std::size_t limit) const {
    std::vector<std::shared_ptr<MediaEntity>> out;
    for (std::size_t i = 0; i < group.mediaIDs.size() && i < limit; ++i)
        if (auto m = resolve(group.mediaIDs[i])) out.push_back(std::move(m));
    return out;
}

bool MediaGridViewModel::isSelected(const QUuid& id) const {
    return !window_.isNull() && window_->selection().selectedMediaIDs().contains(id);
}

std::shared_ptr<MediaEntity> MediaGridViewModel::resolve(const QUuid& id) const {
    if (!project_) return nullptr;
    ObjectContext* context = project_->managedObjectContext();
    if (context == nullptr) return nullptr;
    try {
        auto object = context->objectWithId(MediaEntity::entityName, id);
        if (!isLive(object.get())) return nullptr;
        return std::static_pointer_cast<MediaEntity>(object);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// MARK: selection and navigation

void MediaGridViewModel::setRangeEnd(const std::optional<QUuid>& id) {
    rangeEnd_.reset();
    if (!id || window_.isNull()) return;
    const SelectionModel& selection = window_->selection();
    if (!selection.selectionAnchorID()) return;
    rangeEnd_ = RangeEnd{*id, *selection.selectionAnchorID(), selection.selectedMediaIDs()};
}

std::optional<QUuid> MediaGridViewModel::currentRangeEnd() const {
    if (!rangeEnd_ || window_.isNull()) return std::nullopt;
    const SelectionModel& selection = window_->selection();
    if (selection.selectionAnchorID() != rangeEnd_->anchor || selection.selectedMediaIDs() != rangeEnd_->ids)
        return std::nullopt;
    return rangeEnd_->id;
}

void MediaGridViewModel::writeSelection(const std::optional<QUuid>& anchor, QSet<QUuid> ids) {
    SelectionModel& selection = window_->selection();
    selection.performBatch([&] {
        selection.setSelectionAnchorID(anchor);
        selection.setSelectedMediaIDs(std::move(ids));
    });
}

void MediaGridViewModel::select(const QUuid& id) {
    if (!window_.isNull()) window_->selection().select(id);
    setRangeEnd(id);
    scrollTargetID = id;
}

void MediaGridViewModel::toggleSelection(const QUuid& id) {
    if (window_.isNull()) return;
    const SelectionModel& selection = window_->selection();
    const selection_rules::Toggle toggle = selection.toggledSelection(id, shownOrder_);
    writeSelection(toggle.anchor, toggle.ids);
    const bool selected = window_->selection().selectedMediaIDs().contains(id);
    setRangeEnd(selected ? std::optional<QUuid>(id) : std::nullopt);
    if (selected) scrollTargetID = id;
}

void MediaGridViewModel::extendSelection(const QUuid& id) {
    if (window_.isNull() || !window_->selection().selectionAnchorID()) {
        select(id);
        return;
    }
    std::optional<QSet<QUuid>> range = window_->selection().rangeIDs(id, shownOrder_);
    if (!range) {
        select(id);
        return;
    }
    writeSelection(window_->selection().selectionAnchorID(), std::move(*range));
    setRangeEnd(id);
    scrollTargetID = id;
}

void MediaGridViewModel::stepSelection(const QUuid& id) {
    if (!window_.isNull()) window_->selection().navigate(id);
    setRangeEnd(id);
    scrollTargetID = id;
}

void MediaGridViewModel::selectAll() {
    if (window_.isNull() || !isShowingCurrentQuery() || shownOrder_.empty()) return;
    const auto& current = window_->selection().selectionAnchorID();
    const QUuid anchor = current && indexByID_.contains(*current) ? *current : shownOrder_.front();
    writeSelection(anchor, shownOrderSet_);
    setRangeEnd(shownOrder_.back());
}

void MediaGridViewModel::openFirstSelected() {
    if (window_.isNull() || !isShowingCurrentQuery()) return;
    const QSet<QUuid>& selected = window_->selection().selectedMediaIDs();
    if (selected.isEmpty()) return;
    const auto first = std::find_if(shownOrder_.begin(), shownOrder_.end(),
                                    [&](const QUuid& id) { return selected.contains(id); });
    if (first == shownOrder_.end()) return;
    if (auto record = media(*first)) openMedia(record);
}

void MediaGridViewModel::openMedia(const std::shared_ptr<MediaEntity>& record) {
    if (window_.isNull() || !record) return;
    window_->setPendingSelectedMediaID(record->id());
    if (window_.isNull()) return;
    window_->selection().select(record->id(), record);
    if (window_.isNull()) return;
    window_->showFolder(*record);
}

void MediaGridViewModel::openFolder(const std::string& path) {
    if (window_.isNull()) return;
    window_->setPendingSelectedMediaID(std::nullopt);
    SelectionModel& selection = window_->selection();
    selection.performBatch([&] {
        selection.setSelectionAnchorID(std::nullopt);
        selection.setSelectedMedia(nullptr);
        selection.setSelectedMediaIDs({});
    });
    if (window_.isNull()) return;
    window_->setLibraryScope(std::nullopt);
    if (window_.isNull()) return;
    window_->setSelectedSubfolder(path.empty() ? std::nullopt : std::optional<std::string>(path));
}

void MediaGridViewModel::move(int step, bool extending) {
    if (!isShowingCurrentQuery()) return;
    const std::vector<MediaGroup> folders = subfolderGroups();
    const int F = static_cast<int>(folders.size());
    const int M = static_cast<int>(shownOrder_.size());
    const int N = F + M;
    const auto mediaAt = [&](int index) { return shownOrder_[static_cast<std::size_t>(index)]; };
    const auto selectFolder = [&](int index) {
        const std::string& path = folders[static_cast<std::size_t>(index)].path;
        if (!window_.isNull()) {
            window_->selection().clearSelection();
            window_->setSelectedFolderPath(path);
        }
        scrollTargetFolderPath = path;
    };

    std::optional<int> p;
    if (!window_.isNull() && !window_->selection().selectedMediaIDs().isEmpty()) {
        std::optional<QUuid> reference = currentRangeEnd();
        if (!reference) reference = window_->selection().selectionAnchorID();
        if (reference) {
            if (const auto index = position(*reference)) p = *index + F;
        }
    }
    if (!p && !window_.isNull() && window_->selectedFolderPath()) {
        for (int i = 0; i < F; ++i)
            if (folders[static_cast<std::size_t>(i)].path == *window_->selectedFolderPath()) p = i;
    }
    if (!p) {
        // No current place: any arrow starts at the first tile.
        if (N == 0) return;
        if (F > 0) {
            selectFolder(0);
        } else {
            if (!window_.isNull()) window_->setSelectedFolderPath(std::nullopt);
            stepSelection(mediaAt(0));
        }
        return;
    }

    if (extending && !window_.isNull()) {
        SelectionModel& selection = window_->selection();
        const auto anchor = selection.selectionAnchorID();
        const auto anchorIndex = anchor ? position(*anchor) : std::nullopt;
        if (anchorIndex && !selection.selectedMediaIDs().isEmpty()) {
            const auto end = currentRangeEnd();
            const auto endIndex = end ? position(*end) : std::nullopt;
            const int r = endIndex ? *endIndex : *anchorIndex;
            const int t = r + step;
            if (t < 0 || t >= M) return;  // a range stops at the first and the last media
            std::optional<QSet<QUuid>> range = selection.rangeIDs(mediaAt(t), shownOrder_);
            if (!range) return;
            writeSelection(anchor, *range);
            rangeEnd_ = RangeEnd{mediaAt(t), *anchor, std::move(*range)};
            scrollTargetID = mediaAt(t);
            return;
        }
    }

    const int q = *p + step;
    if (step == 0 || q < 0 || q >= N) return;  // no wrap-around
    if (q < F) {
        selectFolder(q);
        return;
    }
    if (!window_.isNull()) window_->setSelectedFolderPath(std::nullopt);
    stepSelection(mediaAt(q - F));
}

}  // namespace vardel

#include "moc_media_grid_view_model.cpp"
