// The process is killed at each step of publishing a model; the next scan must leave a consistent
// tree: every model installed with a matching manifest or absent, every blob intact, and nothing
// outside the store touched.

#include "Vardel/modelstore/local_model_storage.h"

#include "storage_test_models.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using DiskState = LocalModelStorage::DiskState;

// What the scan must leave of a model after the kill. The catalogue model is either absent or
// installed; the imported one can also be the first or the second of two imports.
enum class Expect { absent, installed, oldImported, newImported };

// One row of the table below. setUp runs to its end in the test process and may be empty; run is
// executed in the child and does not finish.
struct Scenario {
    const char* name;
    const char* step;  // the process dies right after this step
    std::function<void(LocalModelStorage&, const test::StorageFixtureModels&, const fs::path& user)> setUp;
    std::function<void(LocalModelStorage&, const test::StorageFixtureModels&, const fs::path& user)> run;
    Expect alpha;
    Expect imported;
};

// Found by GoogleTest through the argument's namespace; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Takes the path of a finished download: each file's bytes go to its partial path and are promoted
// to a blob, and only when all blobs are there is the model installed from them.
void downloadAndInstall(LocalModelStorage& storage, const test::StorageFixtureModels& m, const fs::path&)
{
    for (const auto& file : m.alpha.blobFiles()) {
        test::writeFile(storage.partialURL(file.sha256), m.bytes.at(file.sha256));
        storage.promotePartial(file.sha256);
    }
    storage.install(m.alpha);
}

void installFirstImport(LocalModelStorage& storage, const test::StorageFixtureModels& m, const fs::path&)
{
    storage.ensureDirectories();
    const auto dir = storage.newConversionDirectory();
    storage.installImported(m.family, dir, m.writeConversion(dir, 1));
}

// Replaces the import made by installFirstImport. The number passed to writeConversion tells the
// two apart, and the test later looks for digest-1 or digest-2.
void installSecondImport(LocalModelStorage& storage, const test::StorageFixtureModels& m, const fs::path&)
{
    const auto dir = storage.newConversionDirectory();
    storage.installImported(m.family, dir, m.writeConversion(dir, 2));
}

class PublicationCrashTest : public ::testing::TestWithParam<Scenario> {
protected:
    fs::path root() const { return folder_.root() / "LocalModels"; }
    test::TemporaryFolder folder_;
    test::StorageFixtureModels models_;
};

