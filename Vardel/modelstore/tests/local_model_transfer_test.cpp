// Models in and out of the store through folders: the import of a catalogue model from a folder
// (exact paths, deeper paths, files told apart by digest, another and a read-only file system), the
// export with its unique names and licence refusal, and the import by conversion through the real
// lumagen process.

#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/model_transfer.h"
#include "Vardel/support/testing/small_file_system.h"
#include "store_test_catalog.h"
#include "Vardel/support/testing/plenty_of_room.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::failure;
using test::pumpUntil;
using test::waitFor;
using C = LocalModelStoreError::Case;
using T = LocalModelTransferError::Case;
using Kind = LocalModelState::Kind;

const std::string familyID = "flux2-klein-9b-imported";

// Fixture for moving models in and out of a store through folders. No server is used: writeModel
// lays out a user's folder, installAndWait imports it, and expectInstalled compares the result
// with the catalogue's bytes. Each test has its own folder, which holds the store as well as the
// user's folders beside it.
class LocalModelTransferTest : public ::testing::Test {
protected:
    // Replaces the store of an earlier call, so a reference from that call dangles. The conversion
    // tests build on this store and add a worker to it.
    LocalModelStore& makeStore()
    {
        LocalModelStore::Dependencies d;
        d.rootDirectory = root();
        d.catalog = catalog_.catalog();
        // Hands out the address of inUse_, so ids set after the store is built take effect at the
        // next request.
        d.modelUse = [this] { return &inUse_; };
        // No hub is asked: an import by conversion goes on without the release's listing.
        d.hub.offline = true;
        d.processorSupported = true;
        d.workerPresent = true;
        // Imports by conversion need the native runtime. One test below switches to python and
        // expects a refusal.
        d.embeddedRuntime = LocalRuntimeKind::native;
        store_ = std::make_unique<LocalModelStore>(std::move(d));
        store_->availableCapacity = test::plentyOfRoom;
        return *store_;
    }

    fs::path root() const { return folder_.root() / "LocalModels"; }

    // The files of a model written into folder under prefix + its catalogue paths.
    void writeModel(const fs::path& folder, const LocalModelDescriptor& model, const std::string& prefix = {}) const
    {
        // The prefix is joined as text and not as a path, so it has to end in a slash: "a/" and
        // "vae/0.safetensors" give "a/vae/0.safetensors".
        for (const auto& file : model.catalogOrigin()->files)
            test::writeFile(folder / (prefix + file.path), catalog_.bytes.at(file.sha256));
    }

    // Returns the id of the model that was recognised, or an empty string when the import failed.
    // The failure text goes to error, which is emptied on success, so a text from an earlier call
    // does not linger.
    std::string installAndWait(LocalModelStore& store, const fs::path& folder, std::string* error = nullptr)
    {
        auto done = store.installModel(folder);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(waitFor(done));
        const auto text = test::failureText(done);
        if (error) *error = text;
        // Holds for success and failure alike: the reservation must be gone once the future has
        // ended.
        EXPECT_FALSE(store.reservation());
        // The result is read only when there was no failure, since asking a failed future for it
        // would throw.
        return text.empty() ? done.result() : std::string();
    }

    // An ASSERT in here leaves this helper only. The test that called it goes on and is still
    // marked as failed.
    void expectInstalled(LocalModelStore& store, const LocalModelDescriptor& model)
    {
        ASSERT_EQ(store.state(model.id), LocalModelState::ready());
        const auto dir = store.modelDirectory(model.id);
        ASSERT_TRUE(dir);
        for (const auto& file : model.catalogOrigin()->files)
            EXPECT_EQ(test::readFile(*dir / file.path), catalog_.bytes.at(file.sha256)) << file.path;
    }

    // store_ stands last so that it is destroyed first, before the folder and the set of models it
    // uses.
    test::TemporaryFolder folder_;
    test::StoreCatalog catalog_;
    test::ModelsInUse inUse_;
    std::unique_ptr<LocalModelStore> store_;
};

// ---- Import from a folder --------------------------------------------------------------------

