/*
 * Starts the program and supplies the builders from which each project window is put together.
 * projectWindowParts returns a set of callbacks; nothing is built until a window calls them with
 * its own state, services, undo stack and parent widget. Most of the wiring is in the
 * generateSection callback, which links history, canvas, generation panel and sidebar to one
 * another. main must set up the allocator and the media backend before it hands control to
 * runVardel.
 */
#include "Vardel/browser/views/library_browser_view.h"
#include "Vardel/browser/views/media_filmstrip_view.h"
#include "Vardel/components/media_backend.h"
#include "Vardel/export/views/window_export_part.h"
#include "Vardel/filters/views/project_inspector_view.h"
#include "Vardel/genpanel/generation_panel_view_model.h"
#include "Vardel/genpanel/views/generation_panel_part.h"
#include "Vardel/genpanel/views/generation_panel_view.h"
#include "Vardel/genpanel/views/generation_settings_part.h"
#include "Vardel/picker/views/picker_content.h"
#include "Vardel/shell/vardel_main.h"
#include "Vardel/sidebar/views/sidebar_view.h"
#include "Vardel/sidebar/sidebar_view_model.h"
#include "Vardel/support/allocator_arenas.h"
#include "Vardel/telemetry/telemetry_registration.h"
#include "Vardel/upscale/views/window_upscale_part.h"
#include "Vardel/viewer/views/viewer_host_view.h"
#include "Vardel/window/views/project_window_content.h"
#include "Vardel/window/views/project_window_parts.h"
#include "Vardel/workspace/views/generate_canvas_view.h"
#include "Vardel/workspace/views/generate_job_actions.h"
#include "Vardel/workspace/views/generate_section.h"
#include "Vardel/workspace/views/history_sidebar_view.h"

#include <QPointer>

