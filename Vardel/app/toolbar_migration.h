#pragma once

// One-time edits of the project toolbar's saved layout, run at start-up before any window exists:
// the item order is reset once, and "collections" and "export" are added once each to saved
// layouts that lack them. Each edit is guarded by its own flag, set before the edit is tried.

#include "Vardel/support/toolbar_item_id.h"

#include <QString>

namespace vardel {

class AppSettings;

namespace toolbar_migration {
inline constexpr auto projectToolbarIdentifier = "project";
// The saved layout: a map whose "TB Item Identifiers" lists the items in their order.
inline constexpr auto configurationKey = "NSToolbar Configuration project";
inline constexpr auto itemIdentifiersKey = "TB Item Identifiers";
inline constexpr auto redesignFlag = "toolbarConfigMigration.redesign.4";
inline constexpr auto collectionsFlag = "toolbarConfigMigration.collections";
inline constexpr auto exportFlag = "toolbarConfigMigration.export";
}  // namespace toolbar_migration

// Removes the saved item order once, so that the toolbar starts from its default order.
void migrateToolbarConfiguration(AppSettings& defaults);
// Inserts item after the first `after`, else before the first `before`, once per flag; a layout
// without a list of item texts, one that has the item, or one with neither neighbour is left alone.
void insertToolbarItem(ToolbarItemID item, ToolbarItemID after, ToolbarItemID before, const QString& flag,
                       AppSettings& defaults);
// The three edits in their order.
void runToolbarMigrations(AppSettings& defaults);

}  // namespace vardel
