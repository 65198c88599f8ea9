#pragma once

// How many media of a project a search or filter selects out of how many it holds, computed on a
// background context of its own, and the line that shows it ("12 of 340 items").

#include "Vardel/browsing/browsing_query.h"

#include <QFuture>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <string>

namespace vardel {

class LibraryStore;

struct SearchResultSummary {
    std::int64_t matchCount = 0;
    std::int64_t totalCount = 0;
    std::string searchText;  // as given: not trimmed or lowercased
    bool filtersActive = false;
    // The query is being counted: the counts are still those of an earlier query and are not
    // shown as this one's.
    bool counting = false;

    friend bool operator==(const SearchResultSummary&, const SearchResultSummary&) = default;

    // Counts on a new background context, on the calling thread. A project that no longer exists
    // gives the zero summary; a count the store cannot read gives the failure.
    static StoreRead<SearchResultSummary> computeNow(LibraryStore& store, const QUuid& projectID,
                                                     const BrowsingQuery& query);
    // The same on the global thread pool.
    static QFuture<StoreRead<SearchResultSummary>> compute(std::shared_ptr<LibraryStore> store,
                                                           const QUuid& projectID, const BrowsingQuery& query);
};

// "<match> of <total> item" or "items", plain digits; the plural follows the total.
QString countText(std::int64_t matchCount, std::int64_t totalCount);

}  // namespace vardel
