#include "Vardel/library/bookmark_resolver.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/library/project_bookmark.h"
#include "Vardel/support/testing/project_bookmark_test_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace fs = std::filesystem;
using namespace vardel;
using vardel::test::TestFolder;
using Kind = BookmarkResolution::Kind;

namespace {

constexpr BookmarkResolutionOptions withoutMounting{BookmarkResolutionOptions::withSecurityScope |
                                                    BookmarkResolutionOptions::withoutUI |
                                                    BookmarkResolutionOptions::withoutMounting};
constexpr BookmarkResolutionOptions securityScope{BookmarkResolutionOptions::withSecurityScope};

// A folder tree that plays a volume of its own: "vol" is entered in the mount table as a mount
// point with a file-system UUID, so per-volume trash folders and remounts can be made inside it.
class BookmarkResolverTest : public ::testing::Test {
protected:
    BookmarkResolverTest()
        : volume(folder.makeFolder("vol")), project(folder.makeFolder("vol/Renders")),
          systemMounts(ProcMountTable().mounts()), mounts(std::make_shared<FixedMountTable>()),
          access(std::make_shared<ProjectBookmarkAccess>()),
          resolver(mounts, TrashLocations(folder.root() / "xdg" / "Trash", ::getuid()), access)
    {
        AppLogger::setDebugLogging(false);
        mountVolumeAt(volume);
    }

    MountEntry volumeEntry(const fs::path& mountPoint) const
    {
        struct stat st {};
        ::stat(folder.root().c_str(), &st);
        return MountEntry{mountPoint.string(), st.st_dev, "ext4", "/dev/test", "0F0E-TEST"};
    }
    void mountVolumeAt(const fs::path& mountPoint)
    {
        auto entries = systemMounts;
        entries.push_back(volumeEntry(mountPoint));
        mounts->setMounts(entries);
    }

    QByteArray bookmarkOf(const fs::path& path) const
    {
        std::error_code ec;
        const auto bookmark = resolver.makeBookmark(path, ec);
        EXPECT_TRUE(bookmark) << ec.message();
        return bookmark.value_or(QByteArray());
    }

    TestFolder folder;
    fs::path volume;
    fs::path project;
    std::vector<MountEntry> systemMounts;
    std::shared_ptr<FixedMountTable> mounts;
    std::shared_ptr<ProjectBookmarkAccess> access;
    BookmarkResolver resolver;
};

}  // namespace

TEST_F(BookmarkResolverTest, BookmarkOfAFolderResolves)
{
    const QByteArray bookmark = bookmarkOf(project);
    const auto record = ProjectBookmark::decode(bookmark);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, project.string());
    EXPECT_EQ(record->mountPoint, volume.string());
    EXPECT_EQ(record->fileSystemUuid, "0F0E-TEST");

    const BookmarkResolution resolution = resolver.resolveBookmark(bookmark, securityScope);
    ASSERT_EQ(resolution.kind(), Kind::resolved);
    const ResolvedFolderBookmark& folderFound = *resolution.folder();
    EXPECT_EQ(folderFound.url, project);
    EXPECT_EQ(folderFound.path, project.string());
    EXPECT_EQ(folderFound.bookmark, bookmark);
    EXPECT_FALSE(folderFound.stale);
    EXPECT_FALSE(folderFound.renewedBookmark);
    EXPECT_EQ(folderFound.identity, FolderIdentity::forPath(project));
    EXPECT_EQ(access->count(project), 1) << "the caller owns one started access";
    EXPECT_FALSE(resolver.bookmarkVolumeIsUnmounted(bookmark));

    // A project folder that is the volume itself.
    const auto wholeVolume = resolver.resolveBookmark(bookmarkOf(volume), securityScope);
    ASSERT_EQ(wholeVolume.kind(), Kind::resolved);
    EXPECT_EQ(wholeVolume.folder()->path, volume.string());
}

TEST_F(BookmarkResolverTest, ThroughASymbolicLinkIsTheSameFolder)
{
    const fs::path link = folder.root() / "shortcut";
    fs::create_directory_symlink(project, link);
    EXPECT_EQ(bookmarkOf(link), bookmarkOf(project));
    EXPECT_EQ(FolderIdentity::forPath(link), FolderIdentity::forPath(project));

    const auto resolution = resolver.resolveBookmark(bookmarkOf(link), securityScope);
    ASSERT_EQ(resolution.kind(), Kind::resolved);
    EXPECT_EQ(resolution.folder()->path, project.string());
}

