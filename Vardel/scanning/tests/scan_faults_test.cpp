// Scans of a project folder that changes under them: the project folder or a volume mounted inside
// it is unmounted, renamed or replaced at each stage of the scan. Whatever the scan then reports,
// it never removes a record whose file still exists somewhere the user can get back to.

#include "Vardel/scanning/tests/scan_fixture.h"

#include "Vardel/fileops/tests/test_mounts.h"
#include "Vardel/scanning/folder_enumerator.h"
#include "Vardel/placement/partial_copies.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>

namespace vardel::testing {
namespace {

namespace fs = std::filesystem;

enum class Fault {
    unmountProject,    // the project folder is a mounted volume, and it goes away
    renameProject,     // the project folder is renamed beside itself
    replaceProject,    // ... and an empty folder takes its place
    unmountSubfolder,  // a volume mounted at a subfolder goes away
    coverSubfolder,    // another volume is mounted over a subfolder, hiding its files
};
enum class When { beforeResolution, resolved, listing, applying };

struct Case {
    Fault fault;
    When when;
};

std::string name(const ::testing::TestParamInfo<Case>& info) {
    static const char* faults[] = {"UnmountProject", "RenameProject", "ReplaceProject", "UnmountSubfolder",
                                   "CoverSubfolder"};
    static const char* stages[] = {"BeforeResolution", "AfterResolution", "DuringListing", "BeforeApply"};
    return std::string(faults[static_cast<int>(info.param.fault)]) + stages[static_cast<int>(info.param.when)];
}

class ScanFaultTest : public ScanTest, public ::testing::WithParamInterface<Case> {
protected:
    void TearDown() override {
        while (!mounts.empty()) mounts.pop_back();  // the bind mounts before the drive
        ScanTest::TearDown();
    }

    bool mount(std::optional<TestMount> made, const std::string&) {
        if (!made) return false;
        mounts.push_back(std::move(*made));
        return true;
    }
    void rebookmark() {
        std::error_code ec;
        const auto bookmark = BookmarkResolver::system().makeBookmark(root, ec);
        ASSERT_TRUE(bookmark) << ec.message();
        auto context = store->newBackgroundContext();
        auto project = std::static_pointer_cast<ProjectEntity>(context->objectWithId(ProjectEntity::entityName, projectId));
        project->setFolderBookmark(bookmark->toStdString());
        context->save();
    }
    std::set<QUuid> recordIds() {
        auto context = store->newBackgroundContext();
        std::set<QUuid> ids;
        for (const auto& r : records(*context)) ids.insert(r->id());
        return ids;
    }

