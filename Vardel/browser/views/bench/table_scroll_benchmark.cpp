// table_scroll_100k: the library table of a project with 100,000 records in a real library file,
// offscreen at 1440 x 900: the time to load the result and show the table, then 200 scroll steps
// with a grab of the view after each, as frame times (median, p95, max), without thumbnails and
// with real thumbnails in memory (made by the thumbnail service from 50 pictures cycled from the
// fixture folder); then a select-all and the frame after it, and the resident memory at the end.
// Run: QT_QPA_PLATFORM=offscreen build/Vardel/browser/views/vardel_browser_table_benchmark
#include "Vardel/browser/media_grid_model.h"
#include "Vardel/browser/views/media_table_grid.h"
#include "Vardel/browser/views/media_table_view.h"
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

struct Library {
    QTemporaryDir dir;
    ContainerConfig config;
    std::unique_ptr<ServiceContainer> container = std::make_unique<ServiceContainer>();
    std::shared_ptr<ProjectEntity> project;
    std::vector<std::filesystem::path> thumbnailFiles;

    Library() : config(ContainerConfig::forTests(dir.path().toStdString())) {
        config.inMemoryStore = false;
        registerStandardServices(*container, config);
        const auto folder = std::filesystem::path(dir.path().toStdString()) / "project";
        std::filesystem::create_directories(folder);
        auto& projects = container->resolve<ProjectService>(services::projectService);
        project = projects.createProject("Bench", folder);
        // Written through a context of their own, so the window's context holds only what it shows.
        auto writer = container->resolve<LibraryAccess>(services::library).store->newBackgroundContext();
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

void scrollTable(benchmark::State& state, bool withThumbnails) {
    Library& lib = library();
    if (withThumbnails && lib.thumbnailFiles.empty()) lib.makeThumbnails();
    if (withThumbnails && lib.thumbnailFiles.empty()) {
        state.SkipWithError("no thumbnails could be made");
        return;
    }
    for (auto _ : state) {
        ProjectWindowState window(*lib.container, lib.project->id());
        std::shared_ptr<ThumbnailTileSource> source;
        if (withThumbnails) source = std::make_shared<FixtureTileSource>(lib.thumbnailFiles);
        else source = std::make_shared<ServiceThumbnailTileSource>(
                 lib.container->resolve<ThumbnailService>(services::thumbnailService));
        ThumbnailImageCache cache;
        QElapsedTimer applyTimer;
        applyTimer.start();
        MediaTableView view(window, source, nullptr, nullptr, &cache);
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

        QScrollBar* bar = view.table().verticalScrollBar();
        const int step = std::max(bar->maximum() / kSteps, 1);
        std::vector<double> frames;
        std::vector<double> scrolls;  // the scroll and the band's new records, before the paint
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
                const double scrolled = frame.nsecsElapsed() / 1e6;
                view.grab();
                frames.push_back(frame.nsecsElapsed() / 1e6);
                scrolls.push_back(scrolled);
            }
        }
        std::sort(frames.begin(), frames.end());
        std::sort(scrolls.begin(), scrolls.end());
        // Select all through the table, as Ctrl+A does, until the window holds every record.
        QElapsedTimer selectTimer;
        selectTimer.start();
        view.table().selectAll();
        runUntil([&] { return window.selection().selectedMediaIDs().size() == kRecords; }, 60000);
        QCoreApplication::processEvents();
        view.grab();
        const double selectAllMs = selectTimer.nsecsElapsed() / 1e6;

        state.SetIterationTime(applyMs / 1000.0);
        state.counters["apply_ms"] = applyMs;
        state.counters["first_frame_ms"] = firstFrameMs;
        state.counters["frame_median_ms"] = frames[frames.size() / 2];
        state.counters["frame_p95_ms"] = frames[static_cast<std::size_t>(frames.size() * 95 / 100)];
        state.counters["frame_max_ms"] = frames.back();
        state.counters["select_all_ms"] = selectAllMs;
        if (!scrolls.empty()) state.counters["scroll_median_ms"] = scrolls[scrolls.size() / 2];
        state.counters["band_rows"] = view.table().band() ? view.table().band()->second - view.table().band()->first + 1 : 0;
        state.counters["resident_mb"] = residentMegabytes();
        QThreadPool::globalInstance()->waitForDone();
    }
}

void table_scroll_100k(benchmark::State& state) { scrollTable(state, false); }
void table_scroll_100k_thumbnails(benchmark::State& state) { scrollTable(state, true); }
BENCHMARK(table_scroll_100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(table_scroll_100k_thumbnails)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vardel

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vardel::applyAppearance(vardel::Appearance::light);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
