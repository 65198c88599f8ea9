/*
 * Two events lead to a count here: the window delivering a query, and the project's change feed
 * reporting a change that touches what the current query reads. Both end in recount(), which hands
 * copies of its inputs to the loader; the result returns through applySummary() and replaces the
 * whole summary. attach() must come first, since it supplies the project, the default count and
 * both subscriptions.
 */
#include "Vardel/filters/search_results_view_model.h"

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/browsing_query_model.h"
#include "Vardel/window/project_window_state.h"

namespace vardel {

SearchResultsViewModel::SearchResultsViewModel(std::shared_ptr<FeedClock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

SearchResultsViewModel::~SearchResultsViewModel() { *alive_ = false; }

void SearchResultsViewModel::attach(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project) {
    if (window_) return;
    window_ = &window;
    project_ = std::move(project);
    ObjectContext* context = project_ ? project_->managedObjectContext() : nullptr;
    // A count set before attach() is kept. The default holds the store weakly, so a waiting count
    // does not prolong the store's life.
    if (context && !countQuery_) {
        std::weak_ptr<LibraryStore> store = context->store().shared_from_this();
        countQuery_ = [store](const BrowsingQuery& query, const QUuid& projectID) {
            auto s = store.lock();
            if (!s) return SearchResultSummary{};
            // A count the store cannot read counts nothing.
            StoreRead<SearchResultSummary> read = SearchResultSummary::computeNow(*s, projectID, query);
            if (read.ok()) return *read.value;
            // applySummary() overwrites everything held, so even a failed read has to carry the
            // query's text and filter flag.
            SearchResultSummary failed;
            failed.searchText = query.searchText;
            failed.filtersActive = !query.filterState.isEmpty();
            return failed;
        };
    }
    querySubscription_ = connect(&window.queryModel(), &BrowsingQueryModel::changes, this,
                                 &SearchResultsViewModel::queryDidChange);
    // Connecting delivers nothing by itself, so the present query is passed in directly.
    // countQuery_ must be set by now, or canCount() would refuse this first count.
    queryDidChange(window.queryModel().current());
    if (!context) return;
    std::weak_ptr<bool> alive = alive_;
    // The predicate reads queryKeys_ at each change, so a new query needs no new subscription.
    changes_ = MediaChangeFeed::of(context->store())
                   .reloadTriggers(project_->id(),
                                   [this, alive](const MediaChange& change) {
                                       return !alive.expired() && needsRecount(change);
                                   },
                                   clock_);
    connect(changes_.get(), &MediaChangeSubscription::triggered, this, &SearchResultsViewModel::recount);
}

void SearchResultsViewModel::queryDidChange(const BrowsingQuery& query) {
    // Stored before recount() runs, which reads the member and not the argument.
    query_ = query;
    summary_.searchText = query.searchText;
    summary_.filtersActive = !query.filterState.isEmpty();
    // Until the count of this query arrives the counts held are another query's.
    summary_.counting = canCount();
    Q_EMIT summaryChanged(summary_);
    if (project_) {
        // The keys of the count's own request: project, folder or collection scope, search text
        // and filter, so that a change of any of them recounts. Counting ignores the order.
        FetchRequest request = query.fetchRequest(project_->id(), false);
        // Without this, an edit to an attribute used only for sorting would trigger a recount.
        request.sortDescriptors.clear();
        std::set<std::string> keys = vardel::queryKeys(request);
        keys.insert("relativePath");
        queryKeys_ = std::move(keys);
    }
    recount();
}

bool SearchResultsViewModel::needsRecount(const MediaChange& change) const {
    if (change.hasInsertionsOrDeletions || change.hasUnknownKeys) return true;
    for (const auto& key : change.changedKeys)
        if (queryKeys_.count(prefixBeforeFirstDot(key))) return true;
    return false;
}

// Also decides the counting mark, so a summary is not left waiting for a count that cannot start.
bool SearchResultsViewModel::canCount() const {
    return project_ && project_->managedObjectContext() && countQuery_;
}

void SearchResultsViewModel::recount() {
    if (!canCount()) return;
    std::weak_ptr<bool> alive = alive_;
    loader_.load([count = countQuery_, query = query_, id = project_->id()] { return count(query, id); },
                 [this, alive](SearchResultSummary summary) {
                     if (!alive.expired()) applySummary(std::move(summary));
                 });
}

void SearchResultsViewModel::applySummary(SearchResultSummary summary) {
    summary_ = std::move(summary);
    // Counts delivered results only; the interim summary queryDidChange() emits is not included.
    ++publishedCounts_;
    Q_EMIT summaryChanged(summary_);
}

}  // namespace vardel

#include "moc_search_results_view_model.cpp"
