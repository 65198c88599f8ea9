// Pins read from the model hub at download time, against the hub's loopback stand-in: the listing
// of a commit with its pages, the refusals of what the hub gets wrong, the store's download of a
// model the catalogue pins only by repository (one listing per run, cached pins for a resume and a
// relaunch, the token to the hub's own origin only), the hub's address and offline mode from the
// environment, and the first decisive cause of a failed file.

#include "Vardel/http/bounded_response_reader.h"
#include "Vardel/modelstore/hub_pins.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/modelstore/resumable_file_downloader.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/testing/plenty_of_room.h"
#include "hub_test_server.h"
#include "shared_hub_test.h"
#include "store_test_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::waitFor;
using Kind = LocalModelState::Kind;

constexpr const char* repository = "org/tiny";
// Each commit is one digit repeated forty times, so the twelve-digit form that messages show,
// 111111111111 or 222222222222, still tells which of the two is meant.
const std::string commit1 = "1111111111111111111111111111111111111111";
const std::string commit2 = "2222222222222222222222222222222222222222";

// The eleven files of a catalogue model; the weights large enough to need several reads.
std::map<std::string, std::string> modelFiles(unsigned seed)
{
    // A path keeps its length whatever the seed: the weight sizes depend only on n, and the seeds
    // used here, 7, 8 and 9, are each one digit in the JSON text. Two commits made by this
    // function therefore differ in content and not in size, so a test has to compare bytes or
    // digests to tell which commit it got.
    std::map<std::string, std::string> files;
    // n counts every catalogue path, the JSON ones too, so no two weight files share a size or a
    // seed. The first path, a weight file, has 40000 + 3000 * 1 = 43000 bytes, which is also the
    // smallest weight size.
    unsigned n = 0;
    for (const auto& path : catalogFilePaths()) {
        ++n;
        files[path] = path.ends_with(".safetensors") ? test::randomBytes(40000 + 3000 * n, seed + n)
                                                      : "{\"file\":\"" + path + "\",\"seed\":" + std::to_string(seed) + "}\n";
    }
    // This replaces the text made in the loop with six fixed bytes, the same for every seed,
    // because the tests compare the git blob id of exactly these bytes.
    files["tokenizer/chat_template.jinja"] = "hello\n";
    // A twelfth file that is in the repository but not in the catalogue. It takes part in the page
    // count of the listing, and an installed model must not contain it.
    files["README.md"] = "A model card the store does not take.\n";
    return files;
}

// A catalogue entry that names only its repository: everything else comes from the hub.
LocalModelDescriptor hubPinnedModel(const std::string& id, const std::string& revision = {})
{
    // origin.files stays empty, so the entry brings no size and no digest of its own. With an
    // empty revision the commit is read from the main branch; with a given one the model is held
    // to that commit.
    LocalModelDescriptor d;
    d.id = id;
    d.displayName = "Tiny";
    d.summary = "A test model";
    LocalModelDescriptor::Catalog origin;
    origin.source = {repository, revision};
    d.origin = origin;
    d.license = {"Test licence", "https://example.com/terms", std::nullopt};
    return d;
}

std::vector<HubFileRequest> requestsFor(const std::map<std::string, std::string>&)
{
    // Each request allows up to 1 GiB, far above the largest test file of under 80000 bytes, and
    // carries no shipped size or digest. Nothing in it can disagree with a truthful listing; tests
    // that want a disagreement change a copy.
    std::vector<HubFileRequest> out;
    for (const auto& path : catalogFilePaths()) out.push_back({path, std::int64_t{1} << 30, std::nullopt, {}});
    return out;
}

// The hub belongs to the whole suite, while the folder and the store belong to one test. All
// stores of a test work in the same LocalModels folder, so calling makeStore a second time plays a
// relaunch of the program, and deleting root() before it plays a computer that has never had the
// model.
class HubPinsTest : public test::SharedHubTest {
protected:
    void SetUp() override
    {
        SharedHubTest::SetUp();
        // A skip in the base class's SetUp only returns from that function. Without this check the
        // lines below would go on to use a server that may not be there.
        if (IsSkipped()) return;
        files_ = modelFiles(7);
        // Tests remove commit 1 and move the main branch on the shared hub, so both are put back
        // before each test.
        server_->addCommit(repository, commit1, files_);
        server_->setMain(repository, commit1);
    }

    LocalModelStore& makeStore(HubAccess hub, std::vector<LocalModelDescriptor> catalog, std::string assetServer = {})
    {
        // The old store has to be gone before the new one opens the same folder; assigning the new
        // pointer alone would build the second store while the first still lives. It also ends
        // every reference that an earlier makeStore call returned, so a test must use only the
        // latest one.
        store_.reset();
        LocalModelStore::Dependencies d;
        d.rootDirectory = folder_.root() / "LocalModels";
        d.catalog = std::move(catalog);
        d.hub = std::move(hub);
        d.assetServer = std::move(assetServer);
        d.processorSupported = true;
        d.workerPresent = true;
        d.embeddedRuntime = LocalRuntimeKind::native;
        d.downloader.idleTimeout = std::chrono::seconds(20);
        d.downloader.connectTimeout = std::chrono::seconds(5);
        d.sources.loopbackCertificateAuthorityFile = server_->certificate();
        store_ = std::make_unique<LocalModelStore>(std::move(d));
        // The answer about free space is replaced, so the room left on the disk of the computer
        // that runs the test does not decide the result.
        store_->availableCapacity = test::plentyOfRoom;
        return *store_;
    }

    LocalModelState downloadAndWait(LocalModelStore& store, const std::string& id)
    {
        // The refresh lets the store take in what is on disk before the download starts. EXPECT is
        // used because gtest's ASSERT macros return without a value and cannot stand in a function
        // that has a result.
        EXPECT_TRUE(waitFor(store.refresh()));
        return test::downloadAndWait(store, id);
    }

    // The pin cache, the staging files, the finished blobs, the manifests and the installed models
    // all lie below this folder, so removing it makes the store forget everything at once.
    fs::path root() const { return folder_.root() / "LocalModels"; }

    // Members are destroyed in reverse order: store_ is declared after folder_, so the store goes
    // while its folder still exists.
    test::TemporaryFolder folder_;
    std::map<std::string, std::string> files_;
    std::unique_ptr<LocalModelStore> store_;
};

