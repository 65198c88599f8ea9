// A project window's state over a real store and folder, with a refresh service whose scans the
// test holds and finishes (the rest of the coordinator is the real one: bookmarks, folder status,
// relinking), and the view model over them.
#pragma once

#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/watching/tests/held_scans.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"
#include "Vardel/window/views/project_view_model.h"

#include <QDir>
#include <QPalette>
#include <QWidget>

#include <memory>
#include <vector>

namespace vardel::test {

class ViewsFixture : public WindowFixture {
public:
    ViewsFixture() {
        project = makeProject("Shots");
        refresh = std::make_unique<ProjectRefreshService>(coordinatorDeps());
    }
    ~ViewsFixture() override {
        model.reset();
        window.reset();
        refresh.reset();
    }

    ProjectRefreshCoordinator::Dependencies coordinatorDeps() {
        ProjectRefreshCoordinator::Dependencies d;
        d.scan = scans.starter();
        d.context = &view();
        return d;
    }

    // From now on the project's folder is watched (for real) while a window shows it; before the model.
    void watchFolders() {
        watcher = std::make_unique<FolderWatcherService>();
        auto d = coordinatorDeps();
        d.folderWatcher = watcher.get();
        refresh = std::make_unique<ProjectRefreshService>(d);
    }

    // The window and its model, not yet appeared.
    ProjectViewModel& makeModel() {
        window = makeWindow(project->id());
        ProjectViewModel::Dependencies deps{*refresh, projects(),
                                            [this](const QUuid& id) { opened.push_back(id); },
                                            [this](const AlertText& alert) { notices.push_back(alert); },
                                            root() / "home"};
        model = std::make_unique<ProjectViewModel>(*window, deps);
        return *model;
    }

    // Appears, waits for the folder to be resolved, and starts the opening refresh.
    void appearAndResolve() {
        auto appearance = model->appear(project);
        model->startInitialRefresh(appearance);
        ASSERT_TRUE(pumpUntil([&] { return model->folderStatus() != ProjectRefreshCoordinator::FolderStatus::unknown; }));
        drain();
    }

    static ScanResult result(int added, int removed = 0, std::vector<ScanWarning> warnings = {}, bool stopped = false) {
        ScanResult r;
        r.added = added;
        r.removed = removed;
        r.warnings = std::move(warnings);
        r.wasStopped = stopped;
        return r;
    }

    std::shared_ptr<ProjectEntity> project;
    HeldScans scans;
    std::unique_ptr<FolderWatcherService> watcher;
    std::unique_ptr<ProjectRefreshService> refresh;
    std::unique_ptr<ProjectWindowState> window;
    std::unique_ptr<ProjectViewModel> model;
    std::vector<QUuid> opened;
    std::vector<AlertText> notices;
};

}  // namespace vardel::test
