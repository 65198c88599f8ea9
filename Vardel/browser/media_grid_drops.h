#pragma once

// What a drop on the grid becomes (on a folder tile or on the area of an empty folder), decided
// from what it carries: the application's own media drag, media files from elsewhere, or nothing
// the grid takes. Files of other kinds are left out of a drop; a drop that carries no media file and
// is no own drag is refused, so no other kind of file is ever brought into a project. And which
// media a drag of one tile carries.

#include <QSet>
#include <QUuid>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct GridDropPlan {
    enum class Kind { refuse, media };
    Kind kind = Kind::refuse;
    std::vector<std::filesystem::path> mediaFiles;  // the dropped files with a media extension, in order
    std::vector<QUuid> movingIDs;                   // the own drag's media; empty for files from elsewhere
    std::optional<std::string> destination;         // project-relative folder; none: the project folder
    bool isFolderView = true;
};

// hasItems: the drop carries anything at all. ownDragIDs: present when the dropped files are the
// application's own current drag.
GridDropPlan planGridDrop(bool hasItems, const std::vector<std::filesystem::path>& files,
                          const std::optional<std::vector<QUuid>>& ownDragIDs,
                          const std::optional<std::string>& destination, bool isFolderView);

// A tile that is part of a larger selection drags the whole selection; any other tile drags itself.
std::vector<QUuid> draggedMediaIDs(const QUuid& id, const QSet<QUuid>& selected);

}  // namespace vardel
