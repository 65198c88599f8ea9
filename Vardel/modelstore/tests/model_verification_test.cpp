/*
 * Builds a small model store in a temporary folder, then damages, replaces or deletes files in it
 * and checks what verification reports, deletes, relinks and logs. Catalogue models are tested
 * against blobs that two models can share, while an imported model is tested against the record
 * passed with it. The fixture installs both catalogue models before each of its tests, so a test
 * only has to make its own change and run one verification. The remaining tests cover hashing:
 * that it overlaps across threads away from the event loop, and that digests come back in input
 * order.
 */
#include "Vardel/modelstore/model_verification.h"

#include "Vardel/support/app_logger.h"
#include "storage_test_models.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QThread>
#include <QTimer>

#include <condition_variable>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using DiskState = LocalModelStorage::DiskState;

class VerificationTest : public ::testing::Test {
protected:
    // All blobs are stored before either model is installed, because installed files are hard
    // links of blobs and need them as link targets.
    void SetUp() override
    {
        models_.storeBlobs(storage_, models_.alpha);
        models_.storeBlobs(storage_, models_.beta);
        storage_.install(models_.alpha);
        storage_.install(models_.beta);
    }
    fs::path root() const { return folder_.root() / "LocalModels"; }

    // Changes one byte in the middle of the file and leaves its size as it was, so only a content
    // check can notice. The file must exist and must not be empty, since an empty one has no
    // middle byte to index.
    void damage(const fs::path& file) const
    {
        auto bytes = test::readFile(file);
        // XOR with a non-zero mask gives a different value for any byte: 0x41 becomes 0x61, and
        // 0x61 becomes 0x41. Calling this twice on one file would therefore undo the damage.
        bytes[bytes.size() / 2] ^= 0x20;
        // In place, so every hard link of the blob sees the damaged byte.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        // Opening with both in and out does not truncate, so seeking and writing one byte leaves
        // the rest of the content in place.
        out.seekp(static_cast<std::streamoff>(bytes.size() / 2));
        out.put(bytes[bytes.size() / 2]);
    }

    // Declaration order matters: the initialiser of storage_ uses both folder_ and models_, so
    // they must be constructed before it. Destruction runs in reverse, which keeps the folder
    // alive until the storage is gone.
    test::TemporaryFolder folder_;
    test::StorageFixtureModels models_;
    LocalModelStorage storage_ = models_.storage(folder_.root() / "LocalModels");
};

TEST_F(VerificationTest, IntactModelIsIntactAndLogged)
{
    ScopedLogCapture capture;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    VerificationOptions options;
    options.progress = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
    const auto outcome = verifyCatalogueModel(storage_, models_.alpha, options);
    EXPECT_EQ(outcome.result, LocalModelVerificationResult::intact());
    EXPECT_TRUE(outcome.removedModelIDs.empty());
    ASSERT_EQ(capture.lines("Generation").size(), 1u);
    EXPECT_EQ(capture.lines("Generation")[0].message, "Local model alpha verified (0 restored)");
    // Progress by whole files, from 0 to the distinct bytes of the model.
    std::int64_t distinct = 0;
    for (const auto& f : models_.alpha.blobFiles()) distinct += f.size;
    // One call reports the start at 0 and one follows for each blob file, so a model with three
    // blob files would give four entries.
    ASSERT_EQ(progress.size(), models_.alpha.blobFiles().size() + 1);
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, distinct));
    EXPECT_EQ(progress.back(), std::make_pair(distinct, distinct));
}

TEST_F(VerificationTest, FileReplacedByACopyIsRestoredFromItsBlob)
{
    const auto& file = models_.alpha.files[2];
    const auto path = storage_.modelDirectory("alpha") / file.path;
    // The old name is removed first because writing through it could change the blob that shares
    // its data. The new file has equal bytes but is a separate file on disk.
    fs::remove(path);
    test::writeFile(path, models_.bytes.at(file.sha256));
    ScopedLogCapture capture;
    const auto outcome = verifyCatalogueModel(storage_, models_.alpha, {});
    EXPECT_EQ(outcome.result, LocalModelVerificationResult::restored({file.path}));
    // Compares file identity, not content: the bytes matched before verification too, so only this
    // shows that the hard link is back.
    EXPECT_TRUE(LocalModelStorage::isSameFile(path, storage_.blobURL(file.sha256)));
    EXPECT_EQ(capture.lines("Generation").at(0).message, "Local model alpha verified (1 restored)");
}