TEST_F(BookmarkResolverTest, FolderRenamedInPlaceIsFoundAndRenewed)
{
    const QByteArray bookmark = bookmarkOf(project);
    const auto identity = FolderIdentity::forPath(project);
    const fs::path renamed = volume / "Final";
    fs::rename(project, renamed);

    const auto resolution = resolver.resolveBookmark(bookmark, withoutMounting);
    ASSERT_EQ(resolution.kind(), Kind::resolved);
    EXPECT_TRUE(resolution.folder()->stale);
    EXPECT_EQ(resolution.folder()->path, renamed.string());
    EXPECT_EQ(resolution.folder()->identity, identity);
    ASSERT_TRUE(resolution.folder()->renewedBookmark);
    EXPECT_EQ(ProjectBookmark::decode(*resolution.folder()->renewedBookmark)->path, renamed.string());
    EXPECT_EQ(access->count(renamed), 1);

    const auto again = resolver.resolveBookmark(*resolution.folder()->renewedBookmark, withoutMounting);
    ASSERT_EQ(again.kind(), Kind::resolved);
    EXPECT_FALSE(again.folder()->stale);
}

TEST_F(BookmarkResolverTest, AFolderWithTheInodeButNotTheBirthTimeIsAnotherFolder)
{
    // Inode numbers come back after a deletion, so a new folder beside the old one can carry the
    // recorded number; its birth time tells it apart. Here the recorded birth time is altered.
    auto record = ProjectBookmark::decode(bookmarkOf(project));
    ASSERT_TRUE(record);
    if (!record->birthTime)
        GTEST_SKIP() << "the test folder's file system keeps no birth times";
    record->birthTime->seconds -= 1000;
    const QByteArray other = record->encode();

    // In place, it is taken as a folder that replaced the recorded one: resolved, but stale.
    const auto inPlace = resolver.resolveBookmark(other, withoutMounting);
    ASSERT_EQ(inPlace.kind(), Kind::resolved);
    EXPECT_TRUE(inPlace.folder()->stale);
    ASSERT_TRUE(inPlace.folder()->renewedBookmark);
    EXPECT_EQ(ProjectBookmark::decode(*inPlace.folder()->renewedBookmark)->birthTime,
              FileBirthTime::of(AT_FDCWD, project.c_str(), 0));

    // Under another name it is not followed as the renamed project folder.
    fs::rename(project, volume / "Unrelated");
    EXPECT_EQ(resolver.resolveBookmark(other, withoutMounting).kind(), Kind::bookmarkInvalid);
    EXPECT_EQ(access->count(volume / "Unrelated"), 0);
}

TEST_F(BookmarkResolverTest, VolumeMountedAtANewPointIsFoundByItsUuid)
{
    const QByteArray bookmark = bookmarkOf(project);
    const fs::path remounted = folder.root() / "vol-2";
    fs::rename(volume, remounted);
    mountVolumeAt(remounted);

    const auto resolution = resolver.resolveBookmark(bookmark, withoutMounting);
    ASSERT_EQ(resolution.kind(), Kind::resolved);
    EXPECT_EQ(resolution.folder()->path, (remounted / "Renders").string());
    EXPECT_TRUE(resolution.folder()->stale);

    // After a restart the same file system can come back under another device number.
    auto record = *ProjectBookmark::decode(*resolution.folder()->renewedBookmark);
    record.device += 1000;
    const auto renumbered = resolver.resolveBookmark(record.encode(), withoutMounting);
    ASSERT_EQ(renumbered.kind(), Kind::resolved);
    EXPECT_TRUE(renumbered.folder()->stale);
    EXPECT_EQ(ProjectBookmark::decode(*renumbered.folder()->renewedBookmark)->device, record.device - 1000);

    // Another file system mounted at the recorded point is not the volume.
    auto entries = systemMounts;
    entries.push_back(MountEntry{volume.string(), volumeEntry(volume).device, "ext4", "/dev/other", "9999-OTHER"});
    mounts->setMounts(entries);
    EXPECT_TRUE(resolver.bookmarkVolumeIsUnmounted(bookmark));
}

