// The import sheet's model on real folders: what it says of each folder, the free space of a real
// (full) file system, the store's work it follows and the outcome of an import.
#include "Vardel/local/local_generation_timing.h"
#include "Vardel/support/byte_count_text.h"
#include "Vardel/localform/import_model_sheet_model.h"
#include "Vardel/localform/tests/fake_model_store.h"
#include "Vardel/modelstore/disk_space.h"
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/support/testing/event_pump.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace vardel::test {

namespace {
namespace import_sheet_model_test {

namespace fs = std::filesystem;

// Id of the family that a sheet built without one starts on: the tests expect it as the started
// operation's id and use it as the key into the store's states, imported records and conversion
// errors.
const std::string family = "flux2-klein-9b-imported";

// Each test gets a temporary folder of its own and a fake store that lets it set free space,
// running work, reservations and the outcome of an import by hand. The store's root is only a path
// here, so a test that measures space has to climb to a folder that exists. A model takes a
// pointer to the store, so it has to be gone before the fixture is.
class ImportSheetModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = fs::path(dir.path().toStdString());
        store.root = base / "data" / "Vardel" / "LocalModels";  // not made yet
        // The sheet's judgement of folders must not hang on how full the machine's own disk is; the
        // one test about free space measures a real (full) file system itself.
        store.capacity = [](const fs::path&) { return std::int64_t(64) << 30; };
    }
    // Makes the folder under the test's own and writes a few bytes into each named file; an empty
    // list gives an empty folder. Calling it again with the same name is fine, as the looping
    // tests do: the folder is kept and the files are written anew.
    fs::path folderWith(const std::string& name, std::vector<std::string> files) {
        const fs::path folder = base / name;
        fs::create_directories(folder);
        for (const auto& f : files) std::ofstream(folder / f) << "weights";
        return folder;
    }
    QTemporaryDir dir;
    fs::path base;
    FakeModelStore store;
};

// A refused folder stays chosen, so the sheet can show the path beside its problem. With 64 GiB
// free and an idle store, the folder's problem is the only thing here that can hold Import back,
// which is why canImport() has to be its exact opposite.
TEST_F(ImportSheetModelTest, EachFolderIsJudgedBeforeAnythingStarts) {
    // A symlink's target need not exist when the link is made, so a link can name itself and a can
    // point to b before b is there. Following either one never reaches a folder, and the sheet has
    // to answer with a problem instead of an exception.
    const fs::path loop = base / "loop";
    fs::create_symlink(loop, loop);
    const fs::path a = base / "a", b = base / "b";
    fs::create_symlink(b, a);
    fs::create_symlink(a, b);
    const fs::path file = folderWith("plain", {"model.safetensors"}) / "model.safetensors";
    const fs::path odd = base / std::string("r\xff\xfe" "lease");  // not UTF-8: bytes are names here
    fs::create_directories(odd);
    std::ofstream(odd / std::string("\xe9t\xe9.safetensors")) << "w";
    struct Case {
        const char* name;
        fs::path folder;
        std::optional<std::string> problem;
    };
    // No problem means the folder is accepted. A folder holding nothing but .DS_Store is accepted
    // too: the check asks whether there are entries, hidden ones included, and not whether they
    // are model files.
    const Case cases[] = {
        {"the right files", folderWith("release", {"model_index.json", "transformer.safetensors"}), std::nullopt},
        {"missing", base / "gone", "The folder could not be found."},
        {"a single file", file, "Choose the folder that holds the model's files, not a single file."},
        {"empty", folderWith("empty", {}), "The folder is empty or cannot be read."},
        {"only hidden entries", folderWith("hidden", {".DS_Store"}), std::nullopt},
        {"a link to itself", loop, "The folder is empty or cannot be read."},
        {"two links in a ring", a, "The folder is empty or cannot be read."},
        {"a name that is not UTF-8", odd, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model for each case, so that no choice or problem is carried over from the
        // folder before.
        ImportModelSheetModel m(&store, std::nullopt);
        m.chooseFolder(c.folder);
        EXPECT_EQ(m.folder(), std::optional<fs::path>(c.folder));
        EXPECT_EQ(m.folderProblem(), c.problem);
        EXPECT_EQ(m.canImport(), !c.problem.has_value());
    }
}

TEST_F(ImportSheetModelTest, AFolderThatCannotBeListedIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root lists a mode-000 folder all the same; run as another user";
    const fs::path locked = folderWith("locked", {"model.safetensors"});
    // The folder is locked only while chooseFolder() looks at it. The rights come back before the
    // expectations, so that the temporary folder can be removed whatever they say, and the refusal
    // read afterwards is the one made at the time of choosing.
    fs::permissions(locked, fs::perms::none);
    ImportModelSheetModel m(&store, std::nullopt);
    m.chooseFolder(locked);
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(m.folderProblem(), std::optional<std::string>("The folder is empty or cannot be read."));
    EXPECT_FALSE(m.canImport());
}

// Mounting needs rights that an ordinary user lacks, so the test skips itself where it may not
// mount. Elsewhere it fills a 1 MiB tmpfs and lets the sheet measure that.
TEST_F(ImportSheetModelTest, AFullFileSystemTurnsTheFreeSpaceLineAndBlocksImport) {
    const fs::path mountPoint = base / "small";
    fs::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno) << ")";
    // Unmounts at every way out of the test body, a failed assertion included, and before the
    // fixture removes the temporary folder around the mount point. MNT_DETACH takes the mount away
    // even if something still holds it open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    {
        std::ofstream fill(mountPoint / "fill");
        std::string block(64 * 1024, 'x');
        // The flush after each 64 KiB block hands the data to the file system at once, so a full
        // disk ends the loop instead of hiding in the stream's buffer. A block fails only when
        // less than a block is free, hence the limit of 64 * 1024 expected below.
        while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {
        }
    }
    // Neither folder below the mount point exists, so the measurement has to walk up to the mount
    // point itself; stopping at the missing path would give no answer about this file system.
    store.root = mountPoint / "Vardel" / "LocalModels";
    store.capacity = [](const fs::path& p) { return availableCapacity(p); };
    ImportModelSheetModel m(&store, std::nullopt);
    m.chooseFolder(folderWith("release", {"model_index.json"}));
    EXPECT_LT(m.availableBytes(), 64 * 1024) << "measured on the nearest folder that exists, the full tmpfs";
    EXPECT_EQ(m.freeSpaceText(), "Needs about 11.07 GB free, but only " + fileSizeText(m.availableBytes()) +
                                     " is available.");
    EXPECT_FALSE(m.canImport());
    EXPECT_EQ(nearestExistingFolder(store.root), mountPoint);
}

