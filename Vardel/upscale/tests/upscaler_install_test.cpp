#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/modelstore/tests/hub_test_server.h"
#include "Vardel/modelstore/tests/modelstore_test_support.h"
#include "Vardel/upscale/release_embedding.h"
#include "Vardel/upscale/tests/upscale_service_fixture.h"

#include <QSignalSpy>

namespace vardel::test {
namespace {

using State = LocalUpscaleService::InstallState;

// Two small files as the upscaler's pinned files, served from loopback servers.
class UpscalerInstallTest : public UpscaleServiceTest {
protected:
    void SetUp() override {
        UpscaleServiceTest::SetUp();
        vae = randomBytes(300'000, 1);
        transformer = randomBytes(2'000'000, 2);
        descriptor = LocalUpscalerDescriptor::seedVR2_3B();
        descriptor.source = {"vardel-tests/tiny-seedvr2", "0123456789abcdef0123456789abcdef01234567"};
        descriptor.files = {{"ema_vae_fp16.safetensors", static_cast<std::int64_t>(vae.size()), sha256Of(vae)},
                            {"seedvr2_ema_3b_fp16.safetensors", static_cast<std::int64_t>(transformer.size()),
                             sha256Of(transformer)}};
    }

    // The hub's layout: <repository>/resolve/<revision>/<path>.
    void publish(NginxServer& server) {
        const fs::path folder = server.root() / descriptor.source.repository / "resolve" / descriptor.source.revision;
        writeFile(folder / "ema_vae_fp16.safetensors", vae);
        writeFile(folder / "seedvr2_ema_3b_fp16.safetensors", transformer);
    }
    std::string hubOf(NginxServer& server) const { return server.url("").substr(0, server.url("").size() - 1); }

    LocalUpscaleService& makeInstaller(const std::string& hub, const std::string& assetServer = {},
                                       CapacityReader capacity = {}) {
        return makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor,
                            [&](LocalUpscaleService::Dependencies& d) {
                                d.hubAddress = hub;
                                d.assetServer = assetServer;
                                if (capacity) d.capacity = capacity;
                            });
    }
    bool waitDownloadEnded(int ms = 60'000) { return pumpUntil([&] { return !upscale->isDownloading(); }, ms); }
    fs::path installed(const std::string& name) const { return upscaleRoot / descriptor.id / name; }

    std::string vae, transformer;
    LocalUpscalerDescriptor descriptor;
    TemporaryFolder serverFolder;
};

TEST_F(UpscalerInstallTest, TheFilesComeFromTheHubWithProgressAndEndReady) {
    NginxServer hub(serverFolder.root());
    ASSERT_TRUE(hub.running()) << hub.errorLog();
    publish(hub);
    auto& service = makeInstaller(hubOf(hub));
    ASSERT_EQ(service.installState(), State::notInstalled());
    std::vector<State> states;
    QObject::connect(&service, &LocalUpscaleService::installStateChanged, [&] { states.push_back(service.installState()); });
    service.downloadUpscaler();
    const std::int64_t total = static_cast<std::int64_t>(vae.size() + transformer.size());
    ASSERT_EQ(service.installState(), State::downloading(0, total)) << "downloading at once";
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(readFile(installed("ema_vae_fp16.safetensors")), vae);
    EXPECT_EQ(readFile(installed("seedvr2_ema_3b_fp16.safetensors")), transformer);
    ASSERT_GE(states.size(), 2u);
    std::int64_t last = 0;
    for (std::size_t i = 0; i + 1 < states.size(); ++i) {
        EXPECT_EQ(states[i].kind, State::Kind::downloading);
        EXPECT_EQ(states[i].totalBytes, total);
        EXPECT_GE(states[i].completedBytes, last);
        last = states[i].completedBytes;
    }
    EXPECT_EQ(last, total);
    // A second call while ready starts nothing.
    service.downloadUpscaler();
    EXPECT_FALSE(service.isDownloading());
}

TEST_F(UpscalerInstallTest, ACutTransferResumesFromItsPartialFile) {
    // The first attempt breaks off halfway through the large file; the next resumes with a range.
    FaultServer cut(transformer, FaultServer::Fault::cutShort);
    NginxServer hub(serverFolder.root());
    ASSERT_TRUE(hub.running());
    publish(hub);
    // The small file is in place already; only the large one is fetched.
    writeFile(installed("ema_vae_fp16.safetensors"), vae);
    {
        auto& service = makeInstaller(cut.url("").substr(0, cut.url("").size() - 1));
        service.downloadUpscaler();
        ASSERT_TRUE(waitDownloadEnded());
        ASSERT_EQ(service.installState().kind, State::Kind::failed);
        EXPECT_FALSE(service.installState().message.empty());
    }
    const fs::path partial = upscaleRoot / "staging" / (sha256Of(transformer) + ".partial");
    ASSERT_EQ(fs::file_size(partial), transformer.size() / 2);
    FaultServer resuming(transformer, FaultServer::Fault::none);
    auto& service = makeInstaller(resuming.url("").substr(0, resuming.url("").size() - 1));
    std::vector<State> states;
    QObject::connect(&service, &LocalUpscaleService::installStateChanged, [&] { states.push_back(service.installState()); });
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(resuming.ranges(), (std::vector<std::string>{"bytes=1000000-"}));
    EXPECT_EQ(readFile(installed("seedvr2_ema_3b_fp16.safetensors")), transformer);
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(UpscalerInstallTest, MirrorsComeFirstAndTheHubIsTheLastResort) {
    // One nginx answers both as the hub (plain http on loopback) and as the mirror host (https).
    NginxServer server(serverFolder.root(), true);
    ASSERT_TRUE(server.running()) << server.errorLog();
    // The small file exists only on the mirror; the large one's mirror answers 404, the hub has it.
    writeFile(server.root() / "mirror" / "vae", vae);
    const fs::path hubFolder = server.root() / descriptor.source.repository / "resolve" / descriptor.source.revision;
    writeFile(hubFolder / "seedvr2_ema_3b_fp16.safetensors", transformer);
    std::string upperVae = sha256Of(vae), upperTransformer = sha256Of(transformer);
    for (auto* text : {&upperVae, &upperTransformer})
        std::transform(text->begin(), text->end(), text->begin(), ::toupper);
    const std::string manifest = R"({"version":1,"files":{")" + upperVae + R"(":[")" + server.tlsURL("mirror/vae") +
                                 R"("],")" + upperTransformer + R"(":[")" + server.tlsURL("mirror/missing") + R"("]}})";
    writeFile(server.root() / "models" / "v1.json", manifest);
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor,
                                 [&](LocalUpscaleService::Dependencies& d) {
                                     d.hubAddress = hubOf(server);
                                     d.assetServer = hubOf(server);
                                     d.downloader.certificateAuthorityFile = server.certificate();
                                 });
    // A manifest key in upper case matches the lower-case pin; the hub comes last.
    EXPECT_EQ(service.downloadSources(descriptor.files[1], LocalModelSources::parseManifest(manifest)),
              (std::vector<std::string>{server.tlsURL("mirror/missing"),
                                        hubOf(server) + "/vardel-tests/tiny-seedvr2/resolve/" +
                                            descriptor.source.revision + "/seedvr2_ema_3b_fp16.safetensors"}));
    // A manifest that lists the hub's own address among the mirrors tries it once.
    const std::string hubURL = service.downloadSources(descriptor.files[0], std::nullopt).at(0);
    EXPECT_EQ(service.downloadSources(descriptor.files[0], ModelSourceManifest{{sha256Of(vae), {hubURL}}}),
              (std::vector<std::string>{hubURL}));
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(readFile(installed("ema_vae_fp16.safetensors")), vae);
    EXPECT_EQ(readFile(installed("seedvr2_ema_3b_fp16.safetensors")), transformer);
    EXPECT_EQ(readFile(upscaleRoot / "sources" / "v1.json"), manifest) << "the manifest is cached";
}