TEST_F(HubPinsTest, TheMainBranchsCommitIsListedPageByPageAndGivesEachFilesSizeAndDigest)
{
    // No revision is given, so the branch is asked for its commit first and that commit is then
    // listed.
    const HubPins pins = resolveHubPins(hubAccess(), repository, std::nullopt, requestsFor(files_));
    EXPECT_EQ(pins.repository, repository);
    EXPECT_EQ(pins.revision, commit1);
    ASSERT_EQ(pins.files.size(), catalogFilePaths().size());
    for (const auto& pin : pins.files) {
        const std::string& bytes = files_.at(pin.path);
        EXPECT_EQ(pin.size, static_cast<std::int64_t>(bytes.size())) << pin.path;
        // The listing gives a weight file's SHA-256 but only a git blob id for the small files, so
        // exactly one of the two fields is filled here. The missing SHA-256 can be known only once
        // the bytes themselves have been read.
        if (pin.path.ends_with(".safetensors")) {
            EXPECT_EQ(pin.sha256, test::sha256Of(bytes)) << pin.path;
            EXPECT_EQ(pin.gitBlobID, "") << pin.path;
        } else {
            EXPECT_EQ(pin.sha256, "") << pin.path << ": a file kept in git has no SHA-256 in the listing";
            EXPECT_TRUE(isGitObjectID(pin.gitBlobID)) << pin.path;
        }
    }
    // git's own id of the bytes "hello\n".
    EXPECT_EQ(pins.file("tokenizer/chat_template.jinja")->gitBlobID, "ce013625030ba8dba906f756967f9e9ca394464a");
    // 12 files and 4 folders, 4 entries a page: the revision, then four pages of the tree.
    EXPECT_EQ(server_->count("/revision/main"), 1);
    // 16 entries at 4 a page make 4 requests, and the last page starts at entry 12, which is the
    // cursor looked for below.
    EXPECT_EQ(server_->count("/tree/" + commit1), 4);
    EXPECT_EQ(server_->count("cursor=12"), 1) << "the last page is asked for through the Link header";

    // A pinned revision is listed as it stands, without asking for the branch.
    server_->clearLog();
    // The log was emptied just before, so the count that follows covers this call alone.
    EXPECT_EQ(resolveHubPins(hubAccess(), repository, commit1, requestsFor(files_)).revision, commit1);
    EXPECT_EQ(server_->count("/revision/"), 0);
}

TEST_F(HubPinsTest, WhatTheHubGetsWrongIsRefusedNamingTheRepositoryTheRevisionAndTheFile)
{
    // The lies bend the listing of one commit, main is what the branch answers, and expected is a
    // part of the refusal's text.
    struct Case {
        const char* what;
        json lies;
        json main;  // the branch's commit
        std::vector<HubFileRequest> requests;
        std::string expected;
    };
    auto requests = requestsFor(files_);
    auto withShippedSize = requests;
    // Entry 4 is tokenizer/tokenizer.json, whose test text is 45 bytes long, so the hub lists 45
    // where 12345 was shipped. The fixed indices here and below rest on the order of
    // catalogFilePaths(); if that order changes, the file names expected in the cases must change
    // with it.
    withShippedSize[4].shippedSize = 12345;
    auto withShippedDigest = requests;
    // 64 hexadecimal digits are a well-formed SHA-256, so the refusal comes from the disagreement
    // and not from the form of the value.
    withShippedDigest[0].shippedSha256 = std::string(64, 'e');
    auto tightBound = requests;
    // Entry 0 is text_encoder/0.safetensors with 43000 bytes, well over a bound of 100.
    tightBound[0].sizeBound = 100;
    // Lies are filed under repository@commit and bend that commit's answers only.
    const std::string key = std::string(repository) + "@" + commit1;
    // The added entry is well formed apart from its path, so the path alone can cause the refusal.
    // None of these paths is requested, which shows that every listed entry is checked and not
    // just the eleven that are wanted.
    const auto extra = [](const std::string& path) {
        return json{{"extra", json::array({{{"type", "file"}, {"oid", std::string(40, 'a')}, {"size", 1}, {"path", path}}})}};
    };
    // Each case spoils one thing and leaves the rest valid. The upper-case commit, for example,
    // has the right forty digits and is refused only for its letters.
    const std::vector<Case> cases = {
        {"a missing file", {{"drop", {"vae/0.safetensors"}}}, commit1, requests, "has no file vae/0.safetensors"},
        {"a path with ..", extra("../x"), commit1, requests, "\"../x\", which is not a plain relative path"},
        {"an absolute path", extra("/etc/x"), commit1, requests, "\"/etc/x\", which is not a plain relative path"},
        {"a backslash", extra("text_encoder\\0.safetensors"), commit1, requests, "which is not a plain relative path"},
        {"a branch name for a commit", json::object(), "main", requests,
         "\"main\" for org/tiny, which is not a commit id"},
        {"an upper-case commit", json::object(), std::string(40, 'A'), requests, "which is not a commit id"},
        {"a listing of 100,000 entries", {{"entries", 100000}}, commit1, requests, "has more entries than"},
        {"a listing of 100 MB", {{"bytes", 100000000}}, commit1, requests, "is larger than this program accepts"},
        {"a size over the bound", json::object(), commit1, tightBound,
         "text_encoder/0.safetensors of org/tiny at revision " + commit1.substr(0, 12)},
        {"a size that disagrees with the shipped one", json::object(), commit1, withShippedSize,
         "tokenizer/tokenizer.json of org/tiny at revision " + commit1.substr(0, 12)},
        {"a digest that disagrees with the shipped one", json::object(), commit1, withShippedDigest,
         "text_encoder/0.safetensors of org/tiny at revision " + commit1.substr(0, 12) + " with another SHA-256"},
    };
    for (const auto& c : cases) {
        server_->setLies(json{{key, c.lies}});
        server_->setMain(repository, c.main);
        // This stays empty when nothing is thrown, and then the searches below find nothing and
        // fail, so a missing refusal needs no check of its own. An exception of another type is
        // not caught and fails the test.
        std::string refusal;
        try {
            resolveHubPins(hubAccess(), repository, std::nullopt, c.requests);
        } catch (const HubPinError& e) {
            refusal = e.what();
        }
        EXPECT_NE(refusal.find(c.expected), std::string::npos) << c.what << "\n  gave: " << refusal;
        EXPECT_NE(refusal.find(repository), std::string::npos) << c.what;
    }
    // A bad commit from the branch is never listed.
    server_->clearLog();
    // The commit id becomes part of the address of the listing, so its form has to be checked
    // before that request is made. The count of zero tree requests proves the order, which the
    // exception alone would not.
    server_->setMain(repository, "../../x");
    EXPECT_THROW(resolveHubPins(hubAccess(), repository, std::nullopt, requests), HubPinError);
    EXPECT_EQ(server_->count("/tree/"), 0);
}

