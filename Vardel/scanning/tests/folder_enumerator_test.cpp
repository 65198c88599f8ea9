/*
 * Lists real folder trees in a temporary folder and checks which files come back, which names are
 * skipped and why, and what happens when the tree changes during the listing. Most tests write
 * files through the fixture, run the full walk or a partial listing, and compare the paths as a
 * set. Changes in mid-listing are made from the stop predicate or from the folder-open hook, both
 * of which run inside the call under test. Tests that need a mount, dropped privileges or many
 * open files skip themselves when the system does not allow it.
 */
#include "Vardel/scanning/folder_enumerator.h"

#include "Vardel/scanning/tests/media_files.h"
#include "Vardel/fileops/tests/test_mounts.h"
#include "Vardel/support/testing/folder_chain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using testing::writeBytes;

// A set hides order and repeats, so a test that cares about order has to read the files directly.
std::set<std::string> paths(const EnumerationOutcome& o) {
    std::set<std::string> out;
    for (const auto& f : o.files) out.insert(f.relativePath);
    return out;
}

// Each test gets a temporary folder of its own, which is removed along with the fixture.
class FolderEnumeratorTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes below an empty
    // root.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = fs::path(dir.path().toStdString());
    }
    // The default content is a single byte; tests rely on that size to recognise a file written
    // here.
    void file(const std::string& relative, const std::string& bytes = "x") { writeBytes(root / relative, bytes); }
    QTemporaryDir dir;
    fs::path root;
};

TEST_F(FolderEnumeratorTest, TakesMediaFilesOnlyAndNeverFollowsLinksOrEntersHiddenAndPackages) {
    file("a/IMG_1.PNG");
    file("a/clip.MOV");
    file("a/song.flac");
    file("a/notes.txt");
    // Only the last extension counts, so this is a zip file and not an image.
    file("a/archive.png.zip");
    file("a/README");
    file("a/.hidden.png");
    file(".cache/inside.png");
    file("Tool.app/Contents/icon.png");
    file("Shots.bundle/x.png");
    // A folder whose name looks like an image must not be listed as a file.
    fs::create_directories(root / "folder.png");
    file("target/real.jpg");
    // Three links: to a file, to the root itself, which would send a walk that followed it round
    // in circles, and to a folder whose file would then be listed twice.
    fs::create_symlink(root / "target/real.jpg", root / "a/link.png");
    fs::create_directory_symlink(root, root / "a/loop");
    fs::create_directory_symlink(root / "target", root / "linked");
    const auto o = enumerateMediaTree(root, {});
    EXPECT_FALSE(o.folderUnreadable);
    EXPECT_TRUE(o.skipped.empty());
    EXPECT_EQ(paths(o), (std::set<std::string>{"a/IMG_1.PNG", "a/clip.MOV", "a/song.flac", "target/real.jpg"}));
    for (const auto& f : o.files) {
        EXPECT_EQ(f.url, root / f.relativePath);
        EXPECT_EQ(f.fileSize, 1);
        ASSERT_TRUE(f.fileDate);
    }
    // A scan lists without absolute paths and finds the same files.
    const auto bare = enumerateMediaFiles(root, std::nullopt, {}, nullptr, {}, ListedURLs::omitted);
    EXPECT_EQ(paths(bare), paths(o));
    for (const auto& f : bare.files) EXPECT_TRUE(f.url.empty()) << f.relativePath;
    // One file asked for by name plus the whole tree "a" add up to the same four files as the full
    // walk.
    const auto partial = enumerateMediaFiles(root, std::set<std::string>{"target/real.jpg"}, {"a"}, nullptr, {},
                                             ListedURLs::omitted);
    EXPECT_EQ(paths(partial), (std::set<std::string>{"a/IMG_1.PNG", "a/clip.MOV", "a/song.flac", "target/real.jpg"}));
    for (const auto& f : partial.files) EXPECT_TRUE(f.url.empty()) << f.relativePath;
}