TEST_F(LocalModelTransferTest, AFolderMatchesByExactPathOrByADeeperSuffixAndExtraAndHiddenFilesAreIgnored)
{
    auto& store = makeStore();
    struct Case {
        const char* name;
        std::string prefix;
    };
    // The second prefix puts the model three folders deeper than the one that is given, so its
    // files match only by the end of their paths.
    for (const Case& c : {Case{"exact", ""}, Case{"suffix", "models--org--alpha/snapshots/0123/"}}) {
        const auto folder = folder_.root() / (std::string("user-") + c.name);
        writeModel(folder, catalog_.alpha, c.prefix);
        test::writeFile(folder / "README.md", "extra");
        // A hidden file of the right size and path is no candidate.
        const auto& vae = catalog_.alpha.catalogOrigin()->files[9];
        // The decoy ends in the same relative path and has the same size, but other contents. Were
        // hidden folders searched, it would compete with the real file.
        test::writeFile(folder / ".cache" / vae.path, std::string(static_cast<std::size_t>(vae.size), 'x'));
        EXPECT_EQ(installAndWait(store, folder), "alpha") << c.name;
        expectInstalled(store, catalog_.alpha);
        // Removes the model so that the second round has to import it again and cannot rest on
        // what the first left in the store.
        ASSERT_TRUE(waitFor(store.deleteModel("alpha")));
    }
}

TEST_F(LocalModelTransferTest, AHuggingFaceCacheSnapshotOfLinksIsImportedAndLinksToNothingAreNoModel)
{
    auto& store = makeStore();
    // A cache as the hub's tools keep it: the snapshot's files are links into the repository's blobs.
    const auto cache = folder_.root() / "hub" / "models--org--alpha";
    const auto snapshot = cache / "snapshots" / "0123";
    for (const auto& file : catalog_.alpha.catalogOrigin()->files) {
        const auto blob = cache / "blobs" / file.sha256;
        // Files with the same digest share one blob, so it is written only once.
        if (!fs::exists(blob)) test::writeFile(blob, catalog_.bytes.at(file.sha256));
        fs::create_directories((snapshot / file.path).parent_path());
        // The target is worked out from the folder that holds the link. For "vae/0.safetensors" it
        // is "../../../blobs/" and the digest: up from vae, from 0123 and from snapshots.
        fs::create_symlink(fs::relative(blob, (snapshot / file.path).parent_path()), snapshot / file.path);
    }
    EXPECT_EQ(installAndWait(store, snapshot), "alpha");
    expectInstalled(store, catalog_.alpha);
    // The import has to read through the links. Moving them, or putting files in their place,
    // would change the user's cache.
    for (const auto& file : catalog_.alpha.catalogOrigin()->files)
        EXPECT_TRUE(fs::is_symlink(snapshot / file.path)) << "the cache is left as it was: " << file.path;
    // Without this the model would still be ready, and the broken snapshot below could not show
    // the state of a failed import.
    ASSERT_TRUE(waitFor(store.deleteModel("alpha")));

    // Links whose files are gone list nothing: the refusal says what counts.
    fs::remove_all(cache / "blobs");
    std::string error;
    installAndWait(store, snapshot, &error);
    EXPECT_EQ(error, LocalModelTransferError(T::noSupportedModel).what());
    EXPECT_NE(error.find("a linked file counts only when the file it links to can be read"), std::string::npos) << error;
    // The refusal must not blame unreadable files, since the links themselves are followed and
    // only their targets are gone.
    EXPECT_EQ(error.find("cannot be read"), std::string::npos) << "links are followed here: " << error;
    EXPECT_EQ(store.state("alpha").kind, Kind::notInstalled);
}

