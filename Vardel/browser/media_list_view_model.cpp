/*
 * Turns each query the window delivers into the filmstrip's rows, order and lookup tables, then
 * brings the window's selection into line with them. A query arrives in queryDelivered, reload
 * gives the loader a fetch step and a delivery step, and apply swaps in the whole result before it
 * touches the selection and emits changed. Clicks and steps read those same tables, so a row
 * position holds only until the next apply. attach has to come first: without a project nothing
 * loads, and without a window the selection is left alone.
 */
#include "Vardel/browser/media_list_view_model.h"

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/browsing_query_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"


namespace vardel {

// A repeated id keeps each of its places in order but has one entry in the lookups: rows A, B, A
// give order A, B, A, with A at index 2 and B at index 1.
MediaListResult MediaListResult::make(std::vector<BrowsingQueries::MediaRow> rows, const BrowsingQuery& query) {
    MediaListResult r;
    r.query = query;
    r.order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        r.indexByID.insert(rows[i].id, static_cast<int>(i));
        r.idSet.insert(rows[i].id);
        r.order.push_back(rows[i].id);
    }
    // Moved last, because the loop above still reads the ids from rows.
    r.rows = std::move(rows);
    return r;
}

MediaListViewModel::MediaListViewModel(std::shared_ptr<FeedClock> clock, QObject* parent)
    : QObject(parent), loader_(std::move(clock)) {}

// The callbacks given to the loader hold this flag weakly and test it before using the model, so
// one that arrives during or after destruction does nothing.
MediaListViewModel::~MediaListViewModel() { *alive_ = false; }

void MediaListViewModel::attach(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project) {
    // Already bound: the window, the connections and query_ stay as they are, and the current
    // query is loaded for the new project.
    if (!window_.isNull()) {
        project_ = std::move(project);
        reload();
        return;
    }
    project_ = std::move(project);
    window_ = &window;
    if (project_) {
        loader_.observeMediaChanges(*project_, [alive = std::weak_ptr<bool>(alive_), this] {
            if (auto a = alive.lock(); a && *a) reloadIfNeeded();
        });
    }
    connect(&window.selection(), &SelectionModel::shownChange, this, &MediaListViewModel::changed);
    querySubscription_ = connect(&window.queryModel(), &BrowsingQueryModel::changes, this,
                                 &MediaListViewModel::queryDelivered);
    // Takes the query the window already holds, so the first load need not wait for a change. It
    // comes last because reload needs project_, and applying the result needs window_.
    queryDelivered(window.queryModel().current());
}

void MediaListViewModel::queryDelivered(const BrowsingQuery& query) {
    query_ = query;
    reload();
}

void MediaListViewModel::reload() {
    if (!project_ || project_->managedObjectContext() == nullptr) return;
    ++reloadCount_;
    const BrowsingQuery q = query_;
    // True until a result has been shown or applied, so the seed is not consulted after that.
    const bool first = !loader_.shownQuery().has_value() && !appliedQuery_.has_value();
    std::optional<Rows> seeded;
    // The seed is asked here, before the load starts, and its rows are captured by value; the
    // fetch step then never calls back into the model.
    if (first && seed_) seeded = seed_(q);
    std::weak_ptr<bool> alive = alive_;
    // The fetch step captures the shared counter and the seeded rows but not this, so it can run
    // on another thread and outlive the model. The delivery step does use this, and therefore
    // checks alive first.
    loader_.load(
        q, *project_, first, !q.subfolder.has_value(),
        [fetches = fetchCount_, seeded](const BrowsingQuery& query, ProjectEntity& project, ObjectContext& context) {
            if (seeded) return MediaListResult::make(*seeded, query);
            ++*fetches;
            return MediaListResult::make(BrowsingQueries::listRows(query, project, context), query);
        },
        [alive, this](MediaListResult result) {
            if (auto a = alive.lock(); a && *a) apply(std::move(result), appliedQuery_);
        });
}

void MediaListViewModel::reloadIfNeeded() {
    ObjectContext* context = project_ ? project_->managedObjectContext() : nullptr;
    const QHash<QUuid, int>& shown = indexByID_;
    if (loader_.needsReload(query_, context, [&shown](const QUuid& id) { return shown.contains(id); })) reload();
}