TEST_F(HubPinsTest, AModelPinnedOnlyByItsRepositoryDownloadsWithOneListingAndKeepsItsPins)
{
    HubAccess hub = hubAccess();
    // The token has a recognisable beginning, so the search through the log also finds a token
    // that was cut short.
    hub.token = "hf_secret_test_token";
    ScopedLogCapture log;
    auto& store = makeStore(hub, {hubPinnedModel("tiny")});
    ASSERT_EQ(downloadAndWait(store, "tiny"), LocalModelState::ready()) << store.state("tiny").message;
    // With no captured line the loop below would pass without checking anything.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("hf_secret"), std::string::npos) << line.message;

    // Every file is the commit's, in the model folder.
    for (const auto& path : catalogFilePaths()) EXPECT_EQ(test::readFile(root() / "models/tiny" / path), files_.at(path));
    EXPECT_FALSE(fs::exists(root() / "models/tiny/README.md"));
    // The store's entry now names the commit and every file's SHA-256.
    const auto descriptor = store.descriptor("tiny");
    // The catalogue entry given to the store had neither a commit nor files; the download has
    // filled them in.
    ASSERT_TRUE(descriptor);
    const auto* origin = descriptor->catalogOrigin();
    EXPECT_EQ(origin->source.revision, commit1);
    // This covers the files kept in git as well. Their SHA-256 is not in the hub's listing, so it
    // must come from the downloaded bytes.
    for (const auto& f : origin->files) EXPECT_EQ(f.sha256, test::sha256Of(files_.at(f.path))) << f.path;
    // The pins are kept in the sources cache and in the manifest.
    const auto cached = store.pinCache().pins("tiny");
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->isComplete());
    // The git blob id is kept beside the SHA-256 and not replaced by it.
    EXPECT_EQ(cached->file("tokenizer/chat_template.jinja")->gitBlobID, "ce013625030ba8dba906f756967f9e9ca394464a");
    // The manifest carries its own copy of the pins, which is what makes the model recognisable
    // further down when the cache file is gone.
    const auto manifest = json::parse(test::readFile(root() / "manifests/tiny.json"));
    EXPECT_EQ(manifest["revision"], commit1);
    EXPECT_EQ(manifest["pins"]["revision"], commit1);

    // One listing, downloads by the commit, the token to the hub alone, the program named.
    EXPECT_EQ(server_->count("/revision/main"), 1);
    EXPECT_EQ(server_->count("/tree/"), 4);
    EXPECT_EQ(server_->count("/resolve/main/"), 0);
    // One request for each of the eleven files, all by commit id. Asking by the branch name could
    // mix files of two commits if main moved during the download.
    EXPECT_EQ(server_->count("/resolve/" + commit1 + "/"), static_cast<int>(catalogFilePaths().size()));
    const auto lines = server_->requests();
    ASSERT_FALSE(lines.empty());
    int fileHostLines = 0;
    for (const auto& line : lines) {
        EXPECT_NE(line.find("agent=Vardel"), std::string::npos) << line;
        // A line that begins with "files " was logged by the second host, to which the hub
        // redirects the weight files. There auth=- must stand, since the token is meant for the
        // hub's own origin; each of the other lines must carry it.
        if (line.rfind("files ", 0) == 0) {
            ++fileHostLines;
            EXPECT_NE(line.find("auth=-"), std::string::npos) << "the token followed a redirect: " << line;
        } else {
            EXPECT_NE(line.find("auth=Bearer hf_secret_test_token"), std::string::npos) << line;
        }
    }
    // This count also proves that the branch for the second host ran at all; without redirects the
    // check of the token would be empty.
    EXPECT_EQ(fileHostLines, 5) << "the five weight files come from the second host";

    // A relaunch finds the model again without asking the hub; so does one whose cache is gone.
    server_->clearLog();
    auto& again = makeStore(hub, {hubPinnedModel("tiny")});
    ASSERT_TRUE(waitFor(again.refresh()));
    EXPECT_EQ(again.state("tiny"), LocalModelState::ready());
    // With the cache gone, the commit and the digests can only come from the installed model's
    // manifest, because the hub must not be asked.
    fs::remove(root() / "sources/pins.json");
    auto& third = makeStore(hub, {hubPinnedModel("tiny")});
    ASSERT_TRUE(waitFor(third.refresh()));
    EXPECT_EQ(third.state("tiny"), LocalModelState::ready());
    EXPECT_TRUE(third.modelDirectory("tiny"));
    // The log was emptied before the first relaunch, so this covers both of them.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HubPinsTest, AResumedDownloadUsesTheCachedPinsAndAMovedBranchDoesNotChangeThePinnedBytes)
{
    // The branch moves to another commit right after it was read.
    const auto other = modelFiles(8);
    server_->addCommit(repository, commit2, other);
    // An array gives the branch's answers one after the other: commit 1 at the first question,
    // commit 2 at the next. A store that asked again on resuming would therefore end up with the
    // other commit.
    server_->setMain(repository, json::array({commit1, commit2}));
    // One weight file is missing on the byte host for the first run.
    server_->setLies(json{{std::string(repository) + "@" + commit1, {{"unavailable", {"transformer/1.safetensors"}}}}});
    auto& store = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    const auto failed = downloadAndWait(store, "tiny");
    // The lies are taken back before the first ASSERT, because an ASSERT that fails leaves the
    // test at once and the hub is shared with the others.
    server_->setLies(json::object());
    ASSERT_EQ(failed.kind, Kind::failed);
    EXPECT_NE(failed.message.find("HTTP 404"), std::string::npos) << failed.message;

    // A relaunch shows what is on disk, and the next run resumes without a new listing.
    auto& relaunched = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_TRUE(waitFor(relaunched.refresh()));
    // The bytes of the first run are counted after a refresh, before any download has been started
    // in this store.
    EXPECT_GT(relaunched.state("tiny").resumableBytes, 0);
    EXPECT_EQ(downloadAndWait(relaunched, "tiny"), LocalModelState::ready());
    // The log was not emptied between the runs, so one question about main and four pages are the
    // total for both.
    EXPECT_EQ(server_->count("/revision/main"), 1);
    EXPECT_EQ(server_->count("/tree/"), 4);
    // The two commits have files of equal sizes, so only this comparison of the bytes shows which
    // commit was installed.
    for (const auto& path : catalogFilePaths())
        EXPECT_EQ(test::readFile(root() / "models/tiny" / path), files_.at(path)) << "the bytes of the pinned commit";
}

TEST_F(HubPinsTest, DeletingAPartlyDownloadedModelRemovesItsFilesThoseNamedByGitBlobIdToo)
{
    // The last file, kept in git, cannot be had: everything before it is on disk, and its staging
    // file is named by its git blob id.
    server_->setLies(json{{std::string(repository) + "@" + commit1, {{"unavailable", {"vae/model.safetensors.index.json"}}}}});
    auto& store = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_EQ(downloadAndWait(store, "tiny").kind, Kind::failed);
    server_->setLies(json::object());
    const auto pins = store.pinCache().pins("tiny");
    ASSERT_TRUE(pins);
    // A file kept in git has no SHA-256 until its bytes have been read, so its git blob id serves
    // as the name of its staging file. Deletion has to look under both kinds of names or this one
    // would stay behind.
    const std::string key = pins->file("vae/model.safetensors.index.json")->gitBlobID;
    ASSERT_TRUE(fs::exists(root() / "staging" / (key + ".partial")));
    // Files that were fetched completely wait here, so the deletion has two folders to empty.
    ASSERT_FALSE(fs::is_empty(root() / "blobs"));

    // A new store has to find the names of the leftovers from what was kept on disk, not from the
    // memory of the run that failed.
    auto& relaunched = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_TRUE(waitFor(relaunched.refresh()));
    EXPECT_GT(relaunched.state("tiny").resumableBytes, 0);
    auto removed = relaunched.deleteModel("tiny");
    ASSERT_TRUE(waitFor(removed));
    EXPECT_EQ(test::failureText(removed), "");
    // The 0 is the number of resumable bytes: nothing is left to go on from.
    EXPECT_EQ(relaunched.state("tiny"), LocalModelState::notInstalled(0));
    EXPECT_TRUE(fs::is_empty(root() / "staging"));
    EXPECT_TRUE(fs::is_empty(root() / "blobs"));
}

