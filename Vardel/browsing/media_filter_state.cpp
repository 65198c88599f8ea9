/*
 * Turns a browser's filter selection into store predicates and into JSON and back. predicates()
 * gathers one entry for each facet in use, taking the tag, label, rating and date entries from
 * their own builders, which yield nothing when their facet is unset. isEmpty() and
 * activeFilterCount() ask the same date builder, so a date choice that produces no predicate does
 * not count as a filter. Date limits depend on the FilterClock passed in, so calls that should
 * agree need the same clock. toJson() and fromJson() must stay in step on key names and on the
 * date offset.
 */
#include "Vardel/browsing/media_filter_state.h"

#include "Vardel/store/engine/managed_object.h"
#include "Vardel/support/text_folding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vardel {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the reference date of the stored form.
constexpr double referenceDateOffset = 978307200.0;

std::vector<Value> textValues(const std::set<std::string>& set) {
    std::vector<Value> out;
    for (const auto& s : set) out.emplace_back(s);
    return out;
}

Predicate fileDateAtLeast(const QDateTime& d) {
    return Predicate::compare("fileDate", CompareOp::greaterOrEqual, dateValue(d));
}

constexpr std::int64_t int16Min = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t int16Max = std::numeric_limits<std::int16_t>::max();

}  // namespace

FilterClock FilterClock::current() { return FilterClock{QDateTime::currentDateTime(), QTimeZone::systemTimeZone()}; }

// Computes the date limit afresh from the clock on each call, so a stored choice such as "today"
// moves along with time. No value means that dates are not restricted, either by choice or because
// a limit could not be computed.
std::optional<Predicate> MediaFilterState::dateRangePredicate(const FilterClock& clock) const {
    // The calendar day depends on the zone: 23:30 UTC on 31 May is already 1 June at UTC+2, which
    // changes the result for today and thisMonth.
    const QDateTime now = clock.now.toTimeZone(clock.zone);
    if (!now.isValid()) return std::nullopt;
    const QDate today = now.date();
    switch (dateRange) {
    case DateRangeOption::all: return std::nullopt;
    case DateRangeOption::today: return fileDateAtLeast(today.startOfDay(clock.zone));
    case DateRangeOption::last7Days:
    case DateRangeOption::last30Days: {
        // Keeps the time of day instead of going back to midnight: at 15:00 on 10 May, last7Days
        // starts at 15:00 on 3 May.
        const QDateTime bound = now.addDays(dateRange == DateRangeOption::last7Days ? -7 : -30);
        if (!bound.isValid()) return std::nullopt;
        return fileDateAtLeast(bound);
    }
    case DateRangeOption::thisMonth: {
        const QDateTime start = QDate(today.year(), today.month(), 1).startOfDay(clock.zone);
        if (!start.isValid()) return std::nullopt;
        return fileDateAtLeast(start);
    }
    case DateRangeOption::thisYear: {
        const QDateTime start = QDate(today.year(), 1, 1).startOfDay(clock.zone);
        if (!start.isValid()) return std::nullopt;
        return fileDateAtLeast(start);
    }
    case DateRangeOption::custom: {
        std::vector<Predicate> parts;
        // Each end is optional, so a range may be open on either side. The time of day in the
        // chosen value is dropped in favour of the start of its day.
        if (customDateFrom && customDateFrom->isValid())
            parts.push_back(fileDateAtLeast(customDateFrom->toTimeZone(clock.zone).date().startOfDay(clock.zone)));
        if (customDateTo && customDateTo->isValid()) {
            // The end day is included in full by comparing with the start of the next day: an end
            // of 31 March gives fileDate < 1 April 00:00.
            QDateTime end = customDateTo->toTimeZone(clock.zone).date().addDays(1).startOfDay(clock.zone);
            if (!end.isValid()) end = *customDateTo;
            parts.push_back(Predicate::compare("fileDate", CompareOp::less, dateValue(end)));
        }
        if (parts.empty()) return std::nullopt;
        return Predicate::andOf(std::move(parts));
    }
    }
    return std::nullopt;
}

bool MediaFilterState::isEmpty(const FilterClock& clock) const {
    return mediaTypes.empty() && platforms.empty() && models.empty() && samplers.empty() && tagNames.empty() &&
           colorLabels.empty() && ratings.empty() && !includeUnrated && !includeNoLabel && !minimumRating &&
           !dateRangePredicate(clock);
}

