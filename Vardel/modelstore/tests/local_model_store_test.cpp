// The store itself: reservation, platform requirement, refresh into published states, lookup and
// listing, and the download, removal and verification of catalogue models served by Debian's
// nginx and the fault-injecting server on the loopback address.

#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/modelstore/local_model_store_tasks.h"
#include "Vardel/local/local_generation_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/testing/small_file_system.h"
#include "store_test_catalog.h"
#include "Vardel/support/testing/plenty_of_room.h"

#include <gtest/gtest.h>

#include <cstring>
#include <system_error>

#include <sys/mount.h>
#include <sys/stat.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::failure;
using test::pumpUntil;
using test::waitFor;
using C = LocalModelStoreError::Case;
using Kind = LocalModelState::Kind;

// Fixture for tests against a store whose hub is a local nginx. The server and its folder are
// shared by the whole suite, while gtest builds the other members anew for each test, so one
// test's installed models are not seen by the next. The files nginx serves are shared, though: a
// test that alters a published file has to put it back.
class LocalModelStoreTest : public ::testing::Test {
protected:
    // Runs once, before the first test. The folder is made first because the server's root lies
    // inside it.
    static void SetUpTestSuite()
    {
        serverFolder_ = new test::TemporaryFolder();
        nginx_ = new test::NginxServer(serverFolder_->root() / "nginx", true);
    }
    // Runs once, after the last test. The server goes before the folder it serves from, and the
    // pointers are cleared so that none is left pointing at a destroyed object.
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete serverFolder_;
        nginx_ = nullptr;
        serverFolder_ = nullptr;
    }

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so the hub is not set, nothing is published and the test
        // body does not run.
        if (!nginx_->running()) GTEST_SKIP() << "nginx did not start: " << nginx_->errorLog();
        // The hub address ends in the same "hub" folder that the two models are published into
        // below. The two have to stay in step, or the store would ask for files at paths nginx
        // does not have.
        hub_ = std::make_unique<test::ScopedHub>(nginx_->url("hub/"));
        catalog_.publish(nginx_->root() / "hub", catalog_.alpha);
        catalog_.publish(nginx_->root() / "hub", catalog_.beta);
    }

    // Builds the store on this test's own folder. It reads nginx_, so it works only after SetUp
    // has passed. A second call in one test destroys the first store, and a reference from the
    // earlier call then dangles. Only the mirror test passes an asset server.
    LocalModelStore& makeStore(std::string assetServer = {})
    {
        LocalModelStore::Dependencies d;
        d.rootDirectory = folder_.root() / "LocalModels";
        d.assetServer = std::move(assetServer);
        d.catalog = catalog_.catalog();
        // The store gets a callback that returns the address of inUse_, not a copy of its ids. A
        // test can therefore change inUse_.ids after the store is built and the next request sees
        // the new set.
        d.modelUse = [this] { return &inUse_; };
        d.processorSupported = true;
        d.workerPresent = true;
        d.embeddedRuntime = LocalRuntimeKind::native;
        // The test servers listen on the loopback address and plain HTTP is used for the hub, so
        // it has to be allowed for the downloader and, further down, for the source list too.
        d.downloader.allowLoopbackHTTP = true;
        // The mirror test reaches the same nginx over https, so the server's own certificate is
        // given as the authority to check it against.
        d.downloader.certificateAuthorityFile = nginx_->certificate();
        d.downloader.idleTimeout = std::chrono::seconds(20);
        d.sources.allowLoopbackHTTP = true;
        store_ = std::make_unique<LocalModelStore>(std::move(d));
        // Replaces the query for free space, so that results do not depend on the disk of the
        // machine that runs the tests. The disk check test puts its own function here.
        store_->availableCapacity = test::plentyOfRoom;
        return *store_;
    }

    LocalModelState downloadAndWait(LocalModelStore& store, const std::string& id)
    {
        return test::downloadAndWait(store, id);
    }

    // Has to match the rootDirectory set in makeStore: tests look below it at staging, blobs,
    // manifests, models and sources without going through the store.
    fs::path root() const { return folder_.root() / "LocalModels"; }

    static inline test::TemporaryFolder* serverFolder_ = nullptr;
    static inline test::NginxServer* nginx_ = nullptr;
    // Members are destroyed in reverse order, so store_ goes first, while the folder, the
    // catalogue, the set of models in use and the hub are still there. Keep store_ last.
    test::TemporaryFolder folder_;
    test::StoreCatalog catalog_;
    test::ModelsInUse inUse_;
    std::unique_ptr<test::ScopedHub> hub_;
    std::unique_ptr<LocalModelStore> store_;
};

// ---- Reservation and platform ---------------------------------------------------------------