// A scan's listing comes out in the byte order of the relative paths, which its comparison with
// the library's records relies on to skip a sort: a folder's files sort against the names of its
// subfolders followed by the slash ("a-b" and "a.png" before "a/", "a0" after it).
TEST_F(FolderEnumeratorTest, TheListingIsInPathOrder) {
    // The bytes decide: '-' is 0x2D, '.' 0x2E, '/' 0x2F and '0' 0x30, which gives "a-b.png",
    // "a.png", "a/b.png", "a0.png". Digits are not read as numbers, so "ba/10.png" precedes
    // "ba/2.png", and the byte 0xC3 puts the accented name after everything in "ba/".
    const std::vector<std::string> expected{"A.png",    "a-b.png",  "a.png",    "a/b.png",   "a/b/c.png", "a/z.png",
                                            "a0.png",   "a0/x.png", "ba/1.png", "ba/10.png", "ba/2.png",  "b\xC3\xA9.png"};
    // Created in reverse, so a file system that returns entries in order of creation cannot
    // produce the expected order by itself.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) file(*it);
    const auto o = enumerateMediaFiles(root, std::nullopt, {}, nullptr, {}, ListedURLs::omitted);
    std::vector<std::string> listed;
    for (const auto& f : o.files) listed.push_back(f.relativePath);
    EXPECT_EQ(listed, expected);
}

TEST_F(FolderEnumeratorTest, NamesAreBytes) {
    // The first two names look the same on screen, one with a composed letter and one with a
    // combining accent. They are different bytes, so both files are listed, each under its own
    // spelling.
    file("caf\xC3\xA9.png");
    file("cafe\xCC\x81.png");
    // The bytes 0xFF and 0xFE never occur in UTF-8.
    file("bad\xFF.png");
    file("bad\xFE/inside.png");
    const auto o = enumerateMediaTree(root, {});
    EXPECT_EQ(paths(o), (std::set<std::string>{"caf\xC3\xA9.png", "cafe\xCC\x81.png"}));
    std::set<std::string> skipped;
    for (const auto& s : o.skipped) {
        skipped.insert(s.relativePath);
        EXPECT_EQ(s.reason, nameNotUtf8);
    }
    // The bad byte is reported as U+FFFD, whose UTF-8 form is EF BF BD. The folder is reported
    // once, and the file inside it not at all.
    EXPECT_EQ(skipped, (std::set<std::string>{"bad\xEF\xBF\xBD.png", "bad\xEF\xBF\xBD"}));
}

TEST_F(FolderEnumeratorTest, PartialScansListOnlyTheirFilesAndTrees) {
    file("keep/a.png");
    file("keep/b.png");
    file("keep/deep/c.png");
    file("other/d.png");
    file("x.png");
    file("pkg.app/e.png");
    ScanControl control;
    // Of the six names asked for, the two missing ones, the text file and the hidden file drop out
    // without a skip entry. The same goes for the missing tree and for the package, which is not
    // entered even when named as a tree.
    const auto o = enumerateMediaFiles(root, std::set<std::string>{"x.png", "other/d.png", "other/gone.png",
                                                                    "gone/f.png", "other/notes.txt", "other/.h.png"},
                                       {"keep/deep", "missing", "pkg.app"}, &control);
    EXPECT_FALSE(o.folderUnreadable);
    EXPECT_TRUE(o.skipped.empty());
    EXPECT_EQ(paths(o), (std::set<std::string>{"keep/deep/c.png", "other/d.png", "x.png"}));
    // An empty set asks for no files at all, unlike nullopt, which asks for the full walk.
    const auto empty = enumerateMediaFiles(root, std::set<std::string>{}, {}, &control);
    EXPECT_TRUE(empty.files.empty());
    EXPECT_FALSE(empty.folderUnreadable);
    EXPECT_TRUE(enumerateMediaFiles(root / "nowhere", std::nullopt, {}, &control).folderUnreadable);
}

