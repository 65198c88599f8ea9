#include "Vardel/picker/project_card_menu.h"

namespace vardel {

QString menuTitle(ProjectCardAction action) {
    return action == ProjectCardAction::rename ? QStringLiteral("Rename…") : title(action);
}

QString rawValue(ProjectCardAction action) {
    switch (action) {
    case ProjectCardAction::open: return QStringLiteral("open");
    case ProjectCardAction::relink: return QStringLiteral("relink");
    case ProjectCardAction::showInFinder: return QStringLiteral("showInFinder");
    case ProjectCardAction::copyPath: return QStringLiteral("copyPath");
    case ProjectCardAction::pin: return QStringLiteral("pin");
    case ProjectCardAction::unpin: return QStringLiteral("unpin");
    case ProjectCardAction::rename: return QStringLiteral("rename");
    case ProjectCardAction::remove: return QStringLiteral("remove");
    }
    return {};
}

std::optional<ProjectCardAction> projectCardActionFromRawValue(const QString& raw) {
    for (ProjectCardAction action : allProjectCardActions)
        if (rawValue(action) == raw) return action;
    return std::nullopt;
}

bool isAvailable(ProjectCardAction action, const ProjectCardMenuState& state) {
    switch (action) {
    case ProjectCardAction::open:
    case ProjectCardAction::rename:
    case ProjectCardAction::remove: return true;
    case ProjectCardAction::relink: return state.folder != FolderState::ok;
    case ProjectCardAction::showInFinder: return state.folder == FolderState::ok;
    case ProjectCardAction::copyPath: return state.folder == FolderState::ok && state.hasFolderPath;
    case ProjectCardAction::pin: return !state.isPinned;
    case ProjectCardAction::unpin: return state.isPinned;
    }
    return false;
}

ProjectCardSections sections(const ProjectCardMenuState& state) {
    static const ProjectCardSections templ{
        {ProjectCardAction::open, ProjectCardAction::relink, ProjectCardAction::showInFinder, ProjectCardAction::copyPath},
        {ProjectCardAction::pin, ProjectCardAction::unpin, ProjectCardAction::rename},
        {ProjectCardAction::remove}};
    ProjectCardSections out;
    for (const auto& group : templ) {
        std::vector<ProjectCardAction> kept;
        for (ProjectCardAction action : group)
            if (isAvailable(action, state)) kept.push_back(action);
        if (!kept.empty()) out.push_back(std::move(kept));
    }
    return out;
}

std::optional<QSet<ProjectCardAction>> commandActions(const std::optional<ProjectCardMenuState>& state, bool isBlocked) {
    if (!state || isBlocked) return std::nullopt;
    QSet<ProjectCardAction> set;
    for (ProjectCardAction action : projectCardMenuCommands)
        if (isAvailable(action, *state)) set.insert(action);
    return set;
}

}  // namespace vardel
