// The metadata re-read against a real store file and real picture files.
#ifdef VARDEL_HAVE_VIPS
// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")

#include "Vardel/scanning/metadata_reread.h"
#include "Vardel/scanning/tests/media_files.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/metadata_field.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <fstream>

#include <filesystem>
#include <functional>
#include <vector>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// Gives each test a store file with one project and an empty picture folder. The project folder
// lies one level below the temporary folder, so a test can also put a picture outside the project.
// Records and files are made separately, which lets a record exist without its file.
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
        // Only the id outlives this context; later contexts look the project up by it.
        projectId = project->id();
    }
    // Stores a record without touching the disk. Its size, hash and rating are fixed values that
    // are not taken from any file, so a test can see whether a re-read left them alone. The one
    // width argument fills both sides, and 0 stands for a size not known yet.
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
        // A new context reads what was saved and not what an earlier one still holds. It is kept
        // in the member so that it lives on after the call, until the next call replaces it.
        context = store->newBackgroundContext();
        return std::static_pointer_cast<MediaEntity>(context->objectWithId(MediaEntity::entityName, id));
    }
    // The two sides differ, so a swapped width and height would show. The file's extension selects
    // the format.
    void picture(const fs::path& path) { vips::VImage::black(8, 6).write_to_file(path.c_str()); }

    // Declared first and so destroyed last: the context and the fixture's hold on the store go
    // before the folder is deleted.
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
    // Only stale.png counts. The version of current.png is up to date, ../outside.png leads out of
    // the project folder although the picture exists, and gone.png has no file.
    EXPECT_EQ(reread.runPass(projectId, root, {"stale.png", "current.png", "../outside.png", "gone.png"}), 1);

    auto s = record(stale);
    EXPECT_EQ(s->metadataVersion(), MediaEntity::currentMetadataVersion);
    EXPECT_EQ(s->width(), 8);
    EXPECT_EQ(s->height(), 6);
    // Size and hash stay as stored even though the picture was read again: the re-read does not
    // refresh the file's identity.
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
    // A width of 640 makes a loss visible, which a record that starts at 0 could not show.
    QUuid broken = add("broken.png", 3, 640);
    MetadataReread reread({store, &limiter, MediaReaders::standard(), 200});
    EXPECT_EQ(reread.runPass(projectId, root, {"broken.png"}), 0);
    auto b = record(broken);
    // The old version stays too, so the record still counts as stale.
    EXPECT_EQ(b->metadataVersion(), 3);
    EXPECT_EQ(b->width(), 640);
}

// Between the re-read's read of a record and its save, another context commits to it.
TEST_F(MetadataRereadTest, ARecordChangedBeforeTheSaveKeepsWhatTheOtherWriterStored) {
    // change is applied through the other context just before the re-read saves; check then looks
    // at the stored record.
    struct Case {
        const char* name;
        bool force;
        std::function<void(MediaEntity&)> change;
        std::function<void(const MediaEntity&)> check;
    };
    const std::vector<Case> cases{
        {"a scan of the rewritten file", false,
         [](MediaEntity& r) {
             // These values differ from the record's 1234 and 0 and from the 8 by 8 picture, so
             // each shows who wrote last.
             r.setFileSize(999);
             r.setWidth(32);
             r.setHeight(24);
             r.setMetadataVersion(MediaEntity::currentMetadataVersion);
         },
         [](const MediaEntity& r) {
             EXPECT_EQ(r.fileSize(), 999);
             EXPECT_EQ(r.width(), 32);
             EXPECT_EQ(r.height(), 24);
         }},
        {"a scan, with the re-read forced", true,
         [](MediaEntity& r) {
             // The version stays at 3 here, so a check of the version alone would not notice this
             // change; the changed values have to be noticed themselves.
             r.setFileSize(998);
             r.setWidth(16);
         },
         [](const MediaEntity& r) {
             EXPECT_EQ(r.fileSize(), 998);
             EXPECT_EQ(r.width(), 16);
             EXPECT_EQ(r.metadataVersion(), 3);
         }},
        {"an edit of the prompt the file gives another one for", false,
         [](MediaEntity& r) {
             // The edit touches only the prompt, yet the width must stay 0 and the version 3: the
             // re-read gives up the whole record and does not merge in the fields nobody edited.
             r.setPrompt(std::string("the user's prompt"));
             r.setEditedFields(metadata_field::mask({MetadataField::prompt}));
         },
         [](const MediaEntity& r) {
             EXPECT_EQ(r.prompt(), std::string("the user's prompt"));
             EXPECT_EQ(r.metadataVersion(), 3);
             EXPECT_EQ(r.width(), 0);
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case has its own two files, so records left by an earlier case play no part.
        const std::string raced = "raced" + std::to_string(i) + ".png", calm = "calm" + std::to_string(i) + ".png";
        // The raced file's generation text gives a prompt the stale record does not have yet.
        testing::writePng(root / raced, "the file's prompt", 1);
        picture(root / calm);
        const QUuid racedId = add(raced, 3), calmId = add(calm, 3);
        MetadataReread::Options options{store, &limiter, MediaReaders::standard(), 200};
        // The hook runs inside runPass, after the records were read, so the references it captures
        // are still alive. By the time the re-read saves, the other context has committed.
        options.beforeStore = [&] {
            auto other = store->newBackgroundContext();
            c.change(*std::static_pointer_cast<MediaEntity>(other->objectWithId(MediaEntity::entityName, racedId)));
            other->save();
        };
        MetadataReread reread(options);
        // Only the calm record counts. It shares the pass with the raced one and must still be
        // stored, so a conflict costs just the record it concerns.
        EXPECT_EQ(reread.runPass(projectId, root, {raced, calm}, c.force), 1);
        c.check(*record(racedId));
        EXPECT_EQ(record(calmId)->width(), 8);
        EXPECT_EQ(record(calmId)->metadataVersion(), MediaEntity::currentMetadataVersion);
    }
}

}  // namespace
}  // namespace vardel
#endif
