// Raw values and tables of the browsing enumerations.
#include "Vardel/browsing/color_label.h"
#include "Vardel/browsing/date_range_option.h"
#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/browsing/toolbar_item_id.h"

#include <algorithm>

namespace vardel {

namespace {

template <typename E>
std::optional<E> fromRaw(const std::vector<E>& all, std::string_view raw) {
    for (E e : all)
        if (rawValue(e) == raw) return e;
    return std::nullopt;
}

}  // namespace

const std::vector<DateRangeOption>& allDateRangeOptions() {
    static const std::vector<DateRangeOption> all{DateRangeOption::all,        DateRangeOption::today,
                                                  DateRangeOption::last7Days,  DateRangeOption::last30Days,
                                                  DateRangeOption::thisMonth,  DateRangeOption::thisYear,
                                                  DateRangeOption::custom};
    return all;
}

std::string_view rawValue(DateRangeOption o) {
    static constexpr std::string_view raw[] = {"all", "today", "last7Days", "last30Days", "thisMonth", "thisYear", "custom"};
    return raw[static_cast<int>(o)];
}

std::optional<DateRangeOption> dateRangeOptionFromRaw(std::string_view raw) { return fromRaw(allDateRangeOptions(), raw); }

const std::vector<ColorLabel>& allColorLabels() {
    static const std::vector<ColorLabel> all{ColorLabel::red, ColorLabel::yellow, ColorLabel::green, ColorLabel::blue,
                                             ColorLabel::purple};
    return all;
}

std::string_view rawValue(ColorLabel l) {
    static constexpr std::string_view raw[] = {"red", "yellow", "green", "blue", "purple"};
    return raw[static_cast<int>(l)];
}

std::optional<ColorLabel> colorLabelFromRaw(std::string_view raw) { return fromRaw(allColorLabels(), raw); }

ColorLabelStyle style(ColorLabel l) {
    switch (l) {
    case ColorLabel::red: return {"square.fill", 0, 0.72, 0.88};
    case ColorLabel::yellow: return {"triangle.fill", 0.12, 0.7, 0.92};
    case ColorLabel::green: return {"circle.fill", 0.38, 0.62, 0.75};
    case ColorLabel::blue: return {"diamond.fill", 0.58, 0.6, 0.85};
    case ColorLabel::purple: return {"hexagon.fill", 0.76, 0.55, 0.78};
    }
    return {"square.fill", 0, 0.72, 0.88};
}

std::string ratingAccessibilityText(long long rating) {
    if (rating < 1) return "Unrated";
    return "Rated " + std::to_string(std::min(rating, 5LL)) + " of 5";
}

const std::vector<MediaSortField>& allMediaSortFields() {
    static const std::vector<MediaSortField> all{
        MediaSortField::dateModified, MediaSortField::dateAdded, MediaSortField::name,
        MediaSortField::size,         MediaSortField::dimensions, MediaSortField::rating,
        MediaSortField::colorLabel,   MediaSortField::model,     MediaSortField::platform};
    return all;
}

std::string_view rawValue(MediaSortField f) {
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
        out.push_back({"width", ascending});
        out.push_back({"height", ascending});
        break;
    case MediaSortField::rating: out.push_back({"rating", ascending}); break;
    case MediaSortField::colorLabel: out.push_back({"colorLabel", ascending, true}); break;
    case MediaSortField::model: out.push_back({"model", ascending, true}); break;
    case MediaSortField::platform: out.push_back({"sourcePlatform", ascending, true}); break;
    }
    if (field != MediaSortField::dateModified) out.push_back({"fileDate", false});
    if (field != MediaSortField::name) out.push_back({"relativePath", true, true});
    return out;
}

const std::vector<ToolbarItemID>& allToolbarItemIDs() {
    static const std::vector<ToolbarItemID> all = [] {
        std::vector<ToolbarItemID> v;
        for (int i = 0; i <= static_cast<int>(ToolbarItemID::generationProgress); ++i)
            v.push_back(static_cast<ToolbarItemID>(i));
        return v;
    }();
    return all;
}

std::string_view rawValue(ToolbarItemID item) {
    static constexpr std::string_view raw[] = {"back",        "originalSize", "quickLook", "rating", "colorLabel",
                                               "collections", "trash",        "layout",    "sort",   "share",
                                               "export",      "more",         "inspector", "section", "generationProgress"};
    return raw[static_cast<int>(item)];
}

std::optional<ToolbarItemID> toolbarItemIDFromRaw(std::string_view raw) { return fromRaw(allToolbarItemIDs(), raw); }

}  // namespace vardel
