/*
 * Checks how a media record derives its search text and folder, how it tells user edits from the
 * values its file gave, and how thumbnail keys and history rows are built. The edit tests share a
 * record filled from one set of file values, so it starts with no difference between the two
 * sides. They change it through setters and then let a re-read, a revert or an undo decide which
 * edit bits stay.
 */
#include "Vardel/store/tests/store_fixture.h"

#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/store/schema/thumbnail_content_key.h"

using namespace vardel;
using vardel::testing::StoreTest;
namespace mf = vardel::metadata_field;

using MediaEntityTest = StoreTest;

// Parts are lower-cased and joined in a fixed order, with tags in the order they were added. The
// absent negative prompt leaves no empty slot, and the scheduler is set but takes no part. Nothing
// here asks for an update, so the text must be current once the last tag is added.
TEST_P(MediaEntityTest, DerivedValuesAndSearchableText) {
    auto& view = store->viewContext();
    auto media = newMedia(view, "x/Img.png");
    media->setPrompt("A Cat");
    media->setNegativePrompt(std::nullopt);
    media->setModel("SDXL");
    media->setSampler("Euler");
    media->setSeed("42");
    media->setScheduler("Karras");
    TagService tags(view);
    tags.addTag("Pets", {media});
    tags.addTag("Best", {media});
    EXPECT_EQ(media->searchableText(), "img.png|a cat|sdxl|euler|42|pets|best");
    EXPECT_EQ(media->fileName(), "Img.png");
    EXPECT_EQ(media->folderRelativePath(), "x");

    auto plain = newMedia(view, "Cat.PNG");
    plain->updateSearchableText();
    EXPECT_EQ(plain->searchableText(), "cat.png");
    EXPECT_EQ(plain->folderRelativePath(), std::nullopt);
    auto deep = newMedia(view, "x/y/a.png");
    EXPECT_EQ(deep->folderRelativePath(), "x/y");
    EXPECT_EQ(deep->fileName(), "a.png");

    auto unicode = newMedia(view, "İSTANBUL ΣΟΦΙΑ.png");
    unicode->updateSearchableText();
    EXPECT_EQ(unicode->searchableText(), "i̇stanbul σοφια.png");

    for (const auto& [type, kind] : std::vector<std::pair<std::optional<std::string>, MediaKind>>{
             {"video", MediaKind::video}, {"Video", MediaKind::image}, {std::nullopt, MediaKind::image},
             {"audio", MediaKind::audio}}) {
        plain->setMediaType(type);
        EXPECT_EQ(plain->mediaKind(), kind);
    }
}

INSTANTIATE_TEST_SUITE_P(Store, MediaEntityTest, ::testing::Values(false, true), vardel::testing::storeKind);

TEST(MetadataField, MasksAndFilters) {
    // Nine fields hold bits 0 to 8, so the full mask is 2^9 - 1 = 511, and steps at bit 6 gives
    // 64.
    EXPECT_EQ(mf::mask(mf::allFields()), 511);
    EXPECT_EQ(mf::mask({MetadataField::steps}), 64);
    // 5 is 1 + 4, so bits 0 and 2 pass: prompt and sampler.
    EXPECT_EQ(mf::filter(mf::allFields(), 5), (MetadataFieldSet{MetadataField::prompt, MetadataField::sampler}));
    // Raw values are bit positions and not masks, which makes 8 the last valid one.
    EXPECT_EQ(mf::fromRaw(9), std::nullopt);
    EXPECT_EQ(mf::fromRaw(-1), std::nullopt);
    EXPECT_EQ(mf::fromRaw(8), MetadataField::denoise);
}

class EditStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = LibraryStore::openInMemory();
        media = store->viewContext().insert<MediaEntity>();
        file.relativePath = "a.png";
        file.prompt = "a cat";
        file.seed = "42";
        file.guidanceScale = 7.5;
        file.steps = 20;
        media->apply(file);
    }
    std::shared_ptr<LibraryStore> store;
    std::shared_ptr<MediaEntity> media;
    MediaMetadata file;
};