// The limit is inclusive: 11,073,741,824 bytes free for 11,073,741,824 needed is enough. Both
// print as 11.07 GB, since the text counts a GB as 1,000,000,000 bytes.
TEST_F(ImportSheetModelTest, EnoughSpaceIsExactlyWhatIsNeeded) {
    std::int64_t free = 0;
    // Reads the variable by reference, so the test can change the free space after the model is
    // built; refreshAvailableBytes() then takes in the new number.
    store.capacity = [&](const fs::path&) { return free; };
    ImportModelSheetModel m(&store, std::nullopt);
    m.chooseFolder(folderWith("release", {"model_index.json"}));
    EXPECT_EQ(m.requiredBytes(), 11'073'741'824);
    free = m.requiredBytes();
    m.refreshAvailableBytes();
    EXPECT_EQ(m.freeSpaceText(), "Needs about 11.07 GB free; 11.07 GB available.");
    EXPECT_TRUE(m.canImport());
    // From here each obstacle is removed before the next is set, so every refusal has a single
    // cause. No refresh is called in between: canImport() follows the store's present state. The
    // model in use is not even the one being imported.
    store.inUse = {"z-image-turbo-q4"};
    EXPECT_FALSE(m.canImport()) << "any local generation job keeps Import disabled";
    EXPECT_TRUE(m.modelsInUse());
    store.inUse.clear();
    store.heldReservation = LocalModelReservation{QUuid::createUuid(), LocalModelReservation::Download{"z-image-base-q4"}};
    EXPECT_FALSE(m.canImport());
    EXPECT_TRUE(m.otherWorkInProgress());
    store.heldReservation.reset();
    store.importsModels = false;
    EXPECT_EQ(m.unavailableReason(), std::optional<std::string>("This build cannot import models"));
    EXPECT_FALSE(m.canImport());
}

TEST_F(ImportSheetModelTest, AnImportsFailureShowsAndACancelShowsNothing) {
    // A null failure lets the import succeed. An error and a finished sheet exclude each other,
    // and a cancel gives neither, which leaves the sheet as it was before the import.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::optional<std::string> error;
        bool finished;
    };
    const Case cases[] = {
        {"the files are all there", nullptr, std::nullopt, true},
        {"a file is missing",
         std::make_exception_ptr(LocalModelTransferError::incomplete("FLUX.2 Klein 9B", {"vae/diffusion_pytorch_model.safetensors"})),
         LocalModelTransferError::incomplete("FLUX.2 Klein 9B", {"vae/diffusion_pytorch_model.safetensors"}).what(), false},
        {"cancelled", std::make_exception_ptr(LocalModelImportCancelled()), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives the loop's models, so its list is emptied for the count of exactly
        // one operation to hold in each round.
        store.operations.clear();
        ImportModelSheetModel m(&store, std::nullopt);
        m.chooseFolder(folderWith("release", {"model_index.json"}));
        auto done = m.startImport();
        ASSERT_EQ(store.operations.size(), 1u);
        EXPECT_EQ(store.operations.front().id, family);
        store.finishOldest(c.failure);
        // The operation's end reaches the model through the event loop, so error() and
        // isFinished() are read only once the future has finished.
        ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }, 5000));
        EXPECT_EQ(m.error(), c.error);
        EXPECT_EQ(m.isFinished(), c.finished);
    }
}