TEST_F(LocalModelStoreTest, ASecondReservationFailsWithTheHeldKindsErrorWhateverItAsksFor)
{
    auto& store = makeStore();
    // Pairs what is held with the error a further request then gets. The error follows the holder,
    // not the request: while an import is held, even a request for a download fails with
    // anotherImportInProgress.
    const std::vector<std::pair<LocalModelReservation::Kind, C>> held = {
        {LocalModelReservation::Download{"alpha"}, C::anotherDownloadInProgress},
        {LocalModelReservation::Importing{}, C::anotherImportInProgress},
        {LocalModelReservation::Verifying{"alpha"}, C::anotherVerificationInProgress},
        {LocalModelReservation::Converting{"flux2-klein-9b-imported"}, C::anotherConversionInProgress},
    };
    // Each request names "beta", which no held reservation names, so the refusals do not come from
    // two requests for the same model.
    const std::vector<LocalModelReservation::Kind> asked = {
        LocalModelReservation::Download{"beta"}, LocalModelReservation::Importing{std::string("beta")},
        LocalModelReservation::Verifying{"beta"}, LocalModelReservation::Converting{"beta"}};
    // Four held kinds times four requests give 16 refusals. The reservation is released at the end
    // of each turn, since the next turn's reserve would otherwise throw out of the loop.
    for (const auto& [kind, error] : held) {
        const auto reservation = store.reserve(kind);
        for (const auto& request : asked) {
            try {
                store.reserve(request);
                ADD_FAILURE() << "a second reservation was granted";
            } catch (const LocalModelStoreError& e) {
                EXPECT_EQ(e.errorCase(), error);
            }
        }
        // A refused request must leave the holder's reservation as it was, token included.
        EXPECT_EQ(store.reservation(), reservation);
        store.release(reservation);
        EXPECT_FALSE(store.reservation());
    }
}

TEST_F(LocalModelStoreTest, ALateReleaseOrUpdateWithAnotherTokenChangesNothing)
{
    auto& store = makeStore();
    // Kept after its release as a stale reservation, such as a task that ends late would still
    // hold.
    const auto old = store.reserve(LocalModelReservation::Download{"alpha"});
    store.release(old);
    const auto held = store.reserve(LocalModelReservation::Importing{});
    // Read after the reserve calls, so that the comparison below covers only the stale release and
    // the stale update.
    const auto epoch = store.storageEpoch();
    // If the token were not compared, this would free the store while the import still holds it.
    store.release(old);
    // An update with a stale token hands back the reservation it was given, without the new kind,
    // and the one really held stays.
    EXPECT_EQ(store.updateReservation(old, LocalModelReservation::Verifying{"beta"}), old);
    EXPECT_EQ(store.reservation(), held);
    EXPECT_EQ(store.storageEpoch(), epoch);
    // An import that has not been matched to a model makes no id busy, and the "beta" of the
    // refused update must not show up either.
    EXPECT_EQ(store.busyModelIDs(), std::set<std::string>{});

    // With the right token the kind changes but the token stays, so the holder can still release
    // it. The epoch goes up by one, and "beta" counts as busy from here on.
    const auto updated = store.updateReservation(held, LocalModelReservation::Importing{std::string("beta")});
    EXPECT_EQ(updated.token, held.token);
    EXPECT_EQ(store.storageEpoch(), epoch + 1);
    EXPECT_EQ(store.busyModelIDs(), std::set<std::string>{"beta"});
}

