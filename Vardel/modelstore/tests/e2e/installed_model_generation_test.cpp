// The whole road on this computer: a tiny random model in the catalogue's eleven-file layout is
// served by Debian's nginx in the hub's layout with a pin table made for it; the store downloads,
// verifies and installs it, and the local generation service generates an image from the installed
// folder with the real lumagen. A damaged byte afterwards makes the next load fail: the service
// asks the store to verify, the store removes the model and the job says so.
// A development pin table read from a file pins the same model as the program pins it: the files
// come over https from the asset server's mirrors on the loopback address (its certificate named
// by the table), and a file whose bytes differ from its pin is refused.

#include "Vardel/local/tests/local_service_fixture.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/modelstore/tests/modelstore_test_support.h"
#include "Vardel/support/testing/plenty_of_room.h"

#include <nlohmann/json.hpp>

namespace vardel::test {
namespace {

#if defined(VARDEL_LOCAL_LUMAGEN) && defined(VARDEL_LOCAL_TINY_MODELS)

const std::string modelID = "z-image-turbo-q4";
const std::string revision = "89abcdef0123456789abcdef0123456789abcdef";

// A safetensors file with one small tensor that no index names.
std::string unusedShard()
{
    std::string header = R"({"unused":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    while (header.size() % 8) header += ' ';
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
    return bytes + header + std::string(4, '\0');
}

// Lays the tiny model out as the catalogue's eleven files: each part's one shard becomes
// "0.safetensors" (its index renamed to match), a second shard holds nothing the index names, and
// the tokenizer gains the two files the catalogue lists beside it.
void writeCatalogueLayout(const fs::path& tiny, const fs::path& to)
{
    fs::create_directories(to);
    fs::copy(tiny, to, fs::copy_options::recursive);
    for (const std::string part : {"text_encoder", "transformer", "vae"}) {
        fs::rename(to / part / "model-00001-of-00001.safetensors", to / part / "0.safetensors");
        auto index = nlohmann::json::parse(readFile(to / part / "model.safetensors.index.json"));
        for (auto& [name, file] : index["weight_map"].items()) file = "0.safetensors";
        writeFile(to / part / "model.safetensors.index.json", index.dump());
        if (part != "vae") writeFile(to / part / "1.safetensors", unusedShard());
    }
    writeFile(to / "tokenizer" / "chat_template.jinja", "{{ messages }}");
    writeFile(to / "tokenizer" / "tokenizer_config.json", "{}");
}

class InstalledModelGenerationTest : public LocalServiceTest {
protected:
    void SetUp() override
    {
        LocalServiceTest::SetUp();
        nginx_ = std::make_unique<NginxServer>(base / "nginx");
        if (!nginx_->running()) GTEST_SKIP() << "nginx did not start: " << nginx_->errorLog();

        // The pins of the served model, and the model as the catalogue describes it.
        const fs::path layout = base / "layout";
        writeCatalogueLayout(tinyModels() / modelID, layout);
        descriptor_ = model(modelID);
        LocalModelDescriptor::Catalog origin;
        origin.source = {"vardel-tests/tiny-z-image", revision};
        for (const auto& path : catalogFilePaths()) {
            const auto bytes = readFile(layout / path);
            origin.files.push_back({path, static_cast<std::int64_t>(bytes.size()), sha256Of(bytes)});
            writeFile(nginx_->root() / "hub" / origin.source.repository / "resolve" / revision / path, bytes);
        }
        descriptor_.origin = origin;
        ASSERT_TRUE(descriptor_.isDownloadable()) << descriptor_.downloadRefusal();
        auto table = std::make_shared<LocalModelPinTable>();
        table->hubBaseURL = nginx_->url("hub/");
        LocalModelPinTable::replaceCurrent(table);

        LocalModelStore::Dependencies d;
        d.rootDirectory = base / "LocalModels";
        d.catalog = {descriptor_};
        d.modelUse = [this]() -> LocalModelUseCoordinating* { return local.get(); };
        d.processorSupported = true;
        d.workerPresent = true;
        d.embeddedRuntime = LocalRuntimeKind::native;
        d.downloader.allowLoopbackHTTP = true;
        store_ = std::make_unique<LocalModelStore>(std::move(d));
        store_->availableCapacity = plentyOfRoom;
        verifier = &store_->verifier();
        makeService([this] { return tinyLumagen(base); });
        local->verifiesModelOnLoadFailure = true;
    }
    void TearDown() override
    {
        LocalServiceTest::TearDown();
        store_.reset();
        LocalModelPinTable::replaceCurrent(nullptr);
    }

