// The local generation service over the real generation service, library store, project folder,
// refresh and history, with workers that are either the real lumagen on tiny random models or
// the scripted stand-in worker.
#pragma once

#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/generation/tests/service_fixture.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/local/local_defaults.h"
#include "Vardel/local/local_generation_service.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/support/testing/event_pump.h"
#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/watching/project_refresh_service.h"

#include <QSettings>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace vardel::test {

namespace fs = std::filesystem;

// Runs a program to its end with this process's environment; its exit status. Under the thread
// sanitizer the helper is checked too: it takes the run's OMP_NUM_THREADS (one thread, since
// libgomp's fork and join are not instrumented) and its options, and a report fails its status.
inline int runProgram(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef VARDEL_LOCAL_TINY_MODELS
// Model folders of lumagen's tiny architectures written by lumagen's own writers, once per test
// process, removed when it ends.
class TinyModels {
public:
    static const fs::path& root() {
        static const TinyModels models;
        return models.root_;
    }
    ~TinyModels() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

private:
    TinyModels() : root_(fs::path(VARDEL_BINARY_DIR) / "local-test-models" / std::to_string(::getpid())) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        EXPECT_EQ(runProgram(VARDEL_LOCAL_TINY_MODELS, {"z-image", (root_ / "z-image-turbo-q4").string()}), 0);
        EXPECT_EQ(runProgram(VARDEL_LOCAL_TINY_MODELS, {"klein", (root_ / "flux2-klein-4b-q4").string()}), 0);
    }
    fs::path root_;
};

inline const fs::path& tinyModels() { return TinyModels::root(); }
#endif

class LocalServiceTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        base = fs::canonical(fs::path(dir.path().toStdString()));
        root = base / "Portraits";
        fs::create_directories(root);
        auto record = library->viewContext().fetchFirst<ProjectEntity>(
            Predicate::compare("id", CompareOp::equal, uuidBlob(project)));
        std::error_code ec;
        const auto bookmark = BookmarkResolver::system().makeBookmark(root, ec);
        ASSERT_TRUE(bookmark) << ec.message();
        record->setFolderPath(root.string());
        record->setFolderBookmark(bookmark->toStdString());
        library->viewContext().save();
        working = base / "private";
    }
    void TearDown() override {
        local.reset();
        retired.clear();
        generation.reset();
        refresh.reset();
    }

    // The service, with the worker maker given (counting the workers it makes).
    LocalGenerationService& makeService(std::function<std::optional<LocalWorkerRuntime>()> runtime) {
        LocalGenerationService::Dependencies d;
        d.events = generation.get();
        d.eventsObject = generation.get();
        d.gate = &gate;
        d.defaults = &defaults;
        d.workingDirectory = working;
        d.verifier = verifier;
        d.mayKeepIdleWorker = mayKeepIdleWorker;
        d.makeWorker = [this, runtime]() -> std::shared_ptr<SubprocessWorker> {
            auto r = runtime();
            if (!r) return nullptr;
            ++workersMade;
            auto worker = std::make_shared<SubprocessWorker>(*r, &SubprocessWorker::logExit);
            if (workerTuning) workerTuning(*worker);
            made.push_back(worker);
            return worker;
        };
        // The generation service still names an earlier one: it stays until the test ends.
        if (local) retired.push_back(std::move(local));
        local = std::make_unique<LocalGenerationService>(std::move(d));
        generation->registerBackend(std::shared_ptr<GenerationBackend>(local.get(), [](GenerationBackend*) {}));
        return *local;
    }

    // The real lumagen with the tiny architectures: the test's wrapper around the native runtime.
    static std::optional<LocalWorkerRuntime> tinyLumagen(const fs::path& temporary) {
#ifdef VARDEL_LOCAL_LUMAGEN
        // VARDEL_LOCAL_TEST_LUMAGEN names another build's lumagen: a sanitizer run of these tests
        // judges this process's threads, and a worker built with the sanitizer too would be many
        // times slower at the same jobs.
        const char* other = std::getenv("VARDEL_LOCAL_TEST_LUMAGEN");
        LocalWorkerBundle bundle;
        bundle.nativeDirectory = fs::path(other && *other ? other : VARDEL_LOCAL_LUMAGEN).parent_path();
        bundle.temporaryDirectory = temporary;
        bundle.homeDirectory = temporary;
        auto runtime = LocalWorkerRuntime::native(bundle);
        if (!runtime) return std::nullopt;
        runtime->environment["VARDEL_WORKER_ZIMAGE_ARCHITECTURE"] = "tiny";
        runtime->environment["VARDEL_WORKER_KLEIN_ARCHITECTURE"] = "tiny";
        runtime->environment["VARDEL_WORKER_THREADS"] = testWorkerThreads;
        runtime->environment["OMP_WAIT_POLICY"] = "PASSIVE";
        return runtime;
#else
        (void)temporary;
        return std::nullopt;
#endif
    }

    static LocalWorkerRuntime standIn(const std::string& mode, const std::map<std::string, std::string>& extra = {}) {
        LocalWorkerRuntime runtime;
        runtime.executableURL = fs::path(VARDEL_LOCAL_TEST_SCRIPTS) / "standin_worker.sh";
        runtime.environment = {{"STANDIN_MODE", mode}, {"PATH", "/usr/bin:/bin"}};
        for (const auto& [k, v] : extra) runtime.environment[k] = v;
        return runtime;
    }

    LocalModelDescriptor model(const std::string& id) const {
        for (const auto& m : LocalModelDescriptor::catalog())
            if (m.id == id) return m;
        return {};
    }

    LocalGenerationRequest request(const std::string& modelID, const fs::path& folder, std::int64_t seed = 42) const {
        LocalGenerationRequest r;
        r.model = model(modelID);
        r.modelDirectory = folder;
        r.prompt = "a lighthouse at dusk";
        r.seed = seed;
        r.width = 64;
        r.height = 48;
        r.steps = modelID == "z-image-turbo-q4" ? 5 : 4;
        return r;
    }

    GenerationJob enqueue(const LocalGenerationRequest& r, std::optional<fs::path> prepared = std::nullopt,
                          int batchSize = 1, int batchIndex = 1) {
        return local->enqueue(r, project, std::nullopt, prepared, std::nullopt, batchSize, batchIndex);
    }

    GenerationJobStatus statusOf(const QUuid& id) const { return generation->job(id)->status; }
    bool ended(const QUuid& id) const { return !statusOf(id).isLive() && generation->publishing().empty(); }
    bool waitEnded(const QUuid& id, int ms = 180'000) { return pumpUntil([&] { return ended(id); }, ms); }
    bool waitIdle(int ms = 60'000) { return pumpUntil([&] { return !local->isBusy(); }, ms); }

    std::shared_ptr<MediaEntity> media(const std::string& relativePath) {
        return library->viewContext().fetchFirst<MediaEntity>(
            Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(project)),
                              Predicate::compare("relativePath", CompareOp::equal, relativePath)}));
    }

    // Every name left in the service's private folders.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& folder : {local->stagingDirectory(), local->sourcesDirectory(), local->batchSourcesDirectory()})
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                names.push_back(it->path().string());
        return names;
    }

    fs::path writePNG(const std::string& name, int width = 64, int height = 48) const;

    QTemporaryDir dir;
    fs::path base, root, working;
    FolderScanService scans{library};
    FolderOperationTracker tracker;
    FolderWatcherService watcher;
    std::unique_ptr<ProjectRefreshService> refresh = std::make_unique<ProjectRefreshService>(
        ProjectRefreshService::standardDependencies(scans, projects, tracker, watcher, nullptr, {}));
    std::unique_ptr<GenerationService> generation = std::make_unique<GenerationService>([this] {
        auto d = dependencies();
        d.projectRefreshService = refresh.get();
        return d;
    }());
    QSettings settings{QString::fromStdString((fs::path(dir.path().toStdString()) / "defaults.ini").string()),
                       QSettings::IniFormat};
    QSettingsLocalDefaults defaults{settings};
    LocalWorkerGate gate;
    std::unique_ptr<LocalGenerationService> local;
    std::vector<std::unique_ptr<LocalGenerationService>> retired;
    int workersMade = 0;
    // Handed to the next service made.
    LocalModelVerifying* verifier = nullptr;
    std::function<bool()> mayKeepIdleWorker;
    std::function<void(SubprocessWorker&)> workerTuning;
    // Every worker made, to look at after the service let it go.
    std::vector<std::weak_ptr<SubprocessWorker>> made;
};

}  // namespace vardel::test