TEST_F(LocalModelStoreTest, ThePlatformRequirementChecksTheProcessorFirstThenTheWorker)
{
    auto& store = makeStore();
    struct Case {
        bool processor, worker;
        std::optional<LocalRuntimeKind> runtime;
        std::optional<C> error;
        bool canImport;
    };
    // The columns are processor, worker, runtime, expected error and whether imports are possible.
    // In the last row both parts are missing and the processor's error wins. A python runtime or
    // none at all is no platform error: it only turns imports off.
    const Case cases[] = {
        {true, true, LocalRuntimeKind::native, std::nullopt, true},
        {true, true, LocalRuntimeKind::python, std::nullopt, false},
        {true, true, std::nullopt, std::nullopt, false},
        {true, false, LocalRuntimeKind::native, C::requiresNewerMacOS, false},
        {false, true, LocalRuntimeKind::native, C::requiresAppleSilicon, false},
        {false, false, LocalRuntimeKind::native, C::requiresAppleSilicon, false},
    };
    for (const auto& c : cases) {
        // The fields are changed on one living store, so the requirement has to be worked out at
        // each call and not remembered from construction.
        store.isAppleSilicon = c.processor;
        store.workerIsPresent = c.worker;
        store.embeddedRuntime = c.runtime;
        // Stays empty when nothing is thrown, which is what the rows with std::nullopt expect.
        std::optional<C> error;
        try {
            store.requireSupportedPlatform();
        } catch (const LocalModelStoreError& e) {
            error = e.errorCase();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(store.canImportModels(), c.canImport);
    }
    store.isAppleSilicon = false;
    // Unlike requireSupportedPlatform, download does not throw: the refusal arrives in a future
    // that is already finished, and no reservation is left behind.
    auto refused = store.download("alpha");
    ASSERT_TRUE(refused.isFinished());
    EXPECT_EQ(failure<LocalModelStoreError>(refused)->errorCase(), C::requiresAppleSilicon);
    EXPECT_FALSE(store.reservation());
}

// ---- Lookup and listing ---------------------------------------------------------------------

TEST_F(LocalModelStoreTest, LookupListsCatalogueModelsAndTheImportableFamilyByDisplayName)
{
    auto& store = makeStore();
    const std::string family = "flux2-klein-9b-imported";
    EXPECT_FALSE(store.descriptor("nope"));
    // The importable family can be looked up before anything has been imported. Its origin is then
    // the empty import record, and its licence name comes from the family's own entry.
    const auto imported = store.descriptor(family);
    ASSERT_TRUE(imported);
    ASSERT_TRUE(imported->importedOrigin());
    EXPECT_EQ(*imported->importedOrigin(), ImportedModelInfo::empty());
    EXPECT_EQ(imported->license.name, ImportableModelFamily::familyWithID(family)->licenseName);

    auto ids = [](const std::vector<LocalModelDescriptor>& models) {
        std::vector<std::string> out;
        for (const auto& m : models) out.push_back(m.id);
        return out;
    };
    // "Alpha 2" before "Alpha 10": numbers compare by value.
    EXPECT_EQ(ids(store.availableModels()), (std::vector<std::string>{"beta", "alpha"}));
    // allModels has three entries, the two catalogue models and the family, while availableModels
    // above leaves the family out because it is not installed. The checks fix the order of the two
    // catalogue models but leave the family's place open.
    auto all = ids(store.allModels());
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(std::count(all.begin(), all.end(), family), 1);
    EXPECT_EQ(std::find(all.begin(), all.end(), "beta") < std::find(all.begin(), all.end(), "alpha"), true);
}

// ---- Download and install --------------------------------------------------------------------

TEST_F(LocalModelStoreTest, ADownloadInstallsTheModelPublishesProgressAndStoresASharedFileOnce)
{
    auto& store = makeStore();
    std::vector<LocalModelState> seen;
    // Records alpha's state at each signal. A signal may come without a change to alpha, so the
    // list can hold the same state twice.
    QObject::connect(&store, &LocalModelStore::statesChanged, [&] { seen.push_back(store.state("alpha")); });
    ASSERT_TRUE(waitFor(store.refresh()));
    EXPECT_EQ(store.state("alpha"), LocalModelState::notInstalled(0));
    EXPECT_FALSE(store.modelDirectory("alpha"));
    // Drops what the refresh published, so that the front of the list is the first state of the
    // download itself.
    seen.clear();

    EXPECT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
    EXPECT_FALSE(store.reservation());
    const auto total = catalog_.alpha.totalBytes();
    ASSERT_FALSE(seen.empty());
    // The first state already carries the full total with zero bytes done, so a progress display
    // has its range before data arrives.
    EXPECT_EQ(seen.front(), LocalModelState::downloading(0, total));
    for (const auto& s : seen) {
        // The list also holds the final ready state, so the byte count is compared only for
        // downloading states.
        if (s.kind == Kind::downloading) {
            EXPECT_LE(s.completedBytes, total);
        }
    }
    // Reads the files through the installed folder and compares whole contents, which covers both
    // the blobs and the way the folder leads to them.
    const auto dir = store.modelDirectory("alpha");
    ASSERT_TRUE(dir);
    for (const auto& file : catalog_.alpha.catalogOrigin()->files)
        EXPECT_EQ(test::readFile(*dir / file.path), catalog_.bytes.at(file.sha256)) << file.path;
    EXPECT_GT(store.storageBytes(), 0);

    // The second model fetches only its own files; the shared ones are the same blob.
    EXPECT_EQ(downloadAndWait(store, "beta"), LocalModelState::ready());
    std::size_t blobs = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root() / "blobs")) ++blobs;
    // A set of the digests of both models counts a shared file once. An equal number of blobs
    // means no file was stored twice and nothing else was left in the folder.
    std::set<std::string> digests;
    for (const auto& m : catalog_.catalog())
        for (const auto& f : m.catalogOrigin()->files) digests.insert(f.sha256);
    EXPECT_EQ(blobs, digests.size());
    // Both model folders lead to one file on disk, so a change to that blob affects both models.
    // The verification test further down relies on this.
    EXPECT_TRUE(LocalModelStorage::isSameFile(*store.modelDirectory("alpha") / "tokenizer/tokenizer.json",
                                              *store.modelDirectory("beta") / "tokenizer/tokenizer.json"));

    // A ready model returns at once, with no reservation taken.
    auto again = store.download("alpha");
    // Checked without running the event loop, so the future must be finished by the time download
    // returns.
    EXPECT_TRUE(again.isFinished());
    EXPECT_FALSE(store.reservation());
}