// Counts facets in use, not chosen values: two models, ratings 4 and 5 and a minimum rating give
// 2. Label choices share one count with includeNoLabel, and the three rating settings share
// another.
int MediaFilterState::activeFilterCount(const FilterClock& clock) const {
    int n = 0;
    for (const auto* s : {&mediaTypes, &platforms, &models, &samplers, &tagNames})
        if (!s->empty()) ++n;
    if (!colorLabels.empty() || includeNoLabel) ++n;
    if (!ratings.empty() || includeUnrated || minimumRating) ++n;
    if (dateRangePredicate(clock)) ++n;
    return n;
}

bool MediaFilterState::containsTag(const std::string& name) const {
    // Both sides are folded, since the set itself is case-sensitive and may hold "Cat" and "cat"
    // as separate entries.
    const std::string folded = foldText(name, foldCase);
    return std::any_of(tagNames.begin(), tagNames.end(), [&](const std::string& t) { return foldText(t, foldCase) == folded; });
}

// Gives one predicate per tag and leaves joining them to the caller; predicates() joins them with
// OR, so a record needs just one of the tags.
std::vector<Predicate> MediaFilterState::tagPredicates() const {
    std::vector<Predicate> out;
    for (const auto& name : tagNames)
        out.push_back(Predicate::any("tags", "name", CompareOp::equal, name, caseInsensitive));
    return out;
}

std::optional<Predicate> MediaFilterState::colorLabelPredicate() const {
    std::vector<Predicate> parts;
    if (!colorLabels.empty()) parts.push_back(Predicate::in("colorLabel", textValues(colorLabels)));
    // A record can lack a label in two ways, null or an empty string, and testing for one alone
    // would miss the other.
    if (includeNoLabel)
        parts.push_back(Predicate::orOf({Predicate::isNull("colorLabel"),
                                         Predicate::compare("colorLabel", CompareOp::equal, std::string())}));
    if (parts.empty()) return std::nullopt;
    return Predicate::orOf(std::move(parts));
}

std::optional<Predicate> MediaFilterState::ratingPredicate() const {
    std::vector<Predicate> parts;
    if (!ratings.empty()) {
        std::vector<Value> values;
        // If no rating fits the range, the predicate is still added with an empty list, so the
        // facet does not vanish from the filter.
        for (std::int64_t r : ratings)
            if (r >= int16Min && r <= int16Max) values.emplace_back(r);
        parts.push_back(Predicate::in("rating", std::move(values)));
    }
    if (includeUnrated) parts.push_back(Predicate::compare("rating", CompareOp::equal, std::int64_t{0}));
    // The three rating settings widen each other: ratings {1}, includeUnrated and a minimum of 4
    // accept 0, 1, 4 and above. A minimum of 40000 is clamped to 32767.
    if (minimumRating)
        parts.push_back(Predicate::compare("rating", CompareOp::greaterOrEqual,
                                           std::clamp(*minimumRating, int16Min, int16Max)));
    if (parts.empty()) return std::nullopt;
    return Predicate::orOf(std::move(parts));
}

std::vector<Predicate> MediaFilterState::predicates(const FilterClock& clock) const {
    std::vector<Predicate> out;
    if (!mediaTypes.empty()) out.push_back(Predicate::in("mediaType", textValues(mediaTypes)));
    if (!platforms.empty()) out.push_back(Predicate::in("sourcePlatform", textValues(platforms)));
    if (!models.empty()) out.push_back(Predicate::in("model", textValues(models)));
    if (!samplers.empty()) out.push_back(Predicate::in("sampler", textValues(samplers)));
    // The tag predicates go in as one OR group; added singly, they would each become a facet that
    // must hold.
    if (!tagNames.empty()) out.push_back(Predicate::orOf(tagPredicates()));
    if (auto p = colorLabelPredicate()) out.push_back(*p);
    if (auto p = ratingPredicate()) out.push_back(*p);
    if (auto p = dateRangePredicate(clock)) out.push_back(*p);
    return out;
}

