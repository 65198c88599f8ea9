/*
 * Gives each project action its menu title and filters the File menu's fixed order down to what is
 * available.
 */
#include "Vardel/app/project_card_action.h"

namespace vardel {

QString title(ProjectCardAction action) {
    switch (action) {
    case ProjectCardAction::open: return QStringLiteral("Open");
    case ProjectCardAction::relink: return QStringLiteral("Locate…");
    case ProjectCardAction::showInFinder: return QStringLiteral("Show in File Manager");
    case ProjectCardAction::copyPath: return QStringLiteral("Copy Path");
    case ProjectCardAction::pin: return QStringLiteral("Pin to Top");
    case ProjectCardAction::unpin: return QStringLiteral("Unpin");
    case ProjectCardAction::rename: return QStringLiteral("Rename Project…");
    case ProjectCardAction::remove: return QStringLiteral("Remove Project…");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

std::vector<ProjectCardAction> PickerProjectActions::fileMenuItems() const {
    std::vector<ProjectCardAction> items;
    // Walks the array because a QSet has no dependable order; open and remove are absent from it,
    // so they never show even when available.
    for (ProjectCardAction action : fileMenuProjectActions)
        if (available.contains(action)) items.push_back(action);
    return items;
}

}  // namespace vardel
