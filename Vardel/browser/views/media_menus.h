#pragma once

// The menus of the browser as Qt menus: the rows of a media context menu (items with their tool
// tips and key hints, the collection submenu, the open-with submenu of the components) and the
// rows of a folder menu. Rows without a run show disabled. Each item's data is its row id.

#include "Vardel/browser/folder_menu.h"
#include "Vardel/browser/media_context_menu.h"

#include <memory>

class QMenu;
class QWidget;

namespace vardel {

class ContextMenuArea;
class MediaEntity;
class ProjectEntity;
class ProjectWindowState;

// The rows with the default application of the file named.
QMenu* makeMediaMenu(const MediaGridContextMenuContent& content, ContextMenuArea& area, QWidget* parent);
QMenu* makeFolderMenu(const FolderMenuActions& actions, ContextMenuArea& area, QWidget* parent);

// The file hooks of a media menu over one record: open the file in its default application,
// reveal the record through the window (while it lives), "Open With…" over chooserParent.
// Quick Look is left to the caller.
MediaMenuHooks mediaFileHooks(ProjectWindowState& window, std::shared_ptr<MediaEntity> media,
                              std::shared_ptr<ProjectEntity> project, QWidget* chooserParent);

}  // namespace vardel
