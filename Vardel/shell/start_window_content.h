#pragma once

// What the start window's content gets from the frame when the program fills the window with its
// own view (the project picker), and what it gives back: its answers to the launch decision.

#include "Vardel/shell/launch_restore.h"

#include <QUuid>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace vardel {

class ServiceContainer;
class ShellDialogs;
class ShellWindow;

struct StartWindowContext {
    ServiceContainer& container;
    ShellWindow& window;
    ShellDialogs& dialogs;
    LaunchRestore& launchRestore;
    // Asks for a folder over parent; done gets none when the user cancelled.
    std::function<void(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done)> chooseFolder;
    // Brings the project's window forward or asks for one.
    std::function<void(const QUuid&)> openProjectWindow;
    std::function<void()> dismissPicker;
    // The content's readiness, its scan-failure alert and its opening of projects, for the launch
    // decision; left empty, the frame's own opening answers.
    PickerRestoreHooks* restoreHooks = nullptr;
};

// Makes the start window's content when the library loaded (the load-error screen is the frame's).
using StartWindowContent = std::function<QWidget*(StartWindowContext& context)>;

}  // namespace vardel
