#pragma once

// Accessibility of the browser's tile views (the grid and the filmstrip): each tile is one
// element, a button, named by its row's accessible text (mediaAccessibilityLabel, or a folder's
// name) with its row's accessible description as value ("New, Upscaled 2×", "3 items"), and
// selected while its row is. Its default action is the tile's click (a folder tile's Open) and
// its further actions are its menu's enabled commands, flattened, each named by its title.
// Installed once, by the first tile view made.

namespace vardel {

// The role of an item model that says whether a row is selected.
inline constexpr char kTileSelectedRoleProperty[] = "vardelTileSelectedRole";

void installTileViewAccessibility();

}  // namespace vardel