TEST_F(LocalModelStoreTest, RemovingOneModelKeepsTheBlobItsSharerNeedsAndTheLastRemovalTakesIt)
{
    auto& store = makeStore();
    ASSERT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
    ASSERT_EQ(downloadAndWait(store, "beta"), LocalModelState::ready());
    const auto shared = catalog_.beta.catalogOrigin()->files[4];  // tokenizer/tokenizer.json
    // Pins the index used above: if the order of the catalogue's files changes, the test stops
    // here and does not go on with some other file.
    ASSERT_EQ(shared.path, "tokenizer/tokenizer.json");

    // Not waited for yet, because the next two checks need the removal to be under way.
    auto removal = store.deleteModel("alpha");
    // The id is being removed: no other removal and no reservation may start meanwhile.
    EXPECT_EQ(failure<LocalModelStoreError>(store.deleteModel("alpha"))->errorCase(), C::storageBusy);
    // Refused although it names the other model. A refused reservation throws, while a refused
    // removal reports through its future.
    EXPECT_THROW(store.reserve(LocalModelReservation::Download{"beta"}), LocalModelStoreError);
    ASSERT_TRUE(waitFor(removal));
    EXPECT_EQ(test::failureText(removal), "");
    // What stays of alpha on disk is the tokenizer beta shares.
    std::int64_t sharedBytes = 0;
    // Adds up the files whose path starts with "tokenizer/". Alpha is no longer installed, but
    // these blobs are still on disk for beta, so they count as bytes a new download of alpha need
    // not fetch.
    for (const auto& file : catalog_.alpha.blobFiles())
        if (file.path.rfind("tokenizer/", 0) == 0) sharedBytes += file.size;
    EXPECT_EQ(store.state("alpha"), LocalModelState::notInstalled(sharedBytes));
    EXPECT_FALSE(fs::exists(root() / "models" / "alpha"));
    // Beta still refers to this blob, so removing alpha must take only the blobs no other
    // installed model needs.
    EXPECT_TRUE(fs::exists(root() / "blobs" / shared.sha256));
    EXPECT_EQ(store.state("beta"), LocalModelState::ready());
    EXPECT_EQ(test::readFile(*store.modelDirectory("beta") / shared.path), catalog_.bytes.at(shared.sha256));

    ASSERT_TRUE(waitFor(store.deleteModel("beta")));
    // With beta gone nothing refers to the blob any more. It is deleted, and the resumable count
    // falls to zero.
    EXPECT_FALSE(fs::exists(root() / "blobs" / shared.sha256));
    EXPECT_EQ(store.state("beta"), LocalModelState::notInstalled(0));
}

TEST_F(LocalModelStoreTest, RemovalRefusalsComeInTheStoresOrder)
{
    auto& store = makeStore();
    ASSERT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
    // An unknown id is refused with its own error while nothing is held or in use.
    EXPECT_EQ(failure<LocalModelStoreError>(store.deleteModel("unknown"))->errorCase(), C::unknownModel);

    struct Case {
        const char* name;
        // A function and not a ready reservation, because the store grants one at a time: building
        // the second row would throw if the first were already held.
        std::function<LocalModelReservation()> hold;
        std::set<std::string> inUse;
        std::optional<C> error;
    };
    // The order shows in the rows. In the first, alpha is both being downloaded and in use, and
    // the download is what gets reported. An import not matched yet could still turn out to be
    // alpha, so the answer is storageBusy. In the last, the verification held is beta's, and the
    // use by a job decides.
    const Case cases[] = {
        {"download of it", [&] { return store.reserve(LocalModelReservation::Download{"alpha"}); }, {"alpha"},
         C::downloadInProgress},
        {"import of it", [&] { return store.reserve(LocalModelReservation::Importing{std::string("alpha")}); }, {},
         C::downloadInProgress},
        {"import not matched yet", [&] { return store.reserve(LocalModelReservation::Importing{}); }, {},
         C::storageBusy},
        {"verification of it", [&] { return store.reserve(LocalModelReservation::Verifying{"alpha"}); }, {},
         C::verificationInProgress},
        {"used by a job", [&] { return store.reserve(LocalModelReservation::Verifying{"beta"}); }, {"alpha"},
         C::modelInUse},
    };
    for (const auto& c : cases) {
        const auto reservation = c.hold();
        inUse_.ids = c.inUse;
        auto refused = store.deleteModel("alpha");
        // The refusal must be there as soon as deleteModel returns. The error is looked at only
        // after that.
        ASSERT_TRUE(refused.isFinished()) << c.name;
        const auto error = failure<LocalModelStoreError>(refused);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->errorCase(), *c.error) << c.name;
        EXPECT_EQ(store.state("alpha"), LocalModelState::ready()) << c.name;
        // Frees the store for the next row, whose hold would otherwise throw.
        store.release(reservation);
    }
    inUse_.ids.clear();
    EXPECT_TRUE(fs::exists(root() / "models" / "alpha"));
}

