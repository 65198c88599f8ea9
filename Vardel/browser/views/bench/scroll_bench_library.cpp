/*
 * Writes a library file of generated records into a temporary folder and supplies the waits,
 * scroll timings and counters for measuring views over it. The program starts itself again with
 * --write-library; that child writes the file and exits before the parent registers its services
 * on the same folder. One Library, built on first use, serves the later passes, so its thumbnails
 * are reused. A pass calls prepare first, then takes a tile source, waits for the model, scrolls
 * and reports. Waiting means processing events on the calling thread, so a QApplication has to
 * exist.
 */
#include "Vardel/browser/views/bench/scroll_bench_library.h"

#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/browser_sources.h"
#include "Vardel/components/appearance.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/standard_services.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTimeZone>
#include <QWidget>

#include <algorithm>
#include <fstream>
#include <string_view>

#include <sys/resource.h>

namespace vardel::bench {
namespace {

// Every record shows one of 50 thumbnails the service made: a verified key, its file on disk.
class FixtureTileSource final : public ThumbnailTileSource {
public:
    // The list must not be empty, because thumbnailURL takes a remainder by its size. It never
    // changes afterwards, so an id keeps the same picture however often it is asked for.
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
    // The new context needs its own object for the project, so the one createProject returned is
    // looked up again by id before records are linked to it.
    auto writerProject = std::static_pointer_cast<ProjectEntity>(context.objectWithId(ProjectEntity::entityName, project->id()));
    const QDateTime base = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
    for (int i = 0; i < kRecords; ++i) {
        auto m = context.insert<MediaEntity>();
        m->setRelativePath("image-" + std::to_string(i) + ".png");
        m->setMediaType(std::string("image"));
        // Dates are one second apart, so no two records tie when ordered by file date; the last, i
        // = 99999, lies 99999 seconds after base.
        m->setFileDate(base.addSecs(i));
        m->setCreatedAt(base);
        m->setFileSize(1000 + i);
        m->setRating(static_cast<std::int16_t>(i % 6));
        m->setProject(writerProject);
    }
    context.save();
    QCoreApplication::processEvents();
}

}  // namespace

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The value follows the six characters of the label and is in kB: stod skips the blanks and
    // stops at the unit, so 204800 kB gives 200. Without such a line, or when the file cannot be
    // opened, the result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    // done is tested before the clock, so a condition that already holds succeeds without
    // processing an event, and one met in the last round counts even past the timeout.
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The records are written by a child process (here when that fails).
Library::Library()
    : config(ContainerConfig::forTests(dir.path().toStdString())), container(std::make_unique<ServiceContainer>()) {
    config.inMemoryStore = false;
    const std::filesystem::path root(dir.path().toStdString());
    // execute blocks until the child has exited, so the file is written before this process opens
    // it. A child that cannot start or crashes gives a negative code, which also leads to writing
    // here.
    if (QProcess::execute(QCoreApplication::applicationFilePath(), {QStringLiteral("--write-library"), dir.path()}) != 0)
        writeLibrary(root);
    registerStandardServices(*container, config);
    const auto projects = container->resolve<ProjectService>(services::projectService).pickerProjects();
    if (!projects.empty()) project = projects.front();
}

// Defined here because the header only forward-declares ServiceContainer, and unique_ptr needs the
// complete type to delete it.
Library::~Library() = default;

void Library::makeThumbnails() {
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
        // A picture that comes round again still gets an id and key of its own; with 20 pictures,
        // i = 20 is back at the first.
        const QUuid id = QUuid::createUuid();
        const std::string key = "bench-" + std::to_string(i);
        if (auto made = service.thumbnail(id, source, MediaKind::image, key, true)) thumbnailFiles.push_back(*made);
    }
}

void Library::makeCameraThumbnails() {
    auto& service = container->resolve<ThumbnailService>(services::thumbnailService);
    const auto folder = std::filesystem::path(dir.path().toStdString()) / "camera";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 50; ++i) {
        const QSize size = i % 2 == 0 ? QSize(1536, 1024) : QSize(1024, 1024);
        QImage image(size, QImage::Format_RGB32);
        {
            // The inner block ends the painter before the grain loop below writes the pixels
            // directly.
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            QLinearGradient g(0, 0, size.width(), size.height());
            g.setColorAt(0, QColor::fromHsv(i * 37 % 360, 150, 220));
            g.setColorAt(1, QColor::fromHsv((i * 37 + 150) % 360, 120, 110));
            p.fillRect(image.rect(), g);
            p.setPen(Qt::NoPen);
            for (int k = 0; k < 5; ++k) {
                p.setBrush(QColor::fromHsv((i * 53 + k * 71) % 360, 190, 200, 160));
                const int x = (i * 131 + k * 241) % size.width(), y = (i * 97 + k * 173) % size.height();
                p.drawEllipse(QRect(x - 150, y - 120, 180 + k * 60, 140 + k * 50));
            }
        }
        // Xorshift generator: a state of zero would stay zero, and none of these 50 seeds is zero.
        // Each picture has its own seed, so the grain differs between pictures but repeats from
        // run to run.
        std::uint32_t r = 2463534242u + static_cast<std::uint32_t>(i);
        for (int y = 0; y < size.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < size.width(); ++x) {
                r ^= r << 13;
                r ^= r >> 17;
                r ^= r << 5;
                // d runs from -16 to 15 and goes to all three channels, so the grain changes
                // brightness. Clamping matters because qRgb keeps only the low eight bits: 250 +
                // 15 = 265 would become 9 instead of 255.
                const int d = static_cast<int>(r & 31) - 16;
                const auto c = [d](int v) { return std::clamp(v + d, 0, 255); };
                line[x] = qRgb(c(qRed(line[x])), c(qGreen(line[x])), c(qBlue(line[x])));
            }
        }
        const auto source = folder / ("camera-" + std::to_string(i) + ".jpg");
        if (!image.save(QString::fromStdString(source.string()), "JPEG", 88)) continue;
        const std::string key = "camera-" + std::to_string(i);
        if (auto made = service.thumbnail(QUuid::createUuid(), source, MediaKind::image, key, true))
            cameraThumbnailFiles.push_back(*made);
    }
}