TEST_F(UpscalerInstallTest, AFileOfTheRightSizeButWrongContentIsFetchedAgain) {
    NginxServer hub(serverFolder.root());
    ASSERT_TRUE(hub.running());
    publish(hub);
    writeFile(installed("ema_vae_fp16.safetensors"), randomBytes(vae.size(), 99));
    writeFile(installed("seedvr2_ema_3b_fp16.safetensors"), transformer);
    auto& service = makeInstaller(hubOf(hub));
    // The size check alone takes it for installed ...
    ASSERT_EQ(service.installState(), State::ready());
    // ... a download checks the content of what is in place and replaces the wrong file.
    service.refreshInstallState();
    writeFile(installed("seedvr2_ema_3b_fp16.safetensors"), transformer.substr(1));
    service.refreshInstallState();
    ASSERT_EQ(service.installState(), State::notInstalled());
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(readFile(installed("ema_vae_fp16.safetensors")), vae);
    EXPECT_EQ(readFile(installed("seedvr2_ema_3b_fp16.safetensors")), transformer);
}

TEST_F(UpscalerInstallTest, AFullDiskGivesTheDiskTextAndDownloadsNothing) {
    FaultServer server(transformer, FaultServer::Fault::none);
    // The install folder is full; the prepared copies' folder has room, so the waiting job can end
    // only through the download's failure (otherwise its own copy check could meet the full disk first).
    const fs::path prepared = upscaleRoot / "prepared";
    auto& service = makeInstaller(server.url("").substr(0, server.url("").size() - 1), {},
                                  [prepared](const fs::path& folder) -> std::int64_t {
                                      return folder.native().starts_with(prepared.native()) ? plentyOfRoom(folder)
                                                                                             : 1'000'000;
                                  });
    const auto file = projectPicture("a.png", 16, 16);
    service.downloadUpscaler();
    const auto job = service.enqueue(requestFor(file, LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job) << "accepted while downloading";
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState().kind, State::Kind::failed);
    EXPECT_EQ(service.installState().message,
              LocalModelStoreError::insufficientDiskSpace(static_cast<std::int64_t>(vae.size() + transformer.size()) +
                                                              diskSpaceMargin,
                                                          1'000'000)
                  .what());
    EXPECT_TRUE(server.ranges().empty());
    EXPECT_FALSE(fs::exists(upscaleRoot / "staging" / (sha256Of(transformer) + ".partial")));
    ASSERT_TRUE(waitUpscaleIdle(10'000));
    // The job's failure says why, as the sheet does.
    EXPECT_EQ(statusOf(job->id).message(), "The upscaler could not be downloaded. " + service.installState().message);
    // A failed state keeps its message through a refresh that still finds files missing.
    service.refreshInstallState();
    EXPECT_EQ(service.installState().kind, State::Kind::failed);
    EXPECT_FALSE(service.enqueue(requestFor(file, LocalUpscaleSize::factor(2))));
}

TEST_F(UpscalerInstallTest, StoppingTheDownloadEndsTheWaitingUpscalesAsCancelled) {
    FaultServer slow(vae, FaultServer::Fault::slow);
    auto& service = makeInstaller(slow.url("").substr(0, slow.url("").size() - 1));
    service.downloadUpscaler();
    const auto a = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    const auto b = service.enqueue(requestFor(projectPicture("b.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(pumpUntil([&] { return slow.slowBytesSent() > 20'000; }, 30'000));
    service.stopDownload();
    ASSERT_TRUE(waitDownloadEnded());
    EXPECT_EQ(service.installState(), State::notInstalled());
    ASSERT_TRUE(waitUpscaleIdle(10'000));
    EXPECT_TRUE(statusOf(a->id).isCancellation());
    EXPECT_TRUE(statusOf(b->id).isCancellation());
    EXPECT_TRUE(rows().empty()) << "no history rows";
    // The interrupted file's bytes stay for the next download.
    EXPECT_GT(fs::file_size(upscaleRoot / "staging" / (sha256Of(vae) + ".partial")), 0u);
}

TEST_F(UpscalerInstallTest, FilesWithoutPinsAreNeverFetchedWithoutTheHubsPins) {
    // A hub that is not https is never asked for the pins, and the bytes are never fetched.
    FaultServer server(vae, FaultServer::Fault::none);
    descriptor.files[0].sha256.clear();
    auto& service = makeInstaller(server.url("").substr(0, server.url("").size() - 1));
    EXPECT_EQ(service.installState(), State::notInstalled());
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    EXPECT_EQ(service.installState(), State::failed("The model hub's address is not an https address."));
    EXPECT_TRUE(server.ranges().empty());
    // The built-in upscaler lists its files; those the build has no pin for stay missing, whatever
    // lies at their place (an empty embedding above all).
    writeFile(upscaleRoot / "seedvr2-3b" / "pos_emb.safetensors", "");
    writeFile(upscaleRoot / "seedvr2-3b" / "ema_vae_fp16.safetensors", std::string(16, 'x'));
    makeUpscaler([] { return std::nullopt; }, LocalUpscalerDescriptor::seedVR2_3B());
    EXPECT_EQ(upscale->installState(), State::notInstalled());
    for (const auto& file : LocalUpscalerDescriptor::seedVR2_3B().files) EXPECT_FALSE(upscale->isInstalled(file)) << file.path;
}

TEST_F(UpscalerInstallTest, AnUpscaleAcceptedDuringTheDownloadRunsWhenItIsReady) {
    // The tiny model's own files, served by the hub: the upscale runs after the install.
    auto tiny = tinyDescriptor(false);
    NginxServer hub(serverFolder.root());
    ASSERT_TRUE(hub.running());
#ifdef VARDEL_UPSCALE_TINY_MODEL
    for (const auto& f : tiny.files)
        writeFile(hub.root() / tiny.source.repository / "resolve" / tiny.source.revision / f.path,
                  readFile(tinyUpscaler() / f.path));
#else
    GTEST_SKIP() << "no tiny upscaler";
#endif
    descriptor = tiny;
    auto& service = makeInstaller(hubOf(hub));
    service.downloadUpscaler();
    const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    ASSERT_TRUE(waitUpscaleIdle());
    EXPECT_EQ(statusOf(job->id), GenerationJobStatus::completed()) << statusOf(job->id).message();
    EXPECT_TRUE(fs::exists(root / "a upscaled x2.png"));
}

TEST_F(UpscalerInstallTest, TheReleasesEmbeddingComesFromItsOwnRepositoryAndIsInstalledAsSafetensors) {
#if !defined(VARDEL_UPSCALE_TINY_MODEL) || !defined(VARDEL_UPSCALE_RELEASE_EMBEDDING)
    GTEST_SKIP() << "no tiny upscaler or writer of release files";
#else
    // The tiny model's weights from the conversion's repository, and the embedding as the release
    // ships it, written by libtorch, from the release's.
    auto tiny = tinyDescriptor(false);
    NginxServer hub(serverFolder.root());
    ASSERT_TRUE(hub.running()) << hub.errorLog();
    for (const auto& f : tiny.files)
        writeFile(hub.root() / tiny.source.repository / "resolve" / tiny.source.revision / f.path,
                  readFile(tinyUpscaler() / f.path));
    TemporaryFolder made;
    const fs::path release = made.root() / "pos_emb.pt";
    ASSERT_EQ(runProgram(VARDEL_UPSCALE_RELEASE_EMBEDDING, {release.string(), "float32"}), 0);
    const std::string pt = readFile(release);
    tiny.releaseSource = {"vardel-tests/seedvr2-release", "fedcba9876543210fedcba9876543210fedcba98"};
    tiny.files.push_back({"pos_emb.pt", static_cast<std::int64_t>(pt.size()), sha256Of(pt)});
    writeFile(hub.root() / tiny.releaseSource.repository / "resolve" / tiny.releaseSource.revision / "pos_emb.pt", pt);
    descriptor = tiny;

    auto& service = makeInstaller(hubOf(hub));
    EXPECT_EQ(service.installState(), State::notInstalled());
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    const fs::path embedding = installed("pos_emb.safetensors");
    ASSERT_TRUE(ReleaseEmbedding::isConverted(embedding));
    const std::string expected = readFile(release.string() + ".expected");
    const std::string bytes = readFile(embedding);
    EXPECT_TRUE(bytes.size() > expected.size() && bytes.substr(bytes.size() - expected.size()) == expected);
    EXPECT_FALSE(fs::exists(installed("pos_emb.pt"))) << "the release's container is not installed";
    for (const auto& entry : fs::directory_iterator(upscaleRoot / "staging"))
        ADD_FAILURE() << "left in staging: " << entry.path();

    // The real lumagen upscales with the installed embedding.
    const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitUpscaleIdle());
    EXPECT_EQ(statusOf(job->id), GenerationJobStatus::completed()) << statusOf(job->id).message();

    // A damaged embedding fails the worker's load; the check after it removes the file, and the
    // next download makes it again from the release.
    writeFile(embedding, "damaged");
    const auto failing = service.enqueue(requestFor(projectPicture("b.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(failing);
    ASSERT_TRUE(waitUpscaleIdle());
    EXPECT_EQ(statusOf(failing->id).kind(), GenerationJobStatus::Kind::failed);
    ASSERT_TRUE(pumpUntil([&] { return service.installState() == State::notInstalled(); }, 20'000))
        << service.installState().message;
    EXPECT_FALSE(fs::exists(embedding));
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(readFile(embedding), bytes);
#endif
}

TEST_F(UpscalerInstallTest, WithoutShippedPinsTheFilesArePinnedFromTheHubAndTheEmbeddingFromTheRelease) {
#if !defined(VARDEL_UPSCALE_TINY_MODEL) || !defined(VARDEL_UPSCALE_RELEASE_EMBEDDING)
    GTEST_SKIP() << "no tiny upscaler or writer of release files";
#else
    // The conversion's repository holds the tiny weights, the release's the embedding as PyTorch
    // saved it; the descriptor names the two repositories and the paths, nothing else.
    HubTestServer hub(serverFolder.root() / "hub");
    ASSERT_TRUE(hub.running()) << hub.problem();
    const std::string conversionCommit(40, 'c');
    const std::string releaseCommit(40, 'd');
    auto tiny = tinyDescriptor(false);
    std::map<std::string, std::string> weights;
    for (auto& f : tiny.files) {
        if (f.path == "pos_emb.safetensors") continue;
        weights[f.path] = readFile(tinyUpscaler() / f.path);
    }
    TemporaryFolder made;
    const fs::path release = made.root() / "pos_emb.pt";
    ASSERT_EQ(runProgram(VARDEL_UPSCALE_RELEASE_EMBEDDING, {release.string(), "float32"}), 0);
    hub.addCommit("vardel-tests/tiny-seedvr2", conversionCommit, weights);
    hub.addCommit("vardel-tests/seedvr2-release", releaseCommit, {{"pos_emb.pt", readFile(release)}, {"README.md", "card"}});
    hub.setMain("vardel-tests/tiny-seedvr2", conversionCommit);
    hub.setMain("vardel-tests/seedvr2-release", releaseCommit);
    descriptor = tiny;
    descriptor.source = {"vardel-tests/tiny-seedvr2", ""};
    descriptor.releaseSource = {"vardel-tests/seedvr2-release", ""};
    descriptor.files.clear();
    for (const auto& [path, bytes] : weights) descriptor.files.push_back({path, 0, ""});
    descriptor.files.push_back({"pos_emb.pt", 0, ""});
    const auto tune = [&](LocalUpscaleService::Dependencies& d) {
        d.hub.endpoint = hub.address();
        d.hub.certificateBundle = hub.certificate();
    };
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor, tune);
    EXPECT_EQ(service.installState(), State::notInstalled());
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_TRUE(ReleaseEmbedding::isConverted(installed("pos_emb.safetensors")));
    for (const auto& [path, bytes] : weights) EXPECT_EQ(readFile(installed(path)), bytes) << path;
    // One listing per repository, downloads by the commits the branches named.
    EXPECT_EQ(hub.count("/tree/"), 2);
    EXPECT_EQ(hub.count("/resolve/main/"), 0);
    EXPECT_EQ(hub.count("/resolve/" + releaseCommit + "/pos_emb.pt"), 1);
    const auto resolved = service.upscaler();
    for (const auto& f : resolved.files) EXPECT_EQ(f.sha256.size(), 64u) << f.path;

    // A relaunch knows the pins from the cache: ready without a request; the real lumagen upscales.
    hub.clearLog();
    auto& again = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor, tune);
    EXPECT_EQ(again.installState(), State::ready());
    EXPECT_TRUE(hub.requests().empty());
    const auto job = again.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitUpscaleIdle());
    EXPECT_EQ(statusOf(job->id), GenerationJobStatus::completed()) << statusOf(job->id).message();
#endif
}

TEST_F(UpscalerInstallTest, AFileTheHubKeepsInGitCountsAsInstalledAfterARelaunch) {
    // One weight file in large-file storage, one small file kept in git (checked by its blob id).
    HubTestServer hub(serverFolder.root() / "hub");
    ASSERT_TRUE(hub.running()) << hub.problem();
    const std::string commit(40, 'e');
    const std::string config = "{\"layers\": 2}\n";
    hub.addCommit("vardel-tests/tiny-seedvr2", commit, {{"ema_vae_fp16.safetensors", vae}, {"config.json", config}});
    hub.setMain("vardel-tests/tiny-seedvr2", commit);
    descriptor.source = {"vardel-tests/tiny-seedvr2", ""};
    descriptor.files = {{"ema_vae_fp16.safetensors", 0, ""}, {"config.json", 0, ""}};
    const auto tune = [&](LocalUpscaleService::Dependencies& d) {
        d.hub.endpoint = hub.address();
        d.hub.certificateBundle = hub.certificate();
    };
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor, tune);
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(readFile(installed("config.json")), config);
    for (const auto& f : service.upscaler().files)
        EXPECT_EQ(f.sha256, sha256Of(f.path == "config.json" ? config : vae)) << f.path;

    // After a relaunch both files count as installed, from the recorded pins alone.
    hub.clearLog();
    auto& again = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor, tune);
    EXPECT_EQ(again.installState(), State::ready()) << again.installState().message;
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(UpscalerInstallTest, AFailedFileNamesItselfItsRepositoryAndTheHubsHost) {
    HubTestServer hub(serverFolder.root() / "hub");
    ASSERT_TRUE(hub.running()) << hub.problem();
    const std::string commit(40, 'f');
    hub.addCommit("vardel-tests/tiny-seedvr2", commit,
                  {{"ema_vae_fp16.safetensors", vae}, {"seedvr2_ema_3b_fp16.safetensors", transformer}});
    hub.setLies(nlohmann::json{{"vardel-tests/tiny-seedvr2@" + commit, {{"refused", {{"seedvr2_ema_3b_fp16.safetensors", 403}}}}}});
    descriptor.source = {"vardel-tests/tiny-seedvr2", commit};
    const auto tune = [&](LocalUpscaleService::Dependencies& d) {
        d.hub.endpoint = hub.address();
        d.hub.certificateBundle = hub.certificate();
    };
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor, tune);
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState().kind, State::Kind::failed);
    const std::string message = service.installState().message;
    for (const std::string part : {"seedvr2_ema_3b_fp16.safetensors", "vardel-tests/tiny-seedvr2", "127.0.0.1", "HTTP 403",
                                   "HF_TOKEN"})
        EXPECT_NE(message.find(part), std::string::npos) << "no \"" << part << "\" in " << message;
    EXPECT_EQ(message.back(), '.');
}

}  // namespace
}  // namespace vardel::test