TEST_F(LocalModelStoreTest, TheDiskCheckCountsTheBytesStillMissingPlusTheMargin)
{
    auto& store = makeStore();
    // A part of one file is on disk already from an earlier attempt.
    const auto& file = catalog_.alpha.catalogOrigin()->files[0];
    const auto part = catalog_.bytes.at(file.sha256).substr(0, 1000);
    // A part is found by its name, the file's digest with ".partial" added. The thousand bytes are
    // the true start of the file, so the later download can go on from them.
    test::writeFile(root() / "staging" / (file.sha256 + ".partial"), part);
    const std::int64_t missing = catalog_.alpha.totalBytes() - 1000;
    // One byte too few. For a total of 50000 bytes, 49000 are missing, so 49000 plus the margin is
    // needed and 48999 plus the margin is offered.
    store.availableCapacity = [&](const fs::path&) { return missing + store.diskSpaceMargin - 1; };
    auto refused = store.download("alpha");
    ASSERT_TRUE(waitFor(refused));
    const auto error = failure<LocalModelStoreError>(refused);
    ASSERT_TRUE(error);
    // The error carries the bytes needed and then the bytes available. Had the store ignored the
    // part on disk, the first number would be 1000 higher.
    EXPECT_EQ(*error, LocalModelStoreError::insufficientDiskSpace(missing + store.diskSpaceMargin,
                                                                  missing + store.diskSpaceMargin - 1));
    EXPECT_FALSE(store.reservation());
    EXPECT_NE(store.state("alpha").kind, Kind::downloading);
    // A refusal must not cost the user the bytes fetched earlier.
    EXPECT_EQ(test::readFile(root() / "staging" / (file.sha256 + ".partial")), part);

    // Exactly the needed amount is enough: the limit itself is allowed.
    store.availableCapacity = [&](const fs::path&) { return missing + store.diskSpaceMargin; };
    EXPECT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
}

TEST_F(LocalModelStoreTest, WhileOneModelDownloadsAnotherDownloadIsRefusedAndCancelKeepsTheBytes)
{
    // The hub trickles the first file's bytes.
    const auto& first = catalog_.alpha.catalogOrigin()->files[0];
    // This server knows the bytes of one file only. That is enough, since the download is
    // cancelled before it gets further.
    test::FaultServer slow(catalog_.bytes.at(first.sha256), test::FaultServer::Fault::slow);
    // Takes the place of the fixture's hub for the rest of the test. It has to exist before the
    // download starts.
    test::ScopedHub hub(slow.url(""));
    auto& store = makeStore();
    auto started = store.download("alpha");
    // This future ends when the download has been started or refused. The end of the transfer is
    // reported by downloadFinished.
    ASSERT_TRUE(waitFor(started));
    ASSERT_EQ(test::failureText(started), "");
    // Cancelling straight away could leave nothing on disk, and the check for resumable bytes
    // below would then fail.
    ASSERT_TRUE(pumpUntil([&] { return slow.slowBytesSent() > 20000; }));
    EXPECT_EQ(store.state("alpha").kind, Kind::downloading);

    // A refused second download must not disturb the first, whose state is looked at again
    // afterwards.
    EXPECT_EQ(failure<LocalModelStoreError>(store.download("beta"))->errorCase(), C::anotherDownloadInProgress);
    store.cancelDownload("beta");  // not the running one: nothing happens
    EXPECT_EQ(store.state("alpha").kind, Kind::downloading);

    store.cancelDownload("alpha");
    // Cancelling is a request. The state and the size of the part are read only after the transfer
    // has ended, when the file no longer grows.
    ASSERT_TRUE(waitFor(store.downloadFinished()));
    const auto state = store.state("alpha");
    EXPECT_EQ(state.kind, Kind::notInstalled);
    const auto partial = root() / "staging" / (first.sha256 + ".partial");
    ASSERT_TRUE(fs::exists(partial));
    // The published count has to be the size of the file on disk, because that is where the next
    // attempt goes on.
    EXPECT_EQ(state.resumableBytes, static_cast<std::int64_t>(fs::file_size(partial)));
    EXPECT_GT(state.resumableBytes, 0);
    EXPECT_FALSE(store.reservation());
}

TEST_F(LocalModelStoreTest, AMirrorThatAnswers404IsLoggedAndTheHubServesTheFile)
{
    const auto& first = catalog_.alpha.catalogOrigin()->files[0];
    // The asset server lists a mirror (https, on the same nginx) that does not have the file.
    const std::string manifestDir = "assets-404";
    // The list maps a file's digest to the addresses that offer it. Here it names one address for
    // the first file, and the other files have no mirror.
    test::writeFile(nginx_->root() / manifestDir / "models/v1.json",
                    R"({"version":1,"files":{")" + first.sha256 + R"(":[")" + nginx_->tlsURL("mirror/none.bin") +
                        R"("]}})");
    auto& store = makeStore(nginx_->url(manifestDir));
    // Has to be in place before the download, or the line about the failed source would be missed.
    ScopedLogCapture log;
    EXPECT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
    int sourceLines = 0;
    // Compares the start of the line only, so the reason after the colon is left open. One line
    // means the mirror was tried once for this file and then given up.
    for (const auto& line : log.lines("Generation"))
        if (line.message.rfind("Source 127.0.0.1 failed for " + first.path + ": ", 0) == 0) ++sourceLines;
    EXPECT_EQ(sourceLines, 1);
    // The list fetched from the asset server is kept in the store's own folder.
    EXPECT_TRUE(fs::exists(root() / "sources" / "v1.json"));
}