TEST_F(EditStateTest, NewRecordsCarryTheReadingVersion) {
    EXPECT_EQ(media->metadataVersion(), 6);
    EXPECT_EQ(media->prompt(), "a cat");
    EXPECT_EQ(media->originalPrompt(), "a cat");
    EXPECT_EQ(media->editedFields(), 0);
    // A failed read stays at version 0, which keeps it apart from a record read successfully at
    // version 6.
    auto failed = store->viewContext().insert<MediaEntity>();
    MediaMetadata m;
    m.readFailed = true;
    failed->apply(m);
    EXPECT_EQ(failed->metadataVersion(), 0);
    EXPECT_EQ(failed->prompt(), "") << "texts from a MediaMetadata are empty, not absent";
}

TEST_F(EditStateTest, MatchingRulesPerStorage) {
    // Both ends are trimmed before comparing, and that includes Unicode spaces such as the
    // no-break and the ideographic space.
    media->setPrompt("a cat \n");
    EXPECT_TRUE(media->fieldMatchesFile(MetadataField::prompt));
    media->setPrompt("\u00A0a cat\u3000");
    EXPECT_TRUE(media->fieldMatchesFile(MetadataField::prompt));
    media->setGuidanceScale(7.500000001);
    EXPECT_FALSE(media->fieldMatchesFile(MetadataField::guidanceScale));
    media->setNegativePrompt(std::nullopt);
    EXPECT_TRUE(media->fieldMatchesFile(MetadataField::negativePrompt)) << "absent counts as empty";
}

// Flagged fields are weighed against the new file values. The prompt equals the file once trimmed,
// so it takes the file's exact text and loses its bit. The seed 7 still differs from 43, so it
// stays and just its file value moves on. The sampler has no bit, so it counts as file data and is
// overwritten.
TEST_F(EditStateTest, ReReadKeepsEditsThatStillDifferAndDropsTheRest) {
    media->setPrompt("a cat ");  // same as the file after trimming
    media->setSeed("7");
    media->setSampler("dpm");    // edited, but not flagged
    media->setEditedFields(mf::mask({MetadataField::prompt, MetadataField::seed}));
    MediaMetadata reread = file;
    reread.seed = "43";
    reread.sampler = "euler";
    media->applyFileMetadata(reread);
    EXPECT_EQ(media->prompt(), "a cat");
    EXPECT_EQ(media->seed(), "7");
    EXPECT_EQ(media->originalSeed(), "43");
    EXPECT_EQ(media->sampler(), "euler");
    EXPECT_EQ(media->editedFields(), mf::mask({MetadataField::seed}));
}

TEST_F(EditStateTest, RevertOnCurrentAndLegacyRecords) {
    media->setPrompt("a dog");
    media->setSeed("7");
    media->setEditedFields(mf::mask({MetadataField::prompt, MetadataField::seed}));
    EXPECT_TRUE(media->revert({MetadataField::prompt}));
    EXPECT_EQ(media->prompt(), "a cat");
    EXPECT_EQ(media->seed(), "7");
    EXPECT_EQ(media->editedFields(), mf::mask({MetadataField::seed}));

    // At version 1 the revert is refused and the text stays, yet the record still changes: the
    // single legacy flag is turned into bits for all fields but the requested one, 511 & ~1 = 510.
    media->setMetadataVersion(1);
    media->setHasUserEdits(true);
    media->setPrompt("a dog");
    EXPECT_FALSE(media->revert({MetadataField::prompt}));
    EXPECT_EQ(media->prompt(), "a dog");
    EXPECT_FALSE(media->hasUserEdits());
    EXPECT_EQ(media->editedFields(), 511 & ~1);
}

