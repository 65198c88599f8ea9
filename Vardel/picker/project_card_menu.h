#pragma once

// Which of the project actions a card, a row and the window's menu offer for one project, and in
// which groups.

#include "Vardel/picker/project_card_info.h"
#include "Vardel/app/project_card_action.h"

#include <QSet>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace vardel {

struct ProjectCardMenuState {
    FolderState folder = FolderState::ok;
    bool isPinned = false;
    bool hasFolderPath = false;
    friend bool operator==(const ProjectCardMenuState&, const ProjectCardMenuState&) = default;
};

using ProjectCardSections = std::vector<std::vector<ProjectCardAction>>;

// The order the window's menu lists project commands in; never open or remove.
inline constexpr std::array<ProjectCardAction, 6> projectCardMenuCommands{
    ProjectCardAction::rename,       ProjectCardAction::pin,      ProjectCardAction::unpin,
    ProjectCardAction::showInFinder, ProjectCardAction::copyPath, ProjectCardAction::relink};

// The text of the card menus: as title() but "Rename…" for rename.
QString menuTitle(ProjectCardAction action);
// The case name ("showInFinder"), carried by menu items.
QString rawValue(ProjectCardAction action);
std::optional<ProjectCardAction> projectCardActionFromRawValue(const QString& raw);

bool isAvailable(ProjectCardAction action, const ProjectCardMenuState& state);
// [open, relink, showInFinder, copyPath], [pin, unpin, rename], [remove], each kept to what is
// offered; empty groups dropped.
ProjectCardSections sections(const ProjectCardMenuState& state);
// None without a state or while blocked; else the menu commands that are offered.
std::optional<QSet<ProjectCardAction>> commandActions(const std::optional<ProjectCardMenuState>& state, bool isBlocked);

}  // namespace vardel