TEST_F(LocalModelStoreTest, ADigestMismatchOnEverySourceFailsTheModelWithTheDownloadersText)
{
    // The hub serves other bytes of the right size for one file.
    auto& file = catalog_.alpha.catalogOrigin()->files[2];
    const auto path = nginx_->root() / "hub" / "org/alpha/resolve" / test::StoreCatalog::revision / file.path;
    const auto good = test::readFile(path);
    auto bad = good;
    // XOR with a value other than zero is sure to change the byte, while the length stays the
    // same. A check of the size would let this file through, so the digest has to catch it.
    bad[bad.size() / 2] ^= 0x5a;
    test::writeFile(path, bad);
    auto& store = makeStore();
    const auto state = downloadAndWait(store, "alpha");
    // Put back before the first ASSERT, which would leave the test on a failure. The folder is
    // shared with the other tests, and the second download at the end needs the right bytes as
    // well.
    test::writeFile(path, good);
    ASSERT_EQ(state.kind, Kind::failed);
    // The message starts with the path of the file, followed by the downloader's own text. The
    // checks after it look for the source's address without fixing the words around it.
    EXPECT_EQ(state.message.rfind(file.path + " was damaged in transit: " +
                                      FileDownloadError::integrityCheckFailed().what() + ".",
                                  0),
              0u)
        << state.message;
    EXPECT_NE(state.message.find("It came from the "), std::string::npos) << state.message;
    EXPECT_NE(state.message.find("127.0.0.1"), std::string::npos) << state.message;
    EXPECT_FALSE(fs::exists(root() / "models" / "alpha"));
    // Bytes with the wrong digest must not be stored under the right one, or later downloads would
    // take the blob as it stands.
    EXPECT_FALSE(fs::exists(root() / "blobs" / file.sha256));

    // A refresh keeps the failure while the files are missing; a new start installs the model.
    ASSERT_TRUE(waitFor(store.refresh()));
    EXPECT_EQ(store.state("alpha").kind, Kind::failed);
    EXPECT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
}

TEST_F(LocalModelStoreTest, ADownloadCutShortResumesFromItsBytesWithARangeRequest)
{
    const auto& first = catalog_.alpha.catalogOrigin()->files[0];
    const auto body = catalog_.bytes.at(first.sha256);
    auto& store = makeStore();
    // The name depends on the digest alone, so a second attempt finds the part even though it
    // talks to another server.
    const auto partial = root() / "staging" / (first.sha256 + ".partial");
    {
        // The hub's connection breaks half way through the first file.
        test::FaultServer cut(body, test::FaultServer::Fault::cutShort);
        test::ScopedHub hub(cut.url(""));
        const auto state = downloadAndWait(store, "alpha");
        EXPECT_EQ(state.kind, Kind::failed);
        EXPECT_FALSE(state.message.empty());
    }
    ASSERT_TRUE(fs::exists(partial));
    // Strictly between zero and the full size, or the next attempt would have nothing to resume.
    const auto kept = static_cast<std::int64_t>(fs::file_size(partial));
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, first.size);
    // The part must be an exact beginning of the file, since the rest is appended to it and the
    // digest covers the whole.
    EXPECT_EQ(test::readFile(partial), body.substr(0, static_cast<std::size_t>(kept)));
    {
        // The next attempt asks only for the rest of the file.
        test::FaultServer whole(body, test::FaultServer::Fault::none);
        test::ScopedHub hub(whole.url(""));
        // The result is not looked at: this server holds the bytes of the first file alone, so the
        // attempt is not expected to install the model. What counts is the request it makes and
        // the finished blob.
        downloadAndWait(store, "alpha");
        ASSERT_FALSE(whole.ranges().empty());
        // An open range from the first missing byte: with 30000 bytes kept it reads
        // "bytes=30000-". Only the first request is compared.
        EXPECT_EQ(whole.ranges().front(), "bytes=" + std::to_string(kept) + "-");
        EXPECT_TRUE(fs::exists(root() / "blobs" / first.sha256));
    }
    // The hub proper serves the other files; the first one is not fetched again.
    hub_.reset();
    hub_ = std::make_unique<test::ScopedHub>(nginx_->url("hub/"));
    EXPECT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
}

