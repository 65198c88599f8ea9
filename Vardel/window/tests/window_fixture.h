// A service container with the application's registrations over a temporary folder, its library
// in a real store file there, and a manual clock for the windows' timers.
#pragma once

#include "Vardel/fileops/media_service.h"
#include "Vardel/support/testing/event_pump.h"
#include "Vardel/library/collection_service.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_change_feed_clock.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/library/saved_view_service.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/container_config.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/window/project_window_state.h"

#include <QCoreApplication>
#include <QFuture>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace vardel::test {

template <typename T>
T await(QFuture<T> future) {
    EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    if constexpr (!std::is_void_v<T>) return future.result();
}

// Counts a signal's emissions.
struct SignalCount {
    int count = 0;
    template <typename Sender, typename Signal>
    SignalCount(Sender* sender, Signal signal) {
        QObject::connect(sender, signal, [this] { ++count; });
    }
    int take() { return std::exchange(count, 0); }
};

// Records the features a window reports.
class RecordingTelemetry : public TelemetryRecording {
public:
    void recordFeatureUse(TelemetryFeature feature) override { features.push_back(feature); }
    std::vector<TelemetryFeature> features;
};

class WindowFixture : public ::testing::Test {
public:
    WindowFixture() : config(ContainerConfig::forTests(std::filesystem::path(dir.path().toStdString()))) {
        config.inMemoryStore = false;
        registerStandardServices(*container, config);
    }
    ~WindowFixture() override {
        QThreadPool::globalInstance()->waitForDone();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        storedContext.reset();
        container.reset();
    }

    std::filesystem::path root() const { return std::filesystem::path(dir.path().toStdString()); }
    AppSettings& settings() { return container->resolve<AppSettings>(services::appDefaults); }
    ProjectService& projects() { return container->resolve<ProjectService>(services::projectService); }
    MediaService& mediaService() { return container->resolve<MediaService>(services::mediaService); }
    CollectionService& collectionService() { return container->resolve<CollectionService>(services::collectionService); }
    SavedViewService& savedViewService() { return container->resolve<SavedViewService>(services::savedViewService); }
    ObjectContext& view() { return mediaService().context(); }

    // A saved project over a new folder of the test.
    std::shared_ptr<ProjectEntity> makeProject(const std::string& name) {
        const auto folder = root() / "folders" / name;
        std::filesystem::create_directories(folder);
        return projects().createProject(name, folder);
    }

    // A media record of the project, not yet saved.
    std::shared_ptr<MediaEntity> newMedia(const std::shared_ptr<ProjectEntity>& project, const std::string& path,
                                          const std::string& prompt = {}, std::int64_t fileDateSeconds = 0) {
        auto media = view().insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = path;
        m.mediaType = "image";
        m.fileDate = QDateTime::fromSecsSinceEpoch(1700000000 + fileDateSeconds, QTimeZone::utc());
        if (!prompt.empty()) m.prompt = prompt;
        media->apply(m);
        media->setProject(project);
        media->updateSearchableText();
        return media;
    }

    LibraryStore& store() { return *container->resolve<LibraryAccess>(services::library).store; }

    // The record as the store holds it, read through a context of its own.
    std::shared_ptr<MediaEntity> stored(const QUuid& id) {
        storedContext = store().newBackgroundContext();
        return std::static_pointer_cast<MediaEntity>(storedContext->objectWithId(MediaEntity::entityName, id));
    }

    // Every later update of a media record fails (inside the store, as a constraint would).
    void failMediaUpdates() {
        store().openConnection()->execute(
            "CREATE TRIGGER injected_failure BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    }
    void allowMediaUpdates() { store().openConnection()->execute("DROP TRIGGER IF EXISTS injected_failure;"); }

    // The folder of a project made by makeProject.
    std::filesystem::path folderOf(const std::shared_ptr<ProjectEntity>& project) const {
        return std::filesystem::path(project->folderPath().value_or(std::string()));
    }

    // A file in the project's folder with its record (saved), the record's size that of the file.
    std::shared_ptr<MediaEntity> mediaFile(const std::shared_ptr<ProjectEntity>& project, const std::string& path,
                                           const std::string& content = "image bytes") {
        writeText(folderOf(project) / path, content);
        auto media = newMedia(project, path);
        media->setFileSize(static_cast<std::int64_t>(content.size()));
        view().save();
        return media;
    }

    static void writeText(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    static std::string readText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The names in a folder, sorted (hidden ones too).
    static std::vector<std::string> namesIn(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Lets queued store notifications and posted work run.
    static void drain() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    std::unique_ptr<ProjectWindowState> makeWindow(const QUuid& projectID) {
        ProjectWindowState::Options options;
        options.clock = clock;
        auto services = ProjectWindowState::Services::from(*container);
        services.telemetry = [this] { return &telemetry; };
        return std::make_unique<ProjectWindowState>(services, projectID, options);
    }

    QTemporaryDir dir;
    ContainerConfig config;
    std::unique_ptr<ServiceContainer> container = std::make_unique<ServiceContainer>();
    std::shared_ptr<ManualFeedClock> clock = std::make_shared<ManualFeedClock>();
    RecordingTelemetry telemetry;
    std::unique_ptr<ObjectContext> storedContext;
};

}  // namespace vardel::test
