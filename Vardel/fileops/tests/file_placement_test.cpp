/*
 * Tries the placement helpers on real files in a temporary project folder: choosing a free name,
 * moving without replacing, and writing a new file under a checked name. The moves announce
 * themselves in ExpectedFileChanges::shared(), one process-wide record of changes that a watcher
 * should know as the program's own, so the checks look at the disk and at that record together.
 * Further tests drive local ExpectedFileChanges objects with made-up times instead of sleeping,
 * and a FolderOperationTracker in memory alone.
 */
#include "Vardel/placement/expected_file_changes.h"
#include "Vardel/placement/file_placement.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/placement/media_file_operation.h"

#include "Vardel/scanning/tests/media_files.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using testing::writeBytes;
using namespace std::chrono_literals;

// The project is a subfolder of the temporary one, which leaves room beside it for targets outside
// the project, such as the Outside folder of the write test.
class FilePlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = fs::path(dir.path().toStdString()) / "Project";
        fs::create_directories(root);
    }
    QTemporaryDir dir;
    fs::path root;
    // A fresh id for each test keeps its counts in the shared record apart from those of other
    // tests, since announcements are looked up by path and project.
    QUuid project = QUuid::createUuid();
};

TEST_F(FilePlacementTest, UniqueNames) {
    EXPECT_EQ(uniqueFileName("free.png", root, true, false), "free.png");
    writeBytes(root / "shot.png", "1");
    EXPECT_EQ(uniqueFileName("shot.png", root, true, false), "shot 2.png");
    EXPECT_EQ(uniqueFileName("shot.png", root, true, true), "shot_2.png");
    writeBytes(root / "shot 2.png", "2");
    writeBytes(root / "shot 3.png", "3");
    EXPECT_EQ(uniqueFileName("shot.png", root, true, false), "shot 4.png");
    // With the third argument false the extension is not split off, so the number goes to the very
    // end: shot.png gives "shot.png 2". That suits folder names such as Folder 2.
    EXPECT_EQ(uniqueFileName("shot.png", root, false, false), "shot.png 2");
    fs::create_directories(root / "Folder");
    EXPECT_EQ(uniqueFileName("Folder", root, false, false), "Folder 2");
    writeBytes(root / "a.tar.gz", "");
    EXPECT_EQ(uniqueFileName("a.tar.gz", root, true, false), "a.tar 2.gz");
    fs::create_symlink(root / "nowhere", root / "dangling.png");  // a link takes its name too
    // The link's target does not exist, so a check that follows links would call the name free;
    // the lookup has to see the link itself.
    EXPECT_EQ(uniqueFileName("dangling.png", root, true, false), "dangling 2.png");
}