TEST_F(LocalModelStoreTest, AFileSystemThatFillsDuringADownloadFailsItWithoutAHalfInstalledModel)
{
    // Declared before the store, so the store is destroyed while its file system is still there.
    test::SmallTmpfs tmpfs("256k");
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.problem();
    // Filled in by hand because makeStore would put the store in the fixture's folder and not on
    // the small file system.
    LocalModelStore::Dependencies d;
    d.rootDirectory = tmpfs.root() / "LocalModels";
    d.catalog = catalog_.catalog();
    d.processorSupported = true;
    d.workerPresent = true;
    d.downloader.allowLoopbackHTTP = true;
    LocalModelStore store(std::move(d));
    // The room was there at the check; another program takes it meanwhile.
    store.availableCapacity = [](const fs::path&) { return std::int64_t{1} << 40; };
    ASSERT_TRUE(waitFor(store.refresh()));
    auto started = store.download("alpha");
    ASSERT_TRUE(waitFor(started));
    ASSERT_TRUE(waitFor(store.downloadFinished()));
    const auto state = store.state("alpha");
    ASSERT_EQ(state.kind, Kind::failed);
    EXPECT_EQ(state.message.rfind("Not enough disk space: the disk filled up while ", 0), 0u) << state.message;
    // Neither a manifest nor a model folder may be left, or a later refresh could take the
    // half-written model for an installed one.
    EXPECT_FALSE(fs::exists(tmpfs.root() / "LocalModels" / "manifests" / "alpha.json"));
    EXPECT_FALSE(fs::exists(tmpfs.root() / "LocalModels" / "models" / "alpha"));
    EXPECT_FALSE(store.reservation());
    ASSERT_TRUE(waitFor(store.refresh()));
    // The refresh finds the model missing but keeps the failure, so the user can still read why it
    // failed.
    EXPECT_EQ(store.state("alpha").kind, Kind::failed);
    EXPECT_FALSE(store.modelDirectory("alpha"));
}

