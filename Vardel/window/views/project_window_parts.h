#pragma once

// The parts of a project window that other areas build: the sidebar, the media grid, the
// filmstrip (the media list under the viewer), the viewer and the inspector. The program sets a
// factory for each part it has; the window calls it once per window, when the window is made,
// and shows a plain placeholder for every part whose factory is empty. A part reads and drives
// the window through its ProjectWindowState (the window's hub) and resolves its services from
// the container; the widget it returns becomes a child of parent, which owns it.

#include <functional>

class QString;
class QUndoStack;
class QWidget;

namespace vardel {

class ProjectFolderObserver;
class ProjectWindowState;
class ServiceContainer;
class ShellDialogs;

struct ProjectWindowPartContext {
    ProjectWindowState& state;
    ServiceContainer& container;
    // The window's link to the project folder: the folder's location while it is reachable and a
    // media record's file there (for the grid, the filmstrip and the viewer).
    ProjectFolderObserver& folder;
    QWidget* parent;
    // The window's one undo stack (every undoable step of a part goes there) and its dialogs;
    // either may be null in a window made without them.
    QUndoStack* undoStack = nullptr;
    ShellDialogs* dialogs = nullptr;
    // For the Generate section's part: the window's sidebar part (made before it) and the factory
    // of the Generate form; either may be null.
    QWidget* sidebar = nullptr;
    const std::function<QWidget*(ProjectWindowPartContext& context)>* generateForm = nullptr;
};

using ProjectWindowPartFactory = std::function<QWidget*(ProjectWindowPartContext& context)>;

// The Generate section, made together once per window: its canvas (the content page), its history
// list (the sidebar's Generate side, which the part hands to the sidebar itself) and its
// inspector. A null widget leaves the window's placeholder in its place.
struct GenerateSectionParts {
    QWidget* canvas = nullptr;
    QWidget* history = nullptr;
    QWidget* inspector = nullptr;
    // What the canvas shows, for the window's title in the Generate section (empty: nothing), and
    // how the window hears of its changes (watch is called once with the call to make).
    std::function<QString()> subtitle;
    std::function<void(std::function<void()> changed)> watchSubtitle;
};

using GenerateSectionFactory = std::function<GenerateSectionParts(ProjectWindowPartContext& context)>;

struct ProjectWindowParts {
    ProjectWindowPartFactory sidebar;     // left column, 220 to 400 wide
    ProjectWindowPartFactory grid;        // the library browser (grid or list layout)
    ProjectWindowPartFactory filmstrip;   // the strip of media below the viewer
    ProjectWindowPartFactory viewer;      // one open item, or the compare mosaic of several
    ProjectWindowPartFactory inspector;   // right column, 280 to 480 wide
    // The Generate section's form: the generation panel shown in that section's inspector, on its
    // Form tab. Made once per window by the part that hosts it.
    ProjectWindowPartFactory generateForm;
    // The Generate section's canvas, history and inspector; it makes the form through generateForm.
    GenerateSectionFactory generateSection;
    // Not a column: gives the window its export (parent is the window's view, over which its
    // dialogs open); what it returns is not shown.
    ProjectWindowPartFactory exporter;
    // Not a column either: gives the window its upscaling, the same way.
    ProjectWindowPartFactory upscaler;
    // The toolbar's task item (parent is the window's toolbar), made after the other parts; the
    // window places what it returns at the end of its toolbar.
    ProjectWindowPartFactory taskItem;
};

}  // namespace vardel
