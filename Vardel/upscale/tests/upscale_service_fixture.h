// The local upscale service over the real generation service, library, project folder and
// refresh (the local generation tests' fixture), with the real lumagen on a tiny random SeedVR2
// model installed in the upscaler's folder, and beside it the local generation service on tiny
// random models for the shared worker gate.
#pragma once

#include "Vardel/local/tests/local_service_fixture.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/tests/png_test_files.h"
#include "Vardel/support/testing/plenty_of_room.h"

#include <fstream>

namespace vardel::test {

#ifdef VARDEL_UPSCALE_TINY_MODEL
// The tiny SeedVR2 model folder, written once per test process by lumagen's writer.
inline const fs::path& tinyUpscaler() {
    static const fs::path folder = [] {
        const fs::path f = fs::path(VARDEL_BINARY_DIR) / "upscale-test-models" / std::to_string(::getpid());
        fs::remove_all(f);
        EXPECT_EQ(runProgram(VARDEL_UPSCALE_TINY_MODEL, {f.string()}), 0);
        return f;
    }();
    return folder;
}
#endif

class UpscaleServiceTest : public LocalServiceTest {
protected:
    void SetUp() override {
        LocalServiceTest::SetUp();
        if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
        upscaleRoot = base / "LocalUpscalers";
    }
    void TearDown() override {
        upscale.reset();
        retiredUpscalers.clear();
        LocalServiceTest::TearDown();
    }

    // The tiny model's files as the upscaler's pinned files, installed or not.
    LocalUpscalerDescriptor tinyDescriptor(bool install) {
        LocalUpscalerDescriptor d = LocalUpscalerDescriptor::seedVR2_3B();
        d.source = {"vardel-tests/tiny-seedvr2", "0123456789abcdef0123456789abcdef01234567"};
        d.files.clear();
#ifdef VARDEL_UPSCALE_TINY_MODEL
        for (const auto& entry : fs::directory_iterator(tinyUpscaler())) {
            const auto name = entry.path().filename().string();
            d.files.push_back({name, static_cast<std::int64_t>(fs::file_size(entry.path())),
                               *sha256Hex(entry.path())});
            if (install) {
                fs::create_directories(upscaleRoot / d.id);
                fs::copy_file(entry.path(), upscaleRoot / d.id / name, fs::copy_options::overwrite_existing);
            }
        }
        std::sort(d.files.begin(), d.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
#else
        (void)install;
#endif
        return d;
    }

    // The real lumagen on the tiny SeedVR2 architecture, through the native runtime's wrapper.
    static std::optional<LocalWorkerRuntime> tinyUpscaleLumagen(const fs::path& temporary) {
#ifdef VARDEL_UPSCALE_LUMAGEN
        const char* other = std::getenv("VARDEL_LOCAL_TEST_LUMAGEN");
        LocalWorkerBundle bundle;
        bundle.nativeDirectory = fs::path(other && *other ? other : VARDEL_UPSCALE_LUMAGEN).parent_path();
        bundle.temporaryDirectory = temporary;
        bundle.homeDirectory = temporary;
        auto runtime = LocalWorkerRuntime::native(bundle);
        if (!runtime) return std::nullopt;
        runtime->environment["VARDEL_WORKER_SEEDVR2_ARCHITECTURE"] = "tiny";
        runtime->environment["VARDEL_WORKER_THREADS"] = testWorkerThreads;
        runtime->environment["OMP_WAIT_POLICY"] = "PASSIVE";
        return runtime;
#else
        (void)temporary;
        return std::nullopt;
#endif
    }

    // A stand-in upscale worker (tests/scripts/upscale_standin.sh) for the faults lumagen does not
    // commit: ignoring a cancel, or reporting done over a picture of the wrong size.
    static LocalWorkerRuntime upscaleStandIn(const std::string& mode) {
        LocalWorkerRuntime runtime;
        runtime.executableURL = fs::path(VARDEL_UPSCALE_TEST_SCRIPTS) / "upscale_standin.sh";
        runtime.environment = {{"STANDIN_MODE", mode}, {"PATH", "/usr/bin:/bin"}};
        return runtime;
    }

    LocalUpscaleService& makeUpscaler(std::function<std::optional<LocalWorkerRuntime>()> runtime,
                                      LocalUpscalerDescriptor descriptor,
                                      std::function<void(LocalUpscaleService::Dependencies&)> tune = {}) {
        LocalUpscaleService::Dependencies d;
        d.events = generation.get();
        d.eventsObject = generation.get();
        d.gate = &gate;
        d.rootDirectory = upscaleRoot;
        d.upscaler = std::move(descriptor);
        d.checkSupport = [] { return true; };
        d.makeWorker = [this, runtime]() -> std::shared_ptr<SubprocessWorker> {
            auto r = runtime();
            if (!r) return nullptr;
            auto worker = std::make_shared<SubprocessWorker>(*r, &SubprocessWorker::logExit);
            upscaleWorkers.push_back(worker);
            return worker;
        };
        d.downloader.allowLoopbackHTTP = true;
        d.sources.allowLoopbackHTTP = true;
        d.capacity = plentyOfRoom;
        if (tune) tune(d);
        // The generation service still names an earlier one: it stays until the test ends.
        if (upscale) retiredUpscalers.push_back(std::move(upscale));
        upscale = std::make_unique<LocalUpscaleService>(std::move(d));
        generation->registerBackend(std::shared_ptr<GenerationBackend>(upscale.get(), [](GenerationBackend*) {}));
        return *upscale;
    }

    // A source image in the project: a copy of a file, with its library record's fields.
    LocalUpscaleRequest requestFor(const fs::path& file, LocalUpscaleSize size, std::string folder = {}) {
        const auto [w, h] = LocalStartingImage::checkedPixelSize(file);
        LocalUpscaleRequest r;
        r.projectID = project;
        r.source = file;
        r.relativeFolder = std::move(folder);
        r.pixelWidth = w;
        r.pixelHeight = h;
        r.size = size;
        r.softness = 0.5;
        const auto entries = pngTextEntries(file);
        if (auto it = entries.find("parameters"); it != entries.end()) r.metadata.parameters = it->second;
        if (auto it = entries.find("vardel"); it != entries.end()) r.metadata.vardel = it->second;
        for (const auto& [k, v] : entries)
            if (LocalUpscaleMetadata::isOtherKeyword(k)) r.metadata.otherChunks[k] = v;
        return r;
    }

    fs::path projectPicture(const std::string& relativePath, int width, int height, const std::string& chunks = {}) {
        const fs::path file = root / relativePath;
        writeBytes(file, pngParts(width, height).with(chunks));
        return file;
    }

    bool upscaleEnded(const QUuid& id) const { return !statusOf(id).isLive() && generation->publishing().empty(); }
    bool waitUpscaleIdle(int ms = 180'000) {
        return pumpUntil([&] { return !upscale->isBusy() && generation->publishing().empty(); }, ms);
    }

    fs::path upscaleRoot;
    std::unique_ptr<LocalUpscaleService> upscale;
    std::vector<std::unique_ptr<LocalUpscaleService>> retiredUpscalers;
    std::vector<std::weak_ptr<SubprocessWorker>> upscaleWorkers;
};

}  // namespace vardel::test
