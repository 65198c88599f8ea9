#pragma once

// Catalogue models for the store's tests: two models in the real eleven-file layout that share
// their tokenizer files, with the bytes of every file, served from a folder laid out like the
// hub's ("<repository>/resolve/<revision>/<path>") by a loopback server.

#include "Vardel/local/local_model_catalog.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/support/testing/event_pump.h"
#include "modelstore_test_support.h"

#include <QFuture>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>

namespace vardel {
// Readable states in test failures.
inline void PrintTo(const LocalModelState& s, std::ostream* out)
{
    static const char* const names[] = {"notInstalled", "downloading", "importing", "verifying",
                                        "converting",   "failed",      "validating", "ready"};
    *out << names[static_cast<int>(s.kind)] << "(resumable " << s.resumableBytes << ", " << s.completedBytes << "/"
         << s.totalBytes << (s.message.empty() ? "" : ", ") << s.message << ")";
}
}  // namespace vardel

namespace vardel::test {

struct StoreCatalog {
    std::map<std::string, std::string> bytes;  // digest to contents
    LocalModelDescriptor alpha;
    LocalModelDescriptor beta;

    static constexpr const char* revision = "0123456789abcdef0123456789abcdef01234567";

    explicit StoreCatalog(unsigned seed = 1)
    {
        alpha = model("alpha", "Alpha 10", "org/alpha", seed * 100, {});
        // beta shares alpha's tokenizer files (the same bytes at the same paths).
        std::map<std::string, LocalModelFile> shared;
        for (const auto& file : alpha.catalogOrigin()->files)
            if (file.path.rfind("tokenizer/", 0) == 0) shared[file.path] = file;
        beta = model("beta", "Alpha 2", "org/beta", seed * 100 + 50, shared);
    }

    LocalModelDescriptor model(const std::string& id, const std::string& name, const std::string& repository, unsigned seed,
                               const std::map<std::string, LocalModelFile>& shared)
    {
        LocalModelDescriptor d;
        d.id = id;
        d.displayName = name;
        d.summary = "A test model";
        d.family = LocalModelFamily::zImageTurbo;
        LocalModelDescriptor::Catalog origin;
        origin.source = {repository, revision};
        unsigned n = 0;
        for (const auto& path : catalogFilePaths()) {
            if (auto it = shared.find(path); it != shared.end()) {
                origin.files.push_back(it->second);
                continue;
            }
            // The first file is large enough for a slow server to be stopped half way.
            const auto data = randomBytes(n == 0 ? 200000 : 3000 + 700 * n, seed + n);
            ++n;
            const auto sha = sha256Of(data);
            bytes[sha] = data;
            origin.files.push_back({path, static_cast<std::int64_t>(data.size()), sha});
        }
        d.origin = origin;
        d.license = {"Test licence", "https://example.com/terms", std::nullopt};
        return d;
    }

    std::vector<LocalModelDescriptor> catalog() const { return {alpha, beta}; }

    // The bytes of the model's distinct files whose blob lies under root.
    static std::int64_t blobBytes(const LocalModelDescriptor& model, const std::filesystem::path& root)
    {
        std::int64_t bytes = 0;
        for (const auto& file : model.blobFiles())
            if (std::filesystem::exists(root / "blobs" / file.sha256)) bytes += file.size;
        return bytes;
    }

    // Writes the models' files as the hub lays them out under root.
    void publish(const std::filesystem::path& root, const LocalModelDescriptor& model) const
    {
        const auto& origin = *model.catalogOrigin();
        for (const auto& file : origin.files)
            writeFile(root / origin.source.repository / "resolve" / origin.source.revision / file.path, bytes.at(file.sha256));
    }
};

// The pin table whose hub is the given address (a loopback server), for as long as it lives.
class ScopedHub {
public:
    explicit ScopedHub(const std::string& base)
    {
        auto table = std::make_shared<LocalModelPinTable>();
        table->hubBaseURL = base;
        LocalModelPinTable::replaceCurrent(table);
    }
    ~ScopedHub() { LocalModelPinTable::replaceCurrent(nullptr); }
    ScopedHub(const ScopedHub&) = delete;
    ScopedHub& operator=(const ScopedHub&) = delete;
};

// The models that queued or running generation jobs use, as the generation service reports them.
// Stands in for the local generation service where a test needs a model "in use" without a job.
class ModelsInUse : public LocalModelUseCoordinating {
public:
    std::set<std::string> ids;
    std::set<std::string> modelIDsInUse() const override { return ids; }
};

// Waits for a future of the GUI thread; true when it finished within the time.
template <typename T>
bool waitFor(const QFuture<T>& future, int timeoutMs = 60000)
{
    return pumpUntil([&] { return future.isFinished(); }, timeoutMs);
}

// The text of the exception a finished future carries; empty when it has none.
template <typename T>
std::string failureText(QFuture<T> future)
{
    try {
        future.waitForFinished();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

template <typename E, typename T>
std::optional<E> failure(QFuture<T> future)
{
    try {
        future.waitForFinished();
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// Starts a download and waits for its outcome.
inline LocalModelState downloadAndWait(LocalModelStore& store, const std::string& id)
{
    auto started = store.download(id);
    EXPECT_TRUE(waitFor(started));
    EXPECT_EQ(failureText(started), "");
    EXPECT_TRUE(waitFor(store.downloadFinished()));
    return store.state(id);
}

}  // namespace vardel::test