TEST_F(LocalModelTransferTest, FilesOfEqualSizeAreToldApartByDigestAndAWrongFileIsReportedAsMismatched)
{
    auto& store = makeStore();
    const auto& vae = catalog_.alpha.catalogOrigin()->files[9];
    ASSERT_EQ(vae.path, "vae/0.safetensors");
    const auto right = catalog_.bytes.at(vae.sha256);
    // Differs from the right file in one bit and not in size, so neither the name nor the size can
    // tell the two apart.
    auto wrong = right;
    wrong[0] ^= 1;

    // The file is not at its path; two files of its size lie elsewhere, the wrong one first.
    const auto folder = folder_.root() / "renamed";
    writeModel(folder, catalog_.alpha);
    // With the file gone from its place, the search has to fall back on the size, and two
    // candidates have it. Only the digest shows that the second one is right.
    fs::remove(folder / vae.path);
    test::writeFile(folder / "a-first.bin", wrong);
    test::writeFile(folder / "b-second.bin", right);
    EXPECT_EQ(installAndWait(store, folder), "alpha");
    expectInstalled(store, catalog_.alpha);
    // Clears the store, so that the bytes counted at the end come from the next import alone.
    ASSERT_TRUE(waitFor(store.deleteModel("alpha")));

    // Only a wrong file of the right name and size: the model is refused, the other files stay.
    const auto bad = folder_.root() / "bad";
    writeModel(bad, catalog_.alpha);
    // Overwrites the right file at its proper path. There is no other file to fall back on, so
    // this is a mismatch and not a missing file.
    test::writeFile(bad / vae.path, wrong);
    std::string error;
    installAndWait(store, bad, &error);
    EXPECT_EQ(error, "Alpha 10 has files that differ from the supported version: vae/0.safetensors");
    const auto state = store.state("alpha");
    EXPECT_EQ(state.kind, Kind::notInstalled);
    // Every other file was adopted and stays for a later attempt.
    EXPECT_EQ(state.resumableBytes, catalog_.alpha.totalBytes() - vae.size);
    // A file that failed its digest must not enter the store under the name it should have had.
    EXPECT_FALSE(fs::exists(root() / "blobs" / vae.sha256));
    EXPECT_EQ(test::readFile(bad / vae.path), wrong);  // the user's file is untouched
}

TEST_F(LocalModelTransferTest, RefusalsNameWhatIsMissingOrWhyTheStoreIsBusy)
{
    auto& store = makeStore();
    const auto empty = folder_.root() / "empty";
    fs::create_directories(empty);
    std::string error;
    // An empty folder matches no model, so the error is the general one and names no file.
    installAndWait(store, empty, &error);
    EXPECT_EQ(error, LocalModelTransferError(T::noSupportedModel).what());

    const auto partial = folder_.root() / "partial";
    writeModel(partial, catalog_.alpha);
    // With one file gone the others still identify the model, so the message can name both the
    // model and the missing path.
    fs::remove(partial / "transformer/1.safetensors");
    installAndWait(store, partial, &error);
    EXPECT_EQ(error, "Alpha 10 is incomplete. Missing: transformer/1.safetensors");
    EXPECT_FALSE(store.states().count("alpha"));  // nothing was started

    // The reservation is for another model, yet the import is refused at once and with the
    // transfer's own error, not the one reserve would throw.
    const auto reservation = store.reserve(LocalModelReservation::Download{"beta"});
    auto busy = store.installModel(partial);
    ASSERT_TRUE(busy.isFinished());
    EXPECT_EQ(failure<LocalModelTransferError>(busy)->errorCase(), T::busy);
    store.release(reservation);

    inUse_.ids = {"alpha"};
    // Writes the missing file back, so that the refusal below can only come from the model being
    // in use.
    writeModel(partial, catalog_.alpha);
    installAndWait(store, partial, &error);
    EXPECT_EQ(error, LocalModelStoreError(C::modelInUse).what());
    inUse_.ids.clear();
}