// One changed byte in a blob that two models share removes both models and that blob, keeps the
// other blobs, and the job's text asks for a new download.
TEST_F(VerificationTest, DamagedSharedBlobRemovesBothSharers)
{
    // This file belongs to both models under the same relative path, which is why verifying alpha
    // reports a path taken from beta.
    const auto& shared = models_.beta.files[1];
    damage(storage_.blobURL(shared.sha256));
    ScopedLogCapture capture;
    const auto outcome = verifyCatalogueModel(storage_, models_.alpha, {});
    EXPECT_EQ(outcome.result, LocalModelVerificationResult::removed({shared.path}));
    EXPECT_EQ(outcome.removedModelIDs, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_FALSE(fs::exists(storage_.blobURL(shared.sha256)));
    EXPECT_TRUE(fs::exists(storage_.blobURL(models_.alpha.files[0].sha256)));
    EXPECT_TRUE(fs::exists(storage_.blobURL(models_.beta.files[0].sha256)));
    const auto states = storage_.scan({}, false, false);
    EXPECT_EQ(states.at("alpha").kind, DiskState::Kind::notInstalled);
    EXPECT_EQ(states.at("beta").kind, DiskState::Kind::notInstalled);
    EXPECT_FALSE(fs::exists(root() / "models" / "alpha"));
    EXPECT_FALSE(fs::exists(root() / "models" / "beta"));
    EXPECT_EQ(capture.lines("Generation").at(0).message, "Local model alpha: 1 damaged file(s) removed");
    EXPECT_EQ(capture.lines("Generation").at(0).level, LogLevel::error);
    EXPECT_EQ(damagedFilesMessage("Alpha Model", false),
              "Some files of Alpha Model were damaged and have been removed. Download it again to repair it.");
}

TEST_F(VerificationTest, ImportedModelIsCheckedAsAWhole)
{
    // The change runs after installation and may edit the installed folder or the in-memory
    // record; the manifest already on disk is not touched by it. The kept flag covers the model
    // folder and the manifest together.
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, ImportedRecord& record)> change;
        LocalModelVerificationResult expected;
        bool kept;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"intact", [](const fs::path&, ImportedRecord&) {}, LocalModelVerificationResult::intact(), true,
         "Imported model flux2-klein-9b.imported verified"},
        {"one file missing", [](const fs::path& dir, ImportedRecord&) { fs::remove(dir / "model_index.json"); },
         LocalModelVerificationResult::removed({"model_index.json"}), false,
         "Imported model flux2-klein-9b.imported: 1 damaged file(s), model removed"},
        {"one byte changed",
         [this](const fs::path& dir, ImportedRecord&) { damage(dir / "transformer/model.safetensors"); },
         LocalModelVerificationResult::removed({"transformer/model.safetensors"}), false,
         "Imported model flux2-klein-9b.imported: 1 damaged file(s), model removed"},
        {"record that lists no files", [](const fs::path&, ImportedRecord& r) { r.files.clear(); },
         LocalModelVerificationResult::intact(), true, "Imported model flux2-klein-9b.imported verified"},
        {"record path leaving the folder",
         [](const fs::path&, ImportedRecord& r) { r.files[0].path = "../../blobs/x"; },
         LocalModelVerificationResult::removed({"../../blobs/x"}), false,
         "Imported model flux2-klein-9b.imported: 1 damaged file(s), model removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = storage_.newConversionDirectory();
        auto record = models_.writeConversion(dir, 1);
        // Each case reuses the same model id. After a case that keeps the model, the next
        // installation therefore runs over an existing one.
        storage_.installImported(models_.family, dir, record);
        c.change(storage_.modelDirectory(models_.family.id), record);
        // Capturing starts after installation, so the first captured line comes from the
        // verification.
        ScopedLogCapture capture;
        const auto outcome = verifyImportedModel(storage_, models_.family.id, record, {});
        EXPECT_EQ(outcome.result, c.expected);
        EXPECT_EQ(fs::exists(storage_.modelDirectory(models_.family.id)), c.kept);
        EXPECT_EQ(fs::exists(storage_.manifestURL(models_.family.id)), c.kept);
        EXPECT_EQ(capture.lines("Generation").at(0).message, c.log);
    }
    EXPECT_EQ(damagedFilesMessage("FLUX.2 klein 9B", true),
              "Some files of FLUX.2 klein 9B were damaged and have been removed. Import it again to repair it.");
}