namespace {

// The parts of every project window, each made once per window over that window's state.
vardel::ProjectWindowParts projectWindowParts() {
    using vardel::ProjectWindowPartContext;
    // The callbacks capture nothing, so one set serves any number of windows; what differs between
    // windows comes in through the context.
    vardel::ProjectWindowParts parts;
    parts.sidebar = [](ProjectWindowPartContext& c) -> QWidget* {
        auto* sidebar = new vardel::SidebarView(c.state, c.container, c.parent);
        // The undo stack belongs to the window and is shared by its parts, so an action in one
        // part can be undone in order with those of another.
        sidebar->sidebar().setUndoStack(c.undoStack);
        return sidebar;
    };
    parts.grid = [](ProjectWindowPartContext& c) -> QWidget* {
        auto* browser = new vardel::LibraryBrowserView(c.state, c.container, c.parent);
        browser->setUndoStack(c.undoStack);
        return browser;
    };
    parts.filmstrip = [](ProjectWindowPartContext& c) -> QWidget* {
        auto* filmstrip = new vardel::MediaFilmstripView(c.state, c.container, c.parent);
        filmstrip->setUndoStack(c.undoStack);
        return filmstrip;
    };
    parts.viewer = [](ProjectWindowPartContext& c) -> QWidget* {
        return new vardel::ViewerHostView(c.state, c.container, c.undoStack, c.parent);
    };
    parts.inspector = [](ProjectWindowPartContext& c) -> QWidget* {
        return new vardel::ProjectInspectorView(c.state, c.container, c.dialogs, c.undoStack, c.parent);
    };
    parts.generateForm = [](ProjectWindowPartContext& c) -> QWidget* { return vardel::makeGenerationPanelPart(c); };
    parts.generateSection = [](ProjectWindowPartContext& c) {
        auto* workspace = vardel::makeGenerateWorkspace(c);
        // A history entry's Reuse Settings and Try Again go to the window's generation panel.
        vardel::ProjectWindowState* state = &c.state;
        // The two actions below run long after this call has returned, so they hold pointers to
        // the window's state and services and not a reference to the context c.
        vardel::ServiceContainer* container = &c.container;
        workspace->actions().reuseSettings = [state, container](const vardel::HistoryEntry& entry) {
            // The entry may be null, in which case nothing happens. The last argument is the one
            // difference between the two actions: false for reusing settings, true for trying
            // again.
            if (entry) vardel::reuseHistoryEntryInPanel(*state, *container, *entry, false);
        };
        workspace->actions().tryAgain = [state, container](const vardel::HistoryEntry& entry) {
            if (entry) vardel::reuseHistoryEntryInPanel(*state, *container, *entry, true);
        };
        // While generation needs setting up, the empty canvas shows the panel's setup card, and
        // the panel "No Settings Yet" in its place.
        if (auto* panel = vardel::generationPanelViewOf(c.state)) {
            // Panel and canvas call each other but are separate widgets that may be destroyed in
            // either order. A QPointer turns null when its widget goes, so a late callback answers
            // false or null and does not touch a deleted object.
            QPointer<vardel::GenerationPanelView> guard(panel);
            QPointer<vardel::GenerateCanvasView> canvas(workspace->canvasView());
            canvas->needsSetup = [guard] { return guard && guard->needsSetup(); };
            canvas->makeSetupCard = [guard](QWidget* parent) -> QWidget* {
                return guard ? guard->makeCanvasSetupCard(parent) : nullptr;
            };
            // The panel asks the canvas here, while the canvas asks the panel through needsSetup,
            // so the two can agree on which of them shows the card.
            panel->setCanvasShowsSetupCard([canvas] { return canvas && canvas->showsSetupCard(); });
            // A change on one side schedules a refresh on the other; without this and the
            // connection from the model below, one of them would keep showing the old state.
            QObject::connect(canvas, &vardel::GenerateCanvasView::shownKindChanged, panel,
                             &vardel::GenerationPanelView::scheduleRefresh);
            if (auto* model = vardel::generationPanelModelOf(c.state))
                QObject::connect(model, &vardel::GenerationPanelViewModel::changed, canvas,
                                 &vardel::GenerateCanvasView::scheduleRefresh);
            // The callbacks were set after the canvas was made, so what it shows has to be worked
            // out again with them in place.
            canvas->scheduleRefresh();
        }
        // The history list takes the place of the sidebar's folder tree in the Generate section.
        if (auto* sidebar = qobject_cast<vardel::SidebarView*>(c.sidebar)) {
            // The cast gives null when the window has no sidebar or one of another type; the
            // history list is then not attached here.
            sidebar->setHistoryLayer(workspace->sidebar());
            QObject::connect(sidebar, &vardel::SidebarView::historySearchTextChanged, workspace,
                             &vardel::GenerateWorkspace::setSearchText);
            // The signal tells of later changes only, so text that is already in the search field
            // is passed on once by hand.
            workspace->setSearchText(sidebar->historySearchText());
        }
        return workspace->parts();
    };
    parts.exporter = [](ProjectWindowPartContext& c) -> QWidget* {
        // Export attaches itself to the window and has no widget to place, hence the null result;
        // the upscaler below does the same.
        vardel::attachWindowExport(c.state, c.container, c.parent);
        return nullptr;
    };
    parts.upscaler = [](ProjectWindowPartContext& c) -> QWidget* {
        vardel::attachWindowUpscale(c.state, c.container, c.parent);
        return nullptr;
    };
    parts.taskItem = [](ProjectWindowPartContext& c) -> QWidget* { return vardel::makeWindowTaskItem(c); };
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the thumbnail back-fill's many threads would otherwise each keep a heap.
    vardel::limitAllocatorArenas();
    // Qt 6.4 would otherwise play through GStreamer, which has no plugins here; before any
    // application object exists.
    vardel::selectMediaBackend();
    // The result of runVardel is the exit code of the process. Besides the picker and window
    // contents it takes the hooks of the parts linked in here: service registration, a launch
    // callback and the maker of the generation settings.
    return vardel::runVardel(argc, argv, vardel::projectPickerContent(),
                             vardel::projectWindowContent(projectWindowParts()),
                             {[](vardel::ServiceContainer& c) {
                                  vardel::registerTelemetryService(c);
                                  vardel::registerUpscaleServices(c);
                              },
                              vardel::telemetryLaunched, vardel::makeLocalGenerationSettingsWithUpscaler});
}