TEST_F(BookmarkResolverTest, VolumeNotMounted)
{
    const QByteArray onVolume = bookmarkOf(project);
    // A folder outside the test volume, on a mount recorded without a UUID.
    const fs::path plainMount = folder.makeFolder("plain");
    const fs::path elsewhere = folder.makeFolder("plain/elsewhere");
    const MountEntry rootEntry{"/", volumeEntry(plainMount).device, "ext4", "/dev/root", ""};
    const MountEntry plainEntry{plainMount.string(), volumeEntry(plainMount).device, "nfs", "server:/plain", ""};
    mounts->setMounts({rootEntry, volumeEntry(volume), plainEntry});
    const QByteArray onSystemMount = bookmarkOf(elsewhere);
    ASSERT_EQ(ProjectBookmark::decode(onSystemMount)->mountPoint, plainMount.string());

    // The table still holds the root, so it is a whole table, but neither the test volume nor the
    // mount of "elsewhere".
    mounts->setMounts({rootEntry});

    for (const QByteArray& bookmark : {onVolume, onSystemMount}) {
        EXPECT_TRUE(resolver.bookmarkVolumeIsUnmounted(bookmark));
        ScopedLogCapture capture;
        EXPECT_EQ(resolver.resolveBookmark(bookmark, withoutMounting).kind(), Kind::volumeNotMounted);
        EXPECT_TRUE(capture.lines("FileSystem").empty()) << "nothing is logged without mounting";

        EXPECT_EQ(resolver.resolveBookmark(bookmark, securityScope).kind(), Kind::bookmarkInvalid);
        const auto lines = capture.lines("FileSystem");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::error);
        EXPECT_EQ(lines[0].message, "Failed to resolve project folder URL: <private>") << "the path stays private";
    }
    EXPECT_FALSE(resolver.bookmarkVolumeIsUnmounted(QByteArray("not a bookmark")));
}

// Inside a chroot the mount table lists the mounts made inside it (/proc, /dev, ...) but not the
// one that holds its root, and may be empty when /proc is not mounted: the volume of a folder is
// then unknown, which is neither missing nor offline.
TEST_F(BookmarkResolverTest, AMountTableWithoutTheRootsEntryResolvesByTheFoldersOwnIdentity)
{
    const fs::path elsewhere = folder.makeFolder("elsewhere");
    const QByteArray madeOutside = bookmarkOf(elsewhere);  // recorded with the whole table
    // What a chroot's table holds: the mounts made inside it, none of them holding the test folder.
    const std::vector<MountEntry> withoutRoot = {MountEntry{"/proc", makedev(0, 21), "proc", "proc", ""},
                                                 MountEntry{"/dev", makedev(0, 6), "devtmpfs", "udev", ""}};

    for (const auto& table : {withoutRoot, std::vector<MountEntry>{}}) {
        SCOPED_TRACE(table.empty() ? "an empty table" : "a table without the root");
        mounts->setMounts(table);
        const QByteArray madeInside = bookmarkOf(elsewhere);
        ASSERT_TRUE(ProjectBookmark::decode(madeInside));
        for (const QByteArray& bookmark : {madeOutside, madeInside}) {
            EXPECT_FALSE(resolver.bookmarkVolumeIsUnmounted(bookmark));
            for (const auto options : {withoutMounting, securityScope}) {
                const auto resolution = resolver.resolveBookmark(bookmark, options);
                ASSERT_EQ(resolution.kind(), Kind::resolved) << toString(resolution.kind());
                EXPECT_EQ(resolution.folder()->path, elsewhere.string());
                EXPECT_EQ(resolution.folder()->identity, FolderIdentity::forPath(elsewhere));
                access->stop(elsewhere);
            }
        }

        // Renamed within its parent: found by its identity and renewed.
        const fs::path renamed = folder.root() / "elsewhere-renamed";
        fs::rename(elsewhere, renamed);
        const auto followed = resolver.resolveBookmark(madeInside, withoutMounting);
        ASSERT_EQ(followed.kind(), Kind::resolved);
        EXPECT_EQ(followed.folder()->path, renamed.string());
        EXPECT_TRUE(followed.folder()->stale);
        access->stop(renamed);
        fs::rename(renamed, elsewhere);

        // What sits at the recorded path on another device is not the folder: an unmounted volume
        // leaves its empty mount point there.
        auto onOtherDevice = *ProjectBookmark::decode(madeInside);
        onOtherDevice.device += 1000;
        onOtherDevice.inode += 1000;
        EXPECT_EQ(resolver.resolveBookmark(onOtherDevice.encode(), withoutMounting).kind(), Kind::bookmarkInvalid);
        EXPECT_EQ(access->count(elsewhere), 0);

        // A folder that is gone is still gone.
        const fs::path gone = folder.makeFolder("gone");
        const QByteArray ofGone = bookmarkOf(gone);
        fs::remove(gone);
        EXPECT_EQ(resolver.resolveBookmark(ofGone, withoutMounting).kind(), Kind::bookmarkInvalid);
    }
}

