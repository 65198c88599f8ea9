/*
 * Counts the media of one project and those a query selects, and words the two numbers as a line
 * of text. All the store reading happens in computeNow(), inside the callback that
 * BrowsingQueries::loadRows runs with the project and a context, so both counts come from that one
 * context. compute() runs the same function as a pool task and hands back its result, failures
 * included, as a future.
 */
#include "Vardel/browsing/search_result_summary.h"

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent/QtConcurrentRun>

namespace vardel {

StoreRead<SearchResultSummary> SearchResultSummary::computeNow(LibraryStore& store, const QUuid& projectID,
                                                               const BrowsingQuery& query) {
    return BrowsingQueries::loadRows<SearchResultSummary>(
        store, projectID, [&](ProjectEntity& project, ObjectContext& context) {
            SearchResultSummary summary;
            summary.totalCount = BrowsingQueries::mediaCount(project.id(), context);
            // One clock value serves both isEmpty() and fetchRequest(), so the two cannot judge
            // the filter at different times.
            const FilterClock clock = FilterClock::current();
            const bool filtersEmpty = query.filterState.isEmpty(clock);
            // With neither search text nor filter the total is reused, which saves a second count.
            if (query.searchText.empty() && filtersEmpty) {
                summary.matchCount = summary.totalCount;
            } else {
                FetchRequest request = query.fetchRequest(project.id(), false, clock);
                // Order does not affect a count, so the store is spared the sort.
                request.sortDescriptors.clear();
                summary.matchCount = context.count(request);
            }
            summary.searchText = query.searchText;
            summary.filtersActive = !filtersEmpty;
            return summary;
        });
}

QFuture<StoreRead<SearchResultSummary>> SearchResultSummary::compute(std::shared_ptr<LibraryStore> store,
                                                                     const QUuid& projectID,
                                                                     const BrowsingQuery& query) {
    // The task owns a share of the store and copies of the id and the query, since the caller's
    // references may be gone when it runs.
    return runHandedOver([store = std::move(store), projectID, query] { return computeNow(*store, projectID, query); });
}

QString countText(std::int64_t matchCount, std::int64_t totalCount) {
    // The total alone picks the noun: 0 of 1 gives "0 of 1 item", 1 of 340 gives "1 of 340 items".
    return QString::number(matchCount) + " of " + QString::number(totalCount) + (totalCount == 1 ? " item" : " items");
}

}  // namespace vardel
