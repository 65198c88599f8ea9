/*
 * Turns arguments, addresses and dropped paths into project windows. Text becomes paths, paths
 * become distinct folders, and each folder becomes a project whose id goes to openProject, which
 * raises a window, asks for one or leaves the request in the application state. Folders run
 * strictly one at a time: the next starts when the future of the previous one finishes, which
 * after a failure means once its alert was closed. The recent projects model stands apart and
 * follows the saves of the store.
 */
#include "Vardel/app/project_opening.h"

#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/library/project_service_failures.h"
#include "Vardel/app/shell_dialogs.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/file_uri.h"
#include "Vardel/app/window_opening.h"

#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>

#include <set>

namespace vardel {

namespace fs = std::filesystem;

namespace {

// Works on the text of the path alone and does not resolve symbolic links, so a folder reached
// through a link and directly counts as two.
fs::path normalFolder(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    // Without a current folder to build on, the path stays as it was given.
    if (ec) absolute = path;
    fs::path normal = absolute.lexically_normal();
    // "/a/b/" normalises with its trailing slash and has no file name; its parent is "/a/b". The
    // root also has none and must stay as it is.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

std::vector<fs::path> projectFolderURLs(const std::vector<fs::path>& paths) {
    std::vector<fs::path> folders;
    std::set<std::string> seen;
    for (const fs::path& path : paths) {
        std::error_code ec;
        // Follows symbolic links, so a link to a folder counts as a folder. The error code form
        // keeps an unreadable path from throwing.
        const fs::file_status status = fs::status(path, ec);
        if (ec || !fs::exists(status)) continue;
        const fs::path absolute = normalFolder(path);
        const fs::path folder = fs::is_directory(status) ? absolute : absolute.parent_path();
        if (folder.empty()) continue;
        // "/a/b/", "/a/./b" and the file "/a/b/c.png" all come to "/a/b"; only the first adds it.
        if (!seen.insert(folder.string()).second) continue;
        folders.push_back(folder);
    }
    return folders;
}

std::vector<fs::path> pathsFromArguments(const std::vector<std::string>& arguments, const fs::path& base) {
    static const QRegularExpression otherScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    std::vector<fs::path> paths;
    for (const std::string& argument : arguments) {
        if (argument.empty()) continue;
        const QByteArray bytes = QByteArray::fromStdString(argument);
        // Latin-1 maps each byte to one character, so the pattern can run on names that are not
        // UTF-8. The text serves this test only; the path is built from the original argument.
        const QString text = QString::fromLatin1(bytes);
        if (bytes.toLower().startsWith("file:")) {
            if (auto path = pathFromFileUri(bytes)) paths.push_back(*path);
            else AppLogger::ui().notice("Ignoring a file address that names no local path");
            continue;
        }
        // The pattern needs "://", so a file named "notes:today" still passes as a path.
        if (otherScheme.match(text).hasMatch()) {
            AppLogger::ui().notice("Ignoring an address that is not a local file");
            continue;
        }
        const fs::path path(argument);
        paths.push_back(path.is_absolute() ? path : base / path);
    }
    return paths;
}

void openProject(const QUuid& id, ProjectService& projectService, ProjectRefreshService* refreshService,
                 AppState& appState) {
    if (projectService.removingProjectIDs().contains(id)) return;
    if (!fetchProject(projectService, id)) return;
    WindowOpening* opener = appState.windowOpener();
    // Both values are set together: the id says what to open, the flag that the request came from
    // outside the picker.
    if (!opener) {
        appState.setPendingProjectToOpen(id);
        appState.setHasExternalOpenRequest(true);
        return;
    }
    // An open window is brought forward; no second window and no request for one.
    if (opener->raiseProjectWindow(id)) return;
    // Reached only when no window was open, so raising an existing one does not notify the refresh
    // service.
    if (refreshService) refreshService->projectOpened(id);
    appState.addRequestedProjectWindow(id);
    opener->openProjectWindow(id);
}

QFuture<void> openFolderAsProject(const fs::path& folder, const FolderOpening& opening) {
    if (!opening.libraryLoaded) {
        opening.appState.showPicker();
        return QtFuture::makeReadyFuture();
    }
    // Shared because the continuations and the alert's closing callback all hold it, and whichever
    // ends the run finishes it.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    // Captures a copy of opening, but its reference members still point at the caller's objects,
    // which must outlive the alert.
    const auto alert = [opening, promise](const QString& message) {
        opening.alerts.showAlert({QStringLiteral("Project Creation Failed"), message},
                                 [promise] { promise->finish(); });
    };
    AppState* state = &opening.appState;
    // The application state is the context object: the continuations run on its thread and are
    // dropped if it is destroyed first.
    opening.projectService.project(folder, true)
        .then(state,
              [opening, promise](const std::shared_ptr<ProjectEntity>& project) {
                  // A null project finishes quietly without an alert. The refresh service is asked
                  // for only here, so a failed creation does not make it.
                  if (project)
                      openProject(project->id(), opening.projectService,
                                  opening.refreshService ? opening.refreshService() : nullptr, opening.appState);
                  promise->finish();
              })
        .onFailed(state,
                  [alert](const ProjectCreationFailure& failure) {
                      alert(QString::fromStdString(ProjectCreationFailure::message(failure.failureCase())));
                  })
        .onFailed(state,
                  [alert](const std::exception& error) {
                      AppLogger::ui().error("Opening a folder as a project failed: {}", error.what());
                      alert(QString::fromUtf8(error.what()));
                  })
        .onFailed(state, [alert] { alert(QStringLiteral("The folder could not be opened as a project.")); });
    return done;
}

bool openFolders(const std::vector<fs::path>& paths, const FolderOpening& opening, std::function<void()> done) {
    std::vector<fs::path> folders = projectFolderURLs(paths);
    if (folders.empty()) {
        if (done) done();
        // True for an empty request, false when every given path was dropped; done has already run
        // in both cases.
        return paths.empty();
    }
    if (folders.size() > maximumFoldersPerOpenRequest) {
        AppLogger::ui().notice("An open request named {} folders; opening the first {}", folders.size(),
                               maximumFoldersPerOpenRequest);
        // With 23 folders the first 20 are kept, counted after duplicates were removed.
        folders.resize(maximumFoldersPerOpenRequest);
    }
    // Paired with endExternalOpen in the last step, so the request counts as running until the
    // last folder is finished.
    opening.appState.beginExternalOpen();
    struct Run {
        std::vector<fs::path> folders;
        std::size_t next = 0;
        std::function<void()> done;
        std::function<void(std::shared_ptr<Run>)> step;
    };
    auto run = std::make_shared<Run>();
    run->folders = std::move(folders);
    run->done = std::move(done);
    QPointer<AppState> state(&opening.appState);
    run->step = [opening, state](std::shared_ptr<Run> self) {
        if (!state) return;
        if (self->next >= self->folders.size()) {
            state->endExternalOpen();
            // Moved to a local first: clearing step destroys this lambda's own captures, so from
            // there on only locals and the parameter may be used.
            auto finished = std::move(self->done);
            self->step = nullptr;  // ends the cycle of the run holding itself
            if (finished) finished();
            return;
        }
        const fs::path folder = self->folders[self->next++];
        // The continuation holds the run, which keeps it alive between folders after openFolders
        // has returned.
        openFolderAsProject(folder, opening).then(state.data(), [self] { self->step(self); });
    };
    run->step(run);
    return true;
}

bool isProjectChange(const ChangeSet& changes) {
    const auto it = changes.entities.find(std::string(ProjectEntity::entityName));
    if (it == changes.entities.end()) return false;
    // An entry for projects may exist with all three sets empty; that is no change.
    return !it->second.inserted.empty() || !it->second.updated.empty() || !it->second.deleted.empty();
}

RecentProjectsMenuModel::RecentProjectsMenuModel(ProjectService& projectService, FetchItems fetchItems, QObject* parent)
    : QObject(parent), projectService_(projectService), fetchItems_(std::move(fetchItems)) {
    // Nobody can be connected yet, so the signal of this first load goes unheard; a view must read
    // items() once itself.
    reload();
    connect(&projectService_.context().store().notifier(), &StoreNotifier::didSave, this,
            [this](const ChangeSet& changes) {
                // Deferred to the event loop, so the reload runs after the save's notification has
                // returned; the timer is dropped if the model is destroyed first.
                if (isProjectChange(changes)) QTimer::singleShot(0, this, &RecentProjectsMenuModel::reload);
            });
}

void RecentProjectsMenuModel::reload() {
    std::vector<Item> items;
    if (fetchItems_) {
        items = fetchItems_();
    } else {
        for (const auto& project : projectService_.recentProjects())
            items.push_back({project->id(), QString::fromStdString(project->name())});
    }
    // Saves that leave ids, names and order alone emit nothing, so a menu is not rebuilt for them.
    if (items == items_) return;
    items_ = std::move(items);
    Q_EMIT itemsChanged();
}

}  // namespace vardel

#include "moc_project_opening.cpp"
