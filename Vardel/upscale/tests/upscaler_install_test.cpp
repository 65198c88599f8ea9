/*
 * Drives the upscaler's install through downloads, partial files, mirrors, missing pins and a
 * user's own folder, and checks the install state, the files on disk and the requests the servers
 * saw. A test settles `descriptor` and its loopback server first, then makes a service from them,
 * starts the work and runs the event loop until it ends. Making another service within a test
 * stands for a relaunch, with the folders under `upscaleRoot` as what the two have in common. The
 * second fixture publishes the tiny upscaler in two hub repositories and adds the helpers for
 * installing from a folder. Tests that need the tiny model are skipped or compiled out where the
 * build lacks it.
 */
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/modelstore/tests/hub_test_server.h"
#include "Vardel/modelstore/tests/modelstore_test_support.h"
#include "Vardel/upscale/release_embedding.h"
#include "Vardel/upscale/tests/upscale_service_fixture.h"

#include <QSignalSpy>

#include <set>

namespace vardel::test {
namespace {

using State = LocalUpscaleService::InstallState;

// Two small files as the upscaler's pinned files, served from loopback servers.
class UpscalerInstallTest : public UpscaleServiceTest {
protected:
    // The pins are computed from the bytes made here, so the sizes (300,000 and 2,000,000) and
    // hashes agree with what publish() writes. A test that changes `vae` or `transformer` later
    // has to renew the pins as well.
    void SetUp() override {
        UpscaleServiceTest::SetUp();
        vae = randomBytes(300'000, 1);
        transformer = randomBytes(2'000'000, 2);
        // Starting from the built-in descriptor keeps its id and display name, which name the
        // install folder and appear in the error texts; the source and the file list are replaced
        // below.
        descriptor = LocalUpscalerDescriptor::seedVR2_3B();
        descriptor.source = {"vardel-tests/tiny-seedvr2", "0123456789abcdef0123456789abcdef01234567"};
        descriptor.files = {{"ema_vae_fp16.safetensors", static_cast<std::int64_t>(vae.size()), sha256Of(vae)},
                            {"seedvr2_ema_3b_fp16.safetensors", static_cast<std::int64_t>(transformer.size()),
                             sha256Of(transformer)}};
    }

    // The hub's layout: <repository>/resolve/<revision>/<path>.
    void publish(NginxServer& server) {
        // The folder follows `descriptor.source` as it is at the time of the call, but the two
        // file names are fixed. Tests that swap in other files write those to the server
        // themselves.
        const fs::path folder = server.root() / descriptor.source.repository / "resolve" / descriptor.source.revision;
        writeFile(folder / "ema_vae_fp16.safetensors", vae);
        writeFile(folder / "seedvr2_ema_3b_fp16.safetensors", transformer);
    }
    // Drops the last character of the server's root URL, its slash, because the service joins the
    // hub address and the path with a slash of its own, as the expected addresses in the mirror
    // test show.
    std::string hubOf(NginxServer& server) const { return server.url("").substr(0, server.url("").size() - 1); }

    // Makes the fixture's current service from `descriptor` as it stands now, so a test edits the
    // descriptor before calling this. Without a capacity reader the fixture's own one stays in
    // place.
    LocalUpscaleService& makeInstaller(const std::string& hub, const std::string& assetServer = {},
                                       CapacityReader capacity = {}) {
        return makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor,
                            [&](LocalUpscaleService::Dependencies& d) {
                                // The arguments are captured by reference, and callers pass
                                // temporaries for them, so this function may use them only while
                                // makeUpscaler() is still running. The values are therefore
                                // assigned to the dependencies here and not looked up later.
                                d.hubAddress = hub;
                                d.assetServer = assetServer;
                                if (capacity) d.capacity = capacity;
                            });
    }
    // Watches `upscale`, the service made last, and ends as soon as no download is under way,
    // whether it succeeded, failed or was stopped. It also returns true at once when none was
    // started, so the callers check installState() afterwards.
    bool waitDownloadEnded(int ms = 60'000) { return pumpUntil([&] { return !upscale->isDownloading(); }, ms); }
    fs::path installed(const std::string& name) const { return upscaleRoot / descriptor.id / name; }

    std::string vae, transformer;
    // Read by publish(), installed() and makeInstaller() at the time each is called. Replacing it
    // halfway through a test also moves the place where installed() looks.
    LocalUpscalerDescriptor descriptor;
    TemporaryFolder serverFolder;
};

TEST_F(UpscalerInstallTest, TheFilesComeFromTheHubWithProgressAndEndReady) {
    NginxServer hub(serverFolder.root());
    ASSERT_TRUE(hub.running()) << hub.errorLog();
    publish(hub);
    // The hub's files are in place before the service exists, so a request can't come too early
    // and meet a 404.
    auto& service = makeInstaller(hubOf(hub));
    ASSERT_EQ(service.installState(), State::notInstalled());
    std::vector<State> states;
    // Connected before the download starts, so that no change is missed. The slot reads the state
    // when the signal arrives, which records the sequence and not just the last value.
    QObject::connect(&service, &LocalUpscaleService::installStateChanged, [&] { states.push_back(service.installState()); });
    service.downloadUpscaler();
    const std::int64_t total = static_cast<std::int64_t>(vae.size() + transformer.size());
    // No event loop has run since the call, so this proves that downloadUpscaler() sets the state
    // before it returns. The total is already the sum over both files: 300,000 + 2,000,000 =
    // 2,300,000.
    ASSERT_EQ(service.installState(), State::downloading(0, total)) << "downloading at once";
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(readFile(installed("ema_vae_fp16.safetensors")), vae);
    EXPECT_EQ(readFile(installed("seedvr2_ema_3b_fp16.safetensors")), transformer);
    ASSERT_GE(states.size(), 2u);
    std::int64_t last = 0;
    // The last entry is the ready state and carries no progress, so the loop stops one short of
    // it. Writing `i + 1 < size` also avoids the unsigned wrap that `size - 1` would give on an
    // empty list.
    for (std::size_t i = 0; i + 1 < states.size(); ++i) {
        EXPECT_EQ(states[i].kind, State::Kind::downloading);
        EXPECT_EQ(states[i].totalBytes, total);
        // Progress may repeat a value but never fall. A count that started again from 0 at the
        // second file would fail here.
        EXPECT_GE(states[i].completedBytes, last);
        last = states[i].completedBytes;
    }
    // The last report covers both files together, 2,300,000 of 2,300,000 bytes, and comes before
    // the ready state.
    EXPECT_EQ(last, total);
    // A second call while ready starts nothing.
    service.downloadUpscaler();
    // Needs no wait: a download that had started would already show, as the check right after the
    // first call proved.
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
        // This server knows the large file's bytes and nothing else, which is why the small file
        // has to be in place beforehand.
        auto& service = makeInstaller(cut.url("").substr(0, cut.url("").size() - 1));
        service.downloadUpscaler();
        ASSERT_TRUE(waitDownloadEnded());
        ASSERT_EQ(service.installState().kind, State::Kind::failed);
        EXPECT_FALSE(service.installState().message.empty());
    }
    // The partial file is named after the pinned SHA-256 and not after the file's path. A later
    // service with the same pin therefore finds it, and bytes kept for one pin can't be continued
    // under another.
    const fs::path partial = upscaleRoot / "staging" / (sha256Of(transformer) + ".partial");
    // The server broke off after half of 2,000,000 bytes, so 1,000,000 are kept. The failure must
    // not delete them, since the next attempt starts from them.
    ASSERT_EQ(fs::file_size(partial), transformer.size() / 2);
    FaultServer resuming(transformer, FaultServer::Fault::none);
    // A new service with the same folders: what it knows of the first attempt comes from the disk
    // alone, as after a relaunch.
    auto& service = makeInstaller(resuming.url("").substr(0, resuming.url("").size() - 1));
    std::vector<State> states;
    QObject::connect(&service, &LocalUpscaleService::installStateChanged, [&] { states.push_back(service.installState()); });
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    // Byte offsets count from 0, so with 1,000,000 bytes kept the next one wanted is number
    // 1,000,000, and the open end asks for the rest. Comparing the whole list also proves that
    // there was one request, with no second try from the start.
    EXPECT_EQ(resuming.ranges(), (std::vector<std::string>{"bytes=1000000-"}));
    EXPECT_EQ(readFile(installed("seedvr2_ema_3b_fp16.safetensors")), transformer);
    // The partial file must be gone once its content is installed; otherwise a finished file would
    // go on taking its space twice.
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(UpscalerInstallTest, MirrorsComeFirstAndTheHubIsTheLastResort) {
    // One nginx answers both as the hub (plain http on loopback) and as the mirror host (https).
    NginxServer server(serverFolder.root(), true);
    ASSERT_TRUE(server.running()) << server.errorLog();
    // The small file exists only on the mirror; the large one's mirror answers 404, the hub has it.
    writeFile(server.root() / "mirror" / "vae", vae);
    // Only the large file is written to the hub's folder. If the service skipped the mirrors, the
    // small file would have no source and the install would fail, so reaching ready proves that
    // both routes were used.
    const fs::path hubFolder = server.root() / descriptor.source.repository / "resolve" / descriptor.source.revision;
    writeFile(hubFolder / "seedvr2_ema_3b_fp16.safetensors", transformer);
    std::string upperVae = sha256Of(vae), upperTransformer = sha256Of(transformer);
    // The loop goes over pointers so that the two strings themselves are changed; a list of the
    // strings would hold copies. The digits of a hash are left as they are, and a to f become A to
    // F.
    for (auto* text : {&upperVae, &upperTransformer})
        std::transform(text->begin(), text->end(), text->begin(), ::toupper);
    // The manifest maps a file's SHA-256 to a list of mirror addresses. Keying by content means
    // that a mirror needs neither the hub's repository names nor its paths: here the small file is
    // simply `mirror/vae`.
    const std::string manifest = R"({"version":1,"files":{")" + upperVae + R"(":[")" + server.tlsURL("mirror/vae") +
                                 R"("],")" + upperTransformer + R"(":[")" + server.tlsURL("mirror/missing") + R"("]}})";
    writeFile(server.root() / "models" / "v1.json", manifest);
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor,
                                 [&](LocalUpscaleService::Dependencies& d) {
                                     // makeInstaller() has no argument for the certificate
                                     // authority, so the service is made directly here. The
                                     // downloader needs the test server's certificate to accept
                                     // the mirrors' https addresses.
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
    // Without a manifest the hub's address is the single source, so at(0) is that address. Listing
    // it as a mirror as well would give it twice if the service only appended the hub; the
    // expected list has it once.
    EXPECT_EQ(service.downloadSources(descriptor.files[0], ModelSourceManifest{{sha256Of(vae), {hubURL}}}),
              (std::vector<std::string>{hubURL}));
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(readFile(installed("ema_vae_fp16.safetensors")), vae);
    EXPECT_EQ(readFile(installed("seedvr2_ema_3b_fp16.safetensors")), transformer);
    // The cached copy has to equal the served text byte for byte, upper-case keys included, so the
    // matching of cases happens when it is read and not when it is stored.
    EXPECT_EQ(readFile(upscaleRoot / "sources" / "v1.json"), manifest) << "the manifest is cached";
}