TEST_F(LocalModelTransferTest, AFolderOnAnotherReadOnlyFileSystemIsCopiedIntoTheStore)
{
    test::SmallTmpfs tmpfs("8m");
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.problem();
    // Written before the remount below, after which nothing can be added to the folder.
    writeModel(tmpfs.root(), catalog_.alpha);
    if (::mount(nullptr, tmpfs.root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "cannot make the tmpfs read-only: " << std::strerror(errno);
    auto& store = makeStore();
    // A hard link cannot cross file systems and nothing can be moved out of a read-only one, so
    // copying is the way left.
    EXPECT_EQ(installAndWait(store, tmpfs.root()), "alpha");
    expectInstalled(store, catalog_.alpha);
    // The store holds its own copies: nothing links into the user's file system.
    for (const auto& file : catalog_.alpha.catalogOrigin()->files)
        EXPECT_FALSE(LocalModelStorage::isSameFile(tmpfs.root() / file.path, root() / "blobs" / file.sha256));
    ::mount(nullptr, tmpfs.root().c_str(), nullptr, MS_REMOUNT, nullptr);
}

// ---- Export ----------------------------------------------------------------------------------

TEST_F(LocalModelTransferTest, AnExportIsAnInstallableCopyUnderAFreeNameAndBlocksRemovalWhileItRuns)
{
    auto& store = makeStore();
    const auto source = folder_.root() / "source";
    writeModel(source, catalog_.alpha);
    ASSERT_EQ(installAndWait(store, source), "alpha");
    const auto destination = folder_.root() / "exports";
    fs::create_directories(destination);
    // Takes the second name in advance. The first export becomes "alpha", and the next one has to
    // pass over "alpha 2" to "alpha 3" without touching the user's file.
    test::writeFile(destination / "alpha 2", "a file of the user's");

    // Not waited for yet: the checks that follow need the export to be counted while it runs.
    auto first = store.exportModel("alpha", destination);
    // Counted at once: the model cannot be removed while it is copied.
    EXPECT_EQ(failure<LocalModelStoreError>(store.deleteModel("alpha"))->errorCase(), C::exportInProgress);
    EXPECT_TRUE(store.isExporting("alpha"));
    ASSERT_TRUE(waitFor(first));
    EXPECT_FALSE(store.isExporting("alpha"));
    EXPECT_EQ(first.result(), destination / "alpha");
    auto second = store.exportModel("alpha", destination);
    ASSERT_TRUE(waitFor(second));
    // A name counts as taken whether a folder or a plain file has it.
    EXPECT_EQ(second.result(), destination / "alpha 3");
    EXPECT_EQ(test::readFile(destination / "alpha 2"), "a file of the user's");
    for (const auto& file : catalog_.alpha.catalogOrigin()->files) {
        EXPECT_EQ(test::readFile(destination / "alpha" / file.path), catalog_.bytes.at(file.sha256));
        // The exported files are separate copies. If they were links to the blobs, a user who
        // edits an export would damage the installed model.
        EXPECT_FALSE(LocalModelStorage::isSameFile(destination / "alpha" / file.path, root() / "blobs" / file.sha256));
    }
    // An entry that begins with a dot would be a leftover of an unfinished copy in the user's
    // folder.
    for (const auto& entry : fs::directory_iterator(destination))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();

    // The copy installs again after the model went.
    ASSERT_TRUE(waitFor(store.deleteModel("alpha")));
    // The import relies on the exported folder alone, since the model was removed just before.
    EXPECT_EQ(installAndWait(store, destination / "alpha"), "alpha");
    expectInstalled(store, catalog_.alpha);
}

TEST_F(LocalModelTransferTest, ExportRefusesImportedModelsAndModelsNotReadyAndLeavesNothingOnAFailure)
{
    auto& store = makeStore();
    const auto destination = folder_.root() / "exports";
    fs::create_directories(destination);
    // The family is not installed either, so the licence is checked first. In the other order the
    // message would be that the model is not installed.
    EXPECT_EQ(test::failureText(store.exportModel(familyID, destination)),
              "This model's licence does not allow redistributing its files, so it cannot be exported");
    EXPECT_EQ(test::failureText(store.exportModel("alpha", destination)), "The model is not installed");

    // A destination on a full file system: the error reaches the caller, no partial folder stays.
    const auto source = folder_.root() / "source";
    writeModel(source, catalog_.alpha);
    ASSERT_EQ(installAndWait(store, source), "alpha");
    // Far smaller than the model, so the copy breaks off with part of it written.
    test::SmallTmpfs tmpfs("64k");
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.problem();
    auto failed = store.exportModel("alpha", tmpfs.root());
    ASSERT_TRUE(waitFor(failed));
    EXPECT_NE(test::failureText(failed).find("No space left on device"), std::string::npos) << test::failureText(failed);
    // The destination itself stays but is empty again, so the user finds no half of a model there.
    EXPECT_TRUE(fs::is_empty(tmpfs.root()));
    ASSERT_TRUE(waitFor(store.deleteModel("alpha")));  // the export no longer counts
}

// ---- Read-back of a conversion's output ----------------------------------------------------------

TEST_F(LocalModelTransferTest, TheReadBackOfAConversionAcceptsOnlyRegularFiles)
{
    const auto out = folder_.root() / "converted";
    test::writeFile(out / "transformer/b.safetensors", "bb");
    test::writeFile(out / "a.json", "{}");
    // Hidden files count here, unlike in the import from a folder: whatever the conversion wrote
    // belongs to the model.
    test::writeFile(out / ".hidden", "h");
    const auto files = readBackConvertedFiles(out, defaultFileHasher());
    ASSERT_EQ(files.size(), 3u);
    // The list is in order of path, not in the order of writing: ".hidden" sorts before "a.json",
    // and that before "transformer/b.safetensors". Each entry holds the path relative to the
    // folder, the size and the digest.
    EXPECT_EQ(files[0], (ModelFile{".hidden", 1, test::sha256Of("h")}));
    EXPECT_EQ(files[1], (ModelFile{"a.json", 2, test::sha256Of("{}")}));
    EXPECT_EQ(files[2], (ModelFile{"transformer/b.safetensors", 2, test::sha256Of("bb")}));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // The first two rows include a good file as well, so one link is enough to reject the whole
    // output. The third has a folder with no file in it, which is an error and not an empty list.
    const Case cases[] = {
        {"a link to a file outside", [&](const fs::path& dir) {
             test::writeFile(dir / "ok.bin", "x");
             fs::create_symlink(folder_.root() / "secret", dir / "link.bin");
         }},
        {"a link to a folder", [&](const fs::path& dir) {
             test::writeFile(dir / "ok.bin", "x");
             fs::create_directory_symlink(folder_.root(), dir / "linked");
         }},
        {"no file at all", [](const fs::path& dir) { fs::create_directories(dir / "empty"); }},
        {"a missing folder", [](const fs::path&) {}},
    };
    // Written before the loop runs the rows, so the first row's link leads to a file that can be
    // read. It is refused for being a link, not for being broken.
    test::writeFile(folder_.root() / "secret", "s");
    int n = 0;
    for (const auto& c : cases) {
        const auto dir = folder_.root() / ("bad-" + std::to_string(n++));
        // The row is recognised by its name, so changing that text would create the folder and
        // turn the row into another case.
        if (std::string(c.name) != "a missing folder") fs::create_directories(dir);
        c.make(dir);
        try {
            readBackConvertedFiles(dir, defaultFileHasher());
            ADD_FAILURE() << c.name << " was read back";
        } catch (const LocalModelConvertError& e) {
            // The four causes end in one error case and one message.
            EXPECT_EQ(e.errorCase(), LocalModelConvertError::Case::outputUnreadable) << c.name;
            EXPECT_STREQ(e.what(), "The imported files could not be read back");
        }
    }
}

// ---- Import by conversion (the real lumagen) --------------------------------------------------

#ifdef VARDEL_MODELSTORE_LUMAGEN
class LocalModelConversionTest : public LocalModelTransferTest {
protected:
    // lumagen as the program starts it, in its simulated conversion (fixed output of one 4 KiB
    // file) unless realConverter, with the extra settings given.
    LocalModelStore& makeConvertingStore(std::map<std::string, std::string> settings = {}, bool realConverter = false)
    {
        // Starts from the plain store and replaces only the way a worker for conversions is made.
        auto& store = makeStore();
        LocalWorkerBundle bundle;
        bundle.nativeDirectory = fs::path(VARDEL_MODELSTORE_LUMAGEN).parent_path();
        bundle.temporaryDirectory = folder_.root() / "tmp";
        bundle.homeDirectory = folder_.root();
        fs::create_directories(bundle.temporaryDirectory);
        auto runtime = LocalWorkerRuntime::native(bundle);
        // An EXPECT lets the function go on to return its reference, so the runtime is used below
        // even if this check fails.
        EXPECT_TRUE(runtime);
        if (!realConverter) runtime->environment["VARDEL_WORKER_FAKE_CONVERT"] = "1";
        // Applied last, so a test's settings win over the simulated conversion's own switch.
        for (const auto& [key, value] : settings) runtime->environment[key] = value;
        // The runtime is copied into the function, because the local one is gone when the store
        // calls it. Each call makes a new worker.
        store.makeConvertWorker = [runtime = *runtime] {
            return std::make_shared<SubprocessWorker>(runtime, &SubprocessWorker::logExit);
        };
        return store;
    }

    // A folder with the index file and no weights. The simulated conversion accepts it, while the
    // real converter rejects it.
    fs::path release() const
    {
        const auto folder = folder_.root() / "release";
        test::writeFile(folder / "model_index.json", R"({"_class_name":"Flux2KleinPipeline"})");
        return folder;
    }

    // Looks at the direct entries of "imported" for names that begin with ".staging-". Without
    // that folder there is nothing to look for, so the answer is true.
    bool noStagingLeft() const
    {
        if (!fs::exists(root() / "imported")) return true;
        for (const auto& entry : fs::directory_iterator(root() / "imported"))
            if (entry.path().filename().string().rfind(".staging-", 0) == 0) return false;
        return true;
    }
};

TEST_F(LocalModelConversionTest, AConversionValidatesConvertsReadsBackAndInstallsTheModel)
{
    auto& store = makeConvertingStore();
    std::vector<Kind> kinds;
    QObject::connect(&store, &LocalModelStore::statesChanged, [&] {
        // Notes a kind only when it differs from the last one, so repeated progress signals count
        // once and the list can be compared whole.
        if (kinds.empty() || kinds.back() != store.state(familyID).kind) kinds.push_back(store.state(familyID).kind);
    });
    // Taken in whole seconds, as the import time has no milliseconds. With a finer clock, an
    // import in the same second could seem to lie before its own start.
    const auto before = QDateTime::currentSecsSinceEpoch();
    auto done = store.importModel(familyID, release());
    // The conversion is visible as soon as importModel returns, so it can be shown and cancelled
    // from the start.
    ASSERT_TRUE(store.conversion());
    EXPECT_EQ(store.conversion()->modelID(), familyID);
    ASSERT_TRUE(waitFor(done));
    ASSERT_EQ(test::failureText(done), "");
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::validating, Kind::converting, Kind::ready}));
    EXPECT_FALSE(store.conversion());
    EXPECT_FALSE(store.reservation());

    ASSERT_TRUE(store.importedInfo().count(familyID));
    const auto& info = store.importedInfo().at(familyID);
    ASSERT_EQ(info.files.size(), 1u);
    EXPECT_EQ(info.files[0].path, "weights.bin");
    EXPECT_EQ(info.files[0].size, 4096);
    EXPECT_EQ(info.files[0].sha256, test::sha256Of(std::string(4096, '\0')));
    // The digest of the whole model is worked out from the list of files, so it can be checked
    // against the record at any time.
    EXPECT_EQ(info.contentDigest, ImportedModelInfo::contentDigestOf(info.files));
    EXPECT_EQ(info.libraryRevision.size(), 40u);
    EXPECT_GE(info.importedAt.toSecsSinceEpoch(), before);
    EXPECT_EQ(info.importedAt.time().msec(), 0);
    const auto dir = store.modelDirectory(familyID);
    ASSERT_TRUE(dir);
    EXPECT_EQ(fs::file_size(*dir / "weights.bin"), 4096u);
    EXPECT_TRUE(noStagingLeft());
    // The descriptor's origin was empty before the import and now lists the files that were read
    // back.
    EXPECT_EQ(store.descriptor(familyID)->importedOrigin()->files, info.files);
    // Listed for generation now; a refresh finds it installed with the same record.
    const auto available = store.availableModels();
    EXPECT_EQ(std::count_if(available.begin(), available.end(), [](const LocalModelDescriptor& m) { return m.id == familyID; }),
              1);
    ASSERT_TRUE(waitFor(store.refresh()));
    EXPECT_EQ(store.importedInfo().at(familyID), info);

    // The verification of an imported model reads its files; a damaged one removes the model.
    test::writeFile(*dir / "weights.bin", std::string(4096, '\1'));
    // The file was overwritten with as many bytes as before, so only its contents give the damage
    // away.
    auto verified = store.verify(familyID);
    ASSERT_TRUE(waitFor(verified));
    EXPECT_EQ(verified.result(), LocalModelVerificationResult::removed({"weights.bin"}));
    // Nothing is resumable here, in contrast to a catalogue model, whose intact blobs are kept for
    // the next download.
    EXPECT_EQ(store.state(familyID), LocalModelState::notInstalled(0));
    EXPECT_FALSE(store.importedInfo().count(familyID));
    EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(LocalModelConversionTest, TheWorkersRefusalIsShownWithItsTextAndKeptAsTheLastError)
{
    auto& store = makeConvertingStore();
    const auto folder = folder_.root() / "not-a-release";
    // An empty folder: the worker starts and has to find out by itself that the index file is
    // missing.
    fs::create_directories(folder);
    auto done = store.importModel(familyID, folder);
    ASSERT_TRUE(waitFor(done));
    const std::string text =
        "The folder does not hold a FLUX.2 Klein model: not a FLUX.2 Klein snapshot: model_index.json is missing";
    EXPECT_EQ(test::failureText(done), text);
    // One text appears in three places: the future, the published state and the store's record of
    // the last error.
    EXPECT_EQ(store.state(familyID), LocalModelState::failed(text));
    EXPECT_EQ(store.lastConversionError().at(familyID), text);
    EXPECT_TRUE(noStagingLeft());
    EXPECT_FALSE(store.reservation());
}