// Sets and switches are written even when empty or false, while unset optionals are left out,
// which fromJson() reads back as unset.
nlohmann::json MediaFilterState::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    j["mediaTypes"] = mediaTypes;
    j["platforms"] = platforms;
    j["models"] = models;
    j["samplers"] = samplers;
    j["tagNames"] = tagNames;
    j["colorLabels"] = colorLabels;
    j["ratings"] = ratings;
    j["includeUnrated"] = includeUnrated;
    j["includeNoLabel"] = includeNoLabel;
    if (minimumRating) j["minimumRating"] = *minimumRating;
    j["dateRange"] = std::string(rawValue(dateRange));
    // Stored as seconds since 2001 with milliseconds as the fraction: 2001-01-02 00:00 UTC is
    // 978393600 s since 1970, so 86400 is written.
    if (customDateFrom) j["customDateFrom"] = customDateFrom->toMSecsSinceEpoch() / 1000.0 - referenceDateOffset;
    if (customDateTo) j["customDateTo"] = customDateTo->toMSecsSinceEpoch() / 1000.0 - referenceDateOffset;
    return j;
}

// Starts from a default state and overwrites only the keys that are present, so missing or null
// keys keep their defaults and unknown keys are ignored. The first bad value throws, so no
// half-read state is returned.
MediaFilterState MediaFilterState::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw FilterStateJsonError("a filter state is a JSON object");
    MediaFilterState s;
    const auto present = [&](const char* key) { return j.contains(key) && !j.at(key).is_null(); };
    const auto texts = [&](const char* key, std::set<std::string>& out) {
        if (!present(key)) return;
        const auto& a = j.at(key);
        if (!a.is_array()) throw FilterStateJsonError(std::string(key) + " is not an array");
        for (const auto& v : a) {
            if (!v.is_string()) throw FilterStateJsonError(std::string(key) + " holds a value that is not a string");
            out.insert(v.get<std::string>());
        }
    };
    texts("mediaTypes", s.mediaTypes);
    texts("platforms", s.platforms);
    texts("models", s.models);
    texts("samplers", s.samplers);
    texts("tagNames", s.tagNames);
    texts("colorLabels", s.colorLabels);
    const auto integerOf = [](const nlohmann::json& v, const char* key) {
        if (v.is_number_integer()) return v.get<std::int64_t>();
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // Accepts whole numbers written as floats, so 3.0 gives 3 while 3.5 throws. The bound
            // lies just under the 64-bit limit of about 9.223e18, beyond which the cast would be
            // undefined.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        }
        throw FilterStateJsonError(std::string(key) + " holds a value that is not an integer");
    };
    if (present("ratings")) {
        const auto& a = j.at("ratings");
        if (!a.is_array()) throw FilterStateJsonError("ratings is not an array");
        for (const auto& v : a) s.ratings.insert(integerOf(v, "ratings"));
    }
    const auto boolean = [&](const char* key, bool& out) {
        if (!present(key)) return;
        if (!j.at(key).is_boolean()) throw FilterStateJsonError(std::string(key) + " is not a boolean");
        out = j.at(key).get<bool>();
    };
    boolean("includeUnrated", s.includeUnrated);
    boolean("includeNoLabel", s.includeNoLabel);
    if (present("minimumRating")) s.minimumRating = integerOf(j.at("minimumRating"), "minimumRating");
    if (present("dateRange")) {
        if (!j.at("dateRange").is_string()) throw FilterStateJsonError("dateRange is not a string");
        const auto option = dateRangeOptionFromRaw(j.at("dateRange").get<std::string>());
        if (!option) throw FilterStateJsonError("dateRange holds an unknown value");
        s.dateRange = *option;
    }
    const auto date = [&](const char* key, std::optional<QDateTime>& out) {
        if (!present(key)) return;
        const auto& v = j.at(key);
        if (!v.is_number()) throw FilterStateJsonError(std::string(key) + " is not a number");
        const double seconds = v.get<double>() + referenceDateOffset;
        if (!std::isfinite(seconds)) throw FilterStateJsonError(std::string(key) + " is not a finite number");
        // Rounding to the nearest millisecond absorbs the floating-point error of adding the
        // offset, where truncating could lose one. The result is in UTC; dateRangePredicate()
        // converts it to the clock's zone before taking its day.
        out = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0)), Qt::UTC);
    };
    date("customDateFrom", s.customDateFrom);
    date("customDateTo", s.customDateTo);
    return s;
}

}  // namespace vardel
