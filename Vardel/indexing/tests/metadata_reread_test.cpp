// The metadata re-read against a real store file and real picture files.
#ifdef VARDEL_HAVE_VIPS
// libvips first: its glib headers use the name that Qt defines as a macro.
#include <vips/vips8>

#include "Vardel/indexing/metadata_reread.h"
#include "Vardel/library/library_store.h"
#include "Vardel/library/media_entity.h"
#include "Vardel/library/object_context.h"
#include "Vardel/library/project_entity.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <fstream>

#include <filesystem>

namespace vardel {
namespace {

namespace fs = std::filesystem;

class MetadataRereadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = fs::path(dir.path().toStdString());
        root = base / "Project";
        fs::create_directories(root);
        store = LibraryStore::openFile(base / "Vardel.sqlite");
        auto context = store->newBackgroundContext();
        auto project = context->insert<ProjectEntity>();
        project->setName("Renders");
        project->setFolderPath(root.string());
        context->save();
        projectId = project->id();
    }
    QUuid add(const std::string& relative, int version, int width = 0) {
        auto context = store->newBackgroundContext();
        auto project = std::static_pointer_cast<ProjectEntity>(context->objectWithId(ProjectEntity::entityName, projectId));
        auto media = context->insert<MediaEntity>();
        media->setProject(project);
        media->setRelativePath(relative);
        media->setCreatedAt(QDateTime::currentDateTimeUtc());
        media->setFileSize(1234);
        media->setFileHash(std::string(64, 'f'));
        media->setMetadataVersion(static_cast<std::int16_t>(version));
        media->setWidth(width);
        media->setHeight(width);
        media->setRating(4);
        context->save();
        return media->id();
    }
    std::shared_ptr<MediaEntity> record(const QUuid& id) {
        context = store->newBackgroundContext();
        return std::static_pointer_cast<MediaEntity>(context->objectWithId(MediaEntity::entityName, id));
    }
    void picture(const fs::path& path) { vips::VImage::black(8, 6).write_to_file(path.c_str()); }

    QTemporaryDir dir;
    fs::path base, root;
    std::shared_ptr<LibraryStore> store;
    std::unique_ptr<ObjectContext> context;
    QUuid projectId;
    MediaWorkLimiter limiter{2};
};

TEST_F(MetadataRereadTest, StaleRecordsAreRewrittenAndKeepTheirIdentityAndUserData) {
    picture(root / "stale.png");
    picture(root / "current.png");
    picture(base / "outside.png");
    QUuid stale = add("stale.png", 3);
    QUuid current = add("current.png", 6);
    QUuid outside = add("../outside.png", 3);
    QUuid gone = add("gone.png", 3);
    MetadataReread reread({store, &limiter, MediaReaders::standard(), 2});
    EXPECT_EQ(reread.runPass(projectId, root, {"stale.png", "current.png", "../outside.png", "gone.png"}), 1);

    auto s = record(stale);
    EXPECT_EQ(s->metadataVersion(), MediaEntity::currentMetadataVersion);
    EXPECT_EQ(s->width(), 8);
    EXPECT_EQ(s->height(), 6);
    EXPECT_EQ(s->fileSize(), 1234);
    EXPECT_EQ(s->fileHash(), std::string(64, 'f'));
    EXPECT_EQ(s->rating(), 4);
    EXPECT_EQ(record(current)->width(), 0);  // already current: skipped
    EXPECT_EQ(record(outside)->metadataVersion(), 3);
    EXPECT_EQ(record(gone)->metadataVersion(), 3);

    // Forced, the current record is read again.
    EXPECT_EQ(reread.runPass(projectId, root, {"current.png"}, true), 1);
    EXPECT_EQ(record(current)->width(), 8);
}

TEST_F(MetadataRereadTest, AFileThatNowGivesNoSizeKeepsTheRecordAsItWas) {
    std::ofstream(root / "broken.png") << "not a picture";
    QUuid broken = add("broken.png", 3, 640);
    MetadataReread reread({store, &limiter, MediaReaders::standard(), 200});
    EXPECT_EQ(reread.runPass(projectId, root, {"broken.png"}), 0);
    auto b = record(broken);
    EXPECT_EQ(b->metadataVersion(), 3);
    EXPECT_EQ(b->width(), 640);
}

}  // namespace
}  // namespace vardel
#endif
