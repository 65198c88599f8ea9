#pragma once

// What the start window offers its menu bar: "Open Folder…" as the picker's own folder opening,
// "Find…" as the move into the project search (while the picker lists projects or is still
// loading them, not on the welcome page), and the File menu's commands for the selected project
// (while no rename, removal or folder alert holds the picker). The offer follows the picker's
// model at once, so a key pressed right after a change acts on what the picker shows; a command
// acts on the project selected when it runs, and only when that project still offers it.

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>

#include <optional>

namespace vardel {

class ProjectPickerWindowView;
class WindowCommandContext;
enum class ProjectCardAction;

class PickerMenuCommands : public QObject {
    Q_OBJECT
public:
    // Lives as the view's child and publishes to the context from now on.
    PickerMenuCommands(ProjectPickerWindowView& view, WindowCommandContext& context);
    ~PickerMenuCommands() override;

    // Publishes the current offer when it differs from the last one.
    void update();

private:
    void perform(ProjectCardAction action);

    ProjectPickerWindowView& view_;
    QPointer<WindowCommandContext> context_;
    std::optional<bool> offersFind_;
    // The published project and its actions; none while nothing is offered.
    std::optional<std::pair<QUuid, QSet<ProjectCardAction>>> offered_;
    bool published_ = false;
};

}  // namespace vardel
