#pragma once

// The one application-wide record of the project windows: which are open, which were asked for and
// are on their way, which project is being removed, and how code outside the windows opens one.
// Lives on the GUI thread; made once by the service container ("appState").
//
// A project window tells the state when it comes up (projectWindowOpened, which may refuse it) and
// when it goes (projectWindowClosed); "lastOpenProjectID" follows the last open window unless the
// application is quitting. A project's removal is announced on projectRemoval once the library has
// removed it, so that its windows close only when the project is really gone.

#include "Vardel/library/project_service.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace vardel {

class AppSettings;
class WindowOpening;

class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasExternalOpenRequest READ hasExternalOpenRequest WRITE setHasExternalOpenRequest NOTIFY
                   hasExternalOpenRequestChanged)
    Q_PROPERTY(int projectsRevision READ projectsRevision NOTIFY projectsRevisionChanged)
public:
    using RemovalResult = ProjectService::ProjectRemovalResult;

    static constexpr auto lastOpenProjectIDKey = "lastOpenProjectID";

    explicit AppState(QObject* parent = nullptr);
    ~AppState() override;

    // A project open was asked for while no window could open one yet.
    bool hasExternalOpenRequest() const { return hasExternalOpenRequest_; }
    void setHasExternalOpenRequest(bool value);
    const std::optional<QUuid>& pendingProjectToOpen() const { return pendingProjectToOpen_; }
    void setPendingProjectToOpen(const std::optional<QUuid>& id);

    // Open requests of other launches and of the desktop that are still being resolved.
    int resolvingExternalOpens() const { return resolvingExternalOpens_; }
    void beginExternalOpen() { ++resolvingExternalOpens_; }
    // Never goes below 0.
    void endExternalOpen() { resolvingExternalOpens_ = resolvingExternalOpens_ > 0 ? resolvingExternalOpens_ - 1 : 0; }

    // The project the picker is opening now (kept by the picker).
    const std::optional<QUuid>& openingProjectID() const { return openingProjectID_; }
    void setOpeningProjectID(const std::optional<QUuid>& id);

    // Raised after every removal that removed a project, found it missing or failed.
    int projectsRevision() const { return projectsRevision_; }
    // The name of the project whose last removal failed; the picker shows it and clears it.
    const std::optional<QString>& removalFailedProjectName() const { return removalFailedProjectName_; }
    void clearRemovalFailedProjectName();
    // Windows of removed projects still counted open when their removal completed.
    const QHash<QUuid, int>& purgedProjectWindows() const { return purgedProjectWindows_; }

    // When set, the way to show the picker instead of the window opener.
    std::function<void()> presentPicker;

    // Set once quitting was confirmed; window closes then keep "lastOpenProjectID".
    bool isTerminating() const { return isTerminating_; }
    void markTerminating() { isTerminating_ = true; }

    bool hasAttemptedLaunchRestore = false;
    // Set when the launch work has finished.
    bool isLaunchRestorationFinished = false;

    // The window manager once it is up; null before (and after it is gone).
    WindowOpening* windowOpener() const { return windowOpener_; }
    void setWindowOpener(WindowOpening* opener) { windowOpener_ = opener; }

    // One entry per open project window, in the order they came up; one entry per window asked
    // for and not up yet.
    const QList<QUuid>& openProjectIDs() const { return openProjectIDs_; }
    const QList<QUuid>& requestedProjectWindows() const { return requestedProjectWindows_; }
    void addRequestedProjectWindow(const QUuid& id) { requestedProjectWindows_.append(id); }
    // Ids of windows that are closing themselves; not counted as open project windows.
    QSet<quint64> selfClosingWindowNumbers;

    // Records an open window of the project and remembers it as the last open one.
    void recordOpenProject(const QUuid& id, AppSettings& defaults);
    // A project window came up: true when it may show the project, false when the project is
    // being removed or does not exist (one request of it is dropped).
    bool projectWindowOpened(const QUuid& id, ProjectService& projectService, AppSettings& defaults);
    // An accepted project window went away.
    void projectWindowClosed(const QUuid& id, AppSettings& defaults);
    // Removes the project from the library and updates the bookkeeping. The removal is announced
    // (projectRemoval) only when it removed the project or found it missing.
    QFuture<RemovalResult> removeProject(const QUuid& id, ProjectService& projectService, AppSettings& defaults);
    void forgetOpenProject(const QUuid& id, AppSettings& defaults);

    // presentPicker when set, else the window opener's picker; nothing without either.
    void showPicker();

Q_SIGNALS:
    void hasExternalOpenRequestChanged();
    void pendingProjectToOpenChanged();
    void openingProjectIDChanged();
    void projectsRevisionChanged();
    void removalFailedProjectNameChanged();
    // The project was removed: every window of it closes.
    void projectRemoval(const QUuid& id);

private:
    void raiseRevision();

    bool hasExternalOpenRequest_ = false;
    std::optional<QUuid> pendingProjectToOpen_;
    int resolvingExternalOpens_ = 0;
    std::optional<QUuid> openingProjectID_;
    int projectsRevision_ = 0;
    std::optional<QString> removalFailedProjectName_;
    QHash<QUuid, int> purgedProjectWindows_;
    bool isTerminating_ = false;
    WindowOpening* windowOpener_ = nullptr;
    QList<QUuid> openProjectIDs_;
    QList<QUuid> requestedProjectWindows_;
};

// The project's record in the service's main context, or null (a failed fetch is logged).
std::shared_ptr<ProjectEntity> fetchProject(ProjectService& projectService, const QUuid& id);

// The UUID text the application writes: upper-case, without braces.
QString uuidText(const QUuid& id);

}  // namespace vardel
