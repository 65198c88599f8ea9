#pragma once

// The program's content of a project window: the window's root (its state and undo stack), the
// main view as the central widget, the toolbar, the menus' context, the notification routing and
// the window's activation and closing. parts: the factories of the areas the program has.

#include "Vardel/shell/project_window_content.h"
#include "Vardel/window/views/project_window_parts.h"

namespace vardel {

ProjectWindowContent projectWindowContent(ProjectWindowParts parts = {});

}  // namespace vardel
