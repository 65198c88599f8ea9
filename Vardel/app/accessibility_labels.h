#pragma once

// The spoken descriptions that several windows give the same things, and the command titles
// whose wording follows the number of selected items. Pure functions of their arguments.

#include <QString>

#include <optional>

namespace vardel {

class MediaEntity;

// "a.png, rated 3 of 5, Red label, 2 tags"; "unrated", "no label" and "no tags" stand in for
// what is missing (a rating below 1, a label that is none of the five, no tags).
QString mediaAccessibilityLabel(const QString& name, int rating, const std::optional<QString>& colorLabel,
                                int tagCount);
// The same from a record: the last component of its relative path, its rating, label and tags.
QString mediaAccessibilityLabel(MediaEntity& media);
// The title, then ", n items" when a count is given.
QString filterOptionAccessibilityLabel(const QString& title, std::optional<int> count);
QString filtersButtonAccessibilityLabel(int activeCount);
QString duplicatesButtonAccessibilityLabel(int groupCount);
// "Renders, broken folder, 3 of 10 items"; without a matching count "Renders, 10 items".
QString folderRowAccessibilityLabel(const QString& name, std::optional<int> count, int total, bool isBroken);
QString folderItemAccessibilityLabel(const QString& name, int count, const std::optional<QString>& detail);
// "Compare Items" below two, else "Compare 12 Items".
QString compareCommandTitle(int count);
// "Export…" below two, else "Export 12 Items…".
QString exportCommandTitle(int count);

}  // namespace vardel
