/*
 * Names the date ranges a media filter can select and declares their conversion to and from raw
 * text values.
 */
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vardel {

enum class DateRangeOption { all, today, last7Days, last30Days, thisMonth, thisYear, custom };

const std::vector<DateRangeOption>& allDateRangeOptions();
std::string_view rawValue(DateRangeOption option);
std::optional<DateRangeOption> dateRangeOptionFromRaw(std::string_view raw);

}  // namespace vardel