TEST_F(FolderEnumeratorTest, StopEndsTheWalkWithWhatWasFoundAndAFolderDeletedMidWalkIsSurvived) {
    for (int i = 0; i < 50; ++i) file("a/" + std::to_string(i) + ".png");
    for (int i = 0; i < 50; ++i) file("b/" + std::to_string(i) + ".png");
    // The first 20 questions are answered with no and the 21st ends the walk. At least one of the
    // entries passed by then is a folder, so fewer than 20 files can have been found.
    int asked = 0;
    const auto stopped = enumerateMediaTree(root, [&] { return ++asked > 20; });
    EXPECT_FALSE(stopped.folderUnreadable);
    EXPECT_LT(stopped.files.size(), 20u);
    // The stop predicate runs before every entry: use it to delete the folder not yet walked.
    bool deleted = false;
    // Both folders vanish at the first question. Which files are still found is left open; the
    // walk must only not report an unreadable root or a skipped folder.
    const auto o = enumerateMediaTree(root, [&] {
        if (!deleted) {
            deleted = true;
            fs::remove_all(root / "b");
            fs::remove_all(root / "a");
        }
        return false;
    });
    EXPECT_FALSE(o.folderUnreadable);
    EXPECT_TRUE(o.skipped.empty());
}

// A path reported more than once keeps its last reason.
std::map<std::string, std::string> skippedReasons(const EnumerationOutcome& o) {
    std::map<std::string, std::string> out;
    for (const auto& s : o.skipped) out[s.relativePath] = s.reason;
    return out;
}

TEST_F(FolderEnumeratorTest, OtherVolumesMountedInsideAreSkippedAndNeverEntered) {
    file("top.png");
    file("plain/a.png");
    file("source/c.png");
    std::string reason;
    auto drive = testing::TestMount::tmpfs(root / "drive", reason);
    if (!drive) GTEST_SKIP() << reason;
    // Written after the mount, so these files lie on the mounted volume and disappear with it.
    file("drive/b.png");
    file("drive/deep/d.png");
    // A bind mount is another mount on the same file system (same device number).
    auto bound = testing::TestMount::bind(root / "source", root / "bound", reason);
    // The first mount has worked by now, so a failure here counts as an error and not as a reason
    // to skip.
    ASSERT_TRUE(bound) << reason;

    const std::map<std::string, std::string> mounts{{"bound", otherVolumeNotScanned}, {"drive", otherVolumeNotScanned}};
    const auto full = enumerateMediaTree(root, {});
    EXPECT_FALSE(full.folderUnreadable);
    EXPECT_EQ(paths(full), (std::set<std::string>{"plain/a.png", "source/c.png", "top.png"}));
    EXPECT_EQ(skippedReasons(full), mounts);

    // Partial scans: a tree below or at a mount, and the requested files in one, are skipped too.
    const auto partial = enumerateMediaFiles(root, std::set<std::string>{"drive/b.png", "plain/a.png", "bound/c.png"},
                                             {"drive/deep", "bound"}, nullptr);
    EXPECT_EQ(paths(partial), (std::set<std::string>{"plain/a.png"}));
    // A partial scan reports the name it was asked for: "drive/b.png" itself, where the full walk
    // reports the mount point "drive".
    EXPECT_EQ(skippedReasons(partial), (std::map<std::string, std::string>{{"bound", otherVolumeNotScanned},
                                                                          {"bound/c.png", otherVolumeNotScanned},
                                                                          {"drive/b.png", otherVolumeNotScanned},
                                                                          {"drive/deep", otherVolumeNotScanned}}));

    // Unmounted, the folders left behind are ordinary empty folders.
    drive->unmount();
    bound->unmount();
    const auto after = enumerateMediaTree(root, {});
    EXPECT_EQ(paths(after), (std::set<std::string>{"plain/a.png", "source/c.png", "top.png"}));
    EXPECT_TRUE(after.skipped.empty());
}