TEST_F(FilePlacementTest, MovesNeverReplaceAndAreAnnouncedOnlyWhileTheyHappen) {
    writeBytes(root / "a.png", "A");
    writeBytes(root / "b.png", "B");
    EXPECT_FALSE(moveItemExpectingChanges(root / "a.png", root / "b.png", project));
    std::ifstream kept(root / "b.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "B");
    EXPECT_TRUE(fs::exists(root / "a.png"));
    // A refused move may leave no announcement behind: consume() would later answer true for a
    // change to this path that the program did not make.
    EXPECT_EQ(ExpectedFileChanges::shared().pendingCount(root / "a.png", project), 0);
    ASSERT_TRUE(moveItemExpectingChanges(root / "a.png", root / "c.png", project));
    EXPECT_TRUE(ExpectedFileChanges::shared().consume((root / "c.png").string(), project, ExpectedFileChanges::Clock::now()));
    ASSERT_TRUE(moveItemExpectingChanges(root / "c.png", root / "d.png", std::nullopt));
    EXPECT_EQ(ExpectedFileChanges::shared().pendingCount(root / "d.png", project), 0);
}

// A file brought into the project from another file system: the plain placement move refuses
// (EXDEV) and leaves everything as it was; the media service's move copies to a hidden temporary
// name, flushes, renames without replacing, compares, and only then removes the source.
TEST_F(FilePlacementTest, MovingAFileInFromAnotherFileSystem) {
    QTemporaryDir other(QStringLiteral("/dev/shm/vardel-placement-XXXXXX"));
    if (!other.isValid()) GTEST_SKIP() << "no /dev/shm to stand for a second file system";
    const fs::path outside(other.path().toStdString());
    struct stat a {}, b {};
    ASSERT_EQ(::stat(outside.c_str(), &a), 0);
    ASSERT_EQ(::stat(root.c_str(), &b), 0);
    // A rename works within one device only, so on a shared device the first move below would
    // succeed and the EXDEV checks would mean nothing; hence the skip.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same device as the temporary folder";

    const std::string bytes(100'000, 'x');
    writeBytes(outside / "render.png", bytes);
    // A modification time far in the past shows whether the copy carries it over; a copy that did
    // not would get the current time.
    const timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (outside / "render.png").c_str(), times, 0), 0);
    const fs::path target = root / "render.png";

    std::error_code ec;
    EXPECT_FALSE(moveItemExpectingChanges(outside / "render.png", target, project, &ec));
    EXPECT_EQ(ec.value(), EXDEV);
    EXPECT_TRUE(fs::exists(outside / "render.png"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(ExpectedFileChanges::shared().pendingCount(target, project), 0);

    ASSERT_TRUE(moveFileNoReplace(outside / "render.png", target, project, ec)) << ec.message();
    EXPECT_FALSE(fs::exists(outside / "render.png"));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    struct stat placed {};
    ASSERT_EQ(::stat(target.c_str(), &placed), 0);
    EXPECT_EQ(placed.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(ExpectedFileChanges::shared().pendingCount(target, project), 1) << "announced once for the watcher";
    // Taking the announcement here brings the count for this path back to 0, so the check after
    // the refused move measures that move alone.
    EXPECT_TRUE(ExpectedFileChanges::shared().consume(target.string(), project, ExpectedFileChanges::Clock::now()));

    // A taken destination is never replaced, and the source stays where it was.
    writeBytes(outside / "second.png", "other");
    EXPECT_FALSE(moveFileNoReplace(outside / "second.png", target, project, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_TRUE(fs::exists(outside / "second.png"));
    EXPECT_EQ(fs::file_size(target), bytes.size());
    EXPECT_EQ(ExpectedFileChanges::shared().pendingCount(target, project), 0);

    // A folder is not copied across: refused, nothing moved.
    fs::create_directories(outside / "Folder");
    writeBytes(outside / "Folder/inner.png", "i");
    EXPECT_FALSE(moveFileNoReplace(outside / "Folder", root / "Folder", project, ec));
    EXPECT_EQ(ec.value(), EXDEV);
    EXPECT_TRUE(fs::exists(outside / "Folder/inner.png"));
    EXPECT_FALSE(fs::exists(root / "Folder"));

    // And back out again, as a rolled-back move does.
    ASSERT_TRUE(moveFileNoReplace(target, outside / "render.png", project, ec)) << ec.message();
    EXPECT_EQ(fs::file_size(outside / "render.png"), bytes.size());
    EXPECT_FALSE(fs::exists(target));
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
    for (const auto& e : fs::recursive_directory_iterator(outside))
        EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
}

TEST_F(FilePlacementTest, WriteNewFileChecksTheNameKeepsInsideAndPublishesComplete) {
    const QByteArray data("pixels");
    EXPECT_EQ(writeNewFile(data, "out.png", root / "new/deeper", root, true, project), "out.png");
    EXPECT_EQ(writeNewFile(data, "out.png", root / "new/deeper", root, true, project), "out_2.png");
    EXPECT_EQ(fs::file_size(root / "new/deeper/out_2.png"), 6u);
    // The last name is built with its length, 8, to keep the zero byte inside; from the bare
    // literal the string would end at "nul", an ordinary name.
    for (const std::string& bad : std::vector<std::string>{"../escape.png", ".hidden.png", "", "a/b.png", std::string("nul\0.png", 8)})
        EXPECT_THROW(writeNewFile(data, bad, root, root, true, project), std::system_error) << bad;
    fs::create_directories(root.parent_path() / "Outside");
    fs::create_directory_symlink(root.parent_path() / "Outside", root / "exit");
    // Two ways out of the project: through a link that lies inside it, which only resolving the
    // folder reveals, and through a .. component.
    EXPECT_THROW(writeNewFile(data, "x.png", root / "exit", root, true, project), std::system_error);
    EXPECT_THROW(writeNewFile(data, "x.png", root / "../Outside", root, true, project), std::system_error);
    EXPECT_TRUE(fs::is_empty(root.parent_path() / "Outside"));
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
}

TEST(ExpectedFileChangesTest, AnnouncementsExpireAreCountedAndNormalised) {
    ExpectedFileChanges changes;
    const QUuid p = QUuid::createUuid(), other = QUuid::createUuid();
    const auto t0 = ExpectedFileChanges::Clock::now();
    changes.expect({"/tmp/x/a.png"}, p, t0);
    // The two spellings must meet: a leading /private and a trailing slash make no difference. The
    // match uses the announcement up, so the same question right after gets false.
    EXPECT_TRUE(changes.consume("/private/tmp/x/a.png/", p, t0 + 1s));
    EXPECT_FALSE(changes.consume("/tmp/x/a.png", p, t0 + 1s));
    changes.expect({"/tmp/x/b.png"}, p, t0);
    EXPECT_FALSE(changes.consume("/tmp/x/b.png", p, t0 + 6s));
    EXPECT_FALSE(changes.consume("/tmp/x/b.png", p, t0 + 6s));
    // The same path twice in one list counts as two announcements, and each withdrawal takes back
    // one: 2, 1, 0.
    changes.expect({"/tmp/x/c.png", "/tmp/x/c.png"}, p, t0);
    changes.withdraw({"/tmp/x/c.png"}, p);
    EXPECT_EQ(changes.pendingCount("/tmp/x/c.png", p), 1);
    changes.withdraw({"/tmp/x/c.png"}, p);
    EXPECT_EQ(changes.pendingCount("/tmp/x/c.png", p), 0);
    changes.withdraw({"/tmp/x/never.png"}, p);
    changes.expect({"/tmp/x/d.png"}, other, t0);
    EXPECT_FALSE(changes.consume("/tmp/x/d.png", p, t0));
    // Expired entries stay until an announcement more than a second after the last pruning.
    changes.expect({"/tmp/x/e.png"}, p, t0);
    // The two are d.png of the other project and e.png; a, b and c were consumed, expired on
    // lookup or withdrawn, and withdrawing never.png added nothing. The announcement ten seconds
    // later clears both and leaves f.png alone.
    EXPECT_EQ(changes.entryCount(), 2u);
    changes.expect({"/tmp/x/f.png"}, p, t0 + 10s);
    EXPECT_EQ(changes.entryCount(), 1u);
}

TEST(ExpectedFileChangesTest, TheParentFolderIsResolvedButNotTheItem) {
    QTemporaryDir dir;
    const fs::path base(dir.path().toStdString());
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "via");
    ExpectedFileChanges changes;
    const QUuid p = QUuid::createUuid();
    const auto now = ExpectedFileChanges::Clock::now();
    changes.expect({base / "via" / "a.png"}, p, now);
    // a.png does not exist, so only its folder can be resolved; base is made canonical because the
    // temporary folder may itself lie behind a link.
    EXPECT_TRUE(changes.consume((fs::canonical(base) / "real" / "a.png").string(), p, now));
}

TEST(FolderOperationTrackerTest, BusyAndCoveringRules) {
    FolderOperationTracker tracker;
    std::vector<QUuid> ended;
    QObject::connect(&tracker, &FolderOperationTracker::ended, [&](const QUuid& id) { ended.push_back(id); });
    const QUuid p = QUuid::createUuid(), q = QUuid::createUuid();
    const FolderOperationTracker::Operation move{QUuid::createUuid(), p, FolderOperationTracker::Kind::moving, {"A", "B/A"}};
    tracker.begin(move);
    // Busy means touching a held path from either side: the path itself, something below it, or a
    // folder that contains it, as B contains B/A. AB only shares a letter with A and stays free.
    for (const std::string busy : {"A", "A/x.png", "B"}) EXPECT_TRUE(tracker.isBusy(busy, p)) << busy;
    for (const std::string free : {"AB", "C", ""}) EXPECT_FALSE(tracker.isBusy(free, p)) << free;
    EXPECT_FALSE(tracker.isBusy("A", q));
    EXPECT_EQ(tracker.operation("A/x.png", p), move);
    // operation() looks only for a held path that covers the one asked about, so B, merely a
    // parent of B/A, has none although it is busy.
    EXPECT_FALSE(tracker.operation("B", p));
    EXPECT_TRUE(tracker.isBusy(ScanScope::full(), p));
    EXPECT_FALSE(tracker.isBusy(ScanScope::full(), q));
    EXPECT_FALSE(tracker.isBusy(ScanScope::partial({"C/x.png"}, {"D"}), p));
    EXPECT_TRUE(tracker.isBusy(ScanScope::partial({}, {"B"}), p));
    // The twin holds the same paths under another id, so ending the first must not release them.
    // Ending the twin a second time changes nothing but still emits ended, hence three signals.
    auto twin = move;
    twin.id = QUuid::createUuid();
    tracker.begin(twin);
    tracker.end(move);
    EXPECT_TRUE(tracker.isBusy("A", p));
    tracker.end(twin);
    tracker.end(twin);
    EXPECT_FALSE(tracker.isBusy("A", p));
    EXPECT_EQ(ended, (std::vector<QUuid>{p, p, p}));
}

}  // namespace
}  // namespace vardel