TEST_F(EditStateTest, LegacyFlagIsConvertedOnCurrentRecords) {
    media->setHasUserEdits(true);
    media->setSeed("9");
    media->normalizeLegacyEditFlag();
    EXPECT_FALSE(media->hasUserEdits());
    EXPECT_EQ(media->editedFields(), mf::mask({MetadataField::seed}));
}

TEST_F(EditStateTest, RestoreEditStateAfterUndo) {
    media->setEditedFields(mf::mask({MetadataField::seed, MetadataField::model}));
    // The set limits which bits may change. Seed is listed but missing from the snapshot, so it is
    // cleared; prompt is in both, so it is set; model is not listed and keeps its bit.
    media->restoreEditState({MetadataField::seed, MetadataField::prompt},
                            {mf::mask({MetadataField::prompt}), std::nullopt});
    EXPECT_EQ(media->editedFields(), mf::mask({MetadataField::prompt, MetadataField::model}));
    // A legacy snapshot on a current record re-derives the bits from the values.
    media->setPrompt("different");
    media->restoreEditState({MetadataField::prompt, MetadataField::seed}, {std::nullopt, true});
    EXPECT_EQ(media->editedFields(), mf::mask({MetadataField::prompt, MetadataField::model}));
}

TEST_F(EditStateTest, FileValueTexts) {
    EXPECT_EQ(media->fileValueText(MetadataField::guidanceScale), "7.50");
    EXPECT_EQ(media->fileValueText(MetadataField::steps), "20");
    MediaMetadata zero;
    media->setFileValues(zero);
    EXPECT_EQ(media->fileValueText(MetadataField::steps), "");
    EXPECT_EQ(media->fileValueText(MetadataField::denoise), "");
    media->setValue(MediaEntity::aOriginalPrompt, std::monostate{});
    EXPECT_EQ(media->fileValueText(MetadataField::prompt), "");
}

TEST(ThumbnailContentKey, Forms) {
    // A hash wins, then the date together with the number, then the number alone. An empty hash
    // counts as none, or unrelated files would share the key "h:".
    EXPECT_EQ(thumbnailContentKey(std::string("abc"), std::nullopt, 5), "h:abc");
    EXPECT_EQ(thumbnailContentKey(std::string(""), std::nullopt, 5), "s:5");
    EXPECT_EQ(thumbnailContentKey(std::nullopt, QDateTime::fromMSecsSinceEpoch(1700000000500, Qt::UTC), 9),
              "d:1700000000.5|9");
    EXPECT_EQ(thumbnailContentKey(std::nullopt, QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC), 9),
              "d:1700000000.0|9");
}

TEST(GenerationHistory, RowFromRecordAndCancelledRule) {
    auto store = LibraryStore::openInMemory();
    auto& view = store->viewContext();
    auto row = view.insert<GenerationHistoryEntity>();
    GenerationRecord record;
    record.createdAt = QDateTime::currentDateTimeUtc();
    record.templateName = "t";
    record.provider = "comfyui";
    record.status = "failed";
    record.errorMessage = "Cancelled";
    record.outputPaths = {"a.png", "b/c.png"};
    row->update(record);
    EXPECT_EQ(row->parametersJSON(), std::nullopt);
    EXPECT_EQ(row->parameters(), std::nullopt);
    EXPECT_TRUE(row->isCancelled());
    record.resolvedValues = std::map<std::string, AnyCodableValue>{{"steps", 20}, {"cfg", 7.5}, {"name", "x"}};
    // The error message is still "Cancelled" from before, so the last check shows that the text
    // alone does not make a run cancelled.
    record.status = "completed";
    row->update(record);
    view.save();
    auto other = store->newBackgroundContext();
    auto fetched = other->fetch<GenerationHistoryEntity>(FetchRequest{}).front();
    ASSERT_TRUE(fetched->parameters());
    EXPECT_EQ(fetched->parameters()->at("steps"), 20);
    EXPECT_EQ(fetched->outputPaths(), (std::vector<std::string>{"a.png", "b/c.png"}));
    EXPECT_FALSE(fetched->isCancelled());
}
