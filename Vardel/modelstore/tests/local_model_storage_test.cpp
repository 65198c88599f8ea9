/*
 * Exercises the on-disk model store, where file contents are kept once as blobs named by digest
 * and installed models are folders of hard links to them, or of copies where links are refused.
 * The tests put blobs in place, install, import or remove a model, and then read the state back
 * through scan and by looking at the tree itself. A manifest beside the models makes a folder
 * count as installed, so it has to be written last, and a scan deletes folders without a matching
 * one. Hooks stand in for the link call and break in after named steps, to reach failures that are
 * hard to cause for real.
 */
#include "Vardel/modelstore/local_model_storage.h"

#include "storage_test_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using DiskState = LocalModelStorage::DiskState;

// Adds up one size for each distinct digest, which is what the blobs occupy. totalBytes() differs
// from it where a model lists the same content under two paths.
std::int64_t distinctBytes(const CatalogueModel& model)
{
    std::int64_t total = 0;
    for (const auto& file : model.blobFiles()) total += file.size;
    return total;
}

// Uses the space open to an ordinary process, which can be less than the free space that the file
// system reports.
std::int64_t availableBytes(const fs::path& at) { return static_cast<std::int64_t>(fs::space(at).available); }

nlohmann::json readJSON(const fs::path& file) { return nlohmann::json::parse(test::readFile(file)); }

// Each test gets a fresh folder. root() only names the store inside it, so a test that writes
// there directly first calls ensureDirectories or lets a helper make the folders.
class StorageTest : public ::testing::Test {
protected:
    fs::path root() const { return folder_.root() / "LocalModels"; }
    test::TemporaryFolder folder_;
    test::StorageFixtureModels models_;
};

TEST_F(StorageTest, InstallLinksEveryFileToItsBlobAndWritesTheManifest)
{
    auto storage = models_.storage(root());
    models_.storeBlobs(storage, models_.alpha);
    storage.install(models_.alpha);
    const auto dir = storage.modelDirectory("alpha");
    EXPECT_EQ(dir, root() / "models" / "alpha");
    for (const auto& file : models_.alpha.files) {
        SCOPED_TRACE(file.path);
        // Equal bytes alone would not tell a link from a copy, so the file's identity is compared
        // as well as its content.
        EXPECT_TRUE(LocalModelStorage::isSameFile(dir / file.path, storage.blobURL(file.sha256)));
        EXPECT_EQ(test::readFile(dir / file.path), models_.bytes.at(file.sha256));
    }
    const auto manifest = readJSON(root() / "manifests" / "alpha.json");
    EXPECT_EQ(manifest["id"], "alpha");
    EXPECT_EQ(manifest["repository"], "org/alpha");
    EXPECT_EQ(manifest["revision"], "rev-1");
    EXPECT_EQ(manifest["files"].size(), models_.alpha.files.size());
    // The key is written for a model made of copies, so its absence says that the links worked.
    EXPECT_FALSE(manifest.contains("copies"));
    // The arguments are the busy model ids, whether an import runs and whether a conversion runs.
    // With none of these, the scan is free to clean up leftovers.
    const auto states = storage.scan({}, false, false);
    EXPECT_EQ(states.at("alpha"), DiskState::installed());
    // A model that is not installed still reports the bytes already on disk for it. Installing
    // alpha has thus given beta a head start by the size of the file they share.
    EXPECT_EQ(states.at("beta"), DiskState::notInstalled(models_.beta.files[1].size));  // the shared blob
    EXPECT_EQ(states.at(models_.family.id), DiskState::notInstalled(0));
    // Blobs are counted once, not once per link; staging is empty.
    EXPECT_EQ(storage.storageBytes(), distinctBytes(models_.alpha));
}