TEST_F(LocalModelConversionTest, TheRealConverterChecksTheReleaseItIsGiven)
{
    // The second argument leaves the simulation off, so the converter itself judges the folder.
    auto& store = makeConvertingStore({}, true);
    auto done = store.importModel(familyID, release());
    ASSERT_TRUE(waitFor(done, 120000));
    const auto error = failure<LocalModelConvertError>(done);
    // The failure's type is checked first, and the text is printed if it is some other error, such
    // as a worker that could not be started.
    ASSERT_TRUE(error) << test::failureText(done);
    EXPECT_EQ(error->errorCase(), LocalModelConvertError::Case::rejected);
    EXPECT_EQ(store.state(familyID).kind, Kind::failed);
    EXPECT_TRUE(noStagingLeft());
}

TEST_F(LocalModelConversionTest, CancelKillsAWorkerThatDoesNotStopWithinTheGraceAndLeavesNothing)
{
    // The simulated conversion takes 30 s and, once cancelled, hangs for another 30 s.
    auto& store =
        makeConvertingStore({{"VARDEL_WORKER_FAKE_CONVERT_MS", "30000"}, {"VARDEL_WORKER_FAKE_CONVERT_STUCK_MS", "30000"}});
    // A short grace against a worker that hangs for 30000 ms after the cancel: it cannot stop in
    // time, so the store has to kill it.
    store.conversionCancelGrace = std::chrono::milliseconds(300);
    auto done = store.importModel(familyID, release());
    // Waits for the worker as well as the state, because the worker is used directly on the next
    // line.
    ASSERT_TRUE(pumpUntil([&] { return store.state(familyID).kind == Kind::converting && store.conversion()->worker(); }));
    // A copy of the pointer, so the worker can still be asked about its end after the conversion
    // has gone from the store.
    const auto worker = store.conversion()->worker();
    store.cancelConversion("another-family");  // not the running one
    EXPECT_FALSE(store.conversion()->isCancelled());
    store.cancelConversion(familyID);
    // The limit lies below the 30000 the worker would hang, so the test cannot pass by waiting for
    // it to finish on its own.
    ASSERT_TRUE(waitFor(done, 20000));
    EXPECT_EQ(failure<LocalModelConvertError>(done)->errorCase(), LocalModelConvertError::Case::cancelled);
    EXPECT_TRUE(worker->wasHostKilled());
    EXPECT_EQ(store.state(familyID), LocalModelState::notInstalled(0));
    // A cancel is the user's own choice: it is neither recorded as an error nor shown as a failed
    // state.
    EXPECT_FALSE(store.lastConversionError().count(familyID));
    EXPECT_TRUE(noStagingLeft());
    EXPECT_FALSE(store.reservation());
}

