#pragma once

// What a project window's content gets from the frame when the program fills the window with its
// own view, as the start window's content is installed: the window, its project, the services,
// the dialogs and folder chooser, and the frame's ways to close the project or open another.

#include <QUuid>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace vardel {

class ServiceContainer;
class ShellDialogs;
class ShellWindow;

struct ProjectWindowContext {
    ServiceContainer& container;
    ShellWindow& window;
    QUuid projectID;
    ShellDialogs& dialogs;
    // Asks for a folder over parent; done gets none when the user cancelled.
    std::function<void(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done)> chooseFolder;
    // Closes every window of the project; the start window comes first when none would be left.
    std::function<void(const QUuid&)> closeProject;
};

// Makes a project window's central widget when the library loaded (the load-error screen is the
// frame's). The content holds the window's project folder while it lives.
using ProjectWindowContent = std::function<QWidget*(ProjectWindowContext& context)>;

}  // namespace vardel