// With such a table a volume of its own that is not mounted still reads as not mounted: its
// recorded mount point is gone, or is the empty folder that unmounting leaves on the file system
// below. Something mounted there, or the folder itself found, is not a missing volume.
TEST_F(BookmarkResolverTest, AVolumeMissingFromAMountTableWithoutTheRootIsNotMountedByItsMountPoint)
{
    const fs::path folderOnRoot = folder.makeFolder("on-root");
    auto onVolume = *ProjectBookmark::decode(bookmarkOf(folderOnRoot));
    const fs::path mountPoint = folder.root() / "media" / "Archive";
    onVolume.mountPoint = mountPoint.string();
    onVolume.path = (mountPoint / "Set").string();
    onVolume.device += 1000;
    onVolume.fileSystemUuid = "0000-ARCHIVE";
    const QByteArray bookmark = onVolume.encode();
    const std::vector<MountEntry> withoutRoot = {MountEntry{"/proc", makedev(0, 21), "proc", "proc", ""}};

    for (const auto& table : {withoutRoot, std::vector<MountEntry>{}}) {
        mounts->setMounts(table);
        const std::pair<const char*, std::function<void()>> mountPoints[] = {
            {"no folder at the mount point", [&] { fs::remove_all(folder.root() / "media"); }},
            {"an empty mount point", [&] { fs::create_directories(mountPoint); }},
            {"a plain folder of that name at the mount point", [&] { fs::create_directories(mountPoint / "Set"); }},
        };
        for (const auto& [name, makeMountPoint] : mountPoints) {
            SCOPED_TRACE(std::string(table.empty() ? "an empty table, " : "a table without the root, ") + name);
            makeMountPoint();
            EXPECT_TRUE(resolver.bookmarkVolumeIsUnmounted(bookmark));
            ScopedLogCapture capture;
            EXPECT_EQ(resolver.resolveBookmark(bookmark, withoutMounting).kind(), Kind::volumeNotMounted);
            EXPECT_TRUE(capture.lines("FileSystem").empty());
            EXPECT_EQ(resolver.resolveBookmark(bookmark, securityScope).kind(), Kind::bookmarkInvalid);
            EXPECT_EQ(capture.lines("FileSystem").size(), 1u);
        }
        fs::remove_all(folder.root() / "media");

        // A folder on the root's own file system that is gone is gone, not on a missing volume.
        auto onRoot = *ProjectBookmark::decode(bookmarkOf(folderOnRoot));
        onRoot.path = (folder.root() / "gone").string();
        onRoot.inode += 1000;
        EXPECT_FALSE(resolver.bookmarkVolumeIsUnmounted(onRoot.encode()));
        EXPECT_EQ(resolver.resolveBookmark(onRoot.encode(), withoutMounting).kind(), Kind::bookmarkInvalid);
    }

    // The folder at its recorded path below a mount point that is a plain folder: it is there.
    mounts->setMounts(withoutRoot);
    const fs::path inPlainFolder = folder.makeFolder("plain/Set");
    auto atItsPath = *ProjectBookmark::decode(bookmarkOf(inPlainFolder));
    atItsPath.mountPoint = (folder.root() / "plain").string();
    EXPECT_FALSE(resolver.bookmarkVolumeIsUnmounted(atItsPath.encode()));
    const auto resolution = resolver.resolveBookmark(atItsPath.encode(), withoutMounting);
    ASSERT_EQ(resolution.kind(), Kind::resolved) << toString(resolution.kind());
    access->stop(inPlainFolder);
}

