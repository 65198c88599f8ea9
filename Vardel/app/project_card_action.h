#pragma once

// The actions on one project of the picker, and what the picker offers of them to the window's
// File menu.

#include <QSet>
#include <QString>

#include <array>
#include <functional>

namespace vardel {

enum class ProjectCardAction { open, relink, showInFinder, copyPath, pin, unpin, rename, remove };

inline constexpr std::array<ProjectCardAction, 8> allProjectCardActions{
    ProjectCardAction::open, ProjectCardAction::relink, ProjectCardAction::showInFinder, ProjectCardAction::copyPath,
    ProjectCardAction::pin,  ProjectCardAction::unpin,  ProjectCardAction::rename,       ProjectCardAction::remove};

// The order in which the File menu lists the project actions it offers.
inline constexpr std::array<ProjectCardAction, 6> fileMenuProjectActions{
    ProjectCardAction::rename,       ProjectCardAction::pin,      ProjectCardAction::unpin,
    ProjectCardAction::showInFinder, ProjectCardAction::copyPath, ProjectCardAction::relink};

// The menu title: "Open", "Locate…", "Show in File Manager", "Copy Path", "Pin to Top", "Unpin",
// "Rename Project…", "Remove Project…".
QString title(ProjectCardAction action);

inline size_t qHash(ProjectCardAction action, size_t seed = 0) { return ::qHash(static_cast<int>(action), seed); }

struct PickerProjectActions {
    QSet<ProjectCardAction> available;
    std::function<void(ProjectCardAction)> perform;

    // The available actions in the File menu's order.
    std::vector<ProjectCardAction> fileMenuItems() const;
};

}  // namespace vardel