TEST_P(PublicationCrashTest, ScanRestoresAConsistentTree)
{
    const auto& scenario = GetParam();
    const auto user = folder_.root() / "user";
    // The same bytes as the catalogue model's first file, so the scenario that imports a user's
    // file has a matching one to copy.
    test::writeFile(user / "diffusion.safetensors", models_.bytes.at(models_.alpha.files[0].sha256));
    test::writeFile(user / "notes.txt", "the user's own file");
    // Taken before the storage is first used, so any later change to the user's files shows.
    const auto userDigests = std::map<std::string, std::string>{
        {"diffusion.safetensors", test::sha256Of(test::readFile(user / "diffusion.safetensors"))},
        {"notes.txt", test::sha256Of(test::readFile(user / "notes.txt"))}};
    {
        // This storage has no hooks, so a step that setUp passes does not kill anything. The
        // reinstall scenario depends on it: its setUp already goes through install.placed once.
        auto storage = models_.storage(root());
        storage.ensureDirectories();
        if (scenario.setUp) scenario.setUp(storage, models_, user);
    }

    // From here the two processes share only what is on disk, which is what a real crash leaves
    // behind.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LocalModelStorage::Hooks hooks;
        const std::string target = scenario.step;
        hooks.afterStep = [target](std::string_view step) {
            // SIGKILL cannot be caught, so no destructor or handler gets to tidy up. The child
            // dies the first time the step is reported, even if run would pass it again for
            // another file.
            if (step == target) ::raise(SIGKILL);
        };
        auto storage = models_.storage(root(), hooks);
        // No exception may leave the child's branch, or a second copy of the test program would go
        // on running the remaining tests. _exit also skips the exit handlers inherited from the
        // parent.
        try {
            scenario.run(storage, models_, user);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure the crash happened where the scenario says. The raw status is printed: exit code
    // 2, an exception, shows as 512 and exit code 3 as 768.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;

    // A new object without hooks stands for the next start of the program and knows only what it
    // finds on disk.
    auto storage = models_.storage(root());
    const auto states = storage.scan({}, false, false);

    // Catalogue model: installed with a manifest and linked files, or nothing of it left.
    const auto modelDir = root() / "models" / "alpha";
    if (scenario.alpha == Expect::installed) {
        EXPECT_EQ(states.at("alpha"), DiskState::installed());
        for (const auto& file : models_.alpha.files)
            EXPECT_TRUE(LocalModelStorage::isSameFile(modelDir / file.path, storage.blobURL(file.sha256)));
    } else {
        EXPECT_EQ(states.at("alpha").kind, DiskState::Kind::notInstalled);
        EXPECT_FALSE(fs::exists(modelDir));
        EXPECT_FALSE(fs::exists(root() / "manifests" / "alpha.json"));
        // Blobs promoted before the kill may stay for a later download, so the bytes to resume are
        // compared with the storage's own count and not with zero.
        EXPECT_EQ(states.at("alpha").resumableBytes, storage.resumableBytes(models_.alpha));
    }

    // Imported model: the old one, the new one, or nothing.
    const auto importedDir = root() / "imported" / models_.family.id;
    const auto& importedState = states.at(models_.family.id);
    if (scenario.imported == Expect::absent) {
        EXPECT_EQ(importedState, DiskState::notInstalled(0));
        EXPECT_FALSE(fs::exists(importedDir));
        EXPECT_FALSE(fs::exists(root() / "imported" / (models_.family.id + ".json")));
    } else {
        // Fatal, because the checks below read info, which has to describe an installed import.
        ASSERT_EQ(importedState.kind, DiskState::Kind::importedInstalled);
        EXPECT_EQ(importedState.info.contentDigest, scenario.imported == Expect::oldImported ? "digest-1" : "digest-2");
        // The files are hashed again from disk, so an old manifest beside the new folder, or the
        // reverse, fails here.
        for (const auto& file : importedState.info.files)
            EXPECT_EQ(test::sha256Of(test::readFile(importedDir / file.path)), file.sha256) << file.path;
    }

    // No leftovers of any kind.
    for (const char* sub : {"models", "manifests", "imported"})
        for (const auto& entry : fs::directory_iterator(root() / sub))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    // Only leftovers of an interrupted import are ruled out; other entries in staging are not
    // checked.
    for (const auto& entry : fs::directory_iterator(root() / "staging"))
        EXPECT_NE(entry.path().extension(), ".import") << entry.path();
    // Every blob holds the bytes its name says.
    for (const auto& name : storage.blobNames())
        EXPECT_EQ(test::sha256Of(test::readFile(root() / "blobs" / name)), name);
    // The user's files are as they were.
    for (const auto& [name, digest] : userDigests) EXPECT_EQ(test::sha256Of(test::readFile(user / name)), digest);
    // The digests above catch a changed or missing file; the count catches one that was added.
    EXPECT_EQ(std::distance(fs::directory_iterator(user), {}), 2);
}

// Publishing the manifest decides the outcome. A first install killed before that leaves nothing,
// and a second import killed before it, even with the new folder in place, goes back to the first.
// A reinstall counts as installed at install.placed because the manifest from setUp is still
// there.
const Scenario scenarios[] = {
    {"blob renamed, nothing installed yet", "partial.promoted", nullptr, downloadAndInstall, Expect::absent,
     Expect::absent},
    {"work folder half linked", "install.linked", nullptr, downloadAndInstall, Expect::absent, Expect::absent},
    {"folder in place, no manifest", "install.placed", nullptr, downloadAndInstall, Expect::absent, Expect::absent},
    {"manifest written under its temporary name", "manifest.written", nullptr, downloadAndInstall, Expect::absent,
     Expect::absent},
    {"manifest published", "install.published", nullptr, downloadAndInstall, Expect::installed, Expect::absent},
    {"reinstall: folder in place over the old one", "install.placed", downloadAndInstall,
     [](LocalModelStorage& s, const test::StorageFixtureModels& m, const fs::path&) { s.install(m.alpha); },
     Expect::installed, Expect::absent},
    {"user file half copied into staging", "import.copied", nullptr,
     [](LocalModelStorage& s, const test::StorageFixtureModels& m, const fs::path& user) {
         s.importBlob(m.alpha.files[0], {user / "diffusion.safetensors"});
     },
     Expect::absent, Expect::absent},
    {"conversion output in place, no manifest", "imported.placed", nullptr, installFirstImport, Expect::absent,
     Expect::absent},
    {"old imported model moved aside", "imported.backedUp", installFirstImport, installSecondImport, Expect::absent,
     Expect::oldImported},
    {"new imported model in place, no manifest", "imported.placed", installFirstImport, installSecondImport,
     Expect::absent, Expect::oldImported},
    {"new imported manifest under its temporary name", "manifest.written", installFirstImport, installSecondImport,
     Expect::absent, Expect::oldImported},
    {"new imported manifest published, old folder not yet removed", "imported.published", installFirstImport,
     installSecondImport, Expect::absent, Expect::newImported},
    {"conversion running with its worker's leftovers", "partial.promoted",
     [](LocalModelStorage& s, const test::StorageFixtureModels&, const fs::path&) {
         // Builds by hand what an interrupted conversion leaves: its own folder and, under
         // imported, one whose name starts with a dot, which the check for leftovers must not
         // find. The download that follows only gives the child a step to die at.
         const auto dir = s.newConversionDirectory();
         fs::create_directories(dir / "transformer");
         fs::create_directories(s.rootDirectory() / "imported" / ("." + dir.filename().string() + ".converting-1"));
     },
     downloadAndInstall, Expect::absent, Expect::absent},
};

INSTANTIATE_TEST_SUITE_P(EachStep, PublicationCrashTest, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "manifest published" becomes manifest_published. Names must stay
                             // unique after this, so two scenarios may not differ in punctuation
                             // alone.
                             std::string name = info.param.name;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace vardel
