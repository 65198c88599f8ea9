/*
 * Pins the byte format of stored folder bookmarks: what is encoded must decode to an equal value,
 * damaged bytes must give nothing, and records of version 1 must stay readable.
 */
#include "Vardel/library/project_bookmark.h"

#include <gtest/gtest.h>

using namespace vardel;

TEST(ProjectBookmark, EncodingRoundTripsAndRefusesDamagedBytes)
{
    ProjectBookmark bookmark;
    bookmark.path = "/media/me/Disk/Renders \xe2\x80\x94 final\nbatch";
    bookmark.device = 0x0801;
    bookmark.inode = 0x1234567890ull;
    bookmark.birthTime = FileBirthTime{1'700'000'000, 123'456'789};
    bookmark.mountPoint = "/media/me/Disk";
    bookmark.fileSystemUuid = "0F0E-1A2B";
    const QByteArray bytes = bookmark.encode();
    EXPECT_EQ(ProjectBookmark::decode(bytes), bookmark);
    ProjectBookmark unknownBirth = bookmark;
    unknownBirth.birthTime.reset();
    EXPECT_EQ(ProjectBookmark::decode(unknownBirth.encode()), unknownBirth);

    ProjectBookmark relative = bookmark;
    relative.path = "Renders";
    ProjectBookmark noMount = bookmark;
    noMount.mountPoint.clear();
    QByteArray withNul = bookmark.encode();
    // The path starts after tag, version, device, inode, 13 bytes of birth time and a 4-byte
    // length: 4 + 2 + 8 + 8 + 13 + 4 = 39. Index 40 is its second byte.
    withNul[qsizetype(4 + 2 + 8 + 8 + 13 + 4 + 1)] = '\0';  // a byte inside the path
    QByteArray badNanoseconds = bytes;
    // The birth time is a presence byte, 8 bytes of seconds and 4 of nanoseconds. Index 34 is the
    // highest nanosecond byte, and 0x7f there exceeds 999,999,999.
    badNanoseconds[qsizetype(4 + 2 + 8 + 8 + 1 + 8 + 3)] = char(0x7f);  // 2^30 and more
    QByteArray versionZero = bytes;
    versionZero[4] = 0;
    QByteArray versionThree = bytes;
    versionThree[4] = 3;

    const QByteArray damaged[] = {
        QByteArray(), QByteArray("VDBK"), bytes.left(bytes.size() - 1), bytes + QByteArray(1, 'x'),
        QByteArray("XDBK") + bytes.mid(4), relative.encode(), noMount.encode(), withNul, versionZero,
        badNanoseconds, versionThree,
    };
    for (const QByteArray& data : damaged) {
        SCOPED_TRACE(data.toHex().toStdString());
        EXPECT_EQ(ProjectBookmark::decode(data), std::nullopt);
    }
}

TEST(ProjectBookmark, VersionOneRecordsWithoutBirthTimeStillDecode)
{
    // "VDBK", version 1, device 0x0801, inode 42, path, mount point, empty UUID.
    QByteArray v1("VDBK");
    // Lowest byte first, so 0x0801 in eight bytes is 01 08 followed by six zeros.
    const auto integer = [&v1](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            v1.append(char((value >> (8 * i)) & 0xff));
    };
    const auto text = [&](const std::string& value) {
        integer(value.size(), 4);
        v1.append(value.data(), qsizetype(value.size()));
    };
    integer(1, 2);
    integer(0x0801, 8);
    integer(42, 8);
    text("/home/me/Renders");
    text("/");
    text("");

    const auto decoded = ProjectBookmark::decode(v1);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->version, 1);
    EXPECT_EQ(decoded->inode, 42u);
    EXPECT_EQ(decoded->path, "/home/me/Renders");
    EXPECT_FALSE(decoded->birthTime);
}