TEST_F(BookmarkResolverTest, AVolumeMountedAtItsMountPointIsNotMissingFromAMountTableWithoutTheRoot)
{
    const fs::path mountPoint = folder.makeFolder("mounted");
    if (::mount("vardel-test", mountPoint.c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "this process may not mount a tmpfs: " << std::strerror(errno);
    bool mounted = true;
    const auto unmount = [&] { return std::exchange(mounted, false) && ::umount2(mountPoint.c_str(), MNT_DETACH) == 0; };
    const std::unique_ptr<void, std::function<void(void*)>> unmountAtEnd(&mounted, [&](void*) { unmount(); });
    const fs::path shoot = mountPoint / "Shoot";
    fs::create_directories(shoot);
    mounts->setMounts({});
    auto onTmpfs = *ProjectBookmark::decode(bookmarkOf(shoot));
    onTmpfs.mountPoint = mountPoint.string();
    const QByteArray present = onTmpfs.encode();
    EXPECT_FALSE(resolver.bookmarkVolumeIsUnmounted(present));
    const auto resolution = resolver.resolveBookmark(present, withoutMounting);
    EXPECT_EQ(resolution.kind(), Kind::resolved) << toString(resolution.kind());
    if (resolution.isResolved())
        access->stop(shoot);

    // A folder that is not on the volume mounted there: gone, not on a missing volume.
    auto elsewhere = onTmpfs;
    elsewhere.path = (mountPoint / "Other").string();
    elsewhere.device += 1000;
    elsewhere.inode += 1000;
    EXPECT_FALSE(resolver.bookmarkVolumeIsUnmounted(elsewhere.encode()));
    EXPECT_EQ(resolver.resolveBookmark(elsewhere.encode(), withoutMounting).kind(), Kind::bookmarkInvalid);

    // Unmounted, the empty mount point is left and the volume is not mounted.
    ASSERT_TRUE(unmount());
    EXPECT_TRUE(resolver.bookmarkVolumeIsUnmounted(present));
    EXPECT_EQ(resolver.resolveBookmark(present, withoutMounting).kind(), Kind::volumeNotMounted);
}

TEST_F(BookmarkResolverTest, FolderMovedIntoATrash)
{
    const std::string uid = std::to_string(::getuid());
    const fs::path trashes[] = {
        folder.root() / "xdg" / "Trash" / "files",  // the home trash of the test's XDG_DATA_HOME
        volume / (".Trash-" + uid) / "files",
        volume / ".Trash" / uid / "files",
    };
    for (const fs::path& trashFiles : trashes) {
        SCOPED_TRACE(trashFiles.string());
        const fs::path folderPath = folder.makeFolder("vol/Renders-" + trashFiles.parent_path().filename().string());
        const QByteArray bookmark = bookmarkOf(folderPath);
        fs::create_directories(trashFiles);
        const fs::path trashed = trashFiles / "Renders.2";
        fs::rename(folderPath, trashed);

        ScopedLogCapture capture;
        EXPECT_EQ(resolver.resolveBookmark(bookmark, withoutMounting).kind(), Kind::folderInTrash);
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(access->count(trashed), 0) << "no access is left open";

        // A bookmark made of the folder while it is in the trash.
        EXPECT_EQ(resolver.resolveBookmark(bookmarkOf(trashed), withoutMounting).kind(), Kind::folderInTrash);
        EXPECT_EQ(access->count(trashed), 0);
    }
}

TEST_F(BookmarkResolverTest, UnreadableOrMissingBookmarksAreInvalid)
{
    QByteArray truncated = bookmarkOf(project);
    truncated.chop(3);
    QByteArray newer = bookmarkOf(project);
    newer[4] = char(ProjectBookmark::currentVersion + 1);
    const fs::path gone = folder.makeFolder("vol/Gone");
    const QByteArray ofGone = bookmarkOf(gone);
    fs::remove(gone);

    for (const QByteArray& bookmark : {QByteArray(), QByteArray("garbage"), truncated, newer, ofGone}) {
        ScopedLogCapture capture;
        EXPECT_EQ(resolver.resolveBookmark(bookmark, withoutMounting).kind(), Kind::bookmarkInvalid);
        EXPECT_EQ(capture.lines("FileSystem").size(), 1u);
    }
}

TEST_F(BookmarkResolverTest, ProjectFolderReplacedOnDisk)
{
    const QByteArray bookmark = bookmarkOf(project);
    const auto identity = FolderIdentity::forPath(project);
    fs::rename(project, folder.root() / "moved-away");

    // A link to "/" in the folder's place never resolves to "/".
    fs::create_directory_symlink("/", project);
    const auto throughLink = resolver.resolveBookmark(bookmark, withoutMounting);
    EXPECT_EQ(throughLink.kind(), Kind::bookmarkInvalid);
    EXPECT_EQ(access->count("/"), 0);

    // Nor does a folder reached through a link on the way.
    fs::remove(project);
    const fs::path elsewhere = folder.makeFolder("elsewhere/Renders");
    fs::rename(volume, folder.root() / "vol-away");
    fs::create_directory_symlink(elsewhere.parent_path(), volume);
    EXPECT_EQ(resolver.resolveBookmark(bookmark, withoutMounting).kind(), Kind::bookmarkInvalid);
    EXPECT_EQ(access->count(elsewhere), 0);
    fs::remove(volume);
    fs::rename(folder.root() / "vol-away", volume);

    // A real folder in its place (restored from a backup) is taken, with a renewed bookmark.
    fs::create_directory(project);
    const auto replaced = resolver.resolveBookmark(bookmark, withoutMounting);
    ASSERT_EQ(replaced.kind(), Kind::resolved);
    EXPECT_TRUE(replaced.folder()->stale);
    EXPECT_NE(replaced.folder()->identity, identity);
    ASSERT_TRUE(replaced.folder()->renewedBookmark);
    EXPECT_EQ(ProjectBookmark::decode(*replaced.folder()->renewedBookmark)->inode, replaced.folder()->identity->file);
}

namespace {

// Runs body in a child process as the user nobody and returns its exit code; -1 when the child did
// not exit normally, 100 when privileges could not be dropped.
int runAsNobody(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(BookmarkResolverTest, FolderWithoutPermissionGivesAccessDenied)
{
    // The tree must be reachable by an unprivileged user up to the folders under test.
    ::chmod(folder.root().c_str(), 0755);
    const fs::path closedParent = folder.makeFolder("vol/closed");
    const fs::path insideClosed = folder.makeFolder("vol/closed/Inner");
    const QByteArray unreadable = bookmarkOf(project);
    const QByteArray behindClosed = bookmarkOf(insideClosed);
    ::chmod(project.c_str(), 0000);
    ::chmod(closedParent.c_str(), 0000);

    for (const QByteArray& bookmark : {unreadable, behindClosed}) {
        const auto resolve = [&] { return static_cast<int>(resolver.resolveBookmark(bookmark, withoutMounting).kind()); };
        const int kind = ::geteuid() == 0 ? runAsNobody(resolve) : resolve();
        if (kind == 100)
            GTEST_SKIP() << "running as root, and the test could not drop to the user nobody (setuid failed)";
        EXPECT_EQ(kind, static_cast<int>(Kind::accessDenied)) << "got " << (kind >= 0 ? toString(Kind(kind)) : "a crash");
    }
}

TEST(TrashPaths, ComponentsThatNameATrash)
{
    EXPECT_TRUE(pathIsInTrash("/Volumes/Disk/.Trashes/501/Renders"));
    EXPECT_TRUE(pathIsInTrash("/home/me/.Trash/Renders"));
    EXPECT_TRUE(pathIsInTrash("/media/disk/.Trash-1000/files/Renders"));
    EXPECT_FALSE(pathIsInTrash("/home/me/.Trash2/Renders"));
    EXPECT_FALSE(pathIsInTrash("/home/me/Trash/Renders"));
    EXPECT_FALSE(pathIsInTrash("/media/disk/.Trash-me/Renders"));
    EXPECT_FALSE(pathIsInTrash("/home/me/Renders.Trash"));

    const TrashLocations locations("/home/me/.local/share/Trash", 1000);
    EXPECT_TRUE(locations.contains("/home/me/.local/share/Trash/files/Renders"));
    EXPECT_FALSE(locations.contains("/home/me/.local/share/Trashcan/Renders"));
}