TEST_F(LocalModelConversionTest, AFailedSecondImportKeepsTheModelThatWasInstalled)
{
    auto& store = makeConvertingStore();
    auto first = store.importModel(familyID, release());
    ASSERT_TRUE(waitFor(first));
    ASSERT_EQ(test::failureText(first), "");
    // Copied, not referred to, so that the comparison after the second import is with the record
    // as it was before.
    const auto info = store.importedInfo().at(familyID);
    const auto dir = *store.modelDirectory(familyID);

    const auto wrong = folder_.root() / "wrong";
    fs::create_directories(wrong);
    auto second = store.importModel(familyID, wrong);
    // The state is already validating when importModel returns, although a ready model was there a
    // moment ago.
    EXPECT_EQ(store.state(familyID), LocalModelState::validating());
    EXPECT_FALSE(store.modelDirectory(familyID));  // not while it is being replaced
    ASSERT_TRUE(waitFor(second));
    EXPECT_NE(test::failureText(second), "");
    // The state goes back to ready and not to failed, since the old model still works. The failure
    // is found in the last conversion error.
    EXPECT_EQ(store.state(familyID), LocalModelState::ready());
    EXPECT_EQ(store.importedInfo().at(familyID), info);
    EXPECT_EQ(store.modelDirectory(familyID), dir);
    EXPECT_EQ(fs::file_size(dir / "weights.bin"), 4096u);
    EXPECT_EQ(store.lastConversionError().count(familyID), 1u);
    EXPECT_TRUE(noStagingLeft());
}

