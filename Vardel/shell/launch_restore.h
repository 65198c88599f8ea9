#pragma once

// What the start window does when it comes on screen: serve a project that was asked for before
// any window could open it, or, once per run, reopen the project that was open last, unless
// project windows are already up or on their way. The decision waits briefly for the launch to
// settle and for open requests of the desktop or of another launch to be resolved; both waits are
// bounded.

#include <QObject>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

class AppSettings;
class AppState;

struct LaunchRestoreAction {
    enum class Kind { openLastProject, dismissPicker, none };
    Kind kind = Kind::none;
    QUuid project;  // for openLastProject

    static LaunchRestoreAction openLastProject(const QUuid& id) { return {Kind::openLastProject, id}; }
    static LaunchRestoreAction dismissPicker() { return {Kind::dismissPicker, {}}; }
    static LaunchRestoreAction none() { return {Kind::none, {}}; }
    friend bool operator==(const LaunchRestoreAction& a, const LaunchRestoreAction& b) {
        return a.kind == b.kind && (a.kind != Kind::openLastProject || a.project == b.project);
    }
};

// The waits of the decision; the application's runs on the event loop, tests step a fake.
class RestoreClock {
public:
    virtual ~RestoreClock() = default;
    virtual void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> callback) = 0;
};
// QTimer single shots.
RestoreClock& eventLoopRestoreClock();

// What the decision needs of the start window.
struct PickerRestoreHooks {
    std::function<bool()> isReadyForSelection;
    std::function<void(bool)> setReadyForSelection;
    std::function<bool()> isScanFailedAlertShowing;
    // The picker's open-project operation: pending is true for a request that waited.
    std::function<void(const QUuid& project, bool pending)> openProject;
    std::function<void()> dismissPicker;
    // Ids of the project windows on screen.
    std::function<std::vector<quint64>()> projectWindowInventory;
};

class LaunchRestore : public QObject {
    Q_OBJECT
public:
    static constexpr auto reopenLastProjectKey = "picker.reopenLastProject";
    static constexpr std::chrono::milliseconds waitStep{50};
    // Waits for the launch work to finish: 40 × 50 ms.
    static constexpr int launchWaitLimit = 40;
    // Waits for open requests being resolved: 200 × 50 ms.
    static constexpr int externalOpenWaitLimit = 200;

    LaunchRestore(AppState& state, AppSettings& defaults, PickerRestoreHooks hooks, RestoreClock& clock,
                  QObject* parent = nullptr);
    ~LaunchRestore() override;

    // The start window came on screen.
    void pickerAppeared();
    // Stops a decision under way (it ends with none).
    void cancel();
    bool isDeciding() const { return task_ != nullptr; }

Q_SIGNALS:
    // The decision of the task, before it is acted on.
    void decided(const LaunchRestoreAction& action);

private:
    struct Task;
    void evaluate(const std::shared_ptr<Task>& task);
    void act(const LaunchRestoreAction& action);

    AppState& state_;
    AppSettings& defaults_;
    PickerRestoreHooks hooks_;
    RestoreClock& clock_;
    std::shared_ptr<Task> task_;
};

}  // namespace vardel
