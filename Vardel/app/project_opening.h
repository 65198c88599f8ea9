#pragma once

// Opening projects from outside the picker: by id (recent projects, notifications, a second
// launch), and from folders handed over by the desktop or by another launch, making a project of a
// folder that has none. The window to open is decided here; opening it goes through the window
// opener that the window manager gives the application state.

#include "Vardel/store/engine/change_set.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

class ShellDialogs;
class AppState;
class ProjectRefreshService;
class ProjectService;

// Folders opened by one request at most; the rest are logged and left.
inline constexpr std::size_t maximumFoldersPerOpenRequest = 20;

// The folders that paths stand for, in their order: a missing path (or one that cannot be
// resolved, such as a loop of symbolic links) is dropped, a file stands for its folder, and a
// folder named twice (after making the path absolute and normal) counts once.
std::vector<std::filesystem::path> projectFolderURLs(const std::vector<std::filesystem::path>& paths);

// Paths from command-line arguments (bytes, as the program got them) or URIs: "file:" URIs give
// their local path, other schemes ("http://", ...) are dropped, and a relative path is made
// absolute against base.
std::vector<std::filesystem::path> pathsFromArguments(const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& base);

// Brings the project's window forward, or asks for one. Nothing for a project being removed or
// not in the library. With a window already open it is raised and nothing else changes; with no
// window opener yet the request waits in the application state for the picker.
void openProject(const QUuid& id, ProjectService& projectService, ProjectRefreshService* refreshService,
                 AppState& appState);

struct FolderOpening {
    ProjectService& projectService;
    // Told when a project is opened; made on first use.
    std::function<ProjectRefreshService*()> refreshService;
    AppState& appState;
    ShellDialogs& alerts;
    // False when the library failed to load: the picker shows instead.
    bool libraryLoaded = true;
};

// Opens the folder's project window, making the project when the folder has none. Failures show an
// alert ("Project Creation Failed" with the reason's text, or the error's text for any other
// failure) and the future finishes once it was closed. Never fails.
QFuture<void> openFolderAsProject(const std::filesystem::path& folder, const FolderOpening& opening);

// Opens the folders one after the other (an open request of the desktop or of another launch):
// counts the request in the application state's external opens while it runs. Answers false when
// paths were given and no folder came of them.
bool openFolders(const std::vector<std::filesystem::path>& paths, const FolderOpening& opening,
                 std::function<void()> done = {});

// The recent projects of the Open Recent menu: at most five, the most recently opened first,
// reloaded after each save of the library that touched a project.
class RecentProjectsMenuModel : public QObject {
    Q_OBJECT
public:
    struct Item {
        QUuid id;
        QString name;
        friend bool operator==(const Item&, const Item&) = default;
    };
    using FetchItems = std::function<std::vector<Item>()>;

    // Loads the items from the project service (or fetchItems when given) and follows the saves
    // of the service's store.
    explicit RecentProjectsMenuModel(ProjectService& projectService, FetchItems fetchItems = {},
                                     QObject* parent = nullptr);

    const std::vector<Item>& items() const { return items_; }
    void reload();

Q_SIGNALS:
    void itemsChanged();

private:
    ProjectService& projectService_;
    FetchItems fetchItems_;
    std::vector<Item> items_;
};

// Whether a saved change set inserted, updated or deleted a project.
bool isProjectChange(const ChangeSet& changes);

}  // namespace vardel