// A disk that refuses the download's files (here a read-only file system) fails the download at
// once, naming the model and the store's folder rather than the hashed name of a staging file.
TEST_F(LocalModelStoreTest, AStoreOnAReadOnlyFileSystemFailsNamingTheModelAndItsFolder)
{
    test::SmallTmpfs tmpfs("4m");
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.problem();
    const fs::path storeRoot = tmpfs.root() / "LocalModels";
    // Made while the file system can still be written. With the folders in place, the failure
    // comes from saving the download and not from setting up the store.
    for (const char* sub : {"staging", "blobs", "manifests", "models"}) fs::create_directories(storeRoot / sub);
    // Remounting changes the flags of the mount that is already there, which is why source and
    // type can be null. It needs the right to mount, and without that the test is skipped.
    if (::mount(nullptr, tmpfs.root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "cannot make the tmpfs read-only: " << std::strerror(errno);
    LocalModelStore::Dependencies d;
    d.rootDirectory = storeRoot;
    d.catalog = catalog_.catalog();
    d.processorSupported = true;
    d.workerPresent = true;
    d.downloader.allowLoopbackHTTP = true;
    {
        // Lives in its own block, so it is destroyed before the file system is made writable
        // again.
        LocalModelStore store(std::move(d));
        store.availableCapacity = [](const fs::path&) { return std::int64_t{1} << 40; };
        ASSERT_TRUE(waitFor(store.refresh()));
        auto started = store.download("alpha");
        ASSERT_TRUE(waitFor(started));
        ASSERT_TRUE(waitFor(store.downloadFinished()));
        const auto state = store.state("alpha");
        ASSERT_EQ(state.kind, Kind::failed);
        // The whole text is compared, so it must hold the display name, the store's folder and the
        // system's reason, with no staging file named.
        EXPECT_EQ(state.message, "Could not save " + catalog_.alpha.displayName + " in " + storeRoot.string() +
                                     ": Read-only file system. Check that the disk is writable, then try again.");
        EXPECT_FALSE(store.reservation());
    }
    ::mount(nullptr, tmpfs.root().c_str(), nullptr, MS_REMOUNT, nullptr);
}

// ---- Refresh ---------------------------------------------------------------------------------

TEST_F(LocalModelStoreTest, ARefreshLeavesABusyModelAloneAndPublishesWhatItFinds)
{
    auto& store = makeStore();
    ASSERT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
    // The folder goes behind the store's back: the next refresh finds the model missing.
    fs::remove(root() / "manifests" / "alpha.json");
    // No verification is running: the reservation alone is what makes alpha busy for the refresh.
    const auto reservation = store.reserve(LocalModelReservation::Verifying{"alpha"});
    ASSERT_TRUE(waitFor(store.refresh()));
    EXPECT_EQ(store.state("alpha"), LocalModelState::ready());  // busy: untouched
    store.release(reservation);
    // The same refresh with the reservation gone. Now the missing manifest counts and the model is
    // no longer installed.
    ASSERT_TRUE(waitFor(store.refresh()));
    EXPECT_EQ(store.state("alpha").kind, Kind::notInstalled);
    EXPECT_FALSE(store.modelDirectory("alpha"));
}

// ---- Verification ----------------------------------------------------------------------------

TEST_F(LocalModelStoreTest, VerifyRestoresAReplacedLinkAndADamagedSharedBlobRemovesBothSharers)
{
    auto& store = makeStore();
    ASSERT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
    ASSERT_EQ(downloadAndWait(store, "beta"), LocalModelState::ready());
    // Copied out now, because the store gives no folder for a model that is not installed and
    // alpha is removed further down.
    const auto dir = *store.modelDirectory("alpha");

    // A copy in place of a link: intact, linked again.
    const std::string replaced = "vae/0.safetensors";
    const auto bytes = test::readFile(dir / replaced);
    // The name is removed first so that the write below creates a new file. Writing to the link
    // itself would go into the blob.
    fs::remove(dir / replaced);
    test::writeFile(dir / replaced, bytes);
    auto restored = store.verify("alpha");
    // The state changes before verify returns, with no event loop in between.
    EXPECT_EQ(store.state("alpha").kind, Kind::verifying);
    ASSERT_TRUE(waitFor(restored));
    // The bytes were right, so the path is reported as restored and the model stays ready.
    EXPECT_EQ(restored.result(), LocalModelVerificationResult::restored({replaced}));
    EXPECT_EQ(store.state("alpha"), LocalModelState::ready());
    EXPECT_FALSE(store.reservation());

    // One changed byte in the shared tokenizer blob.
    const auto shared = catalog_.alpha.catalogOrigin()->files[4];
    const auto blob = root() / "blobs" / shared.sha256;
    auto damaged = test::readFile(blob);
    // Flips one bit and keeps the size, so only reading the contents can reveal it.
    damaged[7] ^= 1;
    ::chmod(blob.c_str(), 0644);
    test::writeFile(blob, damaged);
    // Goes through the verifier itself, which answers with a plain outcome. The store's verify,
    // used above, also lists the files.
    auto removed = store.verifier().verify("alpha");
    ASSERT_TRUE(waitFor(removed));
    EXPECT_EQ(removed.result(), LocalModelVerification::removed);
    // Both sharers are gone; their intact blobs stay and count as resumable.
    EXPECT_FALSE(fs::exists(blob));
    // What counts as resumable is the size of the blobs still on disk. The damaged one has been
    // deleted, so its size is not in the sum.
    EXPECT_EQ(store.state("alpha"), LocalModelState::notInstalled(test::StoreCatalog::blobBytes(catalog_.alpha, root())));
    // Beta was not the model being verified, but it used the same damaged blob and cannot stay
    // installed without it.
    EXPECT_EQ(store.state("beta"), LocalModelState::notInstalled(test::StoreCatalog::blobBytes(catalog_.beta, root())));
    EXPECT_FALSE(fs::exists(root() / "models" / "alpha"));
    EXPECT_FALSE(fs::exists(root() / "models" / "beta"));
    // Every other blob of the two models stays.
    for (const auto& file : catalog_.alpha.catalogOrigin()->files) {
        if (file.sha256 != shared.sha256) {
            EXPECT_TRUE(fs::exists(root() / "blobs" / file.sha256)) << file.path;
        }
    }
    EXPECT_EQ(damagedFilesMessage("Alpha 10", false),
              "Some files of Alpha 10 were damaged and have been removed. Download it again to repair it.");
}

TEST_F(LocalModelStoreTest, VerifyRefusesAModelThatIsNotReadyAndAnyGenerationInUse)
{
    auto& store = makeStore();
    auto notReady = store.verify("alpha");
    ASSERT_TRUE(notReady.isFinished());
    EXPECT_EQ(failure<LocalModelTransferError>(notReady)->errorCase(), LocalModelTransferError::Case::notInstalled);
    // An id the store does not know gets the same answer as a model that is not installed. A
    // removal, in contrast, reports unknownModel.
    EXPECT_EQ(failure<LocalModelTransferError>(store.verify("unknown"))->errorCase(),
              LocalModelTransferError::Case::notInstalled);
    ASSERT_EQ(downloadAndWait(store, "alpha"), LocalModelState::ready());
    // A job with beta is enough to refuse the verification of alpha, and beta is not even
    // installed here.
    inUse_.ids = {"beta"};
    auto busy = store.verify("alpha");
    ASSERT_TRUE(busy.isFinished());
    EXPECT_EQ(failure<LocalModelStoreError>(busy)->errorCase(), C::modelInUse);
    EXPECT_FALSE(store.reservation());
    EXPECT_EQ(store.state("alpha"), LocalModelState::ready());
}

// A store task that failed before anything waited for it: the continuation attached afterwards runs
// on the attaching thread (here, the GUI thread), not on the pool's, and reads the exception that the
// pool thread made. Under the thread sanitizer the reading is ordered after the making.
TEST(LocalModelStoreTasks, AFailureReachesAContinuationAttachedAfterTheTaskEnded)
{
    QThreadPool pool;
    // The return type is spelled out because the body only throws. Without it the lambda would
    // return void and the future would not be one of std::string.
    auto failed = store_tasks::runOn(&pool, []() -> std::string {
        throw std::system_error(ENOSPC, std::generic_category(), "Could not write weights.safetensors");
    });
    while (!failed.isFinished()) QThread::msleep(1);
    QObject receiver;
    std::string text;
    thenQueued(failed, &receiver, [&text](QFuture<std::string> done) {
        try {
            // Asking for the result throws the stored exception again, here on the thread that
            // runs the continuation.
            done.result();
        } catch (const std::exception& e) {
            text = e.what();
        }
    });
    // The text doubles as the sign that the continuation ran, so the check ends as soon as it is
    // filled.
    ASSERT_TRUE(pumpUntil([&] { return !text.empty(); }, 10000));
    // std::system_error puts the message of its error code after the given text, so the cause
    // reaches the reader without extra code.
    EXPECT_EQ(text, "Could not write weights.safetensors: No space left on device");
}

}  // namespace
}  // namespace vardel
