#pragma once

// The rules of a project window that depend on nothing but their inputs: the grid's tile sizes,
// the viewer's zoom steps, the default sort directions, which items a command applies to, which
// menu commands are enabled and which toolbar items are unavailable.

#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/support/toolbar_item_id.h"
#include "Vardel/app/app_section.h"
#include "Vardel/app/host_window.h"

#include <QSet>
#include <QUuid>

#include <optional>
#include <set>

namespace vardel::window_rules {

inline constexpr double minimumTileSize = 160;
inline constexpr double maximumTileSize = 320;
inline constexpr double tileSizeStep = 40;
inline constexpr double fallbackTileSize = 200;

// The nearest step of 40 from 160 (halves away from zero) within 160 ... 320; 200 for a value
// that is not finite.
double snappedTileSize(double value);

inline constexpr double zoomStepFactor = 1.25;
inline constexpr double minimumZoom = 0.25;
inline constexpr double maximumZoom = 8.0;

// One step in or out, kept within 0.25 ... 8.
double zoomedIn(double zoom);
double zoomedOut(double zoom);

// Descending for dateModified, dateAdded, size and rating; ascending for the others.
bool defaultSortAscending(MediaSortField field);

// The focused compare tile alone when it is one of two or more selected ids while media is open
// (the compare view); the selected ids otherwise.
QSet<QUuid> actionTargetIDs(const std::optional<QUuid>& focusedCompareTileID, bool hasOpenMedia,
                            const QSet<QUuid>& selectedIDs);

struct GateInputs {
    bool librarySectionActive = true;
    bool hasOpenMedia = false;
    bool openMediaIsImage = true;
    int selectedCount = 0;
    BrowsingLayout layout = BrowsingLayout::grid;
    double gridTileSize = fallbackTileSize;
    bool hasSelectedFolderPath = false;
};

// Menu enabling; every gate is false outside the library section.
struct Gates {
    bool hasSingleSelection = false;        // Toggle Original Size
    bool hasSingleImageSelection = false;   // Zoom In / Zoom Out in the viewer
    bool canIncreaseTileSize = false;       // Zoom In in the grid
    bool canDecreaseTileSize = false;       // Zoom Out in the grid
    bool hasMultipleSelection = false;      // Compare
    bool hasBulkSelection = false;          // Quick Look of the browser's selection
    bool hasSelectionOrFolder = false;      // Move to Trash
    friend bool operator==(const Gates&, const Gates&) = default;
};

Gates gates(const GateInputs& inputs);

struct ToolbarInputs {
    bool generationVisible = true;
    AppSection section = AppSection::library;
    bool hasSelection = false;
    bool hasOpenMedia = false;
};

std::set<ToolbarItemID> unavailableToolbarItems(const ToolbarInputs& inputs);

// Whether the generation progress item may show: only with work, generation visible and the
// library section shown.
bool isGenerationProgressAvailable(bool hasWork, bool generationVisible, AppSection section);

}  // namespace vardel::window_rules
