// The import by conversion reads the official release's listing from the hub the way a download
// reads a model's (against the hub's loopback stand-in, with the real lumagen in its simulated
// conversion): the listing's pins go to the worker, a file kept in git that differs from the
// listing is refused before the worker starts, and where the hub does not answer the conversion
// goes on with the checks the worker has of its own.

#ifdef VARDEL_MODELSTORE_LUMAGEN

#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/hub_pins.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/support/testing/plenty_of_room.h"
#include "hub_test_server.h"
#include "shared_hub_test.h"
#include "store_test_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::waitFor;
using Kind = LocalModelState::Kind;

const std::string releaseRepository = "black-forest-labs/FLUX.2-klein-9B";
const std::string releaseCommit = "4444444444444444444444444444444444444444";
const std::string importedID = "flux2-klein-9b-imported";

// The release's fifteen files, small: the simulated conversion reads only model_index.json.
std::map<std::string, std::string> releaseFiles()
{
    std::map<std::string, std::string> files;
    unsigned n = 0;
    for (const auto& path : ImportableModelFamily::familyWithID(importedID)->releaseFiles) {
        ++n;
        files[path] = path.ends_with(".safetensors") ? test::randomBytes(3000 + 100 * n, n)
                                                      : "{\"file\":\"" + path + "\"}\n";
    }
    files["model_index.json"] = R"({"_class_name":"Flux2KleinPipeline"})";
    return files;
}

class ReleaseListingTest : public test::SharedHubTest {
protected:
    void SetUp() override
    {
        SharedHubTest::SetUp();
        if (IsSkipped()) return;
        server_->addCommit(releaseRepository, releaseCommit, releaseFiles());
        server_->setMain(releaseRepository, releaseCommit);
    }

    LocalModelStore& makeStore()
    {
        LocalModelStore::Dependencies d;
        d.rootDirectory = folder_.root() / "LocalModels";
        d.catalog = {};
        d.hub.endpoint = server_->address();
        d.hub.certificateBundle = server_->certificate();
        d.processorSupported = true;
        d.workerPresent = true;
        d.embeddedRuntime = LocalRuntimeKind::native;
        store_ = std::make_unique<LocalModelStore>(std::move(d));
        store_->availableCapacity = test::plentyOfRoom;
        LocalWorkerBundle bundle;
        bundle.nativeDirectory = fs::path(VARDEL_MODELSTORE_LUMAGEN).parent_path();
        bundle.temporaryDirectory = folder_.root() / "tmp";
        bundle.homeDirectory = folder_.root();
        fs::create_directories(bundle.temporaryDirectory);
        auto runtime = LocalWorkerRuntime::native(bundle);
        EXPECT_TRUE(runtime);
        runtime->environment["VARDEL_WORKER_FAKE_CONVERT"] = "1";
        store_->makeConvertWorker = [runtime = *runtime] {
            return std::make_shared<SubprocessWorker>(runtime, &SubprocessWorker::logExit);
        };
        return *store_;
    }

    fs::path writeRelease(const std::map<std::string, std::string>& files)
    {
        const fs::path folder = folder_.root() / "release";
        fs::remove_all(folder);
        for (const auto& [path, bytes] : files) test::writeFile(folder / path, bytes);
        return folder;
    }

    // Into a store of its own, with nothing installed.
    std::string convert(const fs::path& folder)
    {
        store_.reset();
        fs::remove_all(folder_.root() / "LocalModels");
        auto& store = makeStore();
        auto done = store.importModel(importedID, folder);
        EXPECT_TRUE(waitFor(done, 120000));
        return test::failureText(done);
    }

    test::TemporaryFolder folder_;
    std::unique_ptr<LocalModelStore> store_;
};

TEST_F(ReleaseListingTest, TheReleaseIsListedOnceAndAFileKeptInGitThatDiffersIsRefusedBeforeTheWorkerStarts)
{
    EXPECT_EQ(convert(writeRelease(releaseFiles())), "");
    EXPECT_EQ(store_->state(importedID), LocalModelState::ready());
    EXPECT_EQ(server_->count("/revision/main"), 1);
    EXPECT_GE(server_->count("/tree/" + releaseCommit), 1);
    EXPECT_EQ(server_->count("/resolve/"), 0) << "the listing only, no file";

    // The transformer's configuration edited after the download, keeping its size.
    auto edited = releaseFiles();
    std::string& config = edited["transformer/config.json"];
    config[3] = config[3] == 'x' ? 'y' : 'x';
    const std::string failure = convert(writeRelease(edited));
    EXPECT_EQ(failure, "transformer/config.json differs from the official release of FLUX.2 Klein 9B (" +
                           releaseRepository + " at " + releaseCommit +
                           "). Choose the folder the model hub's tools filled from that repository.");
    EXPECT_EQ(store_->state(importedID), LocalModelState::failed(failure));
    EXPECT_FALSE(store_->reservation());
}

TEST_F(ReleaseListingTest, WhereTheHubDoesNotAnswerTheConversionGoesOnAndAListingThatLiesIsRefused)
{
    for (const int status : {401, 403}) {
        server_->setLies({{"refusedRepositories", {{releaseRepository, status}}}});
        EXPECT_EQ(convert(writeRelease(releaseFiles())), "") << status;
        EXPECT_EQ(store_->state(importedID), LocalModelState::ready());
    }
    // A listing that leaves out a file of the release is the hub's fault, named as such.
    server_->setLies({{releaseRepository + "@" + releaseCommit, {{"drop", {"vae/config.json"}}}}});
    const std::string failure = convert(writeRelease(releaseFiles()));
    EXPECT_NE(failure.find("vae/config.json"), std::string::npos) << failure;
    EXPECT_NE(failure.find(releaseRepository), std::string::npos) << failure;
    EXPECT_EQ(store_->state(importedID).kind, Kind::failed);
}

}  // namespace
}  // namespace vardel

#endif
