#pragma once

// The application's frame: it starts the services in their order, puts up the start window, does
// the launch work once the event loop runs, opens what other launches and the desktop hand over,
// and quits through one controller. The program makes one over the standard configuration; tests
// make one over their own configuration with recorded dialogs.

#include "Vardel/shell/launch_restore.h"
#include "Vardel/shell/quit_controller.h"
#include "Vardel/shell/project_window_content.h"
#include "Vardel/shell/start_window_content.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace vardel {

class AppSettings;
class AppState;
class DesktopAppearance;
class ThemeController;
class LaunchRestore;
class ProjectService;
class RecentProjectsMenuModel;
class RestoreClock;
class ServiceContainer;
class ShellDialogs;
class ShellWindow;
class WindowManager;
class WorkNotificationService;
struct ContainerConfig;
struct MenuInputs;
struct MenuItem;
struct FolderOpening;

// The steps of start-up as they ran, for the start-up order to be seen.
class StartupJournal {
public:
    void record(std::string step) { steps_.push_back(std::move(step)); }
    const std::vector<std::string>& steps() const { return steps_; }

private:
    std::vector<std::string> steps_;
};

// What the frame asks of its surroundings: the program's dialogs and event loop, or a test's.
struct ShellPlatform {
    ShellDialogs* dialogs = nullptr;
    QuitPrompts* quitPrompts = nullptr;
    // Asks for a folder over parent; done gets none when the user cancelled.
    std::function<void(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done)> chooseFolder;
    RestoreClock* restoreClock = nullptr;
    // Ends the event loop with the exit code.
    std::function<void(int)> exit;
    // The launch work's background steps (the library passes).
    bool launchPasses = true;
    // The desktop's appearance preferences; none: no preferences (light).
    std::function<std::unique_ptr<DesktopAppearance>()> desktopAppearance;
    // The start window's content; none: the frame's own start view.
    StartWindowContent startWindowContent;
    // A project window's content; none: the frame's own placeholder.
    ProjectWindowContent projectWindowContent;
    // The Image Generation settings pane's local generation section; none: the pane's own header.
    std::function<QWidget*(ServiceContainer&, QWidget* parent)> localGenerationSettings;
    // Opens a web page in the user's browser; done (when set) learns, possibly later, whether a
    // browser took it. Unset: nothing is opened.
    std::function<void(const QUrl&, std::function<void(bool opened)> done)> openUrl;
    // The area windows open within; unset: the available area of the window's screen.
    std::function<QRect(const QWidget& window)> availableArea;
};

class VardelShell : public QObject {
    Q_OBJECT
public:
    VardelShell(ServiceContainer& container, const ContainerConfig& config, ShellPlatform platform,
                QObject* parent = nullptr);
    ~VardelShell() override;

    // Start-up: the library, the settings and their migrations, the start window (not when an open
    // request of the program's own launch follows: its windows come instead, or the start window
    // when none does); the launch work follows on the next turn of the event loop.
    void start(bool openRequestFollows = false);
    // An open request of the command line or of another launch: file addresses to open as
    // projects; none to bring the application forward. False when addresses were given and none
    // named a usable folder.
    bool openRequest(const QStringList& uris);
    // Asks for a folder over the window and opens it as a project.
    void chooseFolder(QWidget* parent);
    void requestQuit(QuitReason reason);

    WindowManager& windows() const { return *windows_; }
    QuitController& quitController() const { return *quit_; }
    LaunchRestore& launchRestore() const { return *restore_; }
    ThemeController& theme() const { return *theme_; }
    const StartupJournal& journal() const { return journal_; }
    bool isLaunchWorkDone() const { return launchWorkDone_; }

    // Replaces the generation service's jobs for the quit question (tests); unset, the jobs of the
    // generation service count when it was made.
    std::function<std::optional<std::vector<GenerationJobSummary>>()> generationJobs;

Q_SIGNALS:
    // The first window was painted.
    void firstWindowPainted();
    // A window came on screen ("projectPicker", "mainApp-<UUID>", "settings").
    void windowCameUp(const QString& identifier);
    void launchWorkFinished();

private:
    void launchWork();
    void fillPicker(ShellWindow& window);
    void fillProjectWindow(ShellWindow& window, const QUuid& projectID);
    void fillSettings(ShellWindow& window);
    void installWindowActions(ShellWindow& window);
    MenuInputs menuInputs(ShellWindow& window);
    void performMenuItem(ShellWindow& window, const MenuItem& item);
    void showAbout(ShellWindow& window);
    // Help: the support page in the browser, or an alert with its address when none opens it.
    void openHelp();
    void connectWorkNotifications();
    void pickerOpenProject(const QUuid& projectID, bool pending);
    bool libraryLoaded() const;
    // A query or save met a damaged page of the loaded library: every window but Settings shows
    // the load-error view in place of its content (which stays, hidden, until the window goes).
    void libraryDamaged(const QString& message);
    // After a reset: the old library's projects whose folders are still there are made again.
    void restoreProjectsAfterReset();
    FolderOpening folderOpening();
    QWidget* loadErrorView(ShellWindow& window);

    ServiceContainer& container_;
    const ContainerConfig& config_;
    ShellPlatform platform_;
    StartupJournal journal_;
    std::unique_ptr<DesktopAppearance> desktop_;
    std::unique_ptr<ThemeController> theme_;
    std::unique_ptr<QuitController> quit_;
    std::unique_ptr<WindowManager> windows_;
    std::unique_ptr<LaunchRestore> restore_;
    std::unique_ptr<RecentProjectsMenuModel> recents_;
    bool pickerReady_ = false;
    // The answers of the start window's content to the launch decision, while it has one.
    PickerRestoreHooks pickerHooks_;
    bool launchWorkDone_ = false;
    bool firstPaintAnnounced_ = false;
};

}  // namespace vardel
