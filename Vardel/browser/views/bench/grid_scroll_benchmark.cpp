// grid_scroll_100k: the media grid of a project with 100,000 records in a real library file,
// offscreen at 1440 x 900: the time to load and lay the result out, then 200 viewport steps with
// a grab of the view after each, as frame times (median, p95, max), without thumbnails and with
// real thumbnails in memory (made by the thumbnail service from 50 pictures cycled from the
// fixture folder), and the resident memory at the end.
// Run: QT_QPA_PLATFORM=offscreen build/Vardel/browser/views/vardel_browser_benchmark
#include "Vardel/browser/media_grid_model.h"
#include "Vardel/browser/views/media_grid_view.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/components/appearance.h"
#include "Vardel/components/thumbnail_image_cache.h"
#include "Vardel/components/thumbnail_tiles.h"
#include "Vardel/indexing/thumbnail_service.h"
#include "Vardel/library/media_entity.h"
#include "Vardel/library/object_context.h"
#include "Vardel/library/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/shell/container_config.h"
#include "Vardel/shell/service_container.h"
#include "Vardel/shell/service_names.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/library/library_store.h"
#include "Vardel/library/object_context.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/project_window_state.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>

namespace vardel {
namespace {

constexpr int kRecords = 100000;
constexpr int kSteps = 200;

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

bool runUntil(const std::function<bool()>& done, int timeoutMs = 120000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Every record shows one of 50 thumbnails the service made: a verified key, its file on disk.
class FixtureTileSource final : public ThumbnailTileSource {
public:
    explicit FixtureTileSource(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}
    bool isVerified(const QUuid&, const std::string&) override { return true; }
    std::filesystem::path thumbnailURL(const QUuid& id) override { return files_[qHash(id) % files_.size()]; }
    std::optional<QColor> cachedDominantColor(const QUuid&, const std::string&) override { return std::nullopt; }
    bool thumbnailIsCurrent(const QUuid&, const std::string&) override { return true; }
    QFuture<std::optional<std::filesystem::path>> thumbnail(const QUuid& id, const std::filesystem::path&, MediaKind,
                                                            const std::string&,
                                                            std::shared_ptr<CancellationToken>) override {
        return QtFuture::makeReadyFuture(std::optional<std::filesystem::path>(thumbnailURL(id)));
    }
    void discardThumbnail(const QUuid&, const std::string&) override {}

private:
    std::vector<std::filesystem::path> files_;
};

// The library file of the benchmark: a project "Bench" with kRecords image records.
void writeLibrary(const std::filesystem::path& root) {
    ContainerConfig config = ContainerConfig::forTests(root);
    config.inMemoryStore = false;
    ServiceContainer container;
    registerStandardServices(container, config);
    const auto folder = root / "project";
    std::filesystem::create_directories(folder);
    auto project = container.resolve<ProjectService>(services::projectService).createProject("Bench", folder);
    auto writer = container.resolve<LibraryAccess>(services::library).store->newBackgroundContext();
    auto& context = *writer;
    auto writerProject = std::static_pointer_cast<ProjectEntity>(context.objectWithId(ProjectEntity::entityName, project->id()));
    const QDateTime base = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
    for (int i = 0; i < kRecords; ++i) {
        auto m = context.insert<MediaEntity>();
        m->setRelativePath("image-" + std::to_string(i) + ".png");
        m->setMediaType(std::string("image"));
        m->setFileDate(base.addSecs(i));
        m->setCreatedAt(base);
        m->setFileSize(1000 + i);
        m->setRating(static_cast<std::int16_t>(i % 6));
        m->setProject(writerProject);
    }
    context.save();
    QCoreApplication::processEvents();
}

struct Library {
    QTemporaryDir dir;
    ContainerConfig config;
    std::unique_ptr<ServiceContainer> container = std::make_unique<ServiceContainer>();
    std::shared_ptr<ProjectEntity> project;
    std::vector<std::filesystem::path> thumbnailFiles;

    // The records are written by a child process, so that this one holds only what the window
    // reads of the file, as when the application opens a library (written here when that fails).
    Library() : config(ContainerConfig::forTests(dir.path().toStdString())) {
        config.inMemoryStore = false;
        const std::filesystem::path root(dir.path().toStdString());
        if (QProcess::execute(QCoreApplication::applicationFilePath(), {QStringLiteral("--write-library"), dir.path()}) != 0)
            writeLibrary(root);
        registerStandardServices(*container, config);
        const auto projects = container->resolve<ProjectService>(services::projectService).pickerProjects();
        if (!projects.empty()) project = projects.front();
    }

    // Thumbnails of 50 pictures (the fixture pictures, cycled; drawn ones when the folder is absent).
    void makeThumbnails() {
        std::vector<std::filesystem::path> pictures;
        const std::filesystem::path fixtures("/work/shared/fixtures");
        std::error_code ec;
        if (std::filesystem::exists(fixtures, ec))
            for (const auto& e : std::filesystem::recursive_directory_iterator(fixtures, ec)) {
                const auto ext = e.path().extension().string();
                if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") pictures.push_back(e.path());
            }
        std::sort(pictures.begin(), pictures.end());
        auto& service = container->resolve<ThumbnailService>(services::thumbnailService);
        const auto folder = std::filesystem::path(dir.path().toStdString()) / "pictures";
        std::filesystem::create_directories(folder);
        for (int i = 0; i < 50; ++i) {
            std::filesystem::path source;
            if (!pictures.empty()) {
                source = pictures[static_cast<std::size_t>(i) % pictures.size()];
            } else {
                source = folder / ("drawn-" + std::to_string(i) + ".png");
                QImage image(640, 480, QImage::Format_RGB32);
                image.fill(QColor::fromHsv(i * 7 % 360, 160, 200));
                image.save(QString::fromStdString(source.string()));
            }
            const QUuid id = QUuid::createUuid();
            const std::string key = "bench-" + std::to_string(i);
            if (auto made = service.thumbnail(id, source, MediaKind::image, key, true))
                thumbnailFiles.push_back(*made);
        }
    }
};

Library& library() {
    static Library* shared = new Library();  // kept to the end: the store outlives every view
    return *shared;
}

void scrollGrid(benchmark::State& state, bool withThumbnails) {
    Library& lib = library();
    if (!lib.project) {
        state.SkipWithError("the library could not be written");
        return;
    }
    if (withThumbnails && lib.thumbnailFiles.empty()) lib.makeThumbnails();
    if (withThumbnails && lib.thumbnailFiles.empty()) {
        state.SkipWithError("no thumbnails could be made");
        return;
    }
    for (auto _ : state) {
        const double residentBefore = residentMegabytes();
        ProjectWindowState window(*lib.container, lib.project->id());
        std::shared_ptr<ThumbnailTileSource> source;
        if (withThumbnails) source = std::make_shared<FixtureTileSource>(lib.thumbnailFiles);
        else source = std::make_shared<ServiceThumbnailTileSource>(
                 lib.container->resolve<ThumbnailService>(services::thumbnailService));
        ThumbnailImageCache cache;
        QElapsedTimer applyTimer;
        applyTimer.start();
        MediaGridView view(window, source, nullptr, nullptr, &cache);
        view.resize(1440, 900);
        view.show();
        if (!runUntil([&] { return view.model().hasShownResult() && !view.model().isLoading(); })) {
            state.SkipWithError("the result did not arrive");
            return;
        }
        QCoreApplication::processEvents();
        const double applyMs = applyTimer.nsecsElapsed() / 1e6;
        QElapsedTimer layoutTimer;
        layoutTimer.start();
        view.grab();
        const double firstFrameMs = layoutTimer.nsecsElapsed() / 1e6;

        QScrollBar* bar = view.grid().verticalScrollBar();
        const int step = std::max(bar->maximum() / kSteps, 1);
        std::vector<double> frames;
        frames.reserve(kSteps);
        for (int i = 1; i <= kSteps; ++i) {
            if (withThumbnails) {
                // The pictures of the new band are decoded before the frame is timed.
                bar->setValue(i * step);
                runUntil([&] { return cache.pendingLoads() == 0; }, 10000);
                QCoreApplication::processEvents();
                QElapsedTimer frame;
                frame.start();
                view.grab();
                frames.push_back(frame.nsecsElapsed() / 1e6);
            } else {
                QElapsedTimer frame;
                frame.start();
                bar->setValue(i * step);
                QCoreApplication::processEvents();
                view.grab();
                frames.push_back(frame.nsecsElapsed() / 1e6);
            }
        }
        std::sort(frames.begin(), frames.end());
        state.SetIterationTime(applyMs / 1000.0);
        state.counters["apply_ms"] = applyMs;
        state.counters["first_frame_ms"] = firstFrameMs;
        state.counters["frame_median_ms"] = frames[frames.size() / 2];
        state.counters["frame_p95_ms"] = frames[static_cast<std::size_t>(frames.size() * 95 / 100)];
        state.counters["frame_max_ms"] = frames.back();
        state.counters["painted_tiles_last"] = view.grid().lastPaintedTiles();
        state.counters["resident_mb"] = residentMegabytes();
        state.counters["resident_mb_before_view"] = residentBefore;
        QThreadPool::globalInstance()->waitForDone();
    }
}

void grid_scroll_100k(benchmark::State& state) { scrollGrid(state, false); }
void grid_scroll_100k_thumbnails(benchmark::State& state) { scrollGrid(state, true); }
BENCHMARK(grid_scroll_100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(grid_scroll_100k_thumbnails)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vardel

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc == 3 && std::string_view(argv[1]) == "--write-library") {
        vardel::writeLibrary(argv[2]);
        return 0;
    }
    vardel::applyAppearance(vardel::Appearance::light);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