    std::vector<TestMount> mounts;
};

TEST_P(ScanFaultTest, NoRecordOfAFileThatStillExistsIsRemoved) {
    const Case c = GetParam();
    const fs::path base = root.parent_path();
    const fs::path drive = base / "drive";
    std::string reason;
    const bool projectCase = c.fault == Fault::unmountProject || c.fault == Fault::renameProject ||
                             c.fault == Fault::replaceProject;
    // The drive is a tmpfs outside the project; what is mounted inside the project are bind mounts
    // of its folders, so unmounting them leaves their files on the drive.
    if (!mount(TestMount::tmpfs(drive, reason), reason)) GTEST_SKIP() << reason;
    if (c.fault == Fault::unmountProject) {
        for (int i = 0; i < 6; ++i) writePng(drive / "Project" / ("sub" + std::to_string(i % 2)) / (std::to_string(i) + ".png"), "p", i);
        ASSERT_TRUE(mount(TestMount::bind(drive / "Project", root, reason), reason)) << reason;
        rebookmark();
    } else {
        for (int i = 0; i < 6; ++i) writePng(root / ("sub" + std::to_string(i % 2)) / (std::to_string(i) + ".png"), "p", i);
    }
    if (c.fault == Fault::unmountSubfolder) {
        for (int i = 0; i < 3; ++i) writePng(drive / "Archive" / ("a" + std::to_string(i) + ".png"), "a", i);
        ASSERT_TRUE(mount(TestMount::bind(drive / "Archive", root / "archive", reason), reason)) << reason;
    }
    if (c.fault == Fault::coverSubfolder) {
        for (int i = 0; i < 3; ++i) writePng(root / "archive" / ("a" + std::to_string(i) + ".png"), "a", i);
    }

    const ScanResult first = scanOk();
    if (c.fault == Fault::unmountSubfolder) {
        // A volume mounted inside the project is reported, not entered.
        ASSERT_EQ(first.warnings.size(), 1u);
        EXPECT_EQ(first.warnings[0].path, "archive");
        EXPECT_EQ(first.warnings[0].message, otherVolumeNotScanned);
    }
    const std::set<QUuid> before = recordIds();
    ASSERT_EQ(before.size(), c.fault == Fault::coverSubfolder ? 9u : 6u);

    const fs::path renamed = base / "Project-renamed";
    const auto fault = [&] {
        switch (c.fault) {
        case Fault::unmountProject: mounts.at(1).unmount(); break;
        case Fault::renameProject: fs::rename(root, renamed); break;
        case Fault::replaceProject:
            fs::rename(root, renamed);
            fs::create_directory(root);
            break;
        case Fault::unmountSubfolder: mounts.at(1).unmount(); break;
        case Fault::coverSubfolder: mount(TestMount::tmpfs(root / "archive", reason), reason); break;
        }
    };
    bool faulted = false;
    if (c.when == When::beforeResolution) {
        fault();
        faulted = true;
    } else {
        const ScanStage stage = c.when == When::resolved  ? ScanStage::resolved
                                : c.when == When::listing ? ScanStage::listing
                                                          : ScanStage::applying;
        // The stage by value: the hook runs after this block has ended.
        atStage = [&, stage](ScanStage reached) {
            if (reached != stage || faulted) return;
            faulted = true;
            fault();
        };
    }
    const ScanOutcome outcome = scan();
    atStage = nullptr;
    ASSERT_TRUE(faulted);
    if (c.fault == Fault::coverSubfolder) {
        ASSERT_EQ(mounts.size(), 2u) << reason;
    }

    // No record went: every file is still on the drive, beside the project, or under the cover.
    EXPECT_EQ(recordIds(), before);

    // What the scan says: a project folder that is no longer the resolved one is not found (the
    // refresh coordinator then shows it as unreachable); a listing that had begun is of the folder
    // it opened; a covered subfolder is reported.
    const bool replacedBeforeListing = projectCase && c.when == When::resolved;
    const bool gone = c.fault == Fault::unmountProject && c.when == When::beforeResolution;
    if (replacedBeforeListing || gone) {
        ASSERT_TRUE(std::holds_alternative<ScanFailure>(outcome));
        EXPECT_EQ(std::get<ScanFailure>(outcome), ScanFailure::folderNotFound);
    } else {
        ASSERT_TRUE(std::holds_alternative<ScanResult>(outcome)) << toString(std::get<ScanFailure>(outcome));
        const auto& result = std::get<ScanResult>(outcome);
        EXPECT_EQ(result.removed, 0);
        EXPECT_EQ(result.added, 0);
        const bool covered = c.fault == Fault::coverSubfolder && c.when != When::applying;
        if (covered) {
            ASSERT_EQ(result.warnings.size(), 1u);
            EXPECT_EQ(result.warnings[0].path, "archive");
            EXPECT_EQ(result.warnings[0].message, otherVolumeNotScanned);
        }
    }
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (Fault f : {Fault::unmountProject, Fault::renameProject, Fault::replaceProject, Fault::unmountSubfolder,
                    Fault::coverSubfolder})
        for (When w : {When::beforeResolution, When::resolved, When::listing, When::applying}) cases.push_back({f, w});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStage, ScanFaultTest, ::testing::ValuesIn(allCases()), name);

class PartialScanFaultTest : public ScanTest {};

// A watcher-triggered scan looks at a few files and trees; the project folder renamed while it
// lists them still lists as itself.
TEST_F(PartialScanFaultTest, AProjectFolderRenamedWhileAPartialScanListsRemovesNothing) {
    writePng(root / "a.png", "a", 1);
    writePng(root / "b.png", "b", 2);
    writePng(root / "sub/c.png", "c", 3);
    ASSERT_EQ(scanOk().added, 3);
    bool renamed = false;
    atStage = [&](ScanStage stage) {
        if (stage != ScanStage::listing || renamed) return;
        renamed = true;
        fs::rename(root, root.parent_path() / "Project-renamed");
    };
    const ScanResult result = scanOk(ScanScope::partial({"a.png", "b.png"}, {"sub"}));
    atStage = nullptr;
    ASSERT_TRUE(renamed);
    EXPECT_EQ(result.removed, 0);
    EXPECT_EQ(recordCount(), 3u);
}

class LeftoverCopyScanTest : public ScanTest {};

// A copy that a crash left under its hidden name is published and indexed when complete, removed
// when it was interrupted, and left alone while its writer still works on it.
TEST_F(LeftoverCopyScanTest, TheNextScanRecoversOrRemovesUnfinishedCopies) {
    const std::string png = pngBytes(8, 8, {{"parameters", a1111Parameters("survivor", 7)}});
    writeBytes(root / ("." + std::string("lost.png") + ".partial"), png);  // not this program's naming
    const std::string complete = partialCopyName("lost.png", static_cast<std::int64_t>(png.size()));
    writeBytes(root / "sub" / complete, png);
    const std::string interrupted = partialCopyName("cut.png", static_cast<std::int64_t>(png.size()));
    writeBytes(root / interrupted, png.substr(0, 20));
    writeBytes(root / ".0123abcd.partial-new", png);  // its writer stopped before it was complete
    writeBytes(root / "sub/taken.png", png);
    const std::string duplicate = partialCopyName("taken.png", static_cast<std::int64_t>(png.size()));
    writeBytes(root / "sub" / duplicate, png);
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string inUse;
    const int writer = createPartialCopy(rootFd, inUse);
    ASSERT_GE(writer, 0);

    const ScanResult result = scanOk();
    EXPECT_EQ(result.added, 2);
    auto context = store->newBackgroundContext();
    const auto byPath = recordsByPath(*context);
    ASSERT_TRUE(byPath.count("sub/lost.png"));
    EXPECT_EQ(byPath.at("sub/lost.png")->prompt(), "survivor");
    EXPECT_TRUE(byPath.count("sub/taken.png"));
    EXPECT_TRUE(fs::exists(root / "sub/lost.png"));
    EXPECT_FALSE(fs::exists(root / "sub" / complete));
    EXPECT_FALSE(fs::exists(root / interrupted));
    EXPECT_FALSE(fs::exists(root / ".0123abcd.partial-new"));
    EXPECT_FALSE(fs::exists(root / "sub" / duplicate));
    EXPECT_FALSE(fs::exists(root / "cut.png"));
    EXPECT_TRUE(fs::exists(root / inUse)) << "a copy being written is not touched";
    EXPECT_TRUE(fs::exists(root / ".lost.png.partial")) << "another program's file is not touched";
    ::close(writer);
    ::close(rootFd);
}

}  // namespace
}  // namespace vardel::testing
