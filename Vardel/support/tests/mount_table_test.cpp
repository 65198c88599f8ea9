/*
 * Tests how mount entries are parsed from mountinfo text, how the entry that holds a path is
 * chosen, and how a file system's UUID is found for a device. Parsing and choosing run on fixed
 * data, while the last two tests use the running system and skip where it cannot provide what they
 * need. Entry order matters throughout, since a later mount can cover an earlier one.
 */
#include "Vardel/support/mount_table.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "Vardel/support/testing/project_bookmark_test_folder.h"

#include <algorithm>

using namespace vardel;

TEST(MountTable, ParsesMountInfo)
{
    // The fifth field is the mount point, where \040 is the octal escape for a space. A varying
    // number of optional fields follows the options, none in the first line and two in the second,
    // so the type and source have to be found from the lone dash.
    const std::string text =
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 27 8:17 / /media/me/My\\040Disk rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw\n"
        "41 27 0:50 /sub /srv/bind rw - btrfs /dev/sdc1 rw,subvol=/sub\n"
        "garbage line\n"
        "42 27 x:y / /bad rw - ext4 /dev/x rw\n"
        "43 27 0:51 / /no-separator rw ext4 /dev/x rw\n";
    const std::vector<MountEntry> entries = ProcMountTable::parse(text);
    // Three of the six lines are dropped without failing the rest: one is no entry at all, one has
    // a device that is not numeric, and one lacks the dash.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[0].device, makedev(254, 0));
    EXPECT_EQ(entries[0].fileSystemType, "ext4");
    EXPECT_EQ(entries[1].mountPoint, "/media/me/My Disk");
    EXPECT_EQ(entries[1].device, makedev(8, 17));
    EXPECT_EQ(entries[1].fileSystemType, "vfat");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].mountPoint, "/srv/bind");
}

TEST(MountTable, MountContainingTakesTheDeepestMountPoint)
{
    // The second and third entries share a mount point. The later one covers the earlier, so on
    // equal depth the last in the list must win.
    const std::vector<MountEntry> mounts = {
        {"/", makedev(1, 0), "ext4", "/dev/a", ""},
        {"/media/disk", makedev(2, 0), "vfat", "/dev/b", "AAAA-BBBB"},
        {"/media/disk", makedev(3, 0), "vfat", "/dev/c", ""},  // mounted over the first
    };
    EXPECT_EQ(MountTable::mountContaining(mounts, "/home/me")->device, makedev(1, 0));
    EXPECT_EQ(MountTable::mountContaining(mounts, "/media/disk/x")->device, makedev(3, 0));
    EXPECT_EQ(MountTable::mountContaining(mounts, "/media/disk")->device, makedev(3, 0));
    // The text starts with /media/disk, but the match must end at a whole component, so the path
    // belongs to the root mount.
    EXPECT_EQ(MountTable::mountContaining(mounts, "/media/diskette")->device, makedev(1, 0));
    EXPECT_EQ(MountTable::mountContaining({}, "/x"), std::nullopt);
}

TEST(MountTable, TheRunningSystemsTableHoldsTheRoot)
{
    const std::vector<MountEntry> mounts = ProcMountTable().mounts();
    // The table is read from /proc, so /proc is in it.
    const auto proc = MountTable::mountContaining(mounts, "/proc");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->fileSystemType, "proc");
    // A table that cannot be read gives an empty list, not an error.
    EXPECT_TRUE(ProcMountTable("/nonexistent/mountinfo").mounts().empty());
    const auto root = MountTable::mountContaining(mounts, "/");
    // Inside a chroot into a folder that is not itself a mount point, "/" is not the root of a mount:
    // the mount that holds it is not listed, and the table has no entry for "/".
    struct statx rootStatus {};
    // The mask is tested first because a clear attribute bit means something only where the kernel
    // says it reports that bit. When statx fails or the bit is not reported, this stays false and
    // a missing root fails the test.
    const bool rootIsNoMount = ::statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &rootStatus) == 0 &&
                               (rootStatus.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                               !(rootStatus.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (!root && rootIsNoMount)
        GTEST_SKIP() << "running inside a chroot: the mount that holds its root is not listed";
    ASSERT_TRUE(root);
    EXPECT_EQ(root->mountPoint, "/");
}

TEST(MountTable, FileSystemUuidsComeFromTheUuidLinks)
{
    // Any block device of this machine stands in for a disk.
    std::filesystem::path device;
    struct stat st {};
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
        // When the loop breaks, st still describes the device just found; its number is used below
        // to build the mount line.
        if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            device = it->path();
            break;
        }
    }
    if (device.empty())
        GTEST_SKIP() << "no block device in /dev to stand in for a disk";

    vardel::test::TestFolder folder;
    const auto links = folder.makeFolder("by-uuid");
    // The link's name is the UUID and its target the device, so the lookup has to go from the
    // device back to the name.
    std::filesystem::create_symlink(device, links / "1234-ABCD");
    // The first line carries the real device's number and matches the link. The second uses 0:99,
    // which no link leads to, so its UUID stays empty.
    const std::string info = "40 27 " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
                             " / /media/disk rw - vfat " + device.string() + " rw\n" +
                             "41 27 0:99 / /run/user tmpfs rw - tmpfs tmpfs rw\n";
    const auto mountInfo = folder.writeFile("mountinfo", info);
    const auto entries = ProcMountTable(mountInfo, links).mounts();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fileSystemUuid, "1234-ABCD");
    EXPECT_EQ(entries[1].fileSystemUuid, "");
}
