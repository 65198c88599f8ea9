#pragma once

// A project window over a real library and project folder, with real picture files and their
// records, and a viewer model bound to it.

#include "Vardel/viewer/views/full_size_media_view_model.h"
#include "Vardel/viewer/viewer_services.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include "Vardel/viewer/tests/viewer_test_files.h"

#include <QImage>

namespace vardel::viewer_test {

class ViewerFixture : public test::WindowFixture {
public:
    ViewerFixture() {
        project = makeProject("pictures");
        window = makeWindow(project->id());
        window->selection().setMediaResolver([this](const QUuid& id) -> std::shared_ptr<MediaEntity> {
            for (const auto& m : records)
                if (m->id() == id) return m;
            return nullptr;
        });
    }
    ~ViewerFixture() override {
        models.clear();
        QThreadPool::globalInstance()->waitForDone();
        viewerDecodePool().waitForDone();
        viewerPrefetchPool().waitForDone();
        drain();
    }

    std::filesystem::path folder() const { return folderOf(project); }

    // A record of a file in the project folder, with the file's stored size and a date.
    std::shared_ptr<MediaEntity> record(const std::string& path, const std::string& type = "image", int width = 0,
                                        int height = 0) {
        auto media = newMedia(project, path, {}, static_cast<std::int64_t>(records.size()));
        media->setMediaType(type);
        std::error_code ec;
        const auto size = std::filesystem::file_size(folder() / path, ec);
        media->setFileSize(ec ? 0 : static_cast<std::int64_t>(size));
        media->setWidth(width);
        media->setHeight(height);
        view().save();
        records.push_back(media);
        return media;
    }
    std::shared_ptr<MediaEntity> picture(const std::string& name, int width = 600, int height = 400) {
        writePng(folder() / name, width, height);
        return record(name, "image", width, height);
    }

    void showInOrder() {
        std::vector<QUuid> order;
        for (const auto& m : records) order.push_back(m->id());
        window->selection().setDisplayOrder(order);
    }

    // A model over the window, on a screen of scale 2 and 1440 × 900 points, its viewport 600 × 400.
    FullSizeMediaViewModel& makeModel(QSizeF viewport = {600, 400}) {
        auto services = ViewerServices::from(*window);
        services.projectFolder = [this] { return folderAvailable ? std::optional(folder()) : std::nullopt; };
        models.push_back(std::make_unique<FullSizeMediaViewModel>(*window, services));
        FullSizeMediaViewModel& model = *models.back();
        model.setScreen(2.0, 2880);
        model.setViewportSize(viewport);
        model.setRevealer([this](const std::filesystem::path& path, bool select) { revealed.emplace_back(path, select); });
        model.attach(false);
        return model;
    }

    void open(const std::shared_ptr<MediaEntity>& media) { window->selection().setOpenMedia(media); }

    // Waits for a shown picture (or failure) of the open record.
    static bool settled(FullSizeMediaViewModel& model) {
        return pumpUntil([&] {
            return model.selectedMedia() && (model.hasDisplayedImage() || model.openFailure() || model.player());
        });
    }

    std::shared_ptr<ProjectEntity> project;
    std::unique_ptr<ProjectWindowState> window;
    std::vector<std::shared_ptr<MediaEntity>> records;
    std::vector<std::unique_ptr<FullSizeMediaViewModel>> models;
    std::vector<std::pair<std::filesystem::path, bool>> revealed;
    bool folderAvailable = true;
};

}  // namespace vardel::viewer_test
