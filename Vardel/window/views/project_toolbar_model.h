#pragma once

// The project window's toolbar without widgets: its thirteen items in their order with their
// placement, symbols and default arrangement; the saved arrangement (a list of item ids under the
// project toolbar's settings key, which the start-up migrations edit); what each item shows and
// whether it is enabled in the window's state; the sections of the More menu; the rows of the
// sort, rating and colour-label menus. Tooltips name their key from the shortcut table.

#include "Vardel/support/color_label.h"
#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/support/toolbar_item_id.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class AppSettings;
class ProjectWindowState;

struct ToolbarItemSpec {
    ToolbarItemID id;
    bool navigation = false;       // the leading navigation area
    bool shownByDefault = true;    // in the default arrangement
    QString title;                 // the name in the customisation dialog and the accessibility label
};

// The thirteen items in toolbar order.
const std::vector<ToolbarItemSpec>& projectToolbarItems();
const ToolbarItemSpec& toolbarItemSpec(ToolbarItemID id);
std::vector<ToolbarItemID> defaultToolbarArrangement();

// The user's arrangement, stored under the project toolbar's configuration key. Unknown ids and
// ids of items not on this toolbar are skipped; without a stored list, the default.
std::vector<ToolbarItemID> loadToolbarArrangement(const AppSettings& defaults);
void saveToolbarArrangement(AppSettings& defaults, const std::vector<ToolbarItemID>& items);
void restoreDefaultToolbarArrangement(AppSettings& defaults);

// What one item shows now.
struct ToolbarItemLook {
    bool enabled = true;
    QString tooltip;
    QString accessibleName;
    std::string symbol;
    std::optional<QColor> symbolColor;
};

struct ToolbarLook {
    std::set<ToolbarItemID> hidden;
    ToolbarItemLook back, quickLook, sort, trash, originalSize, layout, rating, colorLabel, collections, share,
        exportItem, more, inspector;
    // The collections button's accessible value: "In a collection" while isSingleTargetInACollection.
    QString collectionsValue;
    const ToolbarItemLook& item(ToolbarItemID id) const;
};

// Whether the one item the window acts on belongs to a collection of the project (false for none
// or several items).
bool isSingleTargetInACollection(ProjectWindowState& state);

// canExport: whether the window's export can take the selection (false while there is no export).
ToolbarLook toolbarLook(ProjectWindowState& state, bool canExport);

// More menu.
enum class MoreSection { quickLook, sortBy, saveAsView, compare, trash };
struct MoreMenuInputs {
    bool hasBulkSelection = false;
    bool librarySectionActive = true;
    bool hasOpenMedia = false;
    bool isQueryNarrowed = false;
    bool hasMultipleSelection = false;
    bool hasSelectionOrFolder = false;
    int selectedCount = 0;
};
struct MoreMenuEntry {
    MoreSection section;
    QString title;
    bool dividerBefore = false;
};
std::vector<MoreMenuEntry> moreMenuEntries(const MoreMenuInputs& inputs);
MoreMenuInputs moreMenuInputs(ProjectWindowState& state);

// Sort rows: the current field carries its direction's chevron.
struct SortRow {
    MediaSortField field;
    QString title;
    std::optional<std::string> chevron;  // "chevron.up" / "chevron.down"
};
std::vector<SortRow> sortRows(MediaSortField current, bool ascending);
QString sortTitle(MediaSortField field);

// Rating rows: "None" (0), then 5 down to 1 stars.
struct RatingRow {
    std::int16_t rating;
    QString title;
    QString accessibleName;
    bool checked = false;
    bool dividerBefore = false;
};
std::vector<RatingRow> ratingRows(std::optional<std::int16_t> selectionRating);

// Colour-label rows: "None", then red … purple. noneChecked follows the window's rule for mixed
// labels (see labelNoneChecked).
struct LabelRow {
    std::optional<ColorLabel> label;
    QString title;
    bool checked = false;
    bool dividerBefore = false;
};
std::vector<LabelRow> labelRows(std::optional<ColorLabel> selectionLabel, bool noneChecked);
bool labelNoneChecked(std::optional<ColorLabel> selectionLabel, int targetCount, int distinctLabels);
std::string labelSymbol(std::optional<ColorLabel> label);
std::optional<QColor> labelColor(std::optional<ColorLabel> label);
QColor ratingColor();

// "Back (Alt+Left)": a title with its shortcut's key text.
QString tooltipWithShortcut(const QString& title, const QString& keyText);

}  // namespace vardel
