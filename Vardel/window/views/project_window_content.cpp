#include "Vardel/window/views/project_window_content.h"

#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/shell_dialogs.h"
#include "Vardel/shell/shell_window.h"
#include "Vardel/app/window_command_context.h"
#include "Vardel/app/work_notifications.h"
#include "Vardel/window/project_window_root.h"
#include "Vardel/window/views/project_toolbar.h"
#include "Vardel/window/views/project_window_menu.h"
#include "Vardel/window/views/project_window_view.h"
#include "Vardel/window/views/work_notification_routing.h"

#include <QEvent>
#include <QLabel>
#include <QPointer>

namespace vardel {

namespace {

// Follows the window's showing and activation for the view, the root and the routing.
class WindowLifecycle : public QObject {
public:
    WindowLifecycle(QWidget* window, ProjectWindowView* view, ProjectWindowRoot* root, WorkNotificationRouting* routing)
        : QObject(view), window_(window), view_(view), root_(root), routing_(routing) {
        window->installEventFilter(this);
        if (window->isVisible()) shown();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) return false;
        switch (event->type()) {
        case QEvent::Show: shown(); break;
        case QEvent::WindowActivate:
            if (root_) root_->activated();
            if (routing_) routing_->setKey(true);
            break;
        case QEvent::WindowDeactivate:
            if (routing_) routing_->setKey(false);
            break;
        default: break;
        }
        return false;
    }

private:
    void shown() {
        if (appeared_) return;
        appeared_ = true;
        if (root_) root_->appeared();
        if (view_) view_->appear();
    }

    QPointer<QWidget> window_;
    QPointer<ProjectWindowView> view_;
    QPointer<ProjectWindowRoot> root_;
    QPointer<WorkNotificationRouting> routing_;
    bool appeared_ = false;
};

}  // namespace

ProjectWindowContent projectWindowContent(ProjectWindowParts parts) {
    return [parts = std::move(parts)](ProjectWindowContext& context) -> QWidget* {
        ShellWindow& window = context.window;
        ServiceContainer& container = context.container;
        if (!fetchProject(container.resolve<ProjectService>(services::projectService), context.projectID)) {
            auto* missing = new QLabel(QStringLiteral("Project not found."), &window);
            missing->setAlignment(Qt::AlignCenter);
            return missing;
        }
        auto* root = new ProjectWindowRoot(container, context.projectID, QStringLiteral("library"), {}, &window);
        if (auto* commands = WindowCommandContext::of(&window)) root->publish(*commands);

        ShellDialogs* dialogs = &context.dialogs;
        ProjectViewModel::Dependencies model{
            container.resolve<ProjectRefreshService>(services::projectRefreshService),
            container.resolve<ProjectService>(services::projectService),
            {},
            [dialogs](const AlertText& alert) { dialogs->showAlert(alert, [] {}); },
            std::nullopt};
        const QUuid projectID = context.projectID;
        auto closeProject = context.closeProject;
        ProjectWindowViewSetup setup{root->state(), container, &root->undoStack(), std::move(model), parts, dialogs,
                                     context.chooseFolder, [closeProject, projectID] {
                                         if (closeProject) closeProject(projectID);
                                     }};
        auto* view = new ProjectWindowView(std::move(setup), &window);
        // The root goes after the view, whose state it holds.
        root->setParent(view);
        window.addToolBar(Qt::TopToolBarArea, view->toolbar());
        window.setUnifiedTitleAndToolBarOnMac(true);
        // The menu bar acts on the window through its state, as the toolbar does.
        if (auto* commands = WindowCommandContext::of(&window)) {
            auto* menu = new ProjectWindowMenu({root->state(), &root->undoStack(), &window, {}, {}}, &root->state());
            menu->publish(*commands);
        }

        auto* routing = new WorkNotificationRouting(
            root->state(), container.resolve<WorkNotificationService>(services::workNotifications), view);
        new WindowLifecycle(&window, view, root, routing);
        return view;
    };
}

}  // namespace vardel
