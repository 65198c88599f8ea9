#include "Vardel/browsing/saved_view_query.h"

#include "Vardel/store/schema/saved_view_entity.h"

#include <nlohmann/json.hpp>

namespace vardel {

std::optional<std::string> SavedViewQuery::encode() const {
    try {
        nlohmann::json json{{"searchText", searchText},
                            {"sortField", std::string(rawValue(sortField))},
                            {"sortAscending", sortAscending},
                            {"filterState", filterState.toJson()}};
        // Strict: text that is not valid UTF-8 cannot be written as JSON.
        return json.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<SavedViewQuery> SavedViewQuery::decode(const std::string& data) {
    const auto json = nlohmann::json::parse(data, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    SavedViewQuery query;
    // A key that is absent takes its default; one that holds a value of the wrong kind fails the
    // whole query. A sort field that is no raw value is the default field, and a filter that does
    // not decode is the empty filter: views stored by other versions keep their other values.
    if (const auto it = json.find("searchText"); it != json.end()) {
        if (!it->is_string()) return std::nullopt;
        query.searchText = it->get<std::string>();
    }
    if (const auto it = json.find("sortField"); it != json.end()) {
        if (!it->is_string()) return std::nullopt;
        query.sortField = mediaSortFieldFromRaw(it->get<std::string>()).value_or(MediaSortField::dateModified);
    }
    if (const auto it = json.find("sortAscending"); it != json.end()) {
        if (!it->is_boolean()) return std::nullopt;
        query.sortAscending = it->get<bool>();
    }
    if (const auto it = json.find("filterState"); it != json.end()) {
        try {
            query.filterState = MediaFilterState::fromJson(*it);
        } catch (const std::exception&) {
            query.filterState = MediaFilterState{};
        }
    }
    return query;
}

SavedViewQuery SavedViewQuery::of(const SavedViewEntity& view) {
    const auto data = view.queryData();
    if (!data) return {};
    return decode(*data).value_or(SavedViewQuery{});
}

}  // namespace vardel