TEST_F(StorageTest, SharedFileIsStoredOnceAndSurvivesTheOtherModelsRemoval)
{
    auto storage = models_.storage(root());
    models_.storeBlobs(storage, models_.alpha);
    models_.storeBlobs(storage, models_.beta);
    storage.install(models_.alpha);
    storage.install(models_.beta);
    const auto& shared = models_.beta.files[1];
    struct stat st {};
    ASSERT_EQ(::stat(storage.blobURL(shared.sha256).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 3u);  // the blob and one link in each model
    // Beta adds just its own file to the total, because the shared content was already counted
    // with alpha.
    EXPECT_EQ(storage.storageBytes(), distinctBytes(models_.alpha) + models_.beta.files[0].size);

    // The second argument lists the digests that must stay because another model needs them.
    // Beta's folder and manifest go in either case.
    storage.remove(models_.beta, {shared.sha256});
    EXPECT_TRUE(fs::exists(storage.blobURL(shared.sha256)));
    EXPECT_FALSE(fs::exists(storage.blobURL(models_.beta.files[0].sha256)));
    EXPECT_FALSE(fs::exists(root() / "models" / "beta"));
    EXPECT_FALSE(fs::exists(root() / "manifests" / "beta.json"));
    const auto states = storage.scan({}, false, false);
    EXPECT_EQ(states.at("alpha"), DiskState::installed());
    // The kept blob still counts towards a later install of beta.
    EXPECT_EQ(states.at("beta"), DiskState::notInstalled(shared.size));
}

TEST_F(StorageTest, RemoveDropsUnkeptBlobsWithTheirPartialDownloads)
{
    auto storage = models_.storage(root());
    models_.storeBlobs(storage, models_.beta);
    storage.install(models_.beta);
    test::writeFile(storage.partialURL(models_.beta.files[0].sha256), "partial");
    // A partial download of a digest that beta does not use, so removing beta must leave it alone.
    const auto otherPartial = storage.partialURL(models_.alpha.files[0].sha256);
    test::writeFile(otherPartial, "another model's download");
    // Nothing is listed to be kept, so the blob that beta could share goes too. Alpha is not
    // installed here.
    storage.remove(models_.beta, {});
    EXPECT_TRUE(storage.blobNames().empty());
    EXPECT_FALSE(fs::exists(storage.partialURL(models_.beta.files[0].sha256)));
    EXPECT_TRUE(fs::exists(otherPartial));
}

// What the scan finds after the tree was changed behind the storage's back.
TEST_F(StorageTest, ScanRemovesFoldersWithoutAMatchingManifestButKeepsBlobs)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> damage;
    };
    // Each entry breaks one thing the scan compares: the manifest's text, its keys, revision and
    // digests, or the presence and size of the files. One mismatch is enough to make the model
    // count as not installed.
    const std::vector<Case> cases = {
        {"other revision in the manifest",
         [](const fs::path& r) {
             auto m = readJSON(r / "manifests" / "alpha.json");
             m["revision"] = "rev-2";
             test::writeFile(r / "manifests" / "alpha.json", m.dump());
         }},
        {"a file one byte short",
         [this](const fs::path& r) {
             const auto file = r / "models" / "alpha" / models_.alpha.files[2].path;
             // The file is a hard link to its blob. Removing the name first makes the write create
             // a new file; writing through the link could shorten the blob as well.
             fs::remove(file);
             test::writeFile(file, models_.bytes.at(models_.alpha.files[2].sha256).substr(1));
         }},
        {"a file missing", [this](const fs::path& r) { fs::remove(r / "models" / "alpha" / models_.alpha.files[0].path); }},
        {"no manifest", [](const fs::path& r) { fs::remove(r / "manifests" / "alpha.json"); }},
        {"no folder", [](const fs::path& r) { fs::remove_all(r / "models" / "alpha"); }},
        {"manifest not JSON", [](const fs::path& r) { test::writeFile(r / "manifests" / "alpha.json", "{"); }},
        {"manifest with a member nested a million levels deep",
         [](const fs::path& r) {
             std::string text = readJSON(r / "manifests" / "alpha.json").dump();
             // Inserted just after the opening brace, so the text stays well-formed and the wanted
             // keys are all still there. The depth alone has to make the manifest unusable,
             // without exhausting the stack.
             text.insert(1, R"("x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + ",");
             test::writeFile(r / "manifests" / "alpha.json", text);
         }},
        {"manifest missing a key",
         [](const fs::path& r) {
             auto m = readJSON(r / "manifests" / "alpha.json");
             m.erase("repository");
             test::writeFile(r / "manifests" / "alpha.json", m.dump());
         }},
        {"manifest with another digest",
         [](const fs::path& r) {
             auto m = readJSON(r / "manifests" / "alpha.json");
             m["files"]["vae/vae.safetensors"] = std::string(64, '0');
             test::writeFile(r / "manifests" / "alpha.json", m.dump());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        auto storage = models_.storage(root());
        models_.storeBlobs(storage, models_.alpha);
        storage.install(models_.alpha);
        // Shows that the model was whole before the damage, so the result below can come from
        // nothing else.
        ASSERT_EQ(storage.scan({}, false, false).at("alpha"), DiskState::installed());
        c.damage(root());
        const auto states = storage.scan({}, false, false);
        // The full size is reported as already present because every blob is kept. A repair then
        // needs new links and a manifest but no download.
        EXPECT_EQ(states.at("alpha"), DiskState::notInstalled(distinctBytes(models_.alpha)));
        EXPECT_FALSE(fs::exists(root() / "models" / "alpha"));
        EXPECT_FALSE(fs::exists(root() / "manifests" / "alpha.json"));
        EXPECT_EQ(storage.blobNames().size(), models_.alpha.blobFiles().size());
    }
}

TEST_F(StorageTest, ResumableBytesCountBlobsAndPartialsOncePerDigest)
{
    auto storage = models_.storage(root());
    storage.ensureDirectories();
    // Counting by listed path would add this size twice. The sum expected below is one blob plus
    // 1234 bytes of partial download.
    const auto& blobFile = models_.alpha.files[3];  // listed twice in alpha
    test::writeFile(storage.blobURL(blobFile.sha256), models_.bytes.at(blobFile.sha256));
    // The filler is not real model data: a partial file counts by its length, and its content is
    // not looked at here.
    test::writeFile(storage.partialURL(models_.alpha.files[0].sha256), std::string(1234, 'p'));
    EXPECT_EQ(storage.resumableBytes(models_.alpha), blobFile.size + 1234);
    EXPECT_EQ(storage.scan({}, false, false).at("alpha"), DiskState::notInstalled(blobFile.size + 1234));
    EXPECT_EQ(storage.storageBytes(), blobFile.size + 1234);
}

TEST_F(StorageTest, ScanKeepsWhatRunningOperationsUseAndRemovesTheRest)
{
    struct Case {
        const char* name;
        bool importFlag;
        bool conversionFlag;
        std::set<std::string> busy;
        std::vector<std::string> kept;
        std::vector<std::string> removed;
    };
    const std::string sha = models_.alpha.files[0].sha256;
    const std::vector<std::string> all = {"staging/" + sha + ".import", "staging/" + sha + ".partial",
                                          "imported/.staging-1234", "imported/.staging-1234.converting-x",
                                          "imported/unknown-model", "imported/unknown-model.json",
                                          "models/.tmp-alpha-5678", "manifests/.tmp-alpha.json-abc"};
    // A partial download stays even when nothing runs, so that it can be resumed. The other
    // leftovers stay only for what is using them: ".import" files for an import, ".staging-"
    // entries for a conversion, and an unknown model with its manifest for a busy id. The lists of
    // the later cases name a selection, not every entry.
    const std::vector<Case> cases = {
        {"nothing running", false, false, {}, {"staging/" + sha + ".partial"},
         {"staging/" + sha + ".import", "imported/.staging-1234", "imported/.staging-1234.converting-x",
          "imported/unknown-model", "imported/unknown-model.json", "models/.tmp-alpha-5678",
          "manifests/.tmp-alpha.json-abc"}},
        {"an import runs", true, false, {}, {"staging/" + sha + ".import", "staging/" + sha + ".partial"},
         {"imported/.staging-1234"}},
        {"a conversion runs", false, true, {},
         {"imported/.staging-1234", "imported/.staging-1234.converting-x", "staging/" + sha + ".partial"},
         {"staging/" + sha + ".import", "imported/unknown-model"}},
        {"the unknown id is busy", false, false, {"unknown-model"},
         {"imported/unknown-model", "imported/unknown-model.json"}, {"imported/.staging-1234"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        auto storage = models_.storage(root());
        storage.ensureDirectories();
        for (const auto& entry : all) {
            // Decides between folder and file by name. The search starts at the second character
            // after the slash, so a leading dot is ignored: "imported/.staging-1234" has no other
            // dot and becomes a folder, while "imported/unknown-model.json" becomes a file.
            // "manifests/.tmp-alpha.json-abc" is a file too, as ".tmp-alpha" is followed by a dot
            // there and not by a hyphen.
            if (entry.find('.', entry.find('/') + 2) == std::string::npos || entry.ends_with("1234") ||
                entry.find(".tmp-alpha-") != std::string::npos)
                fs::create_directories(root() / entry);
            else
                test::writeFile(root() / entry, "x");
        }
        // Both flags are plain booleans, so swapping them would compile without complaint. The
        // import flag comes first.
        storage.scan(c.busy, c.importFlag, c.conversionFlag);
        for (const auto& entry : c.kept) EXPECT_TRUE(fs::exists(root() / entry)) << entry;
        for (const auto& entry : c.removed) EXPECT_FALSE(fs::exists(root() / entry)) << entry;
    }
}

TEST_F(StorageTest, ImportedModelInstallsReplacesAndScans)
{
    auto storage = models_.storage(root());
    storage.ensureDirectories();
    // The conversion is prepared inside "imported", next to its final place, under a hidden name
    // that cannot be taken for a finished model.
    const auto first = storage.newConversionDirectory();
    EXPECT_EQ(first.parent_path(), root() / "imported");
    EXPECT_TRUE(first.filename().string().starts_with(".staging-"));
    const auto record = models_.writeConversion(first, 1);
    storage.installImported(models_.family, first, record);
    const auto dir = storage.modelDirectory(models_.family.id);
    EXPECT_EQ(dir, root() / "imported" / models_.family.id);
    // The prepared folder is used up by the install, so a caller must not write to it afterwards.
    EXPECT_FALSE(fs::exists(first));
    auto states = storage.scan({}, false, false);
    EXPECT_EQ(states.at(models_.family.id), DiskState::importedInstalled(record));
    const auto manifest = readJSON(root() / "imported" / (models_.family.id + ".json"));
    EXPECT_EQ(manifest["licenseName"], models_.family.licenseName);
    EXPECT_EQ(manifest["info"]["importedAt"], "2026-12-01T10:00:01Z");

    // A second import replaces the first; no ".replaced-" folder is left.
    const auto second = storage.newConversionDirectory();
    const auto newer = models_.writeConversion(second, 2);
    // From here the model exists under the same id, so this call takes the replacing path instead
    // of the plain one.
    storage.installImported(models_.family, second, newer);
    states = storage.scan({}, false, false);
    EXPECT_EQ(states.at(models_.family.id), DiskState::importedInstalled(newer));
    for (const auto& entry : fs::directory_iterator(root() / "imported"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();

    // A record that lists no files is not an installed model.
    storage.writeImportedManifest(models_.family, ImportedRecord{{}, "d", "r", newer.importedAt});
    states = storage.scan({}, false, false);
    EXPECT_EQ(states.at(models_.family.id), DiskState::notInstalled(0));
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StorageTest, FailedImportedManifestWriteRestoresThePreviousModel)
{
    // The hook holds a reference to this flag, so it is declared before the storage that calls the
    // hook. It stays false during the first import, which has to succeed to leave something to
    // restore.
    bool failWrite = false;
    LocalModelStorage::Hooks hooks;
    hooks.afterStep = [&](std::string_view step) {
        // At this step the new folder already stands in the model's place but its manifest is not
        // written. Failing here is the hard case, since the old folder has to be brought back.
        if (failWrite && step == "imported.placed") throw std::system_error(ENOSPC, std::generic_category(), "full");
    };
    auto storage = models_.storage(root(), hooks);
    storage.ensureDirectories();
    const auto first = storage.newConversionDirectory();
    const auto record = models_.writeConversion(first, 1);
    storage.installImported(models_.family, first, record);
    const auto oldBytes = test::readFile(storage.modelDirectory(models_.family.id) / "model_index.json");

    failWrite = true;
    const auto second = storage.newConversionDirectory();
    models_.writeConversion(second, 2);
    EXPECT_THROW(storage.installImported(models_.family, second, record), std::system_error);
    // The old bytes were read before the failing import, so this checks the content of the
    // restored folder and not merely that one exists.
    EXPECT_EQ(test::readFile(storage.modelDirectory(models_.family.id) / "model_index.json"), oldBytes);
    EXPECT_EQ(storage.scan({}, false, false).at(models_.family.id), DiskState::importedInstalled(record));
}

TEST_F(StorageTest, ImportBlobTriesCandidatesByDigestAndLeavesTheSourcesAlone)
{
    auto storage = models_.storage(root());
    const auto& file = models_.alpha.files[0];
    const auto user = folder_.root() / "user";
    const auto wrong = user / "wrong.safetensors";
    const auto right = user / "sub" / "diffusion.safetensors";
    const auto link = user / "link.safetensors";
    // Same size as the wanted file but other content, so a size check would let it through and
    // only the digest can turn it down.
    test::writeFile(wrong, test::randomBytes(static_cast<std::size_t>(file.size), 77));
    test::writeFile(right, models_.bytes.at(file.sha256));
    fs::create_symlink(right, link);

    // No candidates, or none with the right digest, gives false. That is an ordinary outcome and
    // not an exception.
    EXPECT_FALSE(storage.importBlob(file, {}));
    EXPECT_TRUE(storage.blobNames().empty());
    EXPECT_FALSE(storage.importBlob(file, {wrong}));
    EXPECT_FALSE(fs::exists(storage.importURL(file.sha256)));
    EXPECT_TRUE(storage.blobNames().empty());

    // The wrong file comes first, so the search must go on after a mismatch. The match is reached
    // through a symbolic link, which is followed to read the content.
    EXPECT_TRUE(storage.importBlob(file, {wrong, link}));
    EXPECT_EQ(test::readFile(storage.blobURL(file.sha256)), models_.bytes.at(file.sha256));
    EXPECT_FALSE(fs::exists(storage.importURL(file.sha256)));
    // The user's files are copied, never moved or changed; the link stays a link.
    EXPECT_EQ(test::readFile(right), models_.bytes.at(file.sha256));
    EXPECT_TRUE(fs::is_symlink(link));
    // The blob must not be a hard link to the user's file, or a later edit of that file would
    // change the blob under its digest.
    EXPECT_FALSE(LocalModelStorage::isSameFile(right, storage.blobURL(file.sha256)));

    // A candidate that cannot be read is an error, and leaves no ".import" file.
    EXPECT_THROW(storage.importBlob(models_.alpha.files[2], {user / "missing"}), std::system_error);
    EXPECT_FALSE(fs::exists(storage.importURL(models_.alpha.files[2].sha256)));
}

TEST_F(StorageTest, InstallOverAnExistingFolderReplacesItAndPublishesTheManifestLast)
{
    std::vector<std::string> steps;
    LocalModelStorage::Hooks hooks;
    hooks.afterStep = [&](std::string_view step) { steps.emplace_back(step); };
    auto storage = models_.storage(root(), hooks);
    models_.storeBlobs(storage, models_.alpha);
    test::writeFile(root() / "models" / "alpha" / "stale.bin", "left from before");
    // storeBlobs uses the same storage and may report steps to the hook. They are dropped so that
    // what follows is the install alone.
    steps.clear();
    storage.install(models_.alpha);
    EXPECT_FALSE(fs::exists(root() / "models" / "alpha" / "stale.bin"));
    // The folder is placed before its manifest is written. A stop between the two leaves a folder
    // without a matching manifest, which the next scan removes; the other order could announce a
    // model that is not there.
    const std::vector<std::string> tail(steps.end() - 3, steps.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"install.placed", "manifest.written", "install.published"}));
    // One step for each listed path, so content that is listed twice is also linked twice.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "install.linked"), static_cast<long>(models_.alpha.files.size()));
}

TEST_F(StorageTest, RelinkRestoresCopiesAndReportsMissingBlobs)
{
    auto storage = models_.storage(root());
    models_.storeBlobs(storage, models_.alpha);
    storage.install(models_.alpha);
    const auto dir = storage.modelDirectory("alpha");
    const auto& replaced = models_.alpha.files[2];
    fs::remove(dir / replaced.path);
    // The content is right but the file no longer shares storage with its blob, so relink has to
    // go by identity and not by bytes.
    test::writeFile(dir / replaced.path, models_.bytes.at(replaced.sha256));  // a copy: another file number
    const auto& gone = models_.alpha.files[0];
    auto available = storage.blobNames();
    // Only the set passed in is changed; the blob itself stays on disk. relink must report by that
    // set, and a file without an available blob appears as missing and not among the relinked
    // paths.
    available.erase(gone.sha256);
    const auto [missing, relinked] = storage.relink(models_.alpha, available);
    EXPECT_EQ(missing, std::vector<ModelFile>{gone});
    EXPECT_EQ(relinked, std::vector<std::string>{replaced.path});
    EXPECT_TRUE(LocalModelStorage::isSameFile(dir / replaced.path, storage.blobURL(replaced.sha256)));
    // Nothing left to repair: a second pass changes nothing.
    EXPECT_TRUE(storage.relink(models_.alpha, storage.blobNames()).second.empty());
}

// Hard links refused as vfat or some network file systems refuse them: none of those can be
// mounted here, so the link call is replaced by one that fails the way they do.
TEST_F(StorageTest, WhereHardLinksAreRefusedTheModelHoldsCopiesAndSaysSo)
{
    LocalModelStorage::Hooks hooks;
    // Follows the convention of the system call, which returns -1 and leaves the reason in errno.
    // EPERM is the answer where a file system has no hard links, and it is the one that switches
    // the install to copies.
    hooks.link = [](const char*, const char*) {
        errno = EPERM;
        return -1;
    };
    auto storage = models_.storage(root(), hooks);
    models_.storeBlobs(storage, models_.alpha);
    storage.install(models_.alpha);
    const auto dir = storage.modelDirectory("alpha");
    for (const auto& file : models_.alpha.files) {
        EXPECT_FALSE(LocalModelStorage::isSameFile(dir / file.path, storage.blobURL(file.sha256)));
        EXPECT_EQ(test::readFile(dir / file.path), models_.bytes.at(file.sha256));
    }
    EXPECT_EQ(readJSON(root() / "manifests" / "alpha.json")["copies"], true);
    EXPECT_TRUE(storage.holdsCopies("alpha"));
    EXPECT_EQ(storage.scan({}, false, false).at("alpha"), DiskState::installed());
    // Copies take room of their own.
    EXPECT_EQ(storage.storageBytes(), distinctBytes(models_.alpha) + models_.alpha.totalBytes());
    // Intact copies need no repair; a damaged one is copied again from its blob.
    EXPECT_TRUE(storage.relink(models_.alpha, storage.blobNames()).second.empty());
    auto damaged = models_.bytes.at(models_.alpha.files[1].sha256);
    // Flips one bit and leaves the size as it was, so the damage can be found only by looking at
    // the content.
    damaged[100] ^= 1;
    test::writeFile(dir / models_.alpha.files[1].path, damaged);
    const auto [missing, relinked] = storage.relink(models_.alpha, storage.blobNames());
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(relinked, std::vector<std::string>{models_.alpha.files[1].path});
    EXPECT_EQ(test::readFile(dir / models_.alpha.files[1].path), models_.bytes.at(models_.alpha.files[1].sha256));
}

TEST_F(StorageTest, LinkErrorsOtherThanRefusalFailTheInstallAndLeaveNoWorkFolder)
{
    LocalModelStorage::Hooks hooks;
    hooks.link = [](const char*, const char*) {
        // An input/output error does not mean that links are unsupported, so it must reach the
        // caller and not be hidden by a fallback to copies.
        errno = EIO;
        return -1;
    };
    auto storage = models_.storage(root(), hooks);
    models_.storeBlobs(storage, models_.alpha);
    EXPECT_THROW(storage.install(models_.alpha), std::system_error);
    // An empty folder rules out both a placed model and a leftover ".tmp-" work folder.
    EXPECT_TRUE(fs::is_empty(root() / "models"));
    EXPECT_FALSE(fs::exists(root() / "manifests" / "alpha.json"));
}

TEST_F(StorageTest, NamesFromThePinTableNeverLeaveTheRoot)
{
    const auto sha = models_.alpha.files[0].sha256;
    struct Case {
        const char* name;
        CatalogueModel model;
    };
    // Ids, paths and digests all become parts of file names, so each is tried with a harmful
    // value. The absolute path matters because joining one to a folder with std::filesystem
    // discards the folder. Where a digest is valid it belongs to a stored blob, so a missing blob
    // is not what stops the install.
    const std::vector<Case> cases = {
        {"path climbing out", {"evil", "r", "v", {{"../../outside.bin", 10, sha}}}},
        {"absolute path", {"evil", "r", "v", {{"/etc/outside.bin", 10, sha}}}},
        {"dot piece", {"evil", "r", "v", {{"a/./b.bin", 10, sha}}}},
        {"id climbing out", {"../outside", "r", "v", {{"a.bin", 10, sha}}}},
        {"hidden id", {".tmp-evil", "r", "v", {{"a.bin", 10, sha}}}},
        {"digest that is a path", {"evil", "r", "v", {{"a.bin", 10, "../../outside"}}}},
        {"no files", {"evil", "r", "v", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        LocalModelStorage storage(root(), {c.model}, {});
        models_.storeBlobs(storage, models_.alpha);
        EXPECT_FALSE(LocalModelStorage::isValidModel(c.model));
        try {
            // Caught by hand and not with EXPECT_THROW, because the error code matters: EINVAL
            // shows that the model was refused as such, and that no file operation happened to
            // fail.
            storage.install(c.model);
            ADD_FAILURE() << "installed";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EINVAL);
        }
        // A refused model still gets an entry in the result, so looking it up by its id does not
        // throw.
        EXPECT_EQ(storage.scan({}, false, false).at(c.model.id).kind, DiskState::Kind::notInstalled);
        // The keep list is empty and most of these models name one of alpha's digests. The
        // unchanged blob count shows that removing an invalid model deletes none.
        storage.remove(c.model, {});
        EXPECT_EQ(storage.blobNames().size(), models_.alpha.blobFiles().size());
        for (const auto& entry : fs::directory_iterator(folder_.root()))
            EXPECT_EQ(entry.path().filename(), "LocalModels");
    }
}

// A store on a full file system: adopting a user's file and installing copies fail with the
// writing error, and neither a half-copied blob nor a half-installed model is left.
TEST_F(StorageTest, FullFileSystemLeavesNoHalfInstalledModel)
{
    const auto mountPoint = folder_.root() / "small";
    fs::create_directories(mountPoint);
    // Mounting needs rights that an ordinary user lacks, so the test is skipped where they are not
    // given.
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << ")";
    // Unmounts on every way out, including the early returns of FAIL(), and before the fixture
    // deletes the folder around the mount point. MNT_DETACH takes the mount out of the tree even
    // if something in it is still in use.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    // A file larger than the whole file system.
    const auto user = folder_.root() / "user" / "big.bin";
    // 307200 bytes against a file system of 262144, so the copy must fail partway. The source lies
    // outside the small mount and can be written without trouble.
    const auto big = test::randomBytes(300 * 1024, 5);
    test::writeFile(user, big);
    const ModelFile bigFile{"big.bin", static_cast<std::int64_t>(big.size()), test::sha256Of(big)};
    LocalModelStorage storage(mountPoint / "LocalModels", {models_.alpha}, {});
    try {
        storage.importBlob(bigFile, {user});
        FAIL() << "the copy cannot fit";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    // The unfinished copy must be gone: it would be of no use, and it would hold the space that
    // the second half of this test needs.
    EXPECT_FALSE(fs::exists(storage.importURL(bigFile.sha256)));
    EXPECT_TRUE(storage.blobNames().empty());
    EXPECT_EQ(test::readFile(user), big);

    // Blobs fit, but copies of them do not (links refused, as on file systems without them).
    LocalModelStorage::Hooks hooks;
    hooks.link = [](const char*, const char*) {
        errno = EPERM;
        return -1;
    };
    // Opens the same store again with links refused, so the install needs room for copies besides
    // the blobs.
    LocalModelStorage copying(mountPoint / "LocalModels", {models_.alpha}, {}, hooks);
    models_.storeBlobs(copying, models_.alpha);
    // Leaves about 20000 bytes free: with 150000 available, the filler takes 130000. It is written
    // after the blobs, so that those fit and the copies run out of space. It lies outside the
    // store and does not count in its sizes.
    test::writeFile(mountPoint / "filler", std::string(static_cast<std::size_t>(availableBytes(mountPoint) - 20000), 'f'));
    try {
        copying.install(models_.alpha);
        FAIL() << "the copies cannot fit";
    } catch (const std::system_error& e) {
        // The error must be the one from writing the copy and not the refused link that led to it.
        EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(mountPoint / "LocalModels" / "models"));
    EXPECT_FALSE(fs::exists(mountPoint / "LocalModels" / "manifests" / "alpha.json"));
    // The blobs are untouched by the failed install, so once there is room it can be tried again
    // without fetching anything.
    EXPECT_EQ(copying.scan({}, false, false).at("alpha"), DiskState::notInstalled(distinctBytes(models_.alpha)));
}

}  // namespace
}  // namespace vardel
