#include "Vardel/shell/launch_restore.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"

#include <QTimer>

namespace vardel {

namespace {

class EventLoopRestoreClock : public RestoreClock {
public:
    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> callback) override {
        QTimer::singleShot(delay, context, std::move(callback));
    }
};

}  // namespace

RestoreClock& eventLoopRestoreClock() {
    static EventLoopRestoreClock clock;
    return clock;
}

struct LaunchRestore::Task {
    QUuid project;
    bool cancelled = false;
    int launchWaits = 0;
    int externalWaits = 0;
};

LaunchRestore::LaunchRestore(AppState& state, AppSettings& defaults, PickerRestoreHooks hooks, RestoreClock& clock,
                             QObject* parent)
    : QObject(parent), state_(state), defaults_(defaults), hooks_(std::move(hooks)), clock_(clock) {}

LaunchRestore::~LaunchRestore() { cancel(); }

void LaunchRestore::cancel() {
    if (task_) task_->cancelled = true;
}

void LaunchRestore::pickerAppeared() {
    if (state_.hasExternalOpenRequest()) state_.setHasExternalOpenRequest(false);
    if (hooks_.setReadyForSelection) hooks_.setReadyForSelection(true);
    const bool attempted = state_.hasAttemptedLaunchRestore;
    state_.hasAttemptedLaunchRestore = true;
    if (const auto pending = state_.pendingProjectToOpen()) {
        if (hooks_.openProject) hooks_.openProject(*pending, true);
        return;
    }
    if (attempted) return;
    const auto stored = defaults_.stringValue(AppState::lastOpenProjectIDKey);
    if (!stored) return;
    const QUuid project = QUuid::fromString(*stored);
    if (project.isNull()) return;

    cancel();
    auto task = std::make_shared<Task>();
    task->project = project;
    task_ = task;
    evaluate(task);
}

void LaunchRestore::evaluate(const std::shared_ptr<Task>& task) {
    const auto finish = [this, &task](const LaunchRestoreAction& action) {
        if (task_ == task) task_.reset();
        Q_EMIT decided(action);
        act(action);
    };
    const auto waitAgain = [this, task] {
        clock_.after(waitStep, this, [this, task] { evaluate(task); });
    };

    if (task->cancelled) return finish(LaunchRestoreAction::none());
    std::vector<quint64> windows;
    if (hooks_.projectWindowInventory) windows = hooks_.projectWindowInventory();
    std::erase_if(windows, [this](quint64 w) { return state_.selfClosingWindowNumbers.contains(w); });
    if (!windows.empty()) return finish(LaunchRestoreAction::dismissPicker());
    if (!state_.openProjectIDs().isEmpty() || !state_.requestedProjectWindows().isEmpty())
        return finish(LaunchRestoreAction::dismissPicker());
    if (state_.resolvingExternalOpens() > 0) {
        if (task->externalWaits < externalOpenWaitLimit) {
            ++task->externalWaits;
            return waitAgain();
        }
        if (task->externalWaits == externalOpenWaitLimit) {
            ++task->externalWaits;
            AppLogger::ui().notice("Open requests still unresolved after {} ms; deciding the launch restore anyway",
                                   externalOpenWaitLimit * waitStep.count());
        }
    }
    const bool ready = hooks_.isReadyForSelection ? hooks_.isReadyForSelection() : true;
    const bool alert = hooks_.isScanFailedAlertShowing && hooks_.isScanFailedAlertShowing();
    if (!ready || alert || state_.pendingProjectToOpen()) return finish(LaunchRestoreAction::none());
    if (!state_.isLaunchRestorationFinished && task->launchWaits < launchWaitLimit) {
        ++task->launchWaits;
        return waitAgain();
    }
    finish(LaunchRestoreAction::openLastProject(task->project));
}

void LaunchRestore::act(const LaunchRestoreAction& action) {
    switch (action.kind) {
    case LaunchRestoreAction::Kind::openLastProject:
        // True when absent or not a Boolean.
        if (defaults_.boolValue(reopenLastProjectKey, true) && hooks_.openProject)
            hooks_.openProject(action.project, false);
        break;
    case LaunchRestoreAction::Kind::dismissPicker:
        if (hooks_.dismissPicker) hooks_.dismissPicker();
        break;
    case LaunchRestoreAction::Kind::none: break;
    }
}

}  // namespace vardel

#include "moc_launch_restore.cpp"