TEST(ModelIDsSharingBlobs, InCatalogueOrder)
{
    test::StorageFixtureModels m;
    const std::vector<CatalogueModel> catalogue{m.beta, m.alpha};
    // The result follows the catalogue, not the alphabet: beta is listed first here, so it comes
    // first.
    EXPECT_EQ(modelIDsSharingBlobs(catalogue, {m.alpha.files[1].sha256}), (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_EQ(modelIDsSharingBlobs(catalogue, {asciiLower(m.alpha.files[0].sha256)}), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(modelIDsSharingBlobs(catalogue, {std::string(64, '0')}).empty());
}

// Several files are hashed at the same time, never on the GUI thread, and the GUI thread's event
// loop keeps running while they are.
TEST_F(VerificationTest, FilesAreHashedInParallelOffTheGUIThread)
{
    const auto guiThread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int peak = 0;
    bool onGUIThread = false;
    std::atomic<bool> eventLoopRan{false};
    VerificationOptions options;
    options.parallelFiles = 3;
    const auto inner = defaultFileHasher();
    options.hasher = [&](const fs::path& file, std::stop_token stop) {
        {
            std::unique_lock lock(mutex);
            if (std::this_thread::get_id() == guiThread) onGUIThread = true;
            // The peak never falls, so once two hashers have overlapped and the event has run,
            // later files pass the wait at once. Waiting releases the mutex, which lets a second
            // hasher enter and raise the count.
            peak = std::max(peak, ++running);
            changed.notify_all();
            // Hold the first files until a second one runs and the GUI thread has handled an event;
            // a verification that hashed one file at a time or blocked the GUI thread would stay here
            // until the bound and fail below.
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return peak >= 2 && eventLoopRan.load(); });
        }
        // Hashing happens outside the mutex; holding it here would force the files through one at
        // a time.
        auto digest = inner(file, stop);
        std::lock_guard lock(mutex);
        --running;
        return digest;
    };
    // This fires only when the loop below processes events, so it proves that starting the
    // verification returned without blocking this thread.
    QTimer::singleShot(0, [&] {
        eventLoopRan = true;
        // The flag is set before the mutex is taken. A waiter then either sees it in its check or
        // is already asleep and receives the notification, so the wake-up cannot be lost.
        std::lock_guard lock(mutex);
        changed.notify_all();
    });
    auto future = startCatalogueVerification(storage_, models_.alpha, options);
    QFutureWatcher<VerificationOutcome> watcher;
    bool finished = false;
    // Connected before the future is set, so that a quick finish is not missed. The handler runs
    // on this thread during event processing, so a plain bool is enough.
    QObject::connect(&watcher, &QFutureWatcher<VerificationOutcome>::finished, [&] { finished = true; });
    watcher.setFuture(future);
    while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(future.result().result, LocalModelVerificationResult::intact());
    EXPECT_FALSE(onGUIThread);
    EXPECT_TRUE(eventLoopRan.load());
    EXPECT_GE(peak, 2);
}

TEST(HashFiles, DigestsInTheGivenOrderWithUnreadableFilesAsNone)
{
    test::TemporaryFolder folder;
    std::vector<fs::path> files;
    std::vector<std::int64_t> sizes;
    std::vector<std::optional<std::string>> expected;
    for (int i = 0; i < 9; ++i) {
        // Sizes cycle through 1000, 6000, 11000 and 16000 bytes, so parallel workers may finish
        // out of order while the digests must still match their input positions.
        const auto bytes = test::randomBytes(1000 + 5000 * (i % 4), i);
        files.push_back(folder.root() / ("f" + std::to_string(i)));
        test::writeFile(files.back(), bytes);
        sizes.push_back(static_cast<std::int64_t>(bytes.size()));
        expected.push_back(test::sha256Of(bytes));
    }
    // The tenth entry has a size but no file; it must yield an empty optional in its own place
    // without disturbing the other nine.
    files.push_back(folder.root() / "missing");
    sizes.push_back(10);
    expected.push_back(std::nullopt);
    // The widths cover one file at a time, fewer workers than files, and more workers than the ten
    // files.
    for (unsigned width : {1u, 3u, 16u}) {
        VerificationOptions options;
        options.parallelFiles = width;
        EXPECT_EQ(hashFiles(files, sizes, options), expected) << width;
    }
}

}  // namespace
}  // namespace vardel
