#include "Vardel/shell/window_manager.h"

#include "Vardel/shell/window_placement.h"

#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/shell/quit_controller.h"
#include "Vardel/shell/shell_window.h"

#include <QTimer>

#include <algorithm>

namespace vardel {

namespace {
using Kind = ShellWindow::Kind;
}

WindowManager::WindowManager(AppState& state, ProjectService& projects, AppSettings& defaults, Content content,
                             QObject* parent)
    : QObject(parent), state_(state), projects_(projects), defaults_(defaults), content_(std::move(content)) {
    state_.setWindowOpener(this);
    connect(&state_, &AppState::projectRemoval, this, &WindowManager::closeProjectWindow);
}

WindowManager::~WindowManager() {
    if (state_.windowOpener() == this) state_.setWindowOpener(nullptr);
    std::vector<QPointer<ShellWindow>> windows;
    for (ShellWindow* w : allWindows()) windows.emplace_back(w);
    closeAll();
    // Outside any event of theirs now: windows still waiting for their deletion go at once.
    for (const auto& w : windows)
        if (w) delete w.data();
}

ShellWindow* WindowManager::makeWindow(int kindValue, std::optional<QUuid> projectID) {
    const auto kind = static_cast<Kind>(kindValue);
    auto* window = new ShellWindow(kind, nextNumber_++, projectID);
    window->closeRequested = [this](ShellWindow& w) { return userClosing(w); };
    window->cameUp = [this](ShellWindow& w) {
        if (w.kind() == Kind::project) projectWindowCameUp(w);
        Q_EMIT windowCameUp(&w);
        if (w.kind() == Kind::picker) Q_EMIT pickerAppeared();
    };
    window->wentAway = [this](ShellWindow& w) {
        if (w.kind() == Kind::project) {
            projectWindows_.remove(w.number());
            if (auto it = acceptedProjectWindows_.find(w.number()); it != acceptedProjectWindows_.end()) {
                const QUuid id = it.value();
                acceptedProjectWindows_.erase(it);
                state_.projectWindowClosed(id, defaults_);
            }
            state_.selfClosingWindowNumbers.remove(w.number());
        }
        Q_EMIT windowWentAway(&w);
    };
    if (content_.everyWindow) content_.everyWindow(*window);
    return window;
}

void WindowManager::openPicker() {
    if (!picker_) {
        picker_ = makeWindow(static_cast<int>(Kind::picker), std::nullopt);
        picker_->setWindowTitle(QStringLiteral("Vardel"));
        fit(*picker_, pickerSize, QSize(0, 0));
        if (content_.picker) content_.picker(*picker_);
    }
    bringForward(*picker_);
}

void WindowManager::openPickerInPlaceOfProjects() {
    // The user is going back to the start window, not launching: its first showing must not run the
    // launch's restore decision, which would still count the closing window and dismiss the picker,
    // leaving the program with no window at all.
    state_.hasAttemptedLaunchRestore = true;
    openPicker();
}

void WindowManager::dismissPicker() {
    if (picker_) picker_->closeWithoutAsking();
}

void WindowManager::openSettings() {
    if (!settings_) {
        settings_ = makeWindow(static_cast<int>(Kind::settings), std::nullopt);
        settings_->setWindowTitle(QStringLiteral("Settings"));
        if (content_.settings) content_.settings(*settings_);
    }
    bringForward(*settings_);
}

void WindowManager::openSettings(PreferencesTab tab) {
    defaults_.setString(QString::fromLatin1(selectedTabKey), rawValue(tab));
    openSettings();
}

bool WindowManager::raiseProjectWindow(const QUuid& projectID) {
    for (ShellWindow* window : projectWindows(projectID)) {
        if (state_.selfClosingWindowNumbers.contains(window->number())) continue;
        bringForward(*window);
        return true;
    }
    return false;
}

void WindowManager::openProjectWindow(const QUuid& projectID) {
    ShellWindow* window = makeWindow(static_cast<int>(Kind::project), projectID);
    projectWindows_.insert(window->number(), window);
    if (auto project = fetchProject(projects_, projectID))
        window->setWindowTitle(QString::fromStdString(project->name()));
    // On a small screen the window opens within it and may be made as small as it is; the panels
    // give way.
    fit(*window, projectDefaultSize, projectMinimumSize);
    bringForward(*window);
}

void WindowManager::projectWindowCameUp(ShellWindow& window) {
    const QUuid id = *window.projectID();
    if (state_.projectWindowOpened(id, projects_, defaults_)) {
        acceptedProjectWindows_.insert(window.number(), id);
        if (content_.project) content_.project(window, id);
        return;
    }
    // The project is being removed or gone: this window closes itself.
    state_.selfClosingWindowNumbers.insert(window.number());
    if (state_.openProjectIDs().isEmpty()) openPicker();
    QPointer<ShellWindow> guard(&window);
    QTimer::singleShot(0, this, [guard] {
        if (guard) guard->closeWithoutAsking();
    });
}

void WindowManager::closeProjectWindow(const QUuid& projectID) {
    int visible = 0;
    for (ShellWindow* window : projectWindows())
        if (window->isVisible() && !state_.selfClosingWindowNumbers.contains(window->number())) ++visible;
    const auto windows = projectWindows(projectID);
    if (windows.empty()) return;
    if (visible - static_cast<int>(windows.size()) < 1) openPickerInPlaceOfProjects();
    for (ShellWindow* window : windows) {
        QPointer<ShellWindow> guard(window);
        QTimer::singleShot(0, this, [guard] {
            if (guard) guard->closeWithoutAsking();
        });
    }
}

bool WindowManager::userClosing(ShellWindow& window) {
    if (closingAll_ || (quit_ && quit_->isQuitting())) return true;
    // Another window stays: this one just closes.
    int others = 0;
    for (ShellWindow* w : allWindows())
        if (w != &window && w->isVisible() && !state_.selfClosingWindowNumbers.contains(w->number())) ++others;
    if (others > 0 || !quit_) return true;
    // The last project window gives way to the start window, as closing a project does: the program
    // never runs with no window.
    if (window.kind() == Kind::project) {
        openPickerInPlaceOfProjects();
        return true;
    }
    // The last window otherwise: closing it is quitting, which may ask first and closes every window.
    quit_->requestQuit(QuitReason::lastWindowClosed);
    return false;
}

void WindowManager::fit(ShellWindow& window, QSize wanted, QSize minimum) {
    fitToArea(window, wanted, minimum, availableArea_ ? availableArea_(window) : availableAreaOf(window));
}

void WindowManager::bringForward(ShellWindow& window) {
    if (window.isMinimized()) window.showNormal();
    else window.show();
    // Wherever the desktop put it, the window lies within the screen's available area.
    keepOnScreen(window);
    window.raise();
    window.activateWindow();
}

std::vector<ShellWindow*> WindowManager::projectWindows() const {
    std::vector<ShellWindow*> windows;
    for (const auto& w : projectWindows_)
        if (w) windows.push_back(w);
    std::sort(windows.begin(), windows.end(), [](ShellWindow* a, ShellWindow* b) { return a->number() < b->number(); });
    return windows;
}

std::vector<ShellWindow*> WindowManager::projectWindows(const QUuid& projectID) const {
    std::vector<ShellWindow*> windows;
    for (ShellWindow* w : projectWindows())
        if (w->projectID() == projectID) windows.push_back(w);
    return windows;
}

std::vector<quint64> WindowManager::projectWindowNumbers() const {
    std::vector<quint64> numbers;
    for (ShellWindow* w : projectWindows()) numbers.push_back(w->number());
    return numbers;
}

std::vector<ShellWindow*> WindowManager::allWindows() const {
    std::vector<ShellWindow*> windows;
    if (picker_) windows.push_back(picker_);
    for (ShellWindow* w : projectWindows()) windows.push_back(w);
    if (settings_) windows.push_back(settings_);
    return windows;
}

void WindowManager::closeAll() {
    closingAll_ = true;
    // Each window deletes itself once the event that closed it (which may be running now) is done.
    for (ShellWindow* w : allWindows()) w->closeWithoutAsking();
    closingAll_ = false;
}

}  // namespace vardel

#include "moc_window_manager.cpp"
