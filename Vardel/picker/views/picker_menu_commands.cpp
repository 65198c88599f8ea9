/*
 * Keeps the window's menu offers in step with the picker. Each relevant model signal runs
 * update(), which compares the new offer with the last one and publishes only differences to the
 * context. A chosen command comes back through perform(), which checks the selection afresh before
 * it acts.
 */
#include "Vardel/picker/views/picker_menu_commands.h"

#include "Vardel/store/schema/project_entity.h"
#include "Vardel/picker/views/home_view.h"
#include "Vardel/picker/views/project_picker_window_view.h"
#include "Vardel/picker/recent_projects_view_model.h"
#include "Vardel/app/window_command_context.h"

namespace vardel {

PickerMenuCommands::PickerMenuCommands(ProjectPickerWindowView& view, WindowCommandContext& context)
    : QObject(&view), view_(view), context_(&context) {
    QPointer<ProjectPickerWindowView> guard(&view);
    context.setOpenFolder([guard] {
        if (guard) guard->openFolder();
    });
    RecentProjectsViewModel& model = view.recentProjects();
    for (auto signal : {&RecentProjectsViewModel::projectsChanged, &RecentProjectsViewModel::cardStatusChanged,
                        &RecentProjectsViewModel::selectionChanged, &RecentProjectsViewModel::renameTargetChanged,
                        &RecentProjectsViewModel::alertsChanged})
        connect(&model, signal, this, &PickerMenuCommands::update);
    update();
}

// The context may already be gone, hence the null check. If it lives on, all three offers are
// withdrawn so that the menus don't keep commands of a vanished picker.
PickerMenuCommands::~PickerMenuCommands() {
    if (!context_) return;
    context_->setOpenFolder({});
    context_->setFindProjects({});
    context_->setPickerProjectActions(std::nullopt);
}

void PickerMenuCommands::update() {
    if (!context_) return;
    RecentProjectsViewModel& model = view_.recentProjects();
    // The welcome page has no search; a picker still loading will have one.
    const bool find = model.contentState() != RecentProjectsContentState::empty;
    // offersFind_ starts empty, which equals neither true nor false, so the first call publishes
    // in either case.
    if (offersFind_ != find) {
        offersFind_ = find;
        QPointer<ProjectPickerWindowView> guard(&view_);
        context_->setFindProjects(find ? std::function<void()>([guard] {
            if (guard && guard->home()) guard->home()->setFocusTarget(PickerFocus::search);
        })
                                       : std::function<void()>());
    }
    std::optional<std::pair<QUuid, QSet<ProjectCardAction>>> offer;
    if (find)
        if (const auto selected = model.selectedProjectActions())
            offer = std::make_pair(selected->project->id(), selected->actions);
    // An empty first offer equals the initial offered_; published_ makes sure it is still sent
    // once. The project's id is part of the comparison, so selecting another project with the same
    // actions publishes again.
    if (published_ && offer == offered_) return;
    published_ = true;
    offered_ = offer;
    if (!offer) {
        context_->setPickerProjectActions(std::nullopt);
        return;
    }
    QPointer<PickerMenuCommands> self(this);
    context_->setPickerProjectActions(PickerProjectActions{offer->second, [self](ProjectCardAction action) {
                                                               if (self) self->perform(action);
                                                           }});
}

// The menu may have been built for an earlier selection, so both project and action are read again
// here.
void PickerMenuCommands::perform(ProjectCardAction action) {
    RecentProjectsViewModel& model = view_.recentProjects();
    const auto selected = model.selectedProjectActions();
    if (!selected || !selected->actions.contains(action)) return;
    // Running the action may destroy this object along with its view; the guard is checked before
    // update() touches any member.
    QPointer<PickerMenuCommands> self(this);
    model.perform(action, selected->project);
    // A pin or unpin changes the offer before the library's change feed reports it.
    if (self) update();
}

}  // namespace vardel

#include "moc_picker_menu_commands.cpp"
