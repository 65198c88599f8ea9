#pragma once

// The program: one Vardel per library (a later launch hands its folders to the first and ends),
// the application object, the service container and the shell, until the application quits.
//
//   vardel [--report-startup] [FOLDER-OR-FILE-OR-file:-ADDRESS ...]
//
// --report-startup prints a line on standard output when the first window was painted and when
// each window comes on screen, for measuring and watching the program from outside.
// Exit status: 0 after a normal quit (SIGTERM and SIGINT included) and for a later launch whose
// request the first launch took; 1 when the request named nothing usable, the first launch did
// not answer, or the arguments were wrong.

#include "Vardel/shell/project_window_content.h"
#include "Vardel/shell/start_window_content.h"

#include <functional>

class QWidget;

namespace vardel {

class ServiceContainer;

// Services of the areas above the shell: registered with the shell's own, and told when the
// program has finished launching.
struct ProgramServices {
    std::function<void(ServiceContainer&)> add;
    std::function<void(ServiceContainer&)> launched;
    // The Image Generation settings pane's local generation section, made over the services.
    std::function<QWidget*(ServiceContainer&, QWidget* parent)> localGenerationSettings;
};

// startWindowContent fills the start window (the project picker) and projectWindowContent every
// project window; none: the shell's own views.
int runVardel(int argc, char** argv, StartWindowContent startWindowContent = {},
              ProjectWindowContent projectWindowContent = {}, ProgramServices programServices = {});

// Drops the events and queued calls still posted in this thread, destroying what they hold now. Run
// once the event loop and the services have ended, before the application object goes: that object
// deletes what is left while it holds its lock of the posted events, and a QObject among what a
// queued call holds (the library's notifier, when the call held the last reference to the library)
// asks for that same lock as it goes, so the program would never end.
void dropPostedEvents();

}  // namespace vardel
