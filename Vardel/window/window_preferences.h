#pragma once

// A project window's per-project choices in the application's settings, each under its name, ".",
// and the project's UUID in upper case ("sortField.<PROJECT-UUID>"); the plain name is never read
// or written. Every property reads or writes the settings when it is used. Beside them, the
// application-wide choices of every project window.

#include "Vardel/browsing/media_filter_state.h"
#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/window/side_panel.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace vardel {

class AppSettings;

struct WindowPreferences {
    QUuid projectID;
    AppSettings* defaults = nullptr;  // not owned; never null in use

    QString key(const QString& name) const;

    // "activePanel": a panel's raw value or "none"; nothing stored, or any other text, is metadata.
    std::optional<SidePanel> activePanel() const;
    void setActivePanel(const std::optional<SidePanel>& panel) const;
    // "lastPanel": metadata unless a panel's raw value is stored.
    SidePanel lastPanel() const;
    void setLastPanel(SidePanel panel) const;
    // "sortField": dateModified unless a sort field's raw value is stored.
    MediaSortField sortField() const;
    void setSortField(MediaSortField field) const;
    // "sortAscending": the stored Boolean while the stored sort field is readable, else the
    // default direction of the sort field read.
    bool sortAscending() const;
    void setSortAscending(bool ascending) const;
    // "filterState": the JSON of the filter; data that does not decode is the empty filter (and is
    // left where it is). A filter that cannot be encoded writes nothing.
    MediaFilterState filterState() const;
    void setFilterState(const MediaFilterState& filter) const;
};

namespace window_settings {

inline constexpr auto browsingLayoutKey = "browsingLayout";
inline constexpr auto gridTileSizeKey = "grid.tileSize";
inline constexpr auto filmstripVisibleKey = "filmstrip.isVisible";
inline constexpr auto generationVisibleKey = "generation.visible";

// "grid.tileSize" snapped to the tile steps; 200 when absent, not a number or not finite.
double storedGridTileSize(const AppSettings& defaults);
// "filmstrip.isVisible"; true unless a Boolean false is stored.
bool storedFilmstripVisibility(const AppSettings& defaults);
// "generation.visible"; true unless a Boolean false is stored.
bool isGenerationVisible(const AppSettings& defaults);

}  // namespace window_settings

}  // namespace vardel