    LocalGenerationRequest installedRequest(std::int64_t seed)
    {
        auto r = request(modelID, *store_->modelDirectory(modelID), seed);
        r.model = descriptor_;
        return r;
    }

    std::unique_ptr<NginxServer> nginx_;
    LocalModelDescriptor descriptor_;
    std::unique_ptr<LocalModelStore> store_;
};

TEST_F(InstalledModelGenerationTest, AModelDownloadedFromTheLoopbackServerGeneratesAndADamagedOneIsRemoved)
{
    auto started = store_->download(modelID);
    ASSERT_TRUE(pumpUntil([&] { return started.isFinished(); }));
    auto finished = store_->downloadFinished();
    ASSERT_TRUE(pumpUntil([&] { return finished.isFinished(); }, 120'000));
    ASSERT_EQ(store_->state(modelID).kind, LocalModelState::Kind::ready) << store_->state(modelID).message;
    ASSERT_TRUE(store_->modelDirectory(modelID));

    const auto job = enqueue(installedRequest(42));
    // A model in use cannot be removed or verified meanwhile.
    auto refused = store_->deleteModel(modelID);
    ASSERT_TRUE(refused.isFinished());
    EXPECT_THROW(refused.waitForFinished(), LocalModelStoreError);
    ASSERT_TRUE(waitEnded(job.id));
    ASSERT_EQ(statusOf(job.id), GenerationJobStatus::completed()) << statusOf(job.id).message();
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(fs::is_regular_file(root / "z-image-turbo_42.png"));
    EXPECT_TRUE(media("z-image-turbo_42.png")) << "indexed";

    // One byte of the transformer's shard header changes on disk: the worker cannot load it.
    const fs::path shard = *store_->modelDirectory(modelID) / "transformer" / "0.safetensors";
    auto bytes = readFile(shard);
    bytes[12] = '#';
    writeFile(shard, bytes);
    const auto damaged = enqueue(installedRequest(43));
    ASSERT_TRUE(waitEnded(damaged.id));
    EXPECT_EQ(statusOf(damaged.id).message(),
              "Some files of " + descriptor_.displayName + " were damaged and have been removed. Download it again to repair it.");
    ASSERT_TRUE(pumpUntil([&] { return !store_->reservation(); }));
    EXPECT_EQ(store_->state(modelID).kind, LocalModelState::Kind::notInstalled);
    EXPECT_FALSE(store_->modelDirectory(modelID));
    EXPECT_FALSE(fs::exists(base / "LocalModels" / "models" / modelID));
}

class DevelopmentPinsDownloadTest : public LocalServiceTest {
protected:
    void SetUp() override
    {
        LocalServiceTest::SetUp();
        nginx_ = std::make_unique<NginxServer>(base / "nginx", true);
        if (!nginx_->running()) GTEST_SKIP() << "nginx did not start: " << nginx_->errorLog();
        writeCatalogueLayout(tinyModels() / modelID, base / "layout");
        // The table as a developer writes it, and the asset server's manifest of mirrors.
        nlohmann::json files = nlohmann::json::object();
        nlohmann::json mirrors = nlohmann::json::object();
        for (const auto& path : catalogFilePaths()) {
            const auto bytes = readFile(base / "layout" / path);
            const std::string digest = sha256Of(bytes);
            files[path] = {{"size", bytes.size()}, {"sha256", digest}};
            mirrors[digest] = {nginx_->tlsURL("files/" + digest)};
            writeFile(nginx_->root() / "files" / digest, bytes);
            writeFile(nginx_->root() / "hub" / "vardel-dev/tiny-z-image/resolve" / revision / path, bytes);
        }
        nlohmann::json table = {
            {"version", 1},
            {"hubBaseURL", nginx_->tlsURL("hub/")},
            {"loopbackCertificate", nginx_->certificate().string()},
            {"models", {{modelID, {{"repository", "vardel-dev/tiny-z-image"}, {"revision", revision}, {"files", files}}}}}};
        writeFile(base / "pins.json", table.dump(2));
        writeFile(nginx_->root() / "assets" / "models" / "v1.json",
                  nlohmann::json{{"version", 1}, {"files", mirrors}}.dump());
        ASSERT_EQ(LocalModelPinTable::useDevelopmentTable(base / "pins.json"), "");

        // As the program makes its store: https only, the table's certificate for loopback servers.
        const auto& certificate = LocalModelPinTable::current()->loopbackCertificate;
        ASSERT_TRUE(certificate);
        LocalModelStore::Dependencies d;
        d.rootDirectory = base / "LocalModels";
        d.assetServer = nginx_->tlsURL("assets");
        d.modelUse = [this]() -> LocalModelUseCoordinating* { return local.get(); };
        d.processorSupported = true;
        d.workerPresent = true;
        d.embeddedRuntime = LocalRuntimeKind::native;
        d.downloader.loopbackCertificateAuthorityFile = *certificate;
        d.sources.loopbackCertificateAuthorityFile = *certificate;
        store_ = std::make_unique<LocalModelStore>(std::move(d));
        store_->availableCapacity = plentyOfRoom;
    }
    void TearDown() override
    {
        store_.reset();
        LocalServiceTest::TearDown();
        LocalModelPinTable::replaceCurrent(nullptr);
    }

    LocalModelState downloadAndWait()
    {
        auto started = store_->download(modelID);
        EXPECT_TRUE(pumpUntil([&] { return started.isFinished(); }));
        auto finished = store_->downloadFinished();
        EXPECT_TRUE(pumpUntil([&] { return finished.isFinished(); }, 120'000));
        return store_->state(modelID);
    }

    std::unique_ptr<NginxServer> nginx_;
    std::unique_ptr<LocalModelStore> store_;
};

TEST_F(DevelopmentPinsDownloadTest, TheTablesModelComesFromTheLoopbackMirrorsAndAWrongByteIsRefused)
{
    ASSERT_TRUE(store_->descriptor(modelID));
    EXPECT_TRUE(store_->descriptor(modelID)->isDownloadable()) << store_->descriptor(modelID)->downloadRefusal();

    // One file's bytes differ from its pin on the mirror and on the hub: nothing is installed.
    const std::string shard = "transformer/0.safetensors";
    const auto good = readFile(base / "layout" / shard);
    auto bad = good;
    bad[bad.size() / 2] ^= 0x5a;
    const fs::path onHub = nginx_->root() / "hub" / "vardel-dev/tiny-z-image/resolve" / revision / shard;
    writeFile(nginx_->root() / "files" / sha256Of(good), bad);
    writeFile(onHub, bad);
    const auto damaged = downloadAndWait();
    ASSERT_EQ(damaged.kind, LocalModelState::Kind::failed);
    EXPECT_EQ(damaged.message.rfind(shard + " was damaged in transit: " + FileDownloadError::integrityCheckFailed().what() +
                                        ".",
                                    0),
              0u)
        << damaged.message;
    EXPECT_FALSE(store_->modelDirectory(modelID));
    EXPECT_FALSE(fs::exists(base / "LocalModels" / "models" / modelID));

    // The right bytes on the mirror: the model is installed with every file as pinned.
    writeFile(nginx_->root() / "files" / sha256Of(good), good);
    ASSERT_EQ(downloadAndWait(), LocalModelState::ready());
    ASSERT_TRUE(store_->modelDirectory(modelID));
    for (const auto& path : catalogFilePaths())
        EXPECT_EQ(readFile(*store_->modelDirectory(modelID) / path), readFile(base / "layout" / path)) << path;
    EXPECT_TRUE(fs::exists(base / "LocalModels" / "sources" / "v1.json")) << "the manifest came from the asset server";
}

#endif

}  // namespace
}  // namespace vardel::test