TEST_F(UpscalerInstallTest, AFileOfTheRightSizeButWrongContentIsFetchedAgain) {
    NginxServer hub(serverFolder.root());
    ASSERT_TRUE(hub.running());
    publish(hub);
    // The same length with other content: the size still matches the pin and only the hash can
    // tell the difference.
    writeFile(installed("ema_vae_fp16.safetensors"), randomBytes(vae.size(), 99));
    writeFile(installed("seedvr2_ema_3b_fp16.safetensors"), transformer);
    auto& service = makeInstaller(hubOf(hub));
    // The size check alone takes it for installed ...
    ASSERT_EQ(service.installState(), State::ready());
    // ... a download checks the content of what is in place and replaces the wrong file.
    service.refreshInstallState();
    // Cutting one byte leaves 1,999,999 of 2,000,000, which the size check does notice. This step
    // is needed because downloadUpscaler() starts nothing while the state is ready, so the wrong
    // small file alone would never get its content checked.
    writeFile(installed("seedvr2_ema_3b_fp16.safetensors"), transformer.substr(1));
    service.refreshInstallState();
    ASSERT_EQ(service.installState(), State::notInstalled());
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    // This is the file whose size was right all along. Its return to the pinned bytes shows that
    // the download hashed what was in place and did not fetch just the file that the size check
    // had missed.
    EXPECT_EQ(readFile(installed("ema_vae_fp16.safetensors")), vae);
    EXPECT_EQ(readFile(installed("seedvr2_ema_3b_fp16.safetensors")), transformer);
}