TEST_F(ImportSheetModelTest, ASheetOpenedWhileAnImportRunsFollowsItToTheEnd) {
    // Held by pointer so that the sheet can be destroyed in the middle of its own import.
    auto first = std::make_unique<ImportModelSheetModel>(&store, std::nullopt);
    first->chooseFolder(folderWith("release", {"model_index.json"}));
    auto done = first->startImport();
    store.setState(family, LocalModelState::validating());
    store.setState(family, LocalModelState::converting(2'000'000'000, 8'000'000'000));
    first.reset();  // "Close": the import goes on in the store

    // Built with a family, the sheet offers no choice of one. It never started an import itself:
    // that it is importing, and the 2 of 8 GB that make 0.25, come from the store's state alone.
    ImportModelSheetModel second(&store, ImportableModelFamily::all().front());
    EXPECT_FALSE(second.choosesFamily());
    EXPECT_TRUE(second.isImporting());
    ASSERT_TRUE(second.progress());
    EXPECT_EQ(second.progress()->text, "Preparing for this computer: 2 GB of 8 GB");
    EXPECT_DOUBLE_EQ(second.progress()->fraction, 0.25);
    // An id that no family has is ignored and the current family stays.
    second.selectFamily("no-such-family");
    EXPECT_EQ(second.family().id, family);

    // Counts past the total (a file grew while it was read) stay a full bar; a zero total counts as 1.
    store.setState(family, LocalModelState::converting(9'000'000'000, 8'000'000'000));
    EXPECT_DOUBLE_EQ(second.progress()->fraction, 1.0);
    store.setState(family, LocalModelState::converting(0, 0));
    EXPECT_DOUBLE_EQ(second.progress()->fraction, 0.0);

    // The record goes in before the state turns ready, because a sheet that sees ready judges by
    // the record whether an import succeeded. This one had none when it opened, so it finishes.
    store.importedRecords[family] = ImportedModelInfo{{{"model_index.json", 2, "ab"}}, "digest", "rev", QDateTime::currentDateTimeUtc()};
    store.setState(family, LocalModelState::ready());
    EXPECT_TRUE(second.isFinished());
    EXPECT_FALSE(second.error());
    // The state was set by hand, so the operation begun by the first sheet is still open. It is
    // ended here, while the store and the test's variables are still alive.
    store.finishOldest();
    pumpUntil([&] { return done.isFinished(); }, 5000);  // the first sheet's continuation finds it gone

    // A check that ends on the same record shows the store's last import failure instead.
    ImportModelSheetModel third(&store, ImportableModelFamily::all().front());
    // The third sheet opened with the record already there, so a ready state with that same record
    // is no new import. The error is stored before the states change, so that it can be found when
    // ready arrives.
    store.conversionErrors[family] = "The release is not FLUX.2 klein 9B.";
    store.setState(family, LocalModelState::verifying(1, 2));
    store.setState(family, LocalModelState::ready());
    EXPECT_FALSE(third.isFinished());
    EXPECT_EQ(third.error(), std::optional<std::string>("The release is not FLUX.2 klein 9B."));
}

}  // namespace import_sheet_model_test
}  // namespace

}  // namespace vardel::test
