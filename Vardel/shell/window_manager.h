#pragma once

// The application's windows: one start window ("projectPicker", 900 × 650), one window per open
// project ("mainApp", at least 1280 × 600, 1400 × 860 at first) and one settings window; on a
// smaller screen each opens within its available area and may be made as small as that area. Asking for
// a project whose window is open brings that window forward. A project window reports to the
// application state when it comes up (and closes itself when its project is being removed or gone)
// and when it goes; the removal of a project closes its windows, showing the start window first
// when they were the last ones. Closing the last window asks the quit controller.

#include "Vardel/app/settings_opening.h"
#include "Vardel/app/window_opening.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace vardel {

class AppSettings;
class AppState;
class ProjectService;
class QuitController;
class ShellWindow;

class WindowManager : public QObject, public WindowOpening, public SettingsOpening {
    Q_OBJECT
public:
    static constexpr QSize pickerSize{900, 650};
    static constexpr QSize projectDefaultSize{1400, 860};
    static constexpr QSize projectMinimumSize{1280, 600};

    // What fills each kind of window; each builder gets the window to fill.
    struct Content {
        std::function<void(ShellWindow& window)> picker;
        std::function<void(ShellWindow& window, const QUuid& projectID)> project;
        std::function<void(ShellWindow& window)> settings;
        // Extra set-up every window gets (its actions and shortcuts).
        std::function<void(ShellWindow& window)> everyWindow;
    };

    WindowManager(AppState& state, ProjectService& projects, AppSettings& defaults, Content content,
                  QObject* parent = nullptr);
    ~WindowManager() override;

    // Set once the quit controller exists; without one, closing the last window just closes it.
    void setQuitController(QuitController* quit) { quit_ = quit; }
    // The area windows open within; unset: the available area of the window's screen.
    void setAvailableArea(std::function<QRect(const QWidget& window)> area) { availableArea_ = std::move(area); }

    void openPicker() override;
    bool raiseProjectWindow(const QUuid& projectID) override;
    void openProjectWindow(const QUuid& projectID) override;
    void openSettings();
    // At that tab, open or not.
    void openSettings(PreferencesTab tab) override;
    // Closes the start window (when project windows took its place).
    void dismissPicker();
    // Closes the project's windows, showing the start window first when no other visible
    // project window would remain.
    void closeProjectWindow(const QUuid& projectID);

    ShellWindow* pickerWindow() const { return picker_; }
    ShellWindow* settingsWindow() const { return settings_; }
    std::vector<ShellWindow*> projectWindows() const;
    std::vector<ShellWindow*> projectWindows(const QUuid& projectID) const;
    // Window numbers of every project window, visible or not.
    std::vector<quint64> projectWindowNumbers() const;
    std::vector<ShellWindow*> allWindows() const;

    // Closes every window for the end of the application; each is deleted on a later turn of the
    // event loop (or when the manager goes).
    void closeAll();

Q_SIGNALS:
    void windowCameUp(vardel::ShellWindow* window);
    void windowWentAway(vardel::ShellWindow* window);
    void pickerAppeared();

private:
    void openPickerInPlaceOfProjects();
    ShellWindow* makeWindow(int kind, std::optional<QUuid> projectID);
    bool userClosing(ShellWindow& window);
    void projectWindowCameUp(ShellWindow& window);
    void bringForward(ShellWindow& window);
    void fit(ShellWindow& window, QSize wanted, QSize minimum);

    AppState& state_;
    ProjectService& projects_;
    AppSettings& defaults_;
    Content content_;
    QuitController* quit_ = nullptr;
    std::function<QRect(const QWidget& window)> availableArea_;
    QPointer<ShellWindow> picker_;
    QPointer<ShellWindow> settings_;
    QHash<quint64, QPointer<ShellWindow>> projectWindows_;
    // Project windows that were accepted (they report their going to the state).
    QHash<quint64, QUuid> acceptedProjectWindows_;
    quint64 nextNumber_ = 1;
    bool closingAll_ = false;
};

}  // namespace vardel