TEST_F(HubPinsTest, ListedValuesThatDisagreeWithTheBytesOrARedirectToHttpFailTheDownloadWithTheirCause)
{
    const std::string key = std::string(repository) + "@" + commit1;
    struct Case {
        const char* what;
        json lies;
        std::string expected;
    };
    // The listing is believed when it is read, so the first two lies come to light only when the
    // bytes arrive. Every weight file has at least 43000 bytes, so a listed size of 40001 is
    // passed before the file ends.
    const std::vector<Case> cases = {
        {"another LFS digest", {{"lfsOids", {{"vae/0.safetensors", std::string(64, 'b')}}}},
         "vae/0.safetensors was damaged in transit"},
        {"another size", {{"sizes", {{"transformer/0.safetensors", 40001}}}}, "more than the expected 40001 bytes"},
        {"a redirect to http", {{"httpRedirect", true}}, "only made over HTTPS"},
    };
    for (const auto& c : cases) {
        server_->setLies(json{{key, c.lies}});
        // The store keeps the pins of an earlier listing. Without an empty folder the second case
        // would go on with the first case's pins, and its own lie would never be read.
        fs::remove_all(root());
        auto& store = makeStore(hubAccess(), {hubPinnedModel("tiny")});
        const auto state = downloadAndWait(store, "tiny");
        EXPECT_EQ(state.kind, Kind::failed) << c.what;
        EXPECT_NE(state.message.find(c.expected), std::string::npos) << c.what << "\n  gave: " << state.message;
        // A manifest is what marks a model as installed for a later launch, so a failed download
        // must not leave one.
        EXPECT_FALSE(fs::exists(root() / "manifests/tiny.json")) << c.what;
    }
}

