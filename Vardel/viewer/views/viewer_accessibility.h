#pragma once

// Accessibility of the viewer's media: the full-size view offers the open record's context-menu
// commands as its actions, and each tile of the compare mosaic is one element (a button named by
// the record's spoken description, focused while it is the focused tile) whose default action
// focuses it and whose further actions are its ratings and its context-menu commands. Installed
// once, by the first such view made.

namespace vardel {

void installViewerAccessibility();

}  // namespace vardel