// A volume mounted over a folder after the listing looked at the folder and before it opened it:
// the folder is skipped as another volume, neither the files it hides (whose records would go) nor
// the mounted volume's are listed.
TEST_F(FolderEnumeratorTest, AVolumeMountedAtAFolderJustBeforeItIsOpenedIsNotListed) {
    // The listing is held as a function because it must run after the hook has been set for its
    // pass.
    struct Case {
        const char* name;
        std::function<EnumerationOutcome()> list;
        std::set<std::string> listed;
        std::string skipped;
    };
    const std::vector<Case> cases = {
        {"the full walk", [&] { return enumerateMediaTree(root, {}); }, {"top.png", "plain/a.png"}, "covered"},
        {"a partial scan's tree",
         [&] { return enumerateMediaFiles(root, std::set<std::string>{"top.png"}, {"covered"}, nullptr); },
         {"top.png"}, "covered"},
        {"a partial scan's files in the folder",
         [&] { return enumerateMediaFiles(root, std::set<std::string>{"top.png", "covered/b.png"}, {}, nullptr); },
         {"top.png"}, "covered/b.png"},
    };
    file("top.png");
    file("plain/a.png");
    file("covered/b.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the hook so that the mount outlasts the listing and can be taken off at
        // the end of the pass.
        std::optional<testing::TestMount> cover;
        std::string reason;
        // Mounts once, at the first opening of "covered"; other folders and later openings pass
        // through.
        setFolderOpenHook([&](const std::string& folder) {
            if (folder != "covered" || cover) return;
            cover = testing::TestMount::tmpfs(root / "covered", reason);
            if (cover) writeBytes(root / "covered" / "b.png", "the other volume's");
        });
        const EnumerationOutcome o = c.list();
        // The hook refers to variables of this pass, so it is cleared before a skip or a failed
        // assertion can leave the loop.
        setFolderOpenHook(nullptr);
        if (!cover) GTEST_SKIP() << reason;
        EXPECT_FALSE(o.folderUnreadable);
        EXPECT_EQ(paths(o), c.listed);
        ASSERT_EQ(o.skipped.size(), 1u);
        EXPECT_EQ(o.skipped[0].relativePath, c.skipped);
        EXPECT_EQ(o.skipped[0].reason, otherVolumeNotScanned);
        // Taking the mount off uncovers the original one-byte file; the one written on the volume
        // is longer, so the size tells them apart. The next case then starts from the same tree.
        cover.reset();
        EXPECT_EQ(fs::file_size(root / "covered" / "b.png"), 1u) << "the hidden file is there again";
    }
}

// A watcher-triggered partial scan lists the project folder it opened first, even when the folder
// is renamed, or replaced by a link to another folder, before the listing reaches it.
TEST_F(FolderEnumeratorTest, APartialListingStaysWithTheFolderItOpened) {
    // The contents tell the folders apart: "top" is 3 bytes and "deep" 4, while the other folder's
    // top.png has 15 and its tree holds a different file name.
    const fs::path project = root / "Project";
    file("Project/top.png", "top");
    file("Project/t/deep.png", "deep");
    file("Elsewhere/top.png", "elsewhere's top");
    file("Elsewhere/t/evil.png", "evil");
    const fs::path moved = root / "Project-renamed";
    const std::vector<std::pair<std::string, std::function<void()>>> faults = {
        {"renamed", [&] { fs::rename(project, moved); }},
        {"replaced by a link", [&] {
             fs::rename(project, moved);
             fs::create_directory_symlink(root / "Elsewhere", project);
         }},
    };
    for (const auto& [name, fault] : faults) {
        SCOPED_TRACE(name);
        int polls = 0;
        const auto o = enumerateMediaFiles(project, std::set<std::string>{"top.png"}, {"t"}, nullptr, [&] {
            // Strikes at the first poll, which must come after the project folder has been opened
            // for the test to hold.
            if (++polls == 1) fault();
            return false;
        });
        EXPECT_FALSE(o.folderUnreadable);
        EXPECT_TRUE(o.skipped.empty());
        EXPECT_EQ(paths(o), (std::set<std::string>{"t/deep.png", "top.png"}));
        for (const auto& f : o.files) EXPECT_EQ(f.fileSize, f.relativePath == "top.png" ? 3 : 4) << f.relativePath;
        std::error_code ec;
        // Removes the link itself, not the folder it points to. In the renamed case nothing is
        // there and the call does nothing. The project then gets its name back for the next case.
        fs::remove(project, ec);
        fs::rename(moved, project);
    }

    // A project folder that cannot be opened never lists as "no files": each name is skipped.
    const auto gone = listMediaFiles({"a.png", "b.png"}, "", root / "nowhere");
    EXPECT_TRUE(gone.files.empty());
    EXPECT_EQ(gone.skipped.size(), 2u);
}