TEST_F(HubPinsTest, OfflineNoRequestIsMadeAndTheFailureSaysSo)
{
    HubAccess hub = hubAccess();
    hub.offline = true;
    auto& store = makeStore(hub, {hubPinnedModel("tiny")});
    const auto state = downloadAndWait(store, "tiny");
    EXPECT_EQ(state.kind, Kind::failed);
    EXPECT_NE(state.message.find("HF_HUB_OFFLINE"), std::string::npos) << state.message;
    // Neither the refresh nor the download may reach the server; the failure has to be decided
    // before a connection is made.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HubPinsTest, ADamagedMirrorIsTheCauseShownWhenTheHubCannotBeReachedAfterIt)
{
    // Shipped pins: the mirror's bytes are damaged, the hub after it is a closed port.
    test::StoreCatalog catalog;
    LocalModelDescriptor model = catalog.alpha;
    // The variant must hold a Catalog origin here; std::get throws if it holds anything else. The
    // reference lets the test read the shipped files of the copy in place.
    auto& origin = std::get<LocalModelDescriptor::Catalog>(model.origin);
    for (auto& f : origin.files) {
        std::string bytes = catalog.bytes.at(f.sha256);
        server_->writeRepoFile("mirror", "m", f.sha256, bytes);
    }
    const auto& first = origin.files[0];
    std::string damaged = catalog.bytes.at(first.sha256);
    // One flipped bit keeps the length, so the size check passes and only the digest can show the
    // damage.
    damaged[10] ^= 0x40;
    server_->writeRepoFile("mirror", "m", first.sha256, damaged);
    json manifest = {{"version", 1}, {"files", json::object()}};
    // The manifest maps a file's SHA-256 to its mirrors. Only the first file gets an entry, and
    // that entry leads to the damaged bytes under the right name.
    manifest["files"][first.sha256] = json::array({server_->filesOrigin() + "/files/mirror/m/" + first.sha256});
    server_->writeRepoFile("assets", "a", "models/v1.json", manifest.dump());
    HubAccess hub = hubAccess();
    // Nothing listens on this port, so the attempt at the hub that follows the mirror ends in a
    // connection failure. That later and less telling failure must not replace the damage in the
    // message.
    hub.endpoint = "https://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    auto& store = makeStore(hub, {model}, server_->filesOrigin() + "/files/assets/a");
    const auto state = downloadAndWait(store, "alpha");
    ASSERT_EQ(state.kind, Kind::failed);
    EXPECT_NE(state.message.find(first.path + " was damaged in transit"), std::string::npos) << state.message;
}

TEST_F(HubPinsTest, TheSizeIsReadFromOneListingBeforeTheDownloadAndKeptForARelaunch)
{
    auto& store = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_TRUE(waitFor(store.refresh()));
    ASSERT_FALSE(store.descriptor("tiny")->isSizeKnown());
    std::int64_t expected = 0;
    // The sum runs over the eleven catalogue files; the model card is in files_ too but is not
    // part of the download and must not be counted.
    for (const auto& path : catalogFilePaths()) expected += static_cast<std::int64_t>(files_.at(path).size());

    store.readSize("tiny");
    store.readSize("tiny");  // a second ask while the first runs adds nothing
    // readSize returns before the answer is there, so the test waits until the descriptor has
    // changed.
    ASSERT_TRUE(test::pumpUntil([&] { return store.descriptor("tiny")->isSizeKnown(); }));
    EXPECT_EQ(store.descriptor("tiny")->totalBytes(), expected);
    EXPECT_EQ(store.state("tiny"), LocalModelState::notInstalled(0)) << "nothing is downloaded by reading the size";
    // Once the size is known a further call asks nothing, so the counts below stay at one listing
    // after three calls.
    store.readSize("tiny");
    EXPECT_EQ(server_->count("/revision/main"), 1);
    EXPECT_EQ(server_->count("/tree/"), 4);
    EXPECT_EQ(server_->count("/resolve/"), 0);

    // A relaunch knows the size at once; the download takes the same pins and lists nothing again.
    server_->clearLog();
    auto& relaunched = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    // This is checked before any refresh: the cached pins are already applied when the constructor
    // returns.
    EXPECT_TRUE(relaunched.descriptor("tiny")->isSizeKnown());
    EXPECT_EQ(relaunched.descriptor("tiny")->totalBytes(), expected);
    relaunched.readSize("tiny");
    ASSERT_EQ(downloadAndWait(relaunched, "tiny"), LocalModelState::ready()) << relaunched.state("tiny").message;
    // The download after the relaunch is counted here too, so it took its pins from the cache and
    // not from a second listing.
    EXPECT_EQ(server_->count("/revision/main"), 0);
    EXPECT_EQ(server_->count("/tree/"), 0);

    // Offline nothing is asked, and the size stays unknown.
    fs::remove_all(root());
    server_->clearLog();
    HubAccess offline = hubAccess();
    offline.offline = true;
    auto& away = makeStore(offline, {hubPinnedModel("tiny")});
    away.readSize("tiny");
    // The condition is never true, so this waits the full 200 ms and gives an unwanted request
    // time to show up in the log.
    test::pumpUntil([] { return false; }, 200);
    EXPECT_FALSE(away.descriptor("tiny")->isSizeKnown());
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HubPinsTest, AHubThatRefusesTheListingIsSaidWhereTheSizeWouldBeUntilALaterListingSucceeds)
{
    for (const int status : {403, 401}) {
        SCOPED_TRACE(status);
        fs::remove_all(root());
        // This lie applies to the whole repository and not to one commit, so it is not filed under
        // repository@commit.
        server_->setLies({{"refusedRepositories", {{repository, status}}}});
        auto& store = makeStore(hubAccess(), {hubPinnedModel("tiny")});
        ASSERT_TRUE(waitFor(store.refresh()));
        int changes = 0;
        // Connected before readSize, so the announcement cannot be missed.
        QObject::connect(&store, &LocalModelStore::statesChanged, [&] { ++changes; });
        store.readSize("tiny");
        ASSERT_TRUE(test::pumpUntil([&] { return store.listingRefusals().count("tiny") == 1; }));
        EXPECT_GE(changes, 1) << "the refusal is announced";
        // The whole sentence is compared. It names the model by its display name and the hub by
        // its host without the port, so the changing port of the test server does not matter.
        EXPECT_EQ(store.listingRefusals().at("tiny"),
                  "The model hub at 127.0.0.1 refused to list the files of Tiny (HTTP " + std::to_string(status) +
                      "), so its size is not known. The repository may need an access token (set HF_TOKEN). Try "
                      "again with a token, or use Settings \u203a Image Generation \u203a Install from Files\u2026 "
                      "for files you already have.");
        EXPECT_FALSE(store.descriptor("tiny")->isSizeKnown());
        EXPECT_EQ(store.state("tiny"), LocalModelState::notInstalled(0)) << "a refused listing is no failed download";

        // The hub answers now: the next ask reads the listing, the size is known and the refusal goes.
        server_->setLies(json::object());
        // A refusal is not final: unlike a known size, it does not keep a later call from asking
        // the hub again.
        store.readSize("tiny");
        ASSERT_TRUE(test::pumpUntil([&] { return store.descriptor("tiny")->isSizeKnown(); }));
        EXPECT_TRUE(store.listingRefusals().empty());
    }

    // A download that lists the files after a refusal takes it away as well.
    fs::remove_all(root());
    // The refusal is made once more, this time to be taken away by a download instead of by a
    // second readSize.
    server_->setLies({{"refusedRepositories", {{repository, 403}}}});
    auto& store = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    store.readSize("tiny");
    ASSERT_TRUE(test::pumpUntil([&] { return store.listingRefusals().count("tiny") == 1; }));
    server_->setLies(json::object());
    ASSERT_EQ(downloadAndWait(store, "tiny"), LocalModelState::ready()) << store.state("tiny").message;
    EXPECT_TRUE(store.listingRefusals().empty());

    // Any other failure of the listing is no refusal: nothing is said in place of the size.
    fs::remove_all(root());
    HubAccess closed = hubAccess();
    closed.endpoint = "https://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    auto& away = makeStore(closed, {hubPinnedModel("tiny")});
    away.readSize("tiny");
    // There is no event to wait for, since the failure is not shown, so the test waits a fixed 300
    // ms for a wrong entry to appear.
    test::pumpUntil([] { return false; }, 300);
    EXPECT_TRUE(away.listingRefusals().empty());
}

TEST_F(HubPinsTest, AListedSizeOtherThanTheShippedOneOffersTheMainBranchAndNeverATryLater)
{
    // The build ships the size of one file; the hub's file has grown since.
    const std::string path = catalogFilePaths().front();
    // The first file has 43000 bytes and the entry ships 42993, so the message must read "with
    // 43000 bytes, but this program pins 42993".
    const auto listed = static_cast<std::int64_t>(files_.at(path).size());
    LocalModelDescriptor model = hubPinnedModel("tiny");
    {
        LocalModelDescriptor::Catalog origin = *model.catalogOrigin();
        // The digest is left empty, so the size is the only value that can disagree. The ten other
        // files ship nothing and come from the listing.
        origin.files.push_back({path, listed - 7, ""});
        model.origin = origin;
    }
    auto& store = makeStore(hubAccess(), {model});
    const auto state = downloadAndWait(store, "tiny");
    ASSERT_EQ(state.kind, Kind::failed);
    // This flag, and not the wording, tells a caller that repeating the download is useless and
    // the main branch may be offered.
    EXPECT_TRUE(state.pinnedVersionGone) << "the main branch is offered: " << state.message;
    EXPECT_EQ(state.message,
              "The model hub lists " + path + " of org/tiny at revision 111111111111 with " + std::to_string(listed) +
                  " bytes, but this program pins " + std::to_string(listed - 7) +
                  ". The file on the model hub at 127.0.0.1 has changed since this build was made, so trying again "
                  "gives the same answer. Download the latest version from the model's main branch instead (its "
                  "files are checked against the hub's listing of it), or use Settings \u203a Image Generation "
                  "\u203a Install from Files\u2026 for files of the version this build pins.");
    EXPECT_EQ(server_->count("/resolve/"), 0) << "nothing is fetched against a listing that disagrees";

    // The user agrees to the main branch: its listing alone checks the files.
    auto started = store.downloadLatestVersion("tiny");
    // Two waits are needed: the first ends when the download has been started or refused, the
    // second when it is over.
    ASSERT_TRUE(waitFor(started));
    ASSERT_EQ(test::failureText(started), "");
    ASSERT_TRUE(waitFor(store.downloadFinished()));
    ASSERT_EQ(store.state("tiny"), LocalModelState::ready()) << store.state("tiny").message;
    EXPECT_EQ(test::readFile(root() / "models/tiny" / path), files_.at(path));
}

TEST_F(HubPinsTest, EveryFailureNamesTheFileTheRepositoryAndTheHubsHostAndWhatToDoNext)
{
    const std::string key = std::string(repository) + "@" + commit1;
    // A small file kept in git, which the hub serves itself without a redirect to the second host,
    // so these failures are the hub's own answers.
    const std::string file = "tokenizer/tokenizer.json";
    struct Case {
        const char* what;
        json lies;
        bool hubClosed;
        std::vector<std::string> expected;
    };
    // The parts listed for a case must all appear in one message, in no particular order.
    const std::vector<Case> cases = {
        {"a refusal at the file",
         {{"refused", {{file, 403}}}},
         false,
         {file, "org/tiny", "127.0.0.1", "HTTP 403", "HF_TOKEN",
          "or use Settings \u203a Image Generation \u203a Install from Files\u2026 for files you already have."}},
        {"an unauthorised file",
         {{"refused", {{file, 401}}}},
         false,
         {file, "org/tiny", "127.0.0.1", "HTTP 401", "HF_TOKEN"}},
        {"a missing file", {{"unavailable", {file}}}, false, {file, "org/tiny", "127.0.0.1", "HTTP 404", "Try again"}},
        // The connection was made and the hub ended it: this computer's network is not blamed.
        {"a connection closed without an answer",
         {{"reset", {file}}},
         false,
         {"The model hub at 127.0.0.1 closed the connection", file, "org/tiny", "Try again"}},
        {"a hub that cannot be reached",
         json::object(),
         true,
         {"Could not reach the model hub at 127.0.0.1", "org/tiny", "network connection"}},
        // The second site resets every transfer after its headers and a few bytes.
        {"a reset after the headers",
         {{"resetAfterBytes", 10000}},
         false,
         {"The model hub at 127.0.0.1 closed the connection", ".safetensors", "org/tiny", "bytes already received"}},
    };
    for (const auto& c : cases) {
        // resetAfterBytes is a setting of the whole server and goes in as it stands; the other
        // lies belong to one commit. The limit of 10000 bytes is below the smallest weight file,
        // so no weight file gets through in one transfer.
        server_->setLies(c.lies.contains("resetAfterBytes") ? c.lies : json{{key, c.lies}});
        fs::remove_all(root());
        HubAccess hub = hubAccess();
        // A port that nothing listens on, in place of the hub's address, so the failure comes
        // before there is any answer.
        if (c.hubClosed) hub.endpoint = "https://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
        auto& store = makeStore(hub, {hubPinnedModel("tiny")});
        const auto state = downloadAndWait(store, "tiny");
        ASSERT_EQ(state.kind, Kind::failed) << c.what;
        for (const auto& part : c.expected)
            EXPECT_NE(state.message.find(part), std::string::npos) << c.what << ": no \"" << part << "\" in\n  " << state.message;
        EXPECT_EQ(state.message.back(), '.') << c.what << ": " << state.message;
        EXPECT_EQ(state.message.find("The server returned"), std::string::npos) << c.what << ": " << state.message;
        if (c.lies.contains("resetAfterBytes")) {
            EXPECT_GT(state.resumableBytes, 0) << "the bytes that arrived before the reset are kept to go on from";
        }
        // Only a hub that cannot be reached may send the user to the network connection. In the
        // other cases a connection was made, so that advice would mislead.
        if (!c.hubClosed) {
            EXPECT_EQ(state.message.find("network connection"), std::string::npos) << c.what << ": " << state.message;
            EXPECT_EQ(state.message.find("Connection reset"), std::string::npos)
                << c.what << ": libcurl's sentence is for the log: " << state.message;
        }
    }
}

// A slow hub, held after its first mebibyte: the progress counts those bytes while they are still
// gathered for the first write (a piece is 4 MiB), before anything is in the file.
TEST_F(HubPinsTest, ProgressCountsTheBytesAsTheyArriveBeforeTheFirstPieceIsWritten) {
    // 6 MiB is more than one piece of 4 MiB, so the first write falls inside the file and not at
    // its end.
    const std::string big = test::randomBytes(std::size_t{6} << 20, 11);
    // A repository of its own: the suite's shared hub keeps it, and org/tiny's listings stay as they are.
    const std::string bigRepository = "org/big";
    server_->writeRepoFile(bigRepository, commit1, "big.safetensors", big);
    // The server stops after 1 MiB until the file release-progress appears in its folder. That is
    // less than one piece, so during the pause bytes have arrived but none are due to be written.
    server_->setLies(json{{"holdAfterBytes", 1 << 20}, {"holdUntil", "release-progress"}});
    ResumableFileDownloader::Configuration config;
    config.loopbackCertificateAuthorityFile = server_->certificate();
    // The idle limit is longer than the 20 seconds the test waits below, so the pause cannot end
    // the transfer before the checks are made.
    config.idleTimeout = std::chrono::seconds(30);
    const ResumableFileDownloader downloader(config);
    // If the piece size ever fell to 1 MiB or less, the first write could happen before the pause
    // and the test would prove nothing. The ASSERT stands before the thread starts because leaving
    // the function with a running thread would end the whole program.
    ASSERT_GT(config.writePieceBytes, std::size_t{1} << 20);

    const fs::path destination = folder_.root() / "big.partial";
    // The mutex guards reports. failure needs no lock: the thread writes it, and the test reads it
    // only after join.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> reports;
    std::optional<std::string> failure;
    std::thread runner([&] {
        // An exception that left the thread's function would terminate the program, so it is kept
        // as text and checked after the join.
        try {
            downloader.download(
                server_->address() + "/" + bigRepository + "/resolve/" + commit1 + "/big.safetensors", destination,
                ResumableFileDownloader::FileCheck{static_cast<std::int64_t>(big.size()), test::sha256Of(big), {}},
                [&](std::int64_t bytes) {
                    std::lock_guard lock(mutex);
                    reports.push_back(bytes);
                    changed.notify_all();
                });
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    {
        // The block ends the lock before the server is released. The progress callback takes the
        // same mutex, so holding it through join would leave both sides waiting for ever.
        std::unique_lock lock(mutex);
        // A report of 0 bytes does not count as progress, so the wait goes on until a positive one
        // has come.
        const bool moved =
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return !reports.empty() && reports.back() > 0; });
        EXPECT_TRUE(moved) << "no progress while the first piece was gathered";
        if (moved) {
            EXPECT_LE(reports.back(), std::int64_t{1} << 20);
        }
        // With an error code file_size does not throw, and for a missing file it returns the
        // largest possible value. Comparing with 0 therefore asks for a file that exists and is
        // still empty.
        std::error_code ec;
        EXPECT_EQ(fs::file_size(destination, ec), 0u) << "the report came before the first write";
    }
    // This runs whatever the checks above gave, since they are EXPECTs; otherwise the transfer
    // would stay held and join would have to wait for its failure.
    test::writeFile(serverFolder_->root() / "hub" / "release-progress", "");
    runner.join();
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(test::readFile(destination), big);
    // Progress may repeat a value but must never go back, also when a gathered piece is written to
    // the file.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), static_cast<std::int64_t>(big.size()));
}

TEST_F(HubPinsTest, AVanishedCommitIsListedAgainFromMainAndTheDownloadStartsOverWithItsFiles)
{
    // The first run pins commit 1 and stops at a missing file, leaving pins and staging files.
    server_->setLies(json{{std::string(repository) + "@" + commit1, {{"unavailable", {"vae/0.safetensors"}}}}});
    auto& store = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_EQ(downloadAndWait(store, "tiny").kind, Kind::failed);
    server_->setLies(json::object());
    // The cached pins name commit 1, so the relaunch begins with a commit that the hub is about to
    // lose.
    ASSERT_EQ(store.pinCache().pins("tiny")->revision, commit1);

    // The history is rewritten: commit 1 is gone, main names commit 2 with other bytes.
    const auto other = modelFiles(8);
    server_->addCommit(repository, commit2, other);
    server_->setMain(repository, commit2);
    server_->removeCommit(repository, commit1);
    // From here on only the relaunched store is counted: it may ask for main once, after finding
    // the old commit gone.
    server_->clearLog();
    ScopedLogCapture log;
    auto& relaunched = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_EQ(downloadAndWait(relaunched, "tiny"), LocalModelState::ready()) << relaunched.state("tiny").message;
    for (const auto& path : catalogFilePaths())
        EXPECT_EQ(test::readFile(root() / "models/tiny" / path), other.at(path)) << "the new commit's bytes: " << path;
    // The cache has to follow as well, or the next launch would try commit 1 again.
    EXPECT_EQ(relaunched.pinCache().pins("tiny")->revision, commit2);
    EXPECT_EQ(relaunched.descriptor("tiny")->catalogOrigin()->source.revision, commit2);
    EXPECT_EQ(server_->count("/revision/main"), 1);
    EXPECT_TRUE(fs::is_empty(root() / "staging")) << "no staging file of the old commit is kept";
    bool said = false;
    for (const auto& line : log.lines()) said = said || line.message.find("no longer has commit " + commit1) != std::string::npos;
    EXPECT_TRUE(said) << "the log says why main was read again";

    // A revision the program ships stays fixed: its vanished commit fails, main is not asked.
    fs::remove_all(root());
    // Commit 1 comes back for the first of the two runs, while main goes on naming commit 2. A
    // store that wrongly turned to main would therefore find a complete model there and succeed.
    server_->addCommit(repository, commit1, files_);
    server_->setLies(json{{std::string(repository) + "@" + commit1, {{"unavailable", {"vae/0.safetensors"}}}}});
    auto& pinned = makeStore(hubAccess(), {hubPinnedModel("tiny", commit1)});
    ASSERT_EQ(downloadAndWait(pinned, "tiny").kind, Kind::failed);
    server_->setLies(json::object());
    server_->removeCommit(repository, commit1);
    server_->clearLog();
    // The same start as above, cached pins of a vanished commit, but the catalogue entry names the
    // revision itself, so the failure has to stand.
    auto& again = makeStore(hubAccess(), {hubPinnedModel("tiny", commit1)});
    const auto state = downloadAndWait(again, "tiny");
    EXPECT_EQ(state.kind, Kind::failed);
    EXPECT_NE(state.message.find("HTTP 404"), std::string::npos) << state.message;
    EXPECT_EQ(server_->count("/revision/main"), 0);
}

// The commit this build pins is gone from the hub (its history squashed). Retrying cannot help, so
// the failure says so and the main branch is read only once the user agrees; from then on, across
// relaunches, the model follows main with its files checked against main's listing.
TEST_F(HubPinsTest, AVanishedShippedCommitIsRecoveredThroughTheMainBranchOnlyAfterTheUserAgrees) {
    const auto other = modelFiles(9);
    // The same shipped commit once more, now with the size and SHA-256 of all eleven files, as a
    // build that pins everything would bring them. Main's files have other bytes, so these digests
    // would refuse them if they still counted after the user agreed.
    LocalModelDescriptor withShippedPins = hubPinnedModel("tiny", commit1);
    {
        LocalModelDescriptor::Catalog origin = *withShippedPins.catalogOrigin();
        for (const auto& path : catalogFilePaths())
            origin.files.push_back(
                {path, static_cast<std::int64_t>(files_.at(path).size()), test::sha256Of(files_.at(path))});
        withShippedPins.origin = origin;
    }
    struct Case {
        const char* what;
        LocalModelDescriptor model;
    };
    for (const Case& c : {Case{"a shipped revision", hubPinnedModel("tiny", commit1)},
                          Case{"a shipped revision with shipped sizes and digests", withShippedPins}}) {
        SCOPED_TRACE(c.what);
        // Both rounds start from an empty folder, so the choice to follow main made in the first
        // round is not carried into the second.
        fs::remove_all(root());
        server_->addCommit(repository, commit2, other);
        server_->setMain(repository, commit2);
        server_->removeCommit(repository, commit1);
        server_->clearLog();

        auto& store = makeStore(hubAccess(), {c.model});
        // The second attempt must give the same answer: a failure alone must neither be taken for
        // the user's agreement nor turn into advice to wait.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto state = downloadAndWait(store, "tiny");
            ASSERT_EQ(state.kind, Kind::failed);
            EXPECT_TRUE(state.pinnedVersionGone) << state.message;
            for (const std::string part :
                 {"this build pins", "commit 111111111111 of org/tiny", "no longer on the model hub at 127.0.0.1",
                  "main branch", "files you already have"})
                EXPECT_NE(state.message.find(part), std::string::npos) << "no \"" << part << "\" in " << state.message;
            EXPECT_EQ(state.message.find("Try again later"), std::string::npos) << state.message;
            // The message shows the twelve-digit form only, so a search for all forty digits has
            // to find nothing.
            EXPECT_EQ(state.message.find(commit1), std::string::npos) << "one form of a commit: " << state.message;
        }
        EXPECT_EQ(server_->count("/revision/main"), 0) << "main is not read before the user agrees";
        EXPECT_FALSE(store.followsLatestVersion("tiny"));

        // This call is the user's agreement. Only now may main be read, and the count further down
        // shows that it is read once.
        auto started = store.downloadLatestVersion("tiny");
        ASSERT_TRUE(waitFor(started));
        ASSERT_EQ(test::failureText(started), "");
        ASSERT_TRUE(waitFor(store.downloadFinished()));
        ASSERT_EQ(store.state("tiny"), LocalModelState::ready()) << store.state("tiny").message;
        for (const auto& path : catalogFilePaths())
            EXPECT_EQ(test::readFile(root() / "models/tiny" / path), other.at(path)) << "main's bytes: " << path;
        EXPECT_EQ(store.descriptor("tiny")->catalogOrigin()->source.revision, commit2);
        EXPECT_EQ(server_->count("/revision/main"), 1);

        // A relaunch keeps following main: the installed model is found, nothing is listed.
        server_->clearLog();
        // The catalogue entry still names commit 1, so both the choice to follow main and commit 2
        // must come from what the store kept on disk.
        auto& relaunched = makeStore(hubAccess(), {c.model});
        ASSERT_TRUE(waitFor(relaunched.refresh()));
        EXPECT_TRUE(relaunched.followsLatestVersion("tiny"));
        EXPECT_EQ(relaunched.state("tiny"), LocalModelState::ready()) << relaunched.state("tiny").message;
        EXPECT_EQ(relaunched.descriptor("tiny")->catalogOrigin()->source.revision, commit2);
        EXPECT_EQ(server_->count("/tree/"), 0);
    }
}

TEST_F(HubPinsTest, AFolderLaidOutByHandIsImportedAgainstTheHubsListingWithoutADownload)
{
    // The model's files as the hub's own tools fetch them, model card included; nothing was
    // downloaded before, so the store knows no pins yet.
    const fs::path fetched = folder_.root() / "fetched";
    // All twelve files are written, so the import also has to cope with a file the catalogue does
    // not know.
    for (const auto& [path, bytes] : files_) test::writeFile(fetched / path, bytes);
    auto& store = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_TRUE(waitFor(store.refresh()));
    auto installed = store.installModel(fetched);
    ASSERT_TRUE(waitFor(installed));
    ASSERT_EQ(test::failureText(installed), "");
    // The folder's name says nothing about the model; the result is the id of the catalogue entry
    // that its files were matched to.
    EXPECT_EQ(installed.result(), "tiny");
    EXPECT_EQ(store.state("tiny"), LocalModelState::ready());
    for (const auto& path : catalogFilePaths()) EXPECT_EQ(test::readFile(root() / "models/tiny" / path), files_.at(path));
    EXPECT_EQ(server_->count("/tree/"), 4) << "one listing";
    EXPECT_EQ(server_->count("/resolve/"), 0) << "nothing downloaded";
    const auto pins = store.pinCache().pins("tiny");
    ASSERT_TRUE(pins);
    // The listing gives only git blob ids for the small files, so their SHA-256 was taken from the
    // imported bytes.
    EXPECT_TRUE(pins->isComplete()) << "the files kept in git have their SHA-256 now";
    auto& relaunched = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_TRUE(waitFor(relaunched.refresh()));
    EXPECT_EQ(relaunched.state("tiny"), LocalModelState::ready());

    // A weight file that differs from what the hub lists is refused, and nothing is installed.
    fs::remove_all(root());
    std::string changed = files_.at("transformer/0.safetensors");
    // One changed bit at an unchanged length, so the size agrees and only the digest can refuse
    // the file.
    changed[100] ^= 0x20;
    test::writeFile(fetched / "transformer/0.safetensors", changed);
    auto& other = makeStore(hubAccess(), {hubPinnedModel("tiny")});
    ASSERT_TRUE(waitFor(other.refresh()));
    auto refused = other.installModel(fetched);
    ASSERT_TRUE(waitFor(refused));
    EXPECT_NE(test::failureText(refused).find("has files that differ from the supported version: transformer/0.safetensors"),
              std::string::npos)
        << test::failureText(refused);
    EXPECT_FALSE(fs::exists(root() / "models/tiny"));
}

TEST(HubAccess, TheSettingThenHfEndpointNameTheHubAndTheEnvironmentGivesOfflineTokenAndCertificates)
{
    struct Case {
        std::string setting;
        std::map<std::string, std::string> environment;
        std::string endpoint;  // "!" for a refusal
        bool offline;
        std::optional<std::string> token;
    };
    // The setting wins over HF_ENDPOINT, and spaces around an address and a slash at its end are
    // dropped. Plain http is refused even for the loopback address. An empty endpoint means that
    // none was chosen, "1" and "TRUE" switch offline mode on while "0" does not, and an empty
    // token counts as no token.
    const std::vector<Case> cases = {
        {"", {}, "", false, std::nullopt},
        {" https://mirror.example/hub/ ", {{"HF_ENDPOINT", "https://other.example"}}, "https://mirror.example/hub", false,
         std::nullopt},
        {"", {{"HF_ENDPOINT", "https://other.example/"}}, "https://other.example", false, std::nullopt},
        {"http://mirror.example", {}, "!", false, std::nullopt},
        {"", {{"HF_ENDPOINT", "http://127.0.0.1:8080"}}, "!", false, std::nullopt},
        {"ftp://x", {}, "!", false, std::nullopt},
        {"", {{"HF_HUB_OFFLINE", "1"}, {"HF_TOKEN", "hf_abc"}}, "", true, "hf_abc"},
        {"", {{"HF_HUB_OFFLINE", "TRUE"}}, "", true, std::nullopt},
        {"", {{"HF_HUB_OFFLINE", "0"}, {"HF_TOKEN", ""}}, "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // This behaves like getenv, with a null pointer for a variable that is not set. The
        // pointer it returns belongs to the case's own map, which outlives the call, and the
        // process's real environment is not touched.
        const auto environment = [&c](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        if (c.endpoint == "!") {
            EXPECT_THROW(HubAccess::fromSetting(c.setting, environment), std::invalid_argument) << c.setting;
            continue;
        }
        const auto access = HubAccess::fromSetting(c.setting, environment);
        EXPECT_EQ(access.endpoint, c.endpoint) << c.setting;
        EXPECT_EQ(access.offline, c.offline) << c.setting;
        EXPECT_EQ(access.token, c.token) << c.setting;
    }
    const auto withBundle = HubAccess::fromSetting("", [](const char* name) -> const char* {
        // The name is wrapped in a string_view because == on two char pointers would compare
        // addresses and not text.
        return std::string_view(name) == "SSL_CERT_FILE" ? "/etc/proxy/ca.pem" : nullptr;
    });
    EXPECT_EQ(withBundle.certificateBundle, fs::path("/etc/proxy/ca.pem"));
    // An empty HubAccess takes the address it is given here, and origin() adds the port that https
    // implies and leaves out the path.
    EXPECT_EQ(HubAccess{}.orAt("https://huggingface.co/").origin(), "https://huggingface.co:443");
}

TEST(HubPinListing, TheNextPageIsTheLinkMarkedNext)
{
    EXPECT_EQ(nextLink(R"(<https://h/a?cursor=2>; rel="next")"), "https://h/a?cursor=2");
    // The mark decides, not the position: the first link is passed over for the second. An empty
    // result, as in the two lines below, means that there is no further page.
    EXPECT_EQ(nextLink(R"(<https://h/p>; rel="prev", <https://h/n>; rel="next")"), "https://h/n");
    EXPECT_EQ(nextLink(R"(<https://h/p>; rel="prev")"), "");
    EXPECT_EQ(nextLink(""), "");
}

TEST(GitBlobCheck, ADownloadCheckedByItsGitBlobIdPassesOnlyForThoseBytes)
{
    test::TemporaryFolder folder;
    // The served text is six bytes long, which is the 6 given as the size in each check below.
    test::FaultServer server("hello\n", test::FaultServer::Fault::none);
    ResumableFileDownloader::Configuration configuration;
    configuration.allowLoopbackHTTP = true;
    const ResumableFileDownloader downloader(configuration);
    const auto target = folder.root() / "file.partial";
    // The SHA-256 in the check is left empty and only the git blob id is given. git hashes the
    // word blob, the length and a zero byte before the content, so the id depends on the size as
    // well as on the bytes.
    const std::string sha256 = downloader.download(
        server.url(), target, {6, {}, "ce013625030ba8dba906f756967f9e9ca394464a"}, {});
    // The SHA-256 is returned although the blob id did the checking; this is how a file kept in
    // git can get a SHA-256 that its listing lacks.
    EXPECT_EQ(sha256, test::sha256Of("hello\n"));
    // The finished file must not be there for the next call, which is meant to fetch and check the
    // bytes anew.
    fs::remove(target);
    try {
        downloader.download(server.url(), target, {6, {}, std::string(40, 'c')}, {});
        ADD_FAILURE() << "another blob id was accepted";
    } catch (const FileDownloadError& e) {
        EXPECT_EQ(e.errorCase(), FileDownloadError::Case::integrityCheckFailed);
    }
    // The size is right, but neither digest is given, and a matching length alone is not accepted
    // as a check.
    EXPECT_THROW(downloader.download(server.url(), target, {6, {}, {}}, {}), FileDownloadError)
        << "bytes that nothing checks are refused";
}

}  // namespace
}  // namespace vardel
