#include "Vardel/library/saved_view_query.h"

#include "Vardel/library/saved_view_entity.h"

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
    const auto searchText = json.find("searchText");
    const auto sortField = json.find("sortField");
    const auto sortAscending = json.find("sortAscending");
    const auto filterState = json.find("filterState");
    if (searchText == json.end() || !searchText->is_string() || sortField == json.end() || !sortField->is_string() ||
        sortAscending == json.end() || !sortAscending->is_boolean() || filterState == json.end())
        return std::nullopt;
    const auto field = mediaSortFieldFromRaw(sortField->get<std::string>());
    if (!field) return std::nullopt;
    SavedViewQuery query;
    query.searchText = searchText->get<std::string>();
    query.sortField = *field;
    query.sortAscending = sortAscending->get<bool>();
    try {
        query.filterState = MediaFilterState::fromJson(*filterState);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return query;
}

SavedViewQuery SavedViewQuery::of(const SavedViewEntity& view) {
    const auto data = view.queryData();
    if (!data) return {};
    return decode(*data).value_or(SavedViewQuery{});
}

}  // namespace vardel