TEST_F(LocalModelConversionTest, RefusalsComeBeforeAnythingChangesAndTheDiskCheckFollowsValidation)
{
    auto& store = makeConvertingStore();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    };
    // Each row stops the import at another condition. The first asks for "alpha", which is in the
    // catalogue but is not an importable family.
    const Case cases[] = {
        {"unknown family", [] {}, "Unknown model"},
        {"python runtime", [&] { store.embeddedRuntime = LocalRuntimeKind::python; }, "This build cannot import models"},
        {"a job queued", [&] { inUse_.ids = {"alpha"}; }, "The model is being used for a generation"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto refused = store.importModel(std::string(c.name) == "unknown family" ? "alpha" : familyID, release());
        // The refusals are there when importModel returns. The checks after them make sure that
        // neither a state nor a reservation was created.
        ASSERT_TRUE(refused.isFinished()) << c.name;
        EXPECT_EQ(test::failureText(refused), c.text) << c.name;
        EXPECT_FALSE(store.states().count(familyID)) << c.name;
        EXPECT_FALSE(store.reservation()) << c.name;
        // Undoes whatever the row arranged, so the next row fails for its own reason and the last
        // import can get as far as the disk check.
        store.embeddedRuntime = LocalRuntimeKind::native;
        inUse_.ids.clear();
    }
    // The simulated release needs 4096 bytes: one byte short of them plus the margin.
    store.availableCapacity = [&](const fs::path&) { return 4096 + store.diskSpaceMargin - 1; };
    auto full = store.importModel(familyID, release());
    // Has to be waited for, unlike the refusals above: the size needed is known only after the
    // worker has validated the folder.
    ASSERT_TRUE(waitFor(full));
    // The error gives the needed and the available bytes, here one apart, so a limit that is off
    // by one would show.
    EXPECT_EQ(*failure<LocalModelStoreError>(full),
              LocalModelStoreError::insufficientDiskSpace(4096 + store.diskSpaceMargin, 4096 + store.diskSpaceMargin - 1));
    // Work had already begun, so this refusal leaves a failed state, where the earlier ones left
    // no state at all.
    EXPECT_EQ(store.state(familyID).kind, Kind::failed);
    EXPECT_TRUE(noStagingLeft());
}
#endif

}  // namespace
}  // namespace vardel
