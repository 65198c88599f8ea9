#pragma once

// Two small catalogue models that share one file, and an importable family, with the bytes of every
// file, for the storage, verification and crash tests.

#include "Vardel/modelstore/local_model_storage.h"
#include "modelstore_test_support.h"

#include <map>

namespace vardel::test {

struct StorageFixtureModels {
    std::map<std::string, std::string> bytes;  // digest to contents
    CatalogueModel alpha;
    CatalogueModel beta;
    ImportedFamily family{"flux2-klein-9b.imported", "FLUX Non-Commercial License", "https://example.com/licence"};

    StorageFixtureModels()
    {
        const auto add = [this](const std::string& path, std::size_t size, unsigned seed) {
            const auto data = randomBytes(size, seed);
            const auto sha = sha256Of(data);
            bytes[sha] = data;
            return ModelFile{path, static_cast<std::int64_t>(size), sha};
        };
        const auto shared = add("text_encoder/model.safetensors", 40000, 1);
        alpha = {"alpha", "org/alpha", "rev-1",
                 {add("transformer/diffusion.safetensors", 70000, 2), shared, add("vae/vae.safetensors", 9000, 3),
                  add("tokenizer/tokenizer.json", 300, 4)}};
        beta = {"beta", "org/beta", "rev-7", {add("transformer/beta.safetensors", 50000, 5), shared}};
        // The same bytes under a second path of one model count once.
        alpha.files.push_back({"tokenizer/copy.json", alpha.files[3].size, alpha.files[3].sha256});
    }

    LocalModelStorage storage(const std::filesystem::path& root, LocalModelStorage::Hooks hooks = {}) const
    {
        return LocalModelStorage(root, {alpha, beta}, {family}, std::move(hooks));
    }

    // Puts every distinct file of model into "blobs" as a finished download would.
    void storeBlobs(LocalModelStorage& storage, const CatalogueModel& model) const
    {
        for (const auto& file : model.blobFiles()) {
            if (std::filesystem::exists(storage.blobURL(file.sha256))) continue;
            writeFile(storage.partialURL(file.sha256), bytes.at(file.sha256));
            storage.promotePartial(file.sha256);
        }
    }

    // A finished conversion folder with two files, and its record.
    ImportedRecord writeConversion(const std::filesystem::path& dir, unsigned seed) const
    {
        ImportedRecord record;
        for (const auto& [path, size] : std::vector<std::pair<std::string, std::size_t>>{
                 {"transformer/model.safetensors", 20000}, {"model_index.json", 120}}) {
            const auto data = randomBytes(size + seed, seed * 10 + size);
            writeFile(dir / path, data);
            record.files.push_back({path, static_cast<std::int64_t>(data.size()), sha256Of(data)});
        }
        record.contentDigest = "digest-" + std::to_string(seed);
        record.libraryRevision = "lumagen-1";
        record.importedAt = QDateTime::fromString(QString::fromStdString("2026-12-01T10:00:0" + std::to_string(seed % 10) + "Z"), Qt::ISODate);
        return record;
    }
};

}  // namespace vardel::test
