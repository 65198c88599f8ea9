// Raw values and tables of the browsing enumerations.
#include "Vardel/browsing/date_range_option.h"
#include "Vardel/browsing/media_sort_field.h"

#include <algorithm>

namespace vardel {

namespace {

// Tries the listed values in order and compares the text exactly, so "Today" finds nothing and
// gives nullopt. The unqualified rawValue call picks the overload for E, so an enumeration used
// here needs its own rawValue as well as a complete list.
template <typename E>
std::optional<E> fromRaw(const std::vector<E>& all, std::string_view raw) {
    for (E e : all)
        if (rawValue(e) == raw) return e;
    return std::nullopt;
}

}  // namespace

const std::vector<DateRangeOption>& allDateRangeOptions() {
    // A value left out of this list cannot be read back by dateRangeOptionFromRaw, even when
    // rawValue has a text for it.
    static const std::vector<DateRangeOption> all{DateRangeOption::all,        DateRangeOption::today,
                                                  DateRangeOption::last7Days,  DateRangeOption::last30Days,
                                                  DateRangeOption::thisMonth,  DateRangeOption::thisYear,
                                                  DateRangeOption::custom};
    return all;
}

std::string_view rawValue(DateRangeOption o) {
    // Indexed by the enumerator's integer value, so the texts must stand in the enumeration's
    // order with none missing; "custom" sits at index 6.
    static constexpr std::string_view raw[] = {"all", "today", "last7Days", "last30Days", "thisMonth", "thisYear", "custom"};
    return raw[static_cast<int>(o)];
}

std::optional<DateRangeOption> dateRangeOptionFromRaw(std::string_view raw) { return fromRaw(allDateRangeOptions(), raw); }

const std::vector<MediaSortField>& allMediaSortFields() {
    static const std::vector<MediaSortField> all{
        MediaSortField::dateModified, MediaSortField::dateAdded, MediaSortField::name,
        MediaSortField::size,         MediaSortField::dimensions, MediaSortField::rating,
        MediaSortField::colorLabel,   MediaSortField::model,     MediaSortField::platform};
    return all;
}

std::string_view rawValue(MediaSortField f) {
    // Position is the integer value here too: a field added in the middle of the enumeration needs
    // its text at the same place, or later fields take their neighbour's name.
    static constexpr std::string_view raw[] = {"dateModified", "dateAdded",  "name",  "size",    "dimensions",
                                               "rating",       "colorLabel", "model", "platform"};
    return raw[static_cast<int>(f)];
}

std::optional<MediaSortField> mediaSortFieldFromRaw(std::string_view raw) { return fromRaw(allMediaSortFields(), raw); }

std::vector<SortDescriptor> sortDescriptors(MediaSortField field, bool ascending) {
    std::vector<SortDescriptor> out;
    switch (field) {
    case MediaSortField::dateModified: out.push_back({"fileDate", ascending}); break;
    case MediaSortField::dateAdded: out.push_back({"createdAt", ascending}); break;
    case MediaSortField::name: out.push_back({"relativePath", ascending, true}); break;
    case MediaSortField::size: out.push_back({"fileSize", ascending}); break;
    case MediaSortField::dimensions:
        // Height decides only between equal widths: ascending, 100 x 80 comes before 100 x 90.
        out.push_back({"width", ascending});
        out.push_back({"height", ascending});
        break;
    case MediaSortField::rating: out.push_back({"rating", ascending}); break;
    case MediaSortField::colorLabel: out.push_back({"colorLabel", ascending, true}); break;
    case MediaSortField::model: out.push_back({"model", ascending, true}); break;
    case MediaSortField::platform: out.push_back({"sourcePlatform", ascending, true}); break;
    }
    // Ties put the later file date first, whichever way the main key runs.
    if (field != MediaSortField::dateModified) out.push_back({"fileDate", false});
    // The path settles what is still equal. Sorting by rating ascending thus gives rating up,
    // fileDate down, relativePath up; sorting by name gives relativePath, then fileDate down.
    if (field != MediaSortField::name) out.push_back({"relativePath", true, true});
    return out;
}

}  // namespace vardel
