#pragma once

// The query that a saved view stores: search text, sort and filter, kept in the view's queryData
// as JSON with the keys "searchText", "sortField", "sortAscending" and "filterState".

#include "Vardel/browsing/media_filter_state.h"
#include "Vardel/browsing/media_sort_field.h"

#include <optional>
#include <string>

namespace vardel {

class SavedViewEntity;

struct SavedViewQuery {
    std::string searchText;
    MediaSortField sortField = MediaSortField::dateModified;
    bool sortAscending = false;
    MediaFilterState filterState;

    friend bool operator==(const SavedViewQuery&, const SavedViewQuery&) = default;

    // Compact JSON; none when the query cannot be encoded.
    std::optional<std::string> encode() const;
    // None unless the data is a JSON object whose keys, where present, hold values of the right
    // kind; absent keys, a sort field that is no raw value and a filter that does not decode give
    // the defaults.
    static std::optional<SavedViewQuery> decode(const std::string& data);
    // The query stored in the view, or the default query when it holds none or one that does not
    // decode.
    static SavedViewQuery of(const SavedViewEntity& view);
};

}  // namespace vardel
