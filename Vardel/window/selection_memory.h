#pragma once

// What a project window remembers of a project from one opening to the next: the folder being
// browsed and the open record, under "selectedSubfolder.<PROJECT-UUID>" and
// "selectedMedia.<PROJECT-UUID>" (an empty text meaning none). Projects with nothing remembered
// yet fall back on the project record's last selection.
//
// It also remembers the library scope the window showed, under "selectedScope.<PROJECT-UUID>":
// "all" for All Files, "collection:<COLLECTION-UUID>" for a collection, the empty text while the
// folder tree is browsed. Without it a window left on All Files would open again on the folder
// browsed before, since choosing All Files leaves the remembered folder as it was.

#include "Vardel/browsing/library_scope.h"

#include <QUuid>

#include <optional>
#include <string>

namespace vardel {

class AppSettings;
class ProjectEntity;

struct SelectionMemory {
    QUuid projectID;
    AppSettings* defaults = nullptr;  // not owned; never null in use

    QString subfolderKey() const;
    QString mediaKey() const;
    QString scopeKey() const;

    void rememberSubfolder(const std::optional<std::string>& path) const;
    void rememberMediaID(const std::optional<QUuid>& id) const;
    // None: browsing the folder tree.
    void rememberScope(const std::optional<LibraryScope>& scope) const;
    // A stored empty text is none and does not fall back on the record.
    std::optional<std::string> rememberedSubfolder(const ProjectEntity* project) const;
    // A stored text that is not a UUID is none.
    std::optional<QUuid> rememberedMediaID(const ProjectEntity* project) const;
    // None for the folder tree, nothing stored, or a text that names no scope.
    std::optional<LibraryScope> rememberedScope() const;
};

}  // namespace vardel
