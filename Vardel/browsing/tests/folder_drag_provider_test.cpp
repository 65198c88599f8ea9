/*
 * Checks the records that let a drop recognise a drag the program started itself. In both
 * providers, building the mime data records what is being dragged and puts a token in the data,
 * and a drop trades that token back for the record. The record sits behind static calls and
 * outlives the single mime object, so order matters: a step that consumes or clears it decides
 * what the next step sees.
 */
#include "Vardel/browsing/folder_drag_provider.h"
#include "Vardel/browsing/media_drag_provider.h"

#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>

namespace vardel {
namespace {

TEST(FolderDragProvider, AFolderDragIsHonouredOnceAndOnlyByItsProject) {
    const QUuid p = QUuid::createUuid();
    const QUuid q = QUuid::createUuid();
    auto data = FolderDragProvider::mimeData(p, "renders/100% \"final\"");
    const QByteArray token = data->data(FolderDragProvider::mimeType);
    // 36 characters is a UUID written without braces: 32 hex digits and 4 hyphens.
    ASSERT_EQ(token.size(), 36);
    EXPECT_EQ(token, token.toUpper());
    EXPECT_EQ(FolderDragProvider::folderPath(token, p), std::optional<std::string>("renders/100% \"final\""));
    EXPECT_FALSE(FolderDragProvider::folderPath(token, p).has_value());  // consumed

    auto other = FolderDragProvider::mimeData(p, "a");
    const QByteArray otherToken = other->data(FolderDragProvider::mimeType);
    EXPECT_FALSE(FolderDragProvider::folderPath("not a uuid", p).has_value());
    // A well-formed id that belongs to no drag must fail without clearing the record, unlike the
    // right token shown to the wrong project below.
    EXPECT_FALSE(FolderDragProvider::folderPath(QUuid::createUuid().toString().toUtf8(), p).has_value());
    EXPECT_TRUE(FolderDragProvider::currentDrag().has_value());  // kept for its own token
    EXPECT_FALSE(FolderDragProvider::folderPath(otherToken, q).has_value());  // another project's window
    EXPECT_FALSE(FolderDragProvider::currentDrag().has_value());  // and consumed

    // The record is already empty here, so the last check shows that an empty path stores nothing.
    auto empty = FolderDragProvider::mimeData(p, "");
    EXPECT_TRUE(empty->formats().isEmpty());
    EXPECT_FALSE(FolderDragProvider::currentDrag().has_value());
}

TEST(MediaDragProvider, ADropOfTheSameDragAndFileReturnsItsIdsOnce) {
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    std::filesystem::create_directories(root / "real");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // drag starts.
    std::ofstream(root / "real" / "img.png") << "x";
    std::filesystem::create_directory_symlink(root / "real", root / "link");
    const std::vector<QUuid> ids{QUuid::createUuid(), QUuid::createUuid()};

    auto data = MediaDragProvider::mimeData(root / "real" / "img.png", [&] { return ids; });
    auto urls = MediaDragProvider::readFileURLs(*data);
    ASSERT_EQ(urls.size(), 1u);
    // Through a link in the path, the same file.
    auto drag = MediaDragProvider::takeActiveDrag(*data, {root / "link" / "img.png"});
    ASSERT_TRUE(drag.has_value());
    EXPECT_EQ(drag->ids, ids);
    EXPECT_FALSE(MediaDragProvider::takeActiveDrag(*data, urls).has_value());  // consumed

    // Another drag's data does not match, and still clears the record.
    auto first = MediaDragProvider::mimeData(root / "real" / "img.png", [&] { return ids; });
    // Same file but a different token, so a match on the URLs alone would be caught here.
    QMimeData foreign;
    foreign.setUrls(first->urls());
    foreign.setData(MediaDragProvider::tokenMimeType, QUuid::createUuid().toString().toUtf8());
    EXPECT_FALSE(MediaDragProvider::takeActiveDrag(foreign, urls).has_value());
    // This data carries the right token and file, and fails only because the mismatch above
    // cleared the record.
    EXPECT_FALSE(MediaDragProvider::takeActiveDrag(*first, urls).has_value());

    // No ids: only the file travels and nothing is recorded.
    auto bare = MediaDragProvider::mimeData(root / "real" / "img.png", [] { return std::vector<QUuid>{}; });
    EXPECT_FALSE(bare->hasFormat(MediaDragProvider::tokenMimeType));
    EXPECT_FALSE(MediaDragProvider::takeActiveDrag(*bare, urls).has_value());
}

}  // namespace
}  // namespace vardel