Library& library() {
    // Never deleted, so its destructor does not run after main has destroyed the QApplication. The
    // first call must come while that object exists, as the constructor asks it for the program's
    // path.
    static Library* shared = new Library();
    return *shared;
}

bool prepare(benchmark::State& state, bool withThumbnails) {
    Library& lib = library();
    if (!lib.project) {
        state.SkipWithError("the library could not be written");
        return false;
    }
    if (withThumbnails && lib.thumbnailFiles.empty()) lib.makeThumbnails();
    if (withThumbnails && lib.thumbnailFiles.empty()) {
        state.SkipWithError("no thumbnails could be made");
        return false;
    }
    return true;
}

std::shared_ptr<ThumbnailTileSource> tileSource(bool withThumbnails) {
    Library& lib = library();
    // Copies the list as it is now, so prepare must have succeeded with thumbnails first.
    if (withThumbnails) return std::make_shared<FixtureTileSource>(lib.thumbnailFiles);
    return serviceTileSource(*lib.container);
}

std::shared_ptr<ThumbnailTileSource> fileTileSource(std::vector<std::filesystem::path> files) {
    return std::make_shared<FixtureTileSource>(std::move(files));
}

double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool awaitResult(benchmark::State& state, const MediaGridViewModel& model) {
    if (!runUntil([&] { return model.hasShownResult() && !model.isLoading(); })) {
        state.SkipWithError("the result did not arrive");
        return false;
    }
    // Lets events still queued at that moment run before the caller reads its clock.
    QCoreApplication::processEvents();
    return true;
}

ScrollFrames scrollThrough(QWidget& view, QScrollBar& bar, ThumbnailImageCache& cache, bool withThumbnails) {
    ScrollFrames out;
    // A maximum of 100000 gives steps of 500 and ends exactly there; 100199 also gives 500 and
    // stops 199 short. Below 200 the division yields 0, so the step becomes 1 and the bar holds
    // later values at its maximum.
    const int step = std::max(bar.maximum() / kSteps, 1);
    out.frames.reserve(kSteps);
    for (int i = 1; i <= kSteps; ++i) {
        if (withThumbnails) {
            bar.setValue(i * step);
            // Decoding is waited for before the timer starts, which keeps it out of the frame
            // time.
            runUntil([&] { return cache.pendingLoads() == 0; }, 10000);
            QCoreApplication::processEvents();
            QElapsedTimer frame;
            frame.start();
            view.grab();
            out.frames.push_back(frame.nsecsElapsed() / 1e6);
        } else {
            QElapsedTimer frame;
            frame.start();
            bar.setValue(i * step);
            QCoreApplication::processEvents();
            const double scrolled = frame.nsecsElapsed() / 1e6;
            view.grab();
            out.frames.push_back(frame.nsecsElapsed() / 1e6);
            out.scrolls.push_back(scrolled);
        }
    }
    // reportFrames picks its figures by rank, so it relies on this ascending order.
    std::sort(out.frames.begin(), out.frames.end());
    std::sort(out.scrolls.begin(), out.scrolls.end());
    return out;
}

// frames must be sorted and not empty. With 200 frames the median is index 100, the p95 index 190
// and the maximum index 199. Only the load time becomes the iteration time, which the benchmark
// library takes in seconds.
void reportFrames(benchmark::State& state, const PassTimes& times, const std::vector<double>& frames) {
    state.SetIterationTime(times.applyMs / 1000.0);
    state.counters["apply_ms"] = times.applyMs;
    state.counters["first_frame_ms"] = times.firstFrameMs;
    state.counters["frame_median_ms"] = frames[frames.size() / 2];
    state.counters["frame_p95_ms"] = frames[static_cast<std::size_t>(frames.size() * 95 / 100)];
    state.counters["frame_max_ms"] = frames.back();
    state.counters["resident_mb"] = residentMegabytes();
}

int benchmarkMain(int argc, char** argv) {
    // Must precede the QApplication, which loads its platform plugin on construction; a value
    // already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The child leaves before any benchmark is set up, and its exit code 0 tells the parent that
    // it need not write the library itself.
    if (argc == 3 && std::string_view(argv[1]) == "--write-library") {
        writeLibrary(argv[2]);
        return 0;
    }
    applyAppearance(Appearance::light);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace vardel::bench