// Root may read everything, so the unreadable folder is looked at by a child process that gave up
// its privileges.
TEST_F(FolderEnumeratorTest, AFolderWithoutPermissionIsSkippedWithTheReason) {
    // The root is opened to other users below, so that the child can still enter it without
    // privileges and "locked" alone refuses it.
    file("open/a.png");
    file("locked/b.png");
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "locked").c_str(), 0000);
    // The child cannot report test failures to this process, so it sends its findings as text
    // through the pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both ways out, so it never runs the fixture's cleanup,
    // which would delete the tree under the parent.
    if (child == 0) {
        ::close(pipeFds[0]);
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. Exit status 3 tells the parent that the privileges could not be dropped.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const auto o = enumerateMediaTree(root, {});
        std::string report;
        for (const auto& f : o.files) report += "F " + f.relativePath + "\n";
        for (const auto& s : o.skipped) report += "S " + s.relativePath + ": " + s.reason + "\n";
        // Asked for by name inside the locked folder, the file itself is reported as skipped, with
        // the folder's error as the reason.
        const auto partial = listMediaFiles({"b.png"}, "locked", root);
        for (const auto& s : partial.skipped) report += "P " + s.relativePath + ": " + s.reason + "\n";
        (void)!::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[512];
    // Reads until every write end is closed, which is why the parent closed its own first. Reading
    // before waiting also keeps a child with a long report from blocking on a full pipe while the
    // parent waits for it.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod((root / "locked").c_str(), 0755);
    // The permissions are already back by now, so the temporary folder can be cleaned up even when
    // the test stops here.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "could not drop privileges in the child";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report,
              "F open/a.png\nS locked: Permission denied\nP locked/b.png: Permission denied\n");
}

TEST_F(FolderEnumeratorTest, AChainPastPathMaxIsWalkedHoldingOnePathAndNoStreamOrFramePerLevel) {
    constexpr int depth = 4000;  // 8,000 bytes of path at the bottom
    // The walk holds a descriptor for each folder above the one it reads.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // The 256 on top are for descriptors the process uses otherwise, 4,256 in all. The soft limit
    // may be raised up to the hard one without privileges; a lower hard limit means the test
    // cannot run.
    if (files.rlim_cur < rlim_t(depth) + 256) {
        if (files.rlim_max < rlim_t(depth) + 256) GTEST_SKIP() << "fewer open files allowed than the chain is deep";
        files.rlim_cur = rlim_t(depth) + 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    test::FolderChain chain(root, depth, "bottom.png");
    ASSERT_EQ(chain.made(), depth);
    // VmHWM is the highest resident size so far, so it is reset first; otherwise an earlier peak
    // would be counted as the walk's.
    [[maybe_unused]] const bool peakKnown = test::resetResidentPeak();
    const long residentBefore = test::statusKilobytes("VmRSS");
    // Absolute paths are left out, so the memory measured is that of the walk and its relative
    // paths.
    const auto o = enumerateMediaTree(root, {}, ListedURLs::omitted);
    [[maybe_unused]] const long peakAbove = test::statusKilobytes("VmHWM") - residentBefore;
    EXPECT_FALSE(o.folderUnreadable);
    EXPECT_TRUE(o.skipped.empty());
    EXPECT_EQ(paths(o), (std::set<std::string>{test::FolderChain::path(depth) + "/bottom.png"}));
#ifndef VARDEL_SANITIZER_BUILD
    // A path for each level would be 16 MB, a directory stream for each 128 MB.
    if (peakKnown) {
        // Paths grow by 2 bytes a level and average about 4,000 bytes, which over 4,000 levels
        // makes the 16 MB above. The bound of 12 MiB lies below that, so keeping a path for each
        // level would fail here.
        EXPECT_LT(peakAbove, 12 * 1024) << "KiB resident above the start while walking";
    }
#endif
}

}  // namespace
}  // namespace vardel
