#pragma once

// A browser's filter: facets, rating and label switches and a date range, with its stored JSON
// form and the store predicates it stands for. Values inside one facet are alternatives; the
// facets must all hold.

#include "Vardel/browsing/date_range_option.h"
#include "Vardel/store/engine/predicate.h"

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QTimeZone>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardel {

// The instant and the time zone that date ranges are computed in.
struct FilterClock {
    QDateTime now;
    QTimeZone zone;
    static FilterClock current();
};

class FilterStateJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MediaFilterState {
    std::set<std::string> mediaTypes;
    std::set<std::string> platforms;
    std::set<std::string> models;
    std::set<std::string> samplers;
    std::set<std::string> tagNames;
    std::set<std::string> colorLabels;
    std::set<std::int64_t> ratings;
    bool includeUnrated = false;
    bool includeNoLabel = false;
    std::optional<std::int64_t> minimumRating;
    DateRangeOption dateRange = DateRangeOption::all;
    std::optional<QDateTime> customDateFrom;
    std::optional<QDateTime> customDateTo;

    friend bool operator==(const MediaFilterState&, const MediaFilterState&) = default;

    bool isEmpty(const FilterClock& clock = FilterClock::current()) const;
    int activeFilterCount(const FilterClock& clock = FilterClock::current()) const;
    // True when a selected tag equals the name without regard to case.
    bool containsTag(const std::string& name) const;

    // Store predicates over MediaEntity, in facet order; empty for an empty filter.
    std::vector<Predicate> predicates(const FilterClock& clock = FilterClock::current()) const;
    std::vector<Predicate> tagPredicates() const;
    std::optional<Predicate> colorLabelPredicate() const;
    // Ratings outside 16 bits are dropped; a minimum rating outside them is clamped.
    std::optional<Predicate> ratingPredicate() const;
    std::optional<Predicate> dateRangePredicate(const FilterClock& clock = FilterClock::current()) const;

    // The stored JSON form; fromJson throws FilterStateJsonError on a value of the wrong type or an
    // unknown "dateRange".
    nlohmann::json toJson() const;
    static MediaFilterState fromJson(const nlohmann::json& json);
};

}  // namespace vardel
