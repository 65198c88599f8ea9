// A project over a real folder and a real library, its window state with its refresh coordinator
// attached, and the sidebar's model over them.
#pragma once

#include "Vardel/watching/folder_listing_cache.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/sidebar/sidebar_view_model.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include <QUndoStack>

namespace vardel::test {

class SidebarFixture : public WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("Renders");
        folder = folderOf(project);
    }
    void TearDown() override {
        sidebar.reset();
        if (coordinator) coordinator->detachWindow();
        coordinator.reset();
        window.reset();
        drain();
    }
    FolderListingCache& listings() { return container->resolve<FolderListingCache>(services::folderListingCache); }
    FolderOperationTracker& tracker() {
        return container->resolve<FolderOperationTracker>(services::folderOperationTracker);
    }
    // The window with its coordinator, the sidebar shown, its first tree in.
    SidebarViewModel& open() {
        window = makeWindow(project->id());
        window->collections().setUndoStack(&undo);
        auto& refresh = container->resolve<ProjectRefreshService>(services::projectRefreshService);
        coordinator = refresh.coordinator(project->id());
        coordinator->attachWindow();
        EXPECT_TRUE(pumpUntil([&] { return coordinator->resolvedFolderURL().has_value() && !coordinator->isScanning(); }));
        window->attachRefreshCoordinator(coordinator);
        drain();
        sidebar = std::make_unique<SidebarViewModel>(*window, *container);
        sidebar->appear();
        settle();
        return *sidebar;
    }
    // Waits until no count runs and the listing is in.
    void settle() {
        EXPECT_TRUE(pumpUntil([&] {
            return !sidebar->countsTrigger().isCounting() && !listings().isWalking(listingKey());
        }));
        drain();
        EXPECT_TRUE(pumpUntil([&] { return !sidebar->countsTrigger().isCounting(); }));
        drain();
    }
    std::string listingKey() const { return FolderListingCache::keyPrefix(project->id()) + folder.string(); }
    // The count shown for a folder, or -1 without its node.
    std::int64_t countOf(const std::string& path) {
        const auto tree = sidebar->tree();
        const int i = tree->indexOf(path);
        return i < 0 ? -1 : tree->node(i).imageCount;
    }

    std::shared_ptr<ProjectEntity> project;
    std::filesystem::path folder;
    std::unique_ptr<ProjectWindowState> window;
    std::shared_ptr<ProjectRefreshCoordinator> coordinator;
    std::unique_ptr<SidebarViewModel> sidebar;
    QUndoStack undo;
};

}  // namespace vardel::test
