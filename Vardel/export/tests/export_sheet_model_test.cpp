// The sheet's model: controls derived from the recipe, remembered fields, crops emptied exactly on a
// change of ratio or crop use, the preview cache, the debounced estimate and what may be exported.
#include "Vardel/export/export_sheet_model.h"

#include "Vardel/export/tests/export_test_files.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;
namespace fs = std::filesystem;

namespace {
namespace export_sheet_model_test {

// Runs the event loop until done() holds or a minute has passed, so that timers and queued results
// can arrive in between. The last call to done() decides, so a condition met just as the time ran
// out still counts. Callers wrap it in ASSERT_TRUE, because the lines after it read optionals that
// would otherwise be empty.
bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Gives each test its own temporary folder, which is removed with its images when the fixture
// goes.
class ExportSheetModelTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Writes one PNG for each item, named i0.png, i1.png and so on, with new identifiers and no
    // third value. A second call in the same test would overwrite the files of the first, since
    // the names start again at i0.
    ExportRequest request(int count, int w = 400, int h = 300) {
        ExportRequest r{QUuid::createUuid(), {}, 0};
        for (int i = 0; i < count; ++i) {
            const fs::path p = fs::path(dir.path().toStdString()) / ("i" + std::to_string(i) + ".png");
            writeAll(p, save(halves(w, h), ".png"));
            r.items.push_back({QUuid::createUuid(), p, std::nullopt});
        }
        return r;
    }
    static ExportRecipe with(ExportAspect aspect, ExportSize size = ExportSize::original()) {
        ExportRecipe r;
        r.aspect = aspect;
        r.size = size;
        return r;
    }
};

// Uses a request without items, since the controls depend on the recipe alone. 4:5 is one of the
// offered ratios and is not custom; 2:3 is not offered, so it shows as custom and leaves the
// choice empty.
TEST_F(ExportSheetModelTest, ControlsFromTheSavedRecipe) {
    const ExportRequest none{QUuid::createUuid(), {}, 0};
    EXPECT_FALSE(ExportSheetModel(none, with(ExportAspect::ratio(4, 5))).customAspect());
    ExportSheetModel twoThree(none, with(ExportAspect::ratio(2, 3)));
    EXPECT_TRUE(twoThree.customAspect());
    EXPECT_FALSE(twoThree.aspectChoice());
    ExportSheetModel fiveFour(none, with(ExportAspect::ratio(5, 4)));
    EXPECT_EQ(fiveFour.customRatio(), (std::pair<std::int64_t, std::int64_t>(5, 4)));

    // The recipe holds just one size, so the model must remember the fields of the other modes
    // itself. Here it holds a long edge of 1024, and the exact fields start at 1080 × 1350.
    ExportSheetModel edge(none, with(ExportAspect::original(), ExportSize::longestEdge(1024)));
    EXPECT_EQ(edge.longEdge(), 1024);
    EXPECT_EQ(edge.exactSize(), (std::pair<std::int64_t, std::int64_t>(1080, 1350)));
    // Changing the mode writes the remembered fields of that mode into the recipe, without any
    // field being edited.
    edge.setSizeMode(ExportSheetModel::SizeMode::exact);
    EXPECT_EQ(edge.recipe().size, ExportSize::exact(1080, 1350));
    edge.setSizeMode(ExportSheetModel::SizeMode::longEdge);
    EXPECT_EQ(edge.recipe().size, ExportSize::longestEdge(1024)) << "the long edge was remembered";

    // An empty choice stands for the custom ratio. Nothing was entered before, so the recipe
    // receives the starting ratio 2:3.
    ExportSheetModel fresh(none, ExportRecipe{});
    fresh.setAspectChoice(std::nullopt);
    EXPECT_EQ(fresh.recipe().aspect, ExportAspect::ratio(2, 3));
    EXPECT_TRUE(fresh.customAspect());
    fresh.setAspectChoice(ExportAspect::freeForm());
    EXPECT_FALSE(fresh.customAspect());
}

// Walks one model through sizes, ratios and names. The recipe takes an invalid value as entered
// and canExport() refuses it, so each group must put back a valid value before the next one is
// tested.
TEST_F(ExportSheetModelTest, WhatMayBeExported) {
    ExportSheetModel m(request(1, 40, 30), ExportRecipe{});
    EXPECT_TRUE(m.canExport());
    m.setLongEdge(0);
    EXPECT_EQ(m.recipe().size, ExportSize::longestEdge(0));
    EXPECT_FALSE(m.canExport());
    m.setLongEdge(100000);
    EXPECT_FALSE(m.canExport()) << "beyond the largest side";
    EXPECT_EQ(m.exportBlocker(), "A side can be at most 65535 pixels.");
    // Each side is below 65535, so only the area can block: 20000 × 20000 is 400 megapixels, over
    // the 150 allowed.
    m.setExactSize({20000, 20000});
    EXPECT_EQ(m.exportBlocker(), "A copy can have at most 150 megapixels.");
    m.setExactSize({1920, 1080});
    EXPECT_TRUE(m.canExport());
    // A ratio with a zero side blocks the export even at original size. The ratio is set back to
    // 2:3 below so that only the name can block afterwards.
    m.setCustomRatio({0, 3});
    m.setSizeMode(ExportSheetModel::SizeMode::original);
    EXPECT_FALSE(m.canExport());
    m.setCustomRatio({2, 3});

    m.setUsesSequence(true);
    EXPECT_EQ(m.recipe().naming, ExportNaming::sequence(""));
    EXPECT_FALSE(m.canExport());
    struct Case {
        const char* base;
        bool ok;
    };
    // The base is judged after trimming: "  .x" fails because it then begins with a dot, and three
    // spaces fail because nothing remains. Slashes and colons are refused inside the name as well.
    for (const Case c : {Case{" Trip ", true}, Case{".hidden", false}, Case{"  .x", false}, Case{"a/b", false},
                         Case{"a:b", false}, Case{"   ", false}, Case{"Sunset", true}}) {
        m.setSequenceBase(c.base);
        EXPECT_EQ(m.canExport(), c.ok) << c.base;
    }
    // recipe() keeps the text as typed, with its spaces and line break, while exportRecipe() hands
    // out the trimmed name.
    m.setSequenceBase(" Trip \n");
    EXPECT_EQ(m.exportRecipe().naming, ExportNaming::sequence("Trip"));
    EXPECT_EQ(m.recipe().naming, ExportNaming::sequence(" Trip \n"));
    EXPECT_FALSE(ExportSheetModel(ExportRequest{QUuid::createUuid(), {}, 0}, ExportRecipe{}).canExport());
}

// Stores a crop again before each change and then looks whether it survived, so that one step's
// result can't hide the next one's.
TEST_F(ExportSheetModelTest, CropsAreEmptiedExactlyWhenTheRatioOrTheCropUseChanges) {
    ExportSheetModel m(request(2), with(ExportAspect::ratio(1, 1)));
    m.estimateDelayMs = 0;
    m.loadCurrentPreview();
    ASSERT_TRUE(waitFor([&] { return m.preview().has_value(); }));
    EXPECT_EQ(m.preview()->sourceSize, (ExportPixelSize{400, 300}));
    // A failed ASSERT_TRUE in here leaves just the lambda, not the test; the failure is recorded
    // and the steps go on.
    auto setOne = [&] {
        m.setCrop({0.1, 0.1, 0.3, 0.3});
        ASSERT_TRUE(m.hasStoredCrop(0));
    };
    // The width 0.3 is 120 of 400 pixels. A square needs 120 pixels of height as well, which is
    // 120 / 300 = 0.4 of the image and not the 0.3 passed in.
    setOne();
    // Fitted to 1:1 in pixels on 400 × 300.
    EXPECT_NEAR(m.crops().begin()->height, 0.4, 1e-9);
    struct Step {
        const char* what;
        std::function<void()> change;
        bool keeps;
    };
    // Copied from the model's recipe so that ratio and crop use stay equal, and format and quality
    // are the sole differences.
    ExportRecipe jpeg = m.recipe();
    jpeg.format = ExportFormat::jpeg;
    jpeg.quality = 0.5;
    // The steps run in this order on one model and build on each other. Filling with padding must
    // come last, because setOne() can't store a crop after it.
    const Step steps[] = {
        {"format and quality", [&] { m.setRecipe(jpeg); }, true},
        {"size mode original to long edge", [&] { m.setSizeMode(ExportSheetModel::SizeMode::longEdge); }, true},
        {"a new long edge", [&] { m.setLongEdge(999); }, true},
        {"1:1 to 4:5", [&] { m.setAspectChoice(ExportAspect::ratio(4, 5)); }, false},
        {"fill to pad", [&] {
             // Read when the step runs, not when the table is built, so it carries the 4:5 ratio
             // and the long edge of 999 from the steps before.
             ExportRecipe r = m.recipe();
             r.fill = ExportFill::pad;
             m.setRecipe(r);
         }, false},
    };
    for (const auto& s : steps) {
        setOne();
        s.change();
        EXPECT_EQ(m.hasStoredCrop(0), s.keeps) << s.what;
    }
    ExportRecipe back = m.recipe();
    back.fill = ExportFill::crop;
    m.setRecipe(back);
    // The mode is changed before the crop is stored, so the width set next is the single change
    // that can empty it. 1080 × 1350 is exactly 4:5, or 0.8, while 1081 × 1350 is about 0.8007.
    m.setSizeMode(ExportSheetModel::SizeMode::exact);
    setOne();
    m.setExactSize({1081, 1350});
    EXPECT_FALSE(m.hasStoredCrop(0)) << "a new exact width changes the ratio";
    // With padding no crop is taken.
    ExportRecipe pad = m.recipe();
    pad.fill = ExportFill::pad;
    m.setRecipe(pad);
    m.setCrop({0.1, 0.1, 0.3, 0.3});
    EXPECT_FALSE(m.hasStoredCrop(0));
    // The padded preview has the exact size set above, 1081 × 1350, and not the source's 400 ×
    // 300.
    ASSERT_TRUE(waitFor([&] { return m.paddedPreview().has_value(); }));
    EXPECT_EQ(m.paddedPreview()->width, 1081);
    EXPECT_EQ(m.paddedPreview()->height, 1350);
    EXPECT_FALSE(m.exportItems()[0].crop);
}

// The index stops at both ends instead of wrapping round. The first preview is asked for
// explicitly; after that, move() alone is enough to bring the next one.
TEST_F(ExportSheetModelTest, NavigationKeepsAtMostThreePreviews) {
    ExportSheetModel m(request(5, 60, 40), ExportRecipe{});
    m.move(-1);
    EXPECT_EQ(m.index(), 0);
    m.loadCurrentPreview();
    ASSERT_TRUE(waitFor([&] { return m.preview().has_value(); }));
    for (int i = 1; i <= 3; ++i) {
        m.move(1);
        ASSERT_TRUE(waitFor([&] { return m.preview().has_value(); })) << i;
        EXPECT_LE(m.cachedPreviewIDs().size(), 3);
    }
    EXPECT_EQ(m.index(), 3);
    // At index 3 the current image and the one before it must be held, and the first must be gone.
    // Which image takes the third place is left open.
    const auto cached = m.cachedPreviewIDs();
    EXPECT_TRUE(cached.contains(m.request().items[3].id));
    EXPECT_TRUE(cached.contains(m.request().items[2].id));
    EXPECT_FALSE(cached.contains(m.request().items[0].id));
    // Checked without waitFor(), since the preview of index 2 has to come from the cache. From
    // there move(10) would reach 12 and stops at 4, the last item.
    m.move(-1);
    EXPECT_TRUE(m.preview().has_value()) << "a cached neighbour shows at once";
    m.move(10);
    EXPECT_EQ(m.index(), 4);
}

TEST_F(ExportSheetModelTest, TwoChangesAQuarterSecondApartGiveOneEstimate) {
    ExportSheetModel m(request(1, 200, 100), ExportRecipe{});
    m.loadCurrentPreview();
    // The estimate for the first recipe must be finished before the count is taken, or it could be
    // counted with the later ones.
    ASSERT_TRUE(waitFor([&] { return m.estimate().has_value(); }));
    const int before = m.estimatesStarted();
    ExportRecipe r = m.recipe();
    r.format = ExportFormat::jpeg;
    m.setRecipe(r);
    EXPECT_FALSE(m.estimate()) << "pending";
    // This wait runs the event loop, so a delay timer shorter than 300 ms would fire here and the
    // count below would be 2. The second change has to start the delay anew.
    QTest::qWait(300);
    r.quality = 0.5;
    m.setRecipe(r);
    ASSERT_TRUE(waitFor([&] { return m.estimate().has_value(); }));
    EXPECT_EQ(m.estimatesStarted() - before, 1);
    try {
        // Encodes the same source with the same recipe and compares byte counts. A failure thrown
        // by either call becomes a test failure in the handler.
        ExportRecipe exact = m.exportRecipe();
        EXPECT_EQ(*m.estimate(), ExportImageWriter::encode(m.request().items[0].source, exact, std::nullopt).size())
            << "the estimate is the copy's exact size";
    } catch (const ImageExportFailure&) {
        ADD_FAILURE();
    }
}

TEST_F(ExportSheetModelTest, TheNoteSaysWhenTheChosenFormatCannotHoldTheImagesSixteenBits) {
    using vips::VImage;
    // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and 220
    // becomes 56540. The result is cast back to 16-bit integers and tagged as RGB16, and the
    // preview must then report 16 bits.
    const VImage deep = (halves(64, 48).cast(VIPS_FORMAT_USHORT) * 257)
                            .cast(VIPS_FORMAT_USHORT)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const fs::path deepFile = fs::path(dir.path().toStdString()) / "deep.png";
    writeAll(deepFile, save(deep, ".png"));
    const fs::path flatFile = fs::path(dir.path().toStdString()) / "flat.png";
    writeAll(flatFile, save(halves(64, 48), ".png"));
    ExportRequest r{QUuid::createUuid(), {}, 0};
    r.items.push_back({QUuid::createUuid(), deepFile, std::nullopt});
    r.items.push_back({QUuid::createUuid(), flatFile, std::nullopt});
    ExportSheetModel m(r, ExportRecipe{});
    m.loadCurrentPreview();
    ASSERT_TRUE(waitFor([&] { return m.preview().has_value(); }));
    EXPECT_EQ(m.preview()->sourceBits, 16);
    struct Case {
        ExportFormat format;
        const char* names;  // empty: no note
    };
    // The source is a PNG, so keeping the original format loses no depth either and gives no note.
    const Case cases[] = {{ExportFormat::original, ""}, {ExportFormat::png, ""}, {ExportFormat::jpeg, "JPEG"},
                          {ExportFormat::heic, "HEIC"}};
    for (const Case& c : cases) {
        ExportRecipe recipe = m.recipe();
        recipe.format = c.format;
        m.setRecipe(recipe);
        const QString note = m.depthNote();
        if (*c.names == '\0') {
            EXPECT_TRUE(note.isEmpty()) << int(c.format) << ": " << note.toStdString();
        } else {
            EXPECT_TRUE(note.contains(QLatin1String(c.names)) && note.contains(QLatin1String("16 bits")))
                << int(c.format) << ": " << note.toStdString();
        }
    }
    // The 8-bit image loses nothing in a JPEG.
    m.move(1);
    ASSERT_TRUE(waitFor([&] { return m.preview().has_value(); }));
    EXPECT_EQ(m.preview()->sourceBits, 8);
    EXPECT_TRUE(m.depthNote().isEmpty());
}

}  // namespace export_sheet_model_test
}  // namespace
