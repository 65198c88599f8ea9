#include "Vardel/library/project_bookmark.h"

#include <gtest/gtest.h>

using namespace vardel;

TEST(ProjectBookmark, EncodingRoundTripsAndRefusesDamagedBytes)
{
    ProjectBookmark bookmark;
    bookmark.path = "/media/me/Disk/Renders \xe2\x80\x94 final\nbatch";
    bookmark.device = 0x0801;
    bookmark.inode = 0x1234567890ull;
    bookmark.mountPoint = "/media/me/Disk";
    bookmark.fileSystemUuid = "0F0E-1A2B";
    const QByteArray bytes = bookmark.encode();
    EXPECT_EQ(ProjectBookmark::decode(bytes), bookmark);

    ProjectBookmark relative = bookmark;
    relative.path = "Renders";
    ProjectBookmark noMount = bookmark;
    noMount.mountPoint.clear();
    QByteArray withNul = bookmark.encode();
    withNul[qsizetype(4 + 2 + 8 + 8 + 4 + 1)] = '\0';  // a byte inside the path
    QByteArray versionZero = bytes;
    versionZero[4] = 0;

    const QByteArray damaged[] = {
        QByteArray(), QByteArray("VDBK"), bytes.left(bytes.size() - 1), bytes + QByteArray(1, 'x'),
        QByteArray("XDBK") + bytes.mid(4), relative.encode(), noMount.encode(), withNul, versionZero,
    };
    for (const QByteArray& data : damaged) {
        SCOPED_TRACE(data.toHex().toStdString());
        EXPECT_EQ(ProjectBookmark::decode(data), std::nullopt);
    }
}