// previous is passed by value because appliedQuery_ is overwritten below; a reference to it would
// make every result look like a repeat of the same query.
void MediaListViewModel::apply(MediaListResult result, std::optional<BrowsingQuery> previous) {
    Rows oldRows = std::exchange(rows_, std::move(result.rows));
    indexByID_ = std::move(result.indexByID);
    idSet_ = std::move(result.idSet);
    order_ = std::move(result.order);
    appliedQuery_ = result.query;
    ++resultSerial_;
    if (window_) {
        window_->selection().setDisplayOrder(order_);
        window_->setViewerStepOrder(order_);
    }
    // Runs once the new tables are in place, since it looks ids up in them; oldRows supplies the
    // order from before the swap.
    reconcileSelection(oldRows, previous);
    // Loading the same query twice from the start raises resultSerial_ by two but
    // shownQueryVersion_ by one.
    if (!previous || !(*previous == result.query)) ++shownQueryVersion_;
    Q_EMIT changed();
}

std::optional<int> MediaListViewModel::position(const QUuid& id) const {
    const auto it = indexByID_.constFind(id);
    if (it == indexByID_.cend()) return std::nullopt;
    return it.value();
}

// Gives null for a missing project or context, a record that is no longer live, or a lookup that
// throws, so callers have to expect null even for an id that is in rows_.
std::shared_ptr<MediaEntity> MediaListViewModel::media(const QUuid& id) const {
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

std::shared_ptr<MediaEntity> MediaListViewModel::selectedMedia() const {
    return window_ ? window_->selection().selectedMedia() : nullptr;
}

bool MediaListViewModel::isSelected(const QUuid& id) const {
    return window_ && window_->selection().selectedMediaIDs().contains(id);
}

// MARK: the selection after a result

bool MediaListViewModel::followSelectionOutOfSearch(const std::shared_ptr<MediaEntity>& open,
                                                    const std::optional<BrowsingQuery>& previous) {
    // Applies only when the search text has just gone from set to empty, no scope is set, and the
    // open record is missing from the rows although query_ matches it and its folder is not the
    // browsed one. Returning true ends the reconciliation with the selection untouched.
    if (!open || !isLive(open.get()) || !window_) return false;
    if (indexByID_.contains(open->id())) return false;
    if (!previous || previous->searchText.empty() || !query_.searchText.empty()) return false;
    if (query_.scope) return false;
    if (open->folderRelativePath() == query_.subfolder) return false;
    if (!query_.matches(*open)) return false;
    window_->setPendingSelectedMediaID(std::nullopt);
    window_->showFolder(*open);
    return true;
}

std::optional<BrowsingQueries::MediaRow> MediaListViewModel::replacementRow(const QUuid& leaving,
                                                                            const std::vector<QUuid>& oldOrder) const {
    // Keeps the leaving id among the survivors so that its neighbours can be found. With old order
    // A, B, C, D, B leaving and only A and D still shown, kept is A, B, D.
    std::vector<QUuid> kept;
    for (const QUuid& id : oldOrder)
        if (id == leaving || idSet_.contains(id)) kept.push_back(id);
    if (auto id = SelectionModel::nearestRemainingID({leaving}, kept)) {
        if (auto p = position(*id)) return rows_[static_cast<std::size_t>(*p)];
    }
    // No old neighbour survived: the first new row serves, or none when the result is empty.
    if (rows_.empty()) return std::nullopt;
    return rows_.front();
}

void MediaListViewModel::reconcileSelection(const Rows& oldRows, const std::optional<BrowsingQuery>& previous) {
    if (!window_) return;
    SelectionModel& selection = window_->selection();
    const auto open = selection.selectedMedia();
    const QSet<QUuid> selected = selection.selectedMediaIDs();
    const auto pending = window_->pendingSelectedMediaID();
    if (!open && selected.isEmpty() && !pending) return;
    if (followSelectionOutOfSearch(open, previous)) return;
    QSet<QUuid> shown = selected & idSet_;
    if (shown != selected) selection.setSelectedMediaIDs(shown);
    // The open record is still shown: it must also be among the selected ids, and it takes
    // precedence over a pending id.
    if (open && indexByID_.contains(open->id())) {
        if (!shown.contains(open->id())) {
            shown.insert(open->id());
            selection.setSelectedMediaIDs(shown);
        }
        window_->setPendingSelectedMediaID(std::nullopt);
        return;
    }
    // A pending id that is not in the rows, or whose record does not resolve, stays pending and
    // the steps below go on.
    if (pending) {
        if (auto p = position(*pending)) {
            if (auto m = media(rows_[static_cast<std::size_t>(*p)].id)) {
                window_->setPendingSelectedMediaID(std::nullopt);
                selection.select(*pending, m);
                return;
            }
        }
    }
    if (open && (!query_.searchText.empty() || !query_.filterState.isEmpty())) {
        std::vector<QUuid> oldOrder;
        for (const auto& r : oldRows) oldOrder.push_back(r.id);
        if (auto row = replacementRow(open->id(), oldOrder)) {
            if (auto m = media(row->id)) {
                window_->setPendingSelectedMediaID(std::nullopt);
                selection.select(m->id(), m);
                return;
            }
        }
        // Nothing could replace the open record, for instance because a search matched nothing.
        // Its id is remembered before the selection is cleared below, so a later result that holds
        // it can open it again.
        window_->setPendingSelectedMediaID(open->id());
    }
    // Without an open record the ids that are still shown stay selected: the grid's selection,
    // and a file just shown in the library, are not the filmstrip's to drop.
    if (!open) return;
    selection.setSelectedMedia(nullptr);
    selection.setSelectedMediaIDs({});
}

// MARK: clicks and steps

void MediaListViewModel::handleClick(const QUuid& id, Qt::KeyboardModifiers modifiers) {
    // Ctrl is tested before Shift, and both before list select mode, so a Shift click extends the
    // range in that mode too.
    if (modifiers & Qt::ControlModifier) toggleSelection(id);
    else if (modifiers & Qt::ShiftModifier) extendSelection(id);
    else if (window_ && window_->isListSelectMode()) toggleSelection(id);
    else if (window_) window_->selection().select(id, media(id));
}

void MediaListViewModel::toggleSelection(const QUuid& id) {
    if (!window_) return;
    SelectionModel& s = window_->selection();
    const QSet<QUuid>& selected = s.selectedMediaIDs();
    const bool wasSelected = selected.contains(id);
    if (wasSelected && selected.size() == 1) return;  // the last one stays
    const auto toggle = s.toggledSelection(id, order_);
    const auto open = s.selectedMedia();
    s.performBatch(false, [&] {
        if (!wasSelected) {
            s.setSelectionAnchorID(toggle.anchor);
            s.setSelectedMedia(media(id));
            s.setSelectedMediaIDs(toggle.ids);
        } else if (!open || open->id() == id) {
            // The open record is being deselected, or none is open: the first row still selected
            // becomes both open record and anchor. With A, B, C selected and B open, toggling B
            // opens A.
            std::shared_ptr<MediaEntity> next;
            std::optional<QUuid> anchor;
            for (const auto& row : rows_)
                if (toggle.ids.contains(row.id) && row.id != id) {
                    anchor = row.id;
                    next = media(row.id);
                    break;
                }
            s.setSelectionAnchorID(anchor);
            s.setSelectedMedia(next);
            s.setSelectedMediaIDs(toggle.ids);
        } else {
            // Another record was deselected, so the open one stays open.
            s.setSelectionAnchorID(toggle.anchor);
            s.setSelectedMediaIDs(toggle.ids);
        }
    });
}

void MediaListViewModel::extendSelection(const QUuid& id) {
    if (!window_) return;
    SelectionModel& s = window_->selection();
    if (auto range = s.rangeIDs(id, order_)) {
        // Without an anchor the range starts at the open record, read here before the batch
        // replaces it.
        std::optional<QUuid> anchor = s.selectionAnchorID();
        if (!anchor && s.selectedMedia()) anchor = s.selectedMedia()->id();
        s.performBatch(false, [&] {
            s.setSelectionAnchorID(anchor);
            s.setSelectedMedia(media(id));
            s.setSelectedMediaIDs(*range);
        });
        return;
    }
    // No range could be formed, so this acts as a plain click.
    s.select(id, media(id));
}

std::optional<QUuid> MediaListViewModel::step(int k) {
    // Until the current query's result is in, rows_ may belong to an earlier query, and a step
    // would land on the wrong neighbour.
    if (!isShowingCurrentQuery() || isLoading()) return std::nullopt;
    const int n = static_cast<int>(rows_.size());
    if (n <= 1 || !window_) return std::nullopt;
    const auto open = window_->selection().selectedMedia();
    if (!open) return std::nullopt;
    const auto i = position(open->id());
    if (!i) return std::nullopt;
    // Adding n before the second remainder keeps the index from going negative: with n = 5, i = 0
    // and k = -1, -1 % 5 is -1, plus 5 is 4, the last row. From row 4, k = 1 gives 0.
    const int target = ((*i + k) % n + n) % n;
    auto m = media(rows_[static_cast<std::size_t>(target)].id);
    if (!m) return std::nullopt;
    window_->selection().navigate(m->id(), m);
    scrollTargetID = m->id();
    return m->id();
}

}  // namespace vardel

#include "moc_media_list_view_model.cpp"