TEST_F(UpscalerInstallTest, AFullDiskGivesTheDiskTextAndDownloadsNothing) {
    FaultServer server(transformer, FaultServer::Fault::none);
    // The install folder is full; the prepared copies' folder has room, so the waiting job can end
    // only through the download's failure (otherwise its own copy check could meet the full disk first).
    const fs::path prepared = upscaleRoot / "prepared";
    // The path prefix decides the answer: folders under `prepared` have plenty of room, and others
    // report 1,000,000 free bytes. `prepared` is captured by value because the service keeps the
    // reader and calls it later.
    auto& service = makeInstaller(server.url("").substr(0, server.url("").size() - 1), {},
                                  [prepared](const fs::path& folder) -> std::int64_t {
                                      return folder.native().starts_with(prepared.native()) ? plentyOfRoom(folder)
                                                                                             : 1'000'000;
                                  });
    const auto file = projectPicture("a.png", 16, 16);
    service.downloadUpscaler();
    // Queued before the event loop runs, while the state is still downloading. The order matters:
    // once the download has failed, the same request is turned down, as the end of this test
    // shows.
    const auto job = service.enqueue(requestFor(file, LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job) << "accepted while downloading";
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState().kind, State::Kind::failed);
    // Neither file is in place, so the space asked for is both sizes plus the margin: 2,300,000 +
    // diskSpaceMargin, against 1,000,000 free. Building the text from the same error keeps the
    // test independent of its wording.
    EXPECT_EQ(service.installState().message,
              LocalModelStoreError::insufficientDiskSpace(static_cast<std::int64_t>(vae.size() + transformer.size()) +
                                                              diskSpaceMargin,
                                                          1'000'000)
                  .what());
    // The room is checked for the whole install before the first request, so there is neither a
    // transfer nor a partial file.
    EXPECT_TRUE(server.ranges().empty());
    EXPECT_FALSE(fs::exists(upscaleRoot / "staging" / (sha256Of(transformer) + ".partial")));
    ASSERT_TRUE(waitUpscaleIdle(10'000));
    // The job's failure says why, as the sheet does.
    EXPECT_EQ(statusOf(job->id).message(), "The upscaler could not be downloaded. " + service.installState().message);
    // A failed state keeps its message through a refresh that still finds files missing.
    service.refreshInstallState();
    // A refresh would normally turn missing files into notInstalled. The failure has to outlast
    // it, or the user would lose the reason before reading it.
    EXPECT_EQ(service.installState().kind, State::Kind::failed);
    EXPECT_FALSE(service.enqueue(requestFor(file, LocalUpscaleSize::factor(2))));
}

TEST_F(UpscalerInstallTest, StoppingTheDownloadEndsTheWaitingUpscalesAsCancelled) {
    FaultServer slow(vae, FaultServer::Fault::slow);
    auto& service = makeInstaller(slow.url("").substr(0, slow.url("").size() - 1));
    service.downloadUpscaler();
    // Two jobs are queued, so that the test covers the whole waiting list and not just its first
    // entry.
    const auto a = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    const auto b = service.enqueue(requestFor(projectPicture("b.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(a && b);
    // Stopping has to meet a transfer under way. After more than 20,000 of the 300,000 bytes there
    // is something to keep, and the slow server still has most of the file to send.
    ASSERT_TRUE(pumpUntil([&] { return slow.slowBytesSent() > 20'000; }, 30'000));
    service.stopDownload();
    ASSERT_TRUE(waitDownloadEnded());
    // Stopping is the user's choice and not a fault, so the state goes back to notInstalled
    // without a message, and the jobs below count as cancelled and not as failed.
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
    // One file without a pin is enough to hold back the whole download, although the other one
    // still has its hash. With a pin, plain http will do, as in the tests above, because the
    // content is checked; the pins themselves have nothing to be checked against and so need
    // https.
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
    // A file with the right name and 16 bytes of filler: being present under the expected path
    // must not count as installed.
    writeFile(upscaleRoot / "seedvr2-3b" / "ema_vae_fp16.safetensors", std::string(16, 'x'));
    // Replaces the service under test, so `upscale` now refers to the one with the built-in
    // descriptor. No worker is given because only the install state is asked for.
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
    // GTEST_SKIP returns from the test body, so the lines below still have to compile in such a
    // build but never run.
    GTEST_SKIP() << "no tiny upscaler";
#endif
    // Has to come before makeInstaller() and installed(), which both read the member and not the
    // local copy.
    descriptor = tiny;
    auto& service = makeInstaller(hubOf(hub));
    service.downloadUpscaler();
    // The picture's job is accepted although no model file is there yet. It waits for the install
    // and then starts by itself; nothing below queues it again.
    const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    ASSERT_TRUE(waitUpscaleIdle());
    EXPECT_EQ(statusOf(job->id), GenerationJobStatus::completed()) << statusOf(job->id).message();
    // The output's name joins the picture's name and the factor: `a.png` at factor 2 gives `a
    // upscaled x2.png`.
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
    // The program writes two files: the release's container at the given path and, beside it with
    // `.expected` added, the raw tensor bytes that the converted embedding is compared with below.
    ASSERT_EQ(runProgram(VARDEL_UPSCALE_RELEASE_EMBEDDING, {release.string(), "float32"}), 0);
    const std::string pt = readFile(release);
    tiny.releaseSource = {"vardel-tests/seedvr2-release", "fedcba9876543210fedcba9876543210fedcba98"};
    // The descriptor lists the file as the release has it, `pos_emb.pt`, with the size and hash of
    // that container. What gets installed has another name and other bytes, so these pins check
    // the download and not the installed file.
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
    // A safetensors file is a header followed by the tensor data, so the installed file has to end
    // with the expected bytes. The size is compared first because the unsigned subtraction would
    // wrap if the file were the shorter one.
    EXPECT_TRUE(bytes.size() > expected.size() && bytes.substr(bytes.size() - expected.size()) == expected);
    EXPECT_FALSE(fs::exists(installed("pos_emb.pt"))) << "the release's container is not installed";
    // Both the downloaded container and the conversion's working file have to be gone, so anything
    // found here is reported by its path.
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
    // The job is accepted because the state still says ready: the damage shows only when the
    // worker loads the file.
    const auto failing = service.enqueue(requestFor(projectPicture("b.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(failing);
    ASSERT_TRUE(waitUpscaleIdle());
    EXPECT_EQ(statusOf(failing->id).kind(), GenerationJobStatus::Kind::failed);
    // The check that follows a failed load ends after the job does, so an idle queue is not enough
    // and the state has to be waited for.
    ASSERT_TRUE(pumpUntil([&] { return service.installState() == State::notInstalled(); }, 20'000))
        << service.installState().message;
    EXPECT_FALSE(fs::exists(embedding));
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState(), State::ready()) << service.installState().message;
    // Converting the same release again gives the same bytes, so a repaired install can't be told
    // from the first one.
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
    // Forty characters, the length of a git commit id, and a different letter for each repository,
    // so a request that mixed up the two commits would not match the counts below.
    const std::string conversionCommit(40, 'c');
    const std::string releaseCommit(40, 'd');
    auto tiny = tinyDescriptor(false);
    std::map<std::string, std::string> weights;
    for (auto& f : tiny.files) {
        // The embedding is left out because in this test it has to come from the release's
        // repository as `pos_emb.pt` and be converted.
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
    // Shared by both services in this test, so the relaunched one is set up for the same hub and
    // its silence can't come from another address.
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
    // Files are asked for by commit and not by branch: a branch that moved between the listing and
    // a download could deliver bytes that the listing's pins don't describe.
    EXPECT_EQ(hub.count("/resolve/main/"), 0);
    EXPECT_EQ(hub.count("/resolve/" + releaseCommit + "/pos_emb.pt"), 1);
    const auto resolved = service.upscaler();
    // upscaler() gives the descriptor with the pins filled in. A SHA-256 in hexadecimal has 64
    // digits, which tells it from a git id of 40.
    for (const auto& f : resolved.files) EXPECT_EQ(f.sha256.size(), 64u) << f.path;

    // A relaunch knows the pins from the cache: ready without a request; the real lumagen upscales.
    hub.clearLog();
    // `upscale` and the waits now refer to this service, so the rest of the test has to use
    // `again` and not `service`. The log was cleared just before, so each request found in it
    // would be the new service's own.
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
    // A git blob id is a hash over a header and the content, so it can't serve as the SHA-256 of
    // the file. The service has to work out that hash from the downloaded bytes and record it,
    // which is why config.json is expected to have one as well.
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
    // The braces build nested JSON objects: repository and commit, then `refused`, then the file's
    // path with its status. Just the large file is refused; the small one is still served.
    hub.setLies(nlohmann::json{{"vardel-tests/tiny-seedvr2@" + commit, {{"refused", {{"seedvr2_ema_3b_fp16.safetensors", 403}}}}}});
    // The source names the commit itself, so the hub needs no main branch here. The files keep the
    // sizes and hashes from SetUp().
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
    // Each part is looked for by itself, so the sentence may be reworded as long as it still names
    // the file, the repository, the host, the status and the token variable that can help with a
    // refusal.
    for (const std::string part : {"seedvr2_ema_3b_fp16.safetensors", "vardel-tests/tiny-seedvr2", "127.0.0.1", "HTTP 403",
                                   "HF_TOKEN"})
        EXPECT_NE(message.find(part), std::string::npos) << "no \"" << part << "\" in " << message;
    EXPECT_EQ(message.back(), '.');
}

#if defined(VARDEL_UPSCALE_TINY_MODEL) && defined(VARDEL_UPSCALE_RELEASE_EMBEDDING)
// The tiny upscaler published as the hub serves the real one: its weights in the conversion's
// repository, the embedding as the release's pos_emb.pt in the release's, both followed by their
// main branches; the descriptor ships what `sizes` says of the weights and nothing else.
class UpscalerFromFilesTest : public UpscalerInstallTest {
protected:
    void SetUp() override {
        UpscalerInstallTest::SetUp();
        // A failed ASSERT or a skip in the base's SetUp() leaves that function only and comes back
        // here, so it has to be asked for before more is built on it.
        if (IsSkipped() || HasFatalFailure()) return;
        hub = std::make_unique<HubTestServer>(serverFolder.root() / "hub");
        ASSERT_TRUE(hub->running()) << hub->problem();
        // The reference to `files` keeps the whole temporary descriptor alive for the length of
        // the loop. The embedding is left out of `weights` because the hub publishes it in the
        // release's form.
        for (const auto& f : tinyDescriptor(false).files)
            if (f.path != "pos_emb.safetensors") weights[f.path] = readFile(tinyUpscaler() / f.path);
        release = made.root() / "pos_emb.pt";
        ASSERT_EQ(runProgram(VARDEL_UPSCALE_RELEASE_EMBEDDING, {release.string(), "float32"}), 0);
        hub->addCommit(conversion, conversionCommit, weights);
        hub->addCommit(releaseRepository, releaseCommit, {{"pos_emb.pt", readFile(release)}});
        hub->setMain(conversion, conversionCommit);
        hub->setMain(releaseRepository, releaseCommit);
    }

    // shrunk: the first weight file's shipped size is that much below its real one.
    LocalUpscaleService& makeService(bool shipSizes, std::int64_t shrunk = 0) {
        descriptor.source = {conversion, ""};
        descriptor.releaseSource = {releaseRepository, ""};
        descriptor.files.clear();
        // The map is ordered by path, so the first file in the descriptor is always
        // `weights.begin()`. The tests rely on this when they damage, shrink or name the first
        // file.
        for (const auto& [path, bytes] : weights)
            descriptor.files.push_back({path, shipSizes ? static_cast<std::int64_t>(bytes.size()) : 0, ""});
        // Makes sense only together with shipSizes: with a real size of 1,000 and shrunk 5 the
        // build pins 995, while without shipped sizes the result would be negative.
        if (shrunk) descriptor.files.front().size -= shrunk;
        descriptor.files.push_back({"pos_emb.pt", 0, ""});
        return makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor, [&](LocalUpscaleService::Dependencies& d) {
            d.hub.endpoint = hub->address();
            d.hub.certificateBundle = hub->certificate();
            // `room` and `offline` are read here once, so a test sets them before it calls
            // makeService(); a change afterwards reaches only the next service.
            if (room) d.capacity = room;
            d.hub.offline = offline;
        });
    }
    CapacityReader room;  // the disk's free bytes, when not plenty
    bool offline = false;  // HF_HUB_OFFLINE

    // A folder of the user's: the weights and the embedding (as the release's file, or already
    // installed), one folder down as a download tool leaves them.
    fs::path userFolder(bool releaseFile, const std::map<std::string, std::string>& replaced = {}) {
        // Each call makes a new folder, counted from 1, so the first is `mine-1`. Tests spell that
        // name out in the messages they expect, and an extra call before theirs would break them.
        const fs::path folder = made.root() / ("mine-" + std::to_string(++folders));
        for (const auto& [path, bytes] : weights)
            writeFile(folder / "SeedVR2" / path, replaced.count(path) ? replaced.at(path) : bytes);
        // Copying creates no folders, so the weights are written first, which makes `SeedVR2`.
        if (releaseFile) fs::copy_file(release, folder / "SeedVR2" / "pos_emb.pt");
        else ReleaseEmbedding::convert(release, folder / "SeedVR2" / "pos_emb.safetensors");
        // A file that is not the upscaler's, to prove that an install takes what it needs and
        // leaves the rest: it must not turn up in installedNames().
        writeFile(folder / "SeedVR2" / "README.md", "notes\n");
        return folder;
    }

    // Gives nothing on success and the failure's text otherwise. After a timeout it returns a text
    // of its own, because asking an unfinished future for its result would block the test.
    std::optional<std::string> install(LocalUpscaleService& service, const fs::path& folder) {
        auto done = service.installFromFolder(folder);
        EXPECT_TRUE(pumpUntil([&] { return done.isFinished(); }, 60'000));
        return done.isFinished() ? done.result() : std::optional<std::string>("did not finish");
    }

    // The names in the upscaler's folder, none of a working copy among them.
    std::set<std::string> installedNames() const {
        // With the error code a folder that does not exist gives an empty set and no exception,
        // which is what the tests expect after a refused install. Names that begin with a dot are
        // listed too, so a forgotten working copy makes the comparison fail.
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(upscaleRoot / descriptor.id, ec))
            names.insert(entry.path().filename().string());
        return names;
    }
    // What a complete install holds: the weights under their own names and the embedding as
    // safetensors, whichever form it was delivered in.
    std::set<std::string> weightNames() const {
        std::set<std::string> names = {"pos_emb.safetensors"};
        for (const auto& [path, bytes] : weights) names.insert(path);
        return names;
    }

    const std::string conversion = "vardel-tests/tiny-seedvr2";
    const std::string releaseRepository = "vardel-tests/seedvr2-release";
    const std::string conversionCommit = std::string(40, 'c');
    const std::string releaseCommit = std::string(40, 'd');
    std::unique_ptr<HubTestServer> hub;
    std::map<std::string, std::string> weights;
    TemporaryFolder made;
    fs::path release;
    int folders = 0;
};

TEST_F(UpscalerFromFilesTest, FilesTheHubRefusesToSendAreInstalledFromAFolderCheckedByItsListing) {
    nlohmann::json lies;
    nlohmann::json refusedWeights = nlohmann::json::object();
    for (const auto& [path, bytes] : weights) refusedWeights[path] = 403;
    lies[conversion + "@" + conversionCommit] = {{"refused", refusedWeights}};
    lies[releaseRepository + "@" + releaseCommit] = {{"refused", {{"pos_emb.pt", 403}}}};
    // The file requests are refused but the listings still answer, so the failed download leaves
    // the service with pins that it can check the user's files against.
    hub->setLies(lies);
    auto& service = makeService(false);
    service.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(service.installState().kind, State::Kind::failed);
    EXPECT_NE(service.installState().message.find(
                  "or use Settings \u203a Image Generation \u203a Install from Files\u2026 for files you already have."),
              std::string::npos)
        << service.installState().message;

    // What the advice names takes the upscaler's files, and only a folder that holds them.
    const fs::path folder = userFolder(true);
    // The files lie one folder further down, in `SeedVR2`, so the answer has to come from looking
    // below the chosen folder as well.
    EXPECT_TRUE(service.folderHoldsUpscalerFiles(folder));
    writeFile(made.root() / "other" / "model_index.json", "{}");
    EXPECT_FALSE(service.folderHoldsUpscalerFiles(made.root() / "other"));
    // Cleared after the failed download, so the counts below cover the install from the folder
    // alone.
    hub->clearLog();
    EXPECT_EQ(install(service, folder), std::nullopt);
    EXPECT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(installedNames(), weightNames()) << "no working copy and no release container is left";
    for (const auto& [path, bytes] : weights) EXPECT_EQ(readFile(installed(path)), bytes) << path;
    EXPECT_TRUE(ReleaseEmbedding::isConverted(installed("pos_emb.safetensors")));
    EXPECT_EQ(hub->count("/resolve/"), 0) << "nothing is downloaded";
    EXPECT_EQ(hub->count("/tree/"), 0) << "the failed download's listing checked the files";
    EXPECT_TRUE(fs::exists(folder / "SeedVR2" / "pos_emb.pt")) << "the user's files stay where they are";

    // After a relaunch it is installed from the recorded pins alone, and the real lumagen upscales.
    hub->clearLog();
    auto& again = makeService(false);
    EXPECT_EQ(again.installState(), State::ready()) << again.installState().message;
    EXPECT_TRUE(hub->requests().empty());
    const auto job = again.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitUpscaleIdle());
    EXPECT_EQ(statusOf(job->id), GenerationJobStatus::completed()) << statusOf(job->id).message();
}

TEST_F(UpscalerFromFilesTest, AFileThatDiffersFromTheListingIsRefusedAndNothingIsInstalled) {
    auto& service = makeService(false);
    const std::string name = weights.begin()->first;
    std::string changed = weights.begin()->second;
    // Flips a single bit in the middle and leaves the length alone, so neither the size nor the
    // start of the file gives it away and only the hash can.
    changed[changed.size() / 2] ^= 0x20;
    const auto failure = install(service, userFolder(true, {{name, changed}}));
    ASSERT_TRUE(failure);
    // The folder is `mine-1` because this test calls userFolder() once. The text names the file,
    // the place it was found in and the check that it failed.
    EXPECT_EQ(*failure, "The upscaler could not be installed: " + name + " in " +
                            (made.root() / "mine-1" / "SeedVR2").string() + " is not " + descriptor.displayName +
                            "'s file: its SHA-256 differs from the one pinned for it.");
    EXPECT_EQ(service.installState(), State::notInstalled());
    // The other files were sound, yet none of them is in place: the whole set has to pass before
    // the first file is installed.
    EXPECT_TRUE(installedNames().empty());
    EXPECT_EQ(hub->count("/resolve/"), 0);
}

TEST_F(UpscalerFromFilesTest, WhereTheHubRefusesTheListingTheShippedSizesAndTheHeadersCheckTheFiles) {
    // Here the repositories are refused as a whole, listings included, so there are no hashes to
    // be had and what the build ships has to do.
    hub->setLies({{"refusedRepositories", {{conversion, 403}, {releaseRepository, 403}}}});
    auto& service = makeService(true);
    const std::string name = weights.begin()->first;
    const std::string& bytes = weights.begin()->second;
    const fs::path shown = made.root() / "mine-1" / "SeedVR2";

    // Another size than this build pins, then the pinned size with a damaged header.
    auto failure = install(service, userFolder(true, {{name, bytes + "x"}}));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "The upscaler could not be installed: " + name + " in " + shown.string() + " is not " +
                            descriptor.displayName + "'s file: it has " + std::to_string(bytes.size() + 1) +
                            " bytes, not the " + std::to_string(bytes.size()) + " this build pins.");
    std::string damaged = bytes;
    // Overwrites the eight bytes in which a safetensors file states the length of its header. The
    // file's size stays as pinned, so this gets past the size check and has to be caught by
    // reading the header.
    damaged.replace(0, 8, "\xff\xff\xff\xff\xff\xff\xff\x7f");
    failure = install(service, userFolder(true, {{name, damaged}}));
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(name), std::string::npos) << *failure;
    EXPECT_EQ(service.installState(), State::notInstalled());
    EXPECT_TRUE(installedNames().empty()) << "nothing of a refused folder is left";

    // Sound files, the embedding already in the worker's form (a copy of an installed upscaler).
    EXPECT_EQ(install(service, userFolder(false)), std::nullopt);
    EXPECT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(installedNames(), weightNames());
    for (const auto& [path, content] : weights) EXPECT_EQ(readFile(installed(path)), content) << path;

    // It stays installed after a relaunch, while the hub still refuses; nothing is asked of it.
    hub->clearLog();
    auto& again = makeService(true);
    EXPECT_EQ(again.installState(), State::ready()) << again.installState().message;
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(UpscalerFromFilesTest, OfflineTheFilesAreInstalledByThemselvesAndStayInstalledAfterARelaunch) {
    // Has to be set before makeService(), which hands it to the service, and it stays set for the
    // relaunched one.
    offline = true;
    auto& service = makeService(true);
    EXPECT_EQ(install(service, userFolder(true)), std::nullopt);
    EXPECT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(installedNames(), weightNames());
    auto& again = makeService(true);
    EXPECT_EQ(again.installState(), State::ready()) << again.installState().message;
    EXPECT_TRUE(hub->requests().empty()) << "offline nothing is asked of the hub";
}

TEST_F(UpscalerFromFilesTest, AFaultBetweenTheStepsLeavesNoWorkingCopyAndTheUpscalerNotInstalled) {
    const fs::path folder = userFolder(true);
    // Too little room: refused before anything is copied.
    room = [](const fs::path&) -> std::int64_t { return 4096; };
    auto& cramped = makeService(false);
    auto failure = install(cramped, folder);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("Not enough disk space"), std::string::npos) << *failure;
    EXPECT_TRUE(installedNames().empty());

    // Every file passed its check, and the last one cannot take its place (a folder stands there):
    // no working copy is left, and the upscaler is not installed.
    room = {};
    // The first service keeps the reader it was given, so emptying `room` needs a new service to
    // take effect; makeService() then leaves the fixture's reader in place.
    auto& service = makeService(false);
    const std::string last = weights.rbegin()->first;
    // Writing a file below that path makes a folder with the weight file's own name, and a file
    // can't be moved over a folder. Taking the last name by order gives the other weights the
    // chance to be placed before the fault.
    writeFile(upscaleRoot / descriptor.id / last / "in-the-way", "x");
    failure = install(service, folder);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("Could not install " + (upscaleRoot / descriptor.id / last).string()), std::string::npos)
        << *failure;
    EXPECT_NE(service.installState(), State::ready());
    // Working copies have names that begin with a dot. The set is not expected to be empty here,
    // since the folder in the way is still listed and other files may already have taken their
    // places.
    for (const auto& name : installedNames()) EXPECT_NE(name.front(), '.') << "a working copy is left: " << name;

    // The obstacle gone, the same folder installs.
    fs::remove_all(upscaleRoot / descriptor.id / last);
    EXPECT_EQ(install(service, folder), std::nullopt);
    EXPECT_EQ(service.installState(), State::ready()) << service.installState().message;
    EXPECT_EQ(installedNames(), weightNames());
}

TEST_F(UpscalerFromFilesTest, AListedSizeOtherThanTheShippedOneSaysTheHubsFileChangedAndNeverToTryLater) {
    // This build was made when the file was smaller.
    auto& older = makeService(true, 5);
    const std::string name = weights.begin()->first;
    const auto size = static_cast<std::int64_t>(weights.begin()->second.size());
    older.downloadUpscaler();
    ASSERT_TRUE(waitDownloadEnded());
    ASSERT_EQ(older.installState().kind, State::Kind::failed);
    // The revision is shown by the first 12 characters of the 40 in the commit. The two sizes
    // differ by the 5 bytes from above, so a file of 1,000 bytes would read as 1,000 listed
    // against 995 pinned.
    EXPECT_EQ(older.installState().message,
              "The model hub lists " + name + " of " + conversion + " at revision cccccccccccc with " +
                  std::to_string(size) + " bytes, but this program pins " + std::to_string(size - 5) +
                  ". The file on the model hub at 127.0.0.1 has changed since this build was made, so trying again "
                  "gives the same answer. Use Settings \u203a Image Generation \u203a Install from Files\u2026 for "
                  "the upscaler's files of the version this build pins, or update Vardel.");
    // The listing alone shows the difference, so the download ends before a single file is asked
    // for.
    EXPECT_EQ(hub->count("/resolve/"), 0);
}
#endif

}  // namespace
}  // namespace vardel::test
