// The export views over real models: the form's rows and dividers, the sheet's texts and buttons,
// the crop view's keys and drags, the presenter's dialogs; screenshots of each in every look.
#include "Vardel/components/appearance.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/export/export_model.h"
#include "Vardel/export/tests/export_test_files.h"
#include "Vardel/export/views/export_crop_view.h"
#include "Vardel/export/views/export_presenter.h"
#include "Vardel/export/views/export_settings_form.h"
#include "Vardel/export/views/export_settings_rows.h"
#include "Vardel/export/views/export_sheet.h"
#include "Vardel/export/views/export_sheet_placement.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/support/byte_count_text.h"
#include "Vardel/support/testing/screenshots.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;
namespace fs = std::filesystem;

namespace {
namespace export_views_test {

// Runs the event loop until done() holds or a minute has passed. The long limit costs time only
// when a test fails, since the loop ends as soon as the condition is met. The condition is asked
// once more at the end, so a result that came with the last events still counts.
bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Screenshots in each of the application's looks.
ScreenshotOptions everyLook() {
    ScreenshotOptions options;
    options.looks = allAppearances();
    return options;
}

class ExportViewsTest : public ::testing::Test {
protected:
    // Each test gets a fixture, and so a folder, of its own; the folder is deleted with the
    // fixture, after the test's own sheets and models are gone.
    QTemporaryDir dir;
    // The look is set for the whole application, so each test starts from the same one, whatever
    // ran before it.
    void SetUp() override { applyAppearance(Appearance::light); }
    // Writes count real image files of w × h pixels, named "sunset 1.png" and up, since the
    // sheet's model loads them from disk. skipped is only a number in the request; no files stand
    // behind it.
    ExportRequest request(int count, int w = 1200, int h = 800, int skipped = 0) {
        ExportRequest r{QUuid::createUuid(), {}, skipped};
        for (int i = 0; i < count; ++i) {
            const fs::path p = fs::path(dir.path().toStdString()) / ("sunset " + std::to_string(i + 1) + ".png");
            vips::VImage img = halves(w, h);
            writeAll(p, save(img, ".png"));
            // No crop is stored at the start, which is why the sheet shows no Reset Crop until a
            // test sets one.
            r.items.push_back({QUuid::createUuid(), p, std::nullopt});
        }
        return r;
    }
};

TEST_F(ExportViewsTest, TheFormShowsOnlyTheRowsThatApply) {
    // No items are needed: which rows apply follows from the recipe and the size mode.
    ExportSheetModel model(ExportRequest{QUuid::createUuid(), {}, 0}, ExportRecipe{});
    ExportSettingsForm form(model);
    form.resize(300, 460);
    form.show();
    auto shown = [&](const char* title, int which = 0) {
        // Titles can repeat, so which picks among rows of the same title. isHidden() reads the
        // row's own flag and does not depend on its parents being shown. A missing row fails the
        // check above and counts as not shown, with no null pointer followed.
        auto* row = form.row(title, which);
        EXPECT_NE(row, nullptr) << title;
        return row && !row->isHidden();
    };
    struct Case {
        const char* what;
        // The changes run in order on one model, and each case starts from what the ones before it
        // left. "fit" shows Background, for example, because the custom ratio is still chosen.
        // Moving a case changes what the later ones should expect.
        std::function<void()> change;
        // Lists just the rows that tell something about the case; a row not named here is not
        // checked.
        std::vector<std::pair<const char*, bool>> rows;
    };
    ExportRecipe jpeg;
    jpeg.format = ExportFormat::jpeg;
    const Case cases[] = {
        {"fresh", [] {}, {{"Quality", false}, {"Ratio", false}, {"Fill", false}, {"Background", false}, {"Name", false}}},
        {"JPEG", [&] { model.setRecipe(jpeg); }, {{"Quality", true}}},
        {"custom ratio", [&] { model.setAspectChoice(std::nullopt); }, {{"Ratio", true}, {"Fill", true}, {"Background", false}}},
        {"fit", [&] {
             // Starts from the model's present recipe, so that the ratio of the case before stays
             // and only the fill changes.
             ExportRecipe r = model.recipe();
             r.fill = ExportFill::pad;
             model.setRecipe(r);
         }, {{"Background", true}}},
        {"exact hides the ratio", [&] { model.setSizeMode(ExportSheetModel::SizeMode::exact); },
         {{"Ratio", false}, {"Fill", true}, {"Pixels", false}}},
        {"free without exact", [&] {
             // Exact size is left first, because while it is on the aspect control is disabled and
             // the size sets the ratio.
             model.setSizeMode(ExportSheetModel::SizeMode::longEdge);
             model.setAspectChoice(ExportAspect::freeForm());
         }, {{"Fill", false}, {"Background", false}}},
        {"numbered names", [&] { model.setUsesSequence(true); }, {{"Name", true}}},
    };
    for (const auto& c : cases) {
        c.change();
        // Called directly, so the rows are checked without a turn of the event loop.
        form.refresh();
        for (const auto& [title, visible] : c.rows) EXPECT_EQ(shown(title), visible) << c.what << ": " << title;
    }
    // Long edge: the first "Pixels" row; exact: the second.
    EXPECT_TRUE(shown("Pixels", 0));
    EXPECT_FALSE(shown("Pixels", 1));
    model.setSizeMode(ExportSheetModel::SizeMode::exact);
    form.refresh();
    EXPECT_TRUE(shown("Pixels", 1));
    // With an exact size the aspect row stays in place but cannot be used, and its note gives the
    // reason.
    auto* aspect = form.row("Aspect ratio");
    EXPECT_FALSE(aspect->control()->isEnabled());
    EXPECT_EQ(aspect->noteLabel()->text(), "Set by the exact size.");
    EXPECT_TRUE(aspect->noteLabel()->isVisibleTo(&form));
    // Dividers only between the rows shown: size group has Size and one Pixels row.
    EXPECT_EQ(form.group(2)->visibleDividerCount(), 1);
    // A group of n shown rows has n - 1 dividers, so 0 here means at most one shown row, and 1 for
    // the next group means two.
    EXPECT_EQ(form.group(3)->visibleDividerCount(), 0);
    EXPECT_EQ(form.group(4)->visibleDividerCount(), 1);
    ExportRecipe keep = model.recipe();
    keep.metadata = ExportMetadata::keep;
    model.setRecipe(keep);
    form.refresh();
    EXPECT_EQ(form.row("Include generation metadata")->noteLabel()->text(),
              "The prompt, model and settings stay in each copy, as far as its format allows.");
    saveScreenshots(form, "settings-form", everyLook());
}

// These functions are static and work on values alone: no sheet is built, and "/p/sunset.png" need
// not exist. One item is called by its file name without the folder.
TEST_F(ExportViewsTest, SheetTexts) {
    EXPECT_EQ(ExportSheet::title(ExportRequest{}), "Nothing to Export");
    ExportRequest one{QUuid::createUuid(), {{QUuid::createUuid(), "/p/sunset.png", std::nullopt}}, 0};
    EXPECT_EQ(ExportSheet::title(one), "Export “sunset.png”");
    ExportRequest twelve = one;
    // The eleven added items are empty; from two items on, the title uses only their number.
    twelve.items.resize(12);
    EXPECT_EQ(ExportSheet::title(twelve), "Export 12 Images");
    struct Case {
        ExportPixelSize canvas, base;
        QString warning;
    };
    // In the second case the base of 999.6 rounds to 1000, and a copy of 1000 does not pass
    // 1000.5, so there is no warning. In the third, 1001 does pass 1000.5, though the height is
    // unchanged. The first also shows 682.5 written as 683.
    const Case cases[] = {
        {{2048, 1366}, {1024, 682.5}, "Enlarged from 1024 × 683 px"},
        {{1000, 1000}, {999.6, 1000}, ""},
        {{1001, 1000}, {1000, 1000}, "Enlarged from 1000 × 1000 px"},
    };
    for (const auto& c : cases) {
        ExportLayout L;
        L.canvas = c.canvas;
        L.base = c.base;
        // An unenlarged copy gives a null QString, which compares equal to the empty text in the
        // table.
        EXPECT_EQ(ExportSheet::enlargementText(L), c.warning);
    }
    EXPECT_EQ(ExportSheet::sizeText(1080, 1350), "1080 × 1350 px");
    EXPECT_EQ(ExportSheet::skippedText(0), "");
    EXPECT_EQ(ExportSheet::skippedText(1), "1 selected item is not an image and is not exported. Export copies images only.");
    EXPECT_EQ(ExportSheet::skippedText(3), "3 selected items are not images and are not exported. Export copies images only.");
}

TEST_F(ExportViewsTest, TheSheetNavigatesCropsAndConfirms) {
    ExportRecipe r;
    r.aspect = ExportAspect::freeForm();
    ExportSheet sheet(request(3), r);
    std::optional<std::vector<ExportItem>> exported;
    // Set after the sheet is built, as the sheet looks the callback up when the export is
    // confirmed.
    sheet.onExport = [&](std::vector<ExportItem> items, ExportRecipe) { exported = std::move(items); };
    sheet.resize(sheet.sizeHint());  // as the presenter shows it in a window with room
    sheet.show();
    // Showing the sheet is what starts the loading, so show() has to come before this wait. The
    // estimate is waited for separately, as the one can be there without the other.
    ASSERT_TRUE(waitFor([&] { return sheet.model().preview().has_value(); }));
    ASSERT_TRUE(waitFor([&] { return sheet.model().estimate().has_value(); }));
    // The waits watch the model, and the refresh queued by its last change may not have run yet.
    // Refreshing here brings the labels up to date before they are read.
    sheet.refresh();
    // The tool tip holds the whole title; the label's own text may be elided to the sheet's width.
    EXPECT_EQ(sheet.titleLabel()->toolTip(), "Export 3 Images");
    EXPECT_EQ(sheet.counterLabel()->text(), "1 of 3");
    EXPECT_FALSE(sheet.previousButton()->isEnabled());
    EXPECT_TRUE(sheet.nextButton()->isEnabled());
    EXPECT_EQ(sheet.sizeLabel()->text(), "1200 × 800 px");
    // The estimate in the one spelling of file sizes ("12 KB", never "11.4 kB").
    EXPECT_EQ(sheet.estimateLabel()->text().toStdString(), fileSizeText(*sheet.model().estimate()));
    // The line above would pass with any spelling the shared function chose; this one pins the
    // unit.
    EXPECT_TRUE(sheet.estimateLabel()->text().endsWith(" KB")) << sheet.estimateLabel()->text().toStdString();
    // The free-form recipe lets the image be cropped, but no crop is stored yet.
    EXPECT_FALSE(sheet.resetCropButton()->isVisibleTo(&sheet));
    // Nothing skipped, nothing enlarged: no note and no symbols.
    EXPECT_EQ(sheet.skippedLabel()->text(), "");
    EXPECT_FALSE(sheet.skippedSymbol()->isVisibleTo(&sheet));
    EXPECT_FALSE(sheet.warningSymbol()->isVisibleTo(&sheet));
    saveScreenshots(sheet, "sheet-free-crop", everyLook());

    // A crop drawn with the keyboard after focusing the crop view: Reset Crop appears.
    sheet.cropView()->setFocus();
    // Crops are fractions of the image, and this one leaves room to the right for the key press.
    // The turn of the event loop after it runs the queued refresh, which hands the crop to the
    // view; without it the key would act on the crop the view had before.
    sheet.model().setCrop({0.2, 0.2, 0.5, 0.5});
    QApplication::processEvents();
    QTest::keyClick(sheet.cropView(), Qt::Key_Right, Qt::ShiftModifier);
    QApplication::processEvents();
    ASSERT_TRUE(sheet.model().effectiveCrop());
    // With Shift an arrow key moves the frame by 10 source pixels, here 10 / 1200 of the width, so
    // x goes from 0.2 to about 0.2083.
    EXPECT_NEAR(sheet.model().effectiveCrop()->x, 0.2 + 10.0 / 1200, 1e-9);
    EXPECT_TRUE(sheet.resetCropButton()->isVisibleTo(&sheet));
    // Half of 1200 by half of 800: the move changed the crop's place and not its size.
    EXPECT_EQ(sheet.sizeLabel()->text(), "600 × 400 px");

    sheet.nextButton()->click();
    sheet.nextButton()->click();
    QApplication::processEvents();
    EXPECT_EQ(sheet.counterLabel()->text(), "3 of 3");
    EXPECT_FALSE(sheet.nextButton()->isEnabled());
    // The click calls onExport directly, so the result is there without waiting.
    sheet.exportButton()->click();
    ASSERT_TRUE(exported);
    ASSERT_EQ(exported->size(), 3u);
    // The crop was drawn while the first image was current and stays with it; going on to the
    // others gave them none.
    EXPECT_TRUE((*exported)[0].crop.has_value());
    EXPECT_FALSE((*exported)[1].crop.has_value());

    // A long edge of 0 cannot be exported. The button follows with the queued refresh, hence the
    // turn of the event loop before the check.
    sheet.model().setLongEdge(0);
    QApplication::processEvents();
    EXPECT_FALSE(sheet.exportButton()->isEnabled());
}

// Checks the arithmetic alone, with no widgets and no real screen, so the figures hold on any
// machine.
TEST(ExportSheetPlacement, HangsBelowTheBarsCentredAndFitsTheWindow) {
    const QSize preferred(868, 556), minimum(628, 420);
    const QRect screen(0, 0, 1600, 1000);
    struct Case {
        const char* what;
        // The sheet is centred on the window's width: at x = 300 and 1200 wide it starts at 300 +
        // (1200 - 868) / 2 = 466. A window narrower than the minimum gives a start to its left:
        // 100 + (500 - 628) / 2 = 36.
        QRect window;
        // The inset comes off the height along with the bottom margin of 16: 560 - 64 - 16 leaves
        // 480. An inset of 900 in a window 400 high is cut to 400, which leaves no room, so the
        // sheet takes its minimum height of 420.
        int inset;
        // The sheet is cut to this area and then moved into it: x = 1466 becomes 1600 - 868 = 732,
        // and y = 764 becomes 1000 - 556 = 444. The screen goes before the minimum, so on 600 ×
        // 400 the sheet is smaller than 628 × 420. An empty rectangle turns both steps off, and x
        // stays at -234.
        QRect available;
        QRect expected;
        // Used when its width less two margins of 16 holds the minimum of 628. 860 leaves 828, so
        // the sheet starts at 240 + 16 = 256; 600 leaves 568, which is too little, and the window
        // is used. Cases that leave it out get an invalid rectangle, which also means the window.
        QRect content = {};
    };
    const Case cases[] = {
        {"room enough", {0, 0, 1400, 860}, 64, screen, {266, 64, 868, 556}},
        {"a window further right", {300, 100, 1200, 800}, 64, screen, {466, 164, 868, 556}},
        {"narrow: the width shrinks, margins kept", {0, 0, 800, 860}, 64, screen, {16, 64, 768, 556}},
        {"short: the height shrinks", {0, 0, 1400, 560}, 64, screen, {266, 64, 868, 480}},
        {"smaller than the minimum: the minimum, centred", {100, 0, 500, 300}, 64, screen, {36, 64, 628, 420}},
        {"kept on the screen", {1200, 700, 1400, 860}, 64, screen, {732, 444, 868, 556}},
        {"a screen smaller than the minimum", {0, 0, 400, 300}, 0, {0, 0, 600, 400}, {0, 0, 600, 400}},
        {"no screen known", {-500, 0, 1400, 860}, 30, QRect(), {-234, 30, 868, 556}},
        {"an inset past the window's height", {0, 0, 1400, 400}, 900, screen, {266, 400, 868, 420}},
        {"across the content, between the side panels", {0, 0, 1400, 860}, 64, screen, {256, 64, 828, 556},
         {240, 64, 860, 770}},
        {"content with room for the preferred width", {100, 0, 1500, 860}, 64, screen, {466, 64, 868, 556},
         {350, 64, 1100, 770}},
        {"content narrower than the minimum: across the window", {0, 0, 1400, 860}, 64, screen,
         {266, 64, 868, 556}, {240, 64, 600, 770}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exportSheetGeometry(preferred, minimum, c.window, c.inset, c.available, c.content), c.expected)
            << c.what;
    }
}

TEST_F(ExportViewsTest, TheSheetHangsBelowTheWindowsBarsWithinTheWindow) {
    QMainWindow window;
    window.setMenuBar(new QMenuBar);
    window.menuBar()->addMenu(QStringLiteral("File"));
    auto* bar = window.addToolBar(QStringLiteral("Tools"));
    bar->addAction(QStringLiteral("Export"));
    // Here to be left out: exportSheetTopInset counts bars at least half as wide as the window,
    // and this one is far narrower.
    auto* side = new QToolBar;
    side->addAction(QStringLiteral("Side"));
    window.addToolBar(Qt::LeftToolBarArea, side);
    // A sidebar, the content and an inspector, as in a project window.
    auto* central = new QWidget;
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    auto* sidebar = new QWidget;
    // The two panels are kept narrow so that the content still holds the sheet's minimum width and
    // its margins. Otherwise the sheet would be centred on the whole window, and the checks
    // against the content's edges would not apply.
    sidebar->setFixedWidth(24);
    auto* content = new QWidget;
    auto* inspector = new QWidget;
    inspector->setFixedWidth(24);
    row->addWidget(sidebar);
    row->addWidget(content, 1);
    row->addWidget(inspector);
    window.setCentralWidget(central);
    window.setGeometry(0, 0, 800, 590);  // the offscreen screen is 800 × 600
    window.show();
    // Lays out the bars; their geometry means nothing before that.
    QApplication::processEvents();
    const int inset = exportSheetTopInset(&window);
    // QRect::bottom() is the last row inside the bar, so one more gives the first row below it.
    EXPECT_EQ(inset, bar->geometry().bottom() + 1) << "the menu bar and the top tool bar, not the side one";
    EXPECT_GT(inset, window.menuBar()->height());

    AppSettings settings(fs::path(dir.path().toStdString()) / "settings.json");
    ExportModel model(settings, 2);
    ExportPresenter presenter(model, window.centralWidget());
    // Maps the content each time it is asked, so the answer stays right after the window has
    // moved.
    presenter.sheetArea = [content] { return QRect(content->mapToGlobal(QPoint(0, 0)), content->size()); };
    const fs::path project = fs::path(dir.path().toStdString()) / "project";
    fs::create_directories(project);
    writeAll(project / "a.png", save(halves(300, 200), ".png"));
    const QUuid projectID = QUuid::createUuid();
    // One record of the active project, its file named relative to the project's folder. The link
    // below offers it as the selection: lookup finds nothing, and fetch hands it over.
    std::vector<ExportCandidate> records{{QUuid::createUuid(), "a.png", std::nullopt, projectID, true}};
    ExportWindowLink link;
    link.hasSelection = [] { return true; };
    link.actionTargetIDs = [&] { return QSet<QUuid>{records[0].id}; };
    link.lookup = [](const QUuid&) { return std::nullopt; };
    link.fetch = [&](const std::vector<QUuid>&) { return records; };
    link.displayOrder = [&] { return std::vector<QUuid>{records[0].id}; };
    link.activeProjectID = [&] { return std::optional<QUuid>(projectID); };
    link.projectFolder = [&] { return std::optional<fs::path>(project); };
    link.showStatus = [](const QString&) {};
    model.setWindow(link);
    model.exportSelection();
    QDialog* dialog = presenter.sheetDialog();
    ASSERT_NE(dialog, nullptr);
    QApplication::processEvents();
    // Where the placement puts it for this window and this screen (the offscreen screen is small:
    // the screen's bounds are part of what is checked).
    const auto expected = [&] {
        // Worked out anew at each call, because the window changes between the two checks. It uses
        // the same function as the placement, so it shows that the right values reach that
        // function; the figures themselves are checked in the test above.
        return exportSheetGeometry(dialog->sizeHint(), dialog->minimumSizeHint(), window.geometry(),
                                   exportSheetTopInset(&window), window.screen()->availableGeometry(),
                                   presenter.sheetArea());
    };
    // The frame, not geometry(): the placement reckons with any decoration and takes it off the
    // dialog's size.
    EXPECT_EQ(dialog->frameGeometry(), expected());
    const QRect area = presenter.sheetArea();
    EXPECT_GE(dialog->frameGeometry().left(), area.left()) << "the sidebar stays uncovered";
    EXPECT_LE(dialog->frameGeometry().right(), area.right()) << "the inspector stays uncovered";
    EXPECT_EQ(dialog->frameGeometry().top(), window.geometry().top() + inset);
    EXPECT_TRUE(window.screen()->availableGeometry().contains(dialog->frameGeometry()));

    // The window moved and made narrower: the sheet follows, shrinks and stays whole.
    window.setGeometry(10, 20, 700, 560);
    QApplication::processEvents();
    EXPECT_EQ(dialog->frameGeometry(), expected());
    // The inset is asked for again, as bars may be laid out differently in the narrower window.
    EXPECT_EQ(dialog->frameGeometry().top(), window.geometry().top() + exportSheetTopInset(&window));
    // A window 700 wide leaves at most 700 - 32 = 668 for the sheet, less than it would like, so
    // it has to shrink, but not below its minimum.
    EXPECT_LT(dialog->width(), dialog->sizeHint().width());
    EXPECT_GE(dialog->width(), dialog->minimumSizeHint().width());
    QApplication::processEvents();
    saveScreenshots(*dialog, "sheet-in-a-narrow-window", everyLook());
}

TEST_F(ExportViewsTest, PaddedAndEnlargedPreview) {
    ExportRecipe r;
    r.aspect = ExportAspect::ratio(1, 1);
    r.fill = ExportFill::pad;
    r.padding = ExportPadding::blur;
    r.size = ExportSize::longestEdge(2400);
    ExportSheet sheet(request(1, 1200, 800, 2), r);
    sheet.resize(sheet.sizeHint());
    sheet.show();
    // With padding the sheet shows the padded picture and not the plain preview, so it is the
    // padded one that is waited for.
    ASSERT_TRUE(waitFor([&] { return sheet.model().paddedPreview().has_value() && sheet.model().estimate().has_value(); }));
    sheet.refresh();
    // Padding 1200 × 800 to 1:1 makes a base of 1200 × 1200, and a longest edge of 2400 doubles
    // it. The warning therefore names the padded size and not the file's own.
    EXPECT_EQ(sheet.sizeLabel()->text(), "2400 × 2400 px");
    EXPECT_EQ(sheet.warningLabel()->text(), "Enlarged from 1200 × 1200 px");
    EXPECT_TRUE(sheet.skippedLabel()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.skippedLabel()->text(), ExportSheet::skippedText(2));
    // The two symbols are drawn beside their texts (a font may have no glyph for them), from
    // drawings that exist, not the stand-in for a missing one.
    EXPECT_TRUE(sheet.warningSymbol()->isVisibleTo(&sheet));
    EXPECT_TRUE(sheet.skippedSymbol()->isVisibleTo(&sheet));
    for (const auto* symbol : {sheet.warningSymbol(), sheet.skippedSymbol()})
        EXPECT_TRUE(SymbolIcons::resolves(symbol->symbol())) << symbol->symbol();
    EXPECT_FALSE(sheet.resetCropButton()->isVisibleTo(&sheet));
    saveScreenshots(sheet, "sheet-padded", everyLook());
}

// A 16-bit picture with JPEG chosen: the sheet says before the export that the copy has 8 bits;
// with the original format it says nothing.
TEST_F(ExportViewsTest, TheSheetSaysWhenTheFormatCannotHoldSixteenBits) {
    using vips::VImage;
    ExportRequest req{QUuid::createUuid(), {}, 0};
    const fs::path p = fs::path(dir.path().toStdString()) / "deep render.png";
    // Multiplying by 257 spreads 8-bit values over the whole 16-bit range, as 255 × 257 = 65535.
    // libvips gives a floating-point result for the product, hence the second cast; the
    // interpretation then marks the values as 16-bit colour for the PNG.
    writeAll(p, save((halves(1200, 800).cast(VIPS_FORMAT_USHORT) * 257)
                         .cast(VIPS_FORMAT_USHORT)
                         .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
                     ".png"));
    req.items.push_back({QUuid::createUuid(), p, std::nullopt});
    ExportRecipe r;
    r.format = ExportFormat::jpeg;
    ExportSheet sheet(req, r);
    sheet.resize(sheet.sizeHint());
    sheet.show();
    ASSERT_TRUE(waitFor([&] { return sheet.model().preview().has_value(); }));
    sheet.refresh();
    QLabel* note = sheet.depthNoteLabel();
    EXPECT_TRUE(note->isVisibleTo(&sheet));
    EXPECT_TRUE(note->text().contains("JPEG holds 8")) << note->text().toStdString();
    // The label wraps its text, so it must have either the width it asks for or, to within a
    // pixel, all of its parent's.
    EXPECT_GE(note->width(), std::min(note->sizeHint().width(), note->parentWidget()->width() - 1)) << "the note is not cut";
    EXPECT_TRUE(sheet.exportButton()->isEnabled()) << "a note, not a refusal";
    saveScreenshots(sheet, "sheet-sixteen-bit-to-jpeg", everyLook());
    // Only the format changes; the sheet, its image and its loaded preview stay the same.
    ExportRecipe original = sheet.model().recipe();
    original.format = ExportFormat::original;
    sheet.model().setRecipe(original);
    sheet.refresh();
    // With neither a format note nor a depth note, refresh() hides the label and leaves no empty
    // line under the status row.
    EXPECT_FALSE(note->isVisibleTo(&sheet));
}

// The format "Original" keeps a PNG's type but writes a WebP as PNG: the sheet says so for the
// WebP, and not for the PNG or once PNG is chosen outright.
TEST_F(ExportViewsTest, TheSheetSaysWhenOriginalWritesAnotherFormat) {
    ExportRequest req{QUuid::createUuid(), {}, 0};
    const fs::path webp = fs::path(dir.path().toStdString()) / "harbour.webp";
    const fs::path png = fs::path(dir.path().toStdString()) / "fox.png";
    writeAll(webp, save(halves(600, 400), ".webp"));
    writeAll(png, save(halves(600, 400), ".png"));
    // The WebP goes in first because the sheet opens on the first item; the later moves by 1 and
    // -1 rely on this order.
    req.items.push_back({QUuid::createUuid(), webp, std::nullopt});
    req.items.push_back({QUuid::createUuid(), png, std::nullopt});
    ExportSheet sheet(req, ExportRecipe{});
    sheet.resize(sheet.sizeHint());
    sheet.show();
    ASSERT_TRUE(waitFor([&] { return sheet.model().preview().has_value(); }));
    sheet.refresh();
    QLabel* note = sheet.depthNoteLabel();
    EXPECT_EQ(sheet.model().formatNote(), QStringLiteral("This WebP file is written as PNG."));
    EXPECT_TRUE(note->isVisibleTo(&sheet));
    // The whole text is compared, so this also shows that no depth note was joined on below it.
    EXPECT_EQ(note->text(), QStringLiteral("This WebP file is written as PNG."));
    saveScreenshots(sheet, "sheet-webp-as-png", everyLook());
    sheet.model().move(1);
    // A preview alone does not tell which image it belongs to, so the current item is checked as
    // well.
    ASSERT_TRUE(waitFor([&] {
        return sheet.model().preview().has_value() && sheet.model().currentItem() &&
               sheet.model().currentItem()->source == png;
    }));
    sheet.refresh();
    EXPECT_EQ(sheet.model().formatNote(), QString());
    EXPECT_FALSE(note->isVisibleTo(&sheet));
    sheet.model().move(-1);
    ExportRecipe asPNG = sheet.model().recipe();
    asPNG.format = ExportFormat::png;
    sheet.model().setRecipe(asPNG);
    sheet.refresh();
    // Read from the model directly, so there is no need to wait for the WebP's preview to load
    // again.
    EXPECT_EQ(sheet.model().formatNote(), QString()) << "PNG chosen outright needs no word";
}

// For accessibility the crop view is one element, its drawn frame and handles no children of it:
// "Preview" while it only shows the image, "Crop area" (focusable, for the arrow keys) while it crops.
TEST_F(ExportViewsTest, TheCropViewIsOneAccessibleElement) {
    ExportCropView view;
    view.resize(520, 360);
    // A tenth of the source size given below, in the same 3:2 shape, as a reduced preview would
    // be.
    QImage image(300, 200, QImage::Format_RGB888);
    image.fill(QColor(90, 140, 200));
    view.show();
    struct Case {
        // This decides between previewing and cropping. A ratio by itself does not, as the last
        // case shows.
        std::optional<ExportRect> crop;
        std::optional<double> ratio;
        const char* name;
        bool focusable;
    };
    // The third crop is square in source pixels, 0.5 × 3000 by 0.75 × 2000, and so agrees with its
    // ratio of 1.0.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Preview", false},
        {ExportRect{0.1, 0.1, 0.5, 0.5}, std::nullopt, "Crop area", true},  // edge and corner handles
        {ExportRect{0.1, 0.1, 0.5, 0.75}, 1.0, "Crop area", true},          // corner handles only
        {std::nullopt, 1.0, "Preview", false},
    };
    for (const Case& c : cases) {
        // One view goes through all the cases, so the last one also checks that it turns back from
        // cropping into a plain preview.
        view.setInputs(image, {3000, 2000}, c.crop, c.ratio);
        QApplication::processEvents();
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&view);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(QAccessible::Name), c.name);
        EXPECT_EQ(a->childCount(), 0) << c.name;
        // childAt takes screen coordinates, hence the mapping. The canvas's centre lies inside
        // both crop frames, so the null answer shows that the drawn frame is not offered as a
        // child.
        EXPECT_EQ(a->childAt(view.mapToGlobal(view.canvasRect().center().toPoint()).x(),
                             view.mapToGlobal(view.canvasRect().center().toPoint()).y()),
                  nullptr);
        EXPECT_EQ(bool(a->state().focusable), c.focusable) << c.name;
    }
}

TEST_F(ExportViewsTest, TheCropViewPreviewsOrCrops) {
    ExportCropView view;
    view.resize(520, 360);
    QImage image(300, 200, QImage::Format_RGB888);
    image.fill(QColor(90, 140, 200));
    std::vector<ExportRect> changes;
    view.onChange = [&](const ExportRect& r) { changes.push_back(r); };
    view.setInputs(image, {3000, 2000}, std::nullopt, std::nullopt);
    view.show();
    EXPECT_EQ(view.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(view.accessibleName(), "Preview");
    // The key is sent straight to the view, whatever has the focus, so this checks that the view
    // ignores it while it only previews.
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_TRUE(changes.empty());

    view.setInputs(image, {3000, 2000}, ExportRect{0.1, 0.1, 0.5, 0.5}, std::nullopt);
    EXPECT_EQ(view.accessibleName(), "Crop area");
    QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_NEAR(changes[0].x, 0.1 + 10.0 / 3000, 1e-12);
    saveScreenshots(view, "crop-view", everyLook());

    // A move drag inside the frame: the crop follows the pointer, its size stays.
    const QRectF c = view.canvasRect();
    // At 0.3 of each side the press falls well inside the frame, which spans about 0.1 to 0.6, and
    // away from its handles, so the drag moves the crop and does not resize it.
    const QPoint inside(int(c.x() + 0.3 * c.width()), int(c.y() + 0.3 * c.height()));
    QTest::mousePress(&view, Qt::LeftButton, {}, inside);
    QTest::mouseMove(&view, inside + QPoint(int(c.width() * 0.1), 0));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, inside + QPoint(int(c.width() * 0.1), 0));
    // At least one more: the move and the release may each report a change.
    ASSERT_GE(changes.size(), 2u);
    // The drag adds 0.1 to a start near 0.1. The tolerance of 0.01 takes in the key's step of 10 /
    // 3000 and the rounding of the pointer to whole pixels.
    EXPECT_NEAR(changes.back().x, 0.2, 0.01);
    EXPECT_DOUBLE_EQ(changes.back().width, 0.5);
    EXPECT_TRUE(view.hasFocus()) << "the arrow keys act right after a drag";
}

TEST_F(ExportViewsTest, ThePresenterShowsTheModelsValues) {
    AppSettings settings(fs::path(dir.path().toStdString()) / "settings.json");
    ExportModel model(settings, 2);
    QWidget window;
    window.resize(900, 700);
    window.show();
    ExportPresenter presenter(model, &window);
    const fs::path project = fs::path(dir.path().toStdString()) / "project";
    fs::create_directories(project);
    const fs::path out = fs::path(dir.path().toStdString()) / "Exports";
    fs::create_directories(out);
    writeAll(project / "a.png", save(halves(300, 200), ".png"));
    // Not a PNG in spite of its name, so this item has to fail, while the older "a.png" in the
    // target folder makes the other one meet a conflict.
    writeAll(project / "b.png", "broken");
    writeAll(out / "a.png", "older");
    const QUuid projectID = QUuid::createUuid();
    std::vector<ExportCandidate> records{{QUuid::createUuid(), "a.png", std::nullopt, projectID, true},
                                         {QUuid::createUuid(), "b.png", std::nullopt, projectID, true}};
    ExportWindowLink link;
    link.hasSelection = [] { return true; };
    link.actionTargetIDs = [&] { return QSet<QUuid>{records[0].id, records[1].id}; };
    link.lookup = [](const QUuid&) { return std::nullopt; };
    link.fetch = [&](const std::vector<QUuid>&) { return records; };
    link.displayOrder = [&] { return std::vector<QUuid>{records[0].id, records[1].id}; };
    link.activeProjectID = [&] { return std::optional<QUuid>(projectID); };
    link.projectFolder = [&] { return std::optional<fs::path>(project); };
    link.showStatus = [](const QString&) {};
    model.setWindow(link);
    // Takes the place of the folder dialog and answers at once, so no window waits for a user.
    model.chooseFolder = [&](int, ExportModel::FolderAnswer done) { done(out); };

    model.exportSelection();
    ASSERT_NE(presenter.sheetDialog(), nullptr);
    ASSERT_NE(presenter.sheet(), nullptr);
    EXPECT_TRUE(presenter.sheetDialog()->isVisible());
    presenter.sheet()->exportButton()->click();
    ASSERT_TRUE(waitFor([&] { return presenter.conflictAlert() != nullptr; }));
    // The request is gone once the export is confirmed, though the question about the conflict is
    // still open.
    EXPECT_FALSE(model.request());
    QMessageBox* alert = presenter.conflictAlert();
    EXPECT_EQ(alert->text(), "“a.png” already exists in “Exports”.");
    EXPECT_EQ(alert->informativeText(),
              "Keep Both adds a number to the new copies' names. Replace overwrites the files in the folder.");
    // Collected by text, so the check does not depend on the order in which the platform puts the
    // buttons.
    QStringList buttons;
    for (auto* b : alert->buttons()) buttons << b->text();
    EXPECT_TRUE(buttons.contains("Keep Both"));
    EXPECT_TRUE(buttons.contains("Replace"));
    EXPECT_TRUE(buttons.contains("Cancel"));
    saveScreenshots(*alert, "conflict-alert", everyLook());

    for (auto* b : alert->buttons())
        if (b->text() == "Keep Both") b->click();
    // Without a click on "Keep Both" no report would come, and this wait would fail.
    ASSERT_TRUE(waitFor([&] { return model.report().has_value(); }));
    QApplication::processEvents();
    ASSERT_NE(presenter.reportSheet(), nullptr);
    EXPECT_EQ(presenter.reportSheet()->titleLabel()->text(), "Some Images Were Not Exported");
    // Of the two selected, "a.png" was copied under a new name and "b.png" failed: one exported,
    // one in the list of failures.
    EXPECT_EQ(presenter.reportSheet()->summaryLabel()->text(), "Exported 1 item to “Exports”.");
    EXPECT_EQ(presenter.reportSheet()->failureList()->count(), 1);
    saveScreenshots(*presenter.statusDialog(), "report", everyLook());
    EXPECT_EQ(readAll(out / "a.png"), "older");
    EXPECT_TRUE(fs::exists(out / "a 2.png"));

    // The progress sheet as it stands while copies are written.
    ExportProgressSheet progress;
    progress.setProgress({3, 12, "Exports"});
    progress.show();
    EXPECT_EQ(progress.titleLabel()->text(), "Exporting to “Exports”");
    EXPECT_EQ(progress.captionLabel()->text(), "3 of 12");
    saveScreenshots(progress, "progress", everyLook());
    progress.setProgress({0, 0, "Exports"});
    // A QProgressBar whose range is 0 to 0 shows a busy animation, so with nothing to copy the
    // maximum is kept at 1.
    EXPECT_EQ(progress.bar()->maximum(), 1);
    EXPECT_EQ(progress.captionLabel()->text(), "0 of 0");

    ExportReportSheet cancelled;
    cancelled.setReport({QUuid::createUuid(), 1, {}, true, "Exports"});
    EXPECT_EQ(cancelled.titleLabel()->text(), "Export Cancelled");
    // This sheet is never shown, so isVisible() would be false whatever the label's own state;
    // isVisibleTo() asks what would be seen if it were.
    EXPECT_FALSE(cancelled.failureList()->isVisibleTo(&cancelled));
    EXPECT_FALSE(cancelled.noteLabel()->isVisibleTo(&cancelled));

    // Every copy in place, but the folder's flush failed: said, and no list of failures.
    ExportReportSheet unflushed;
    // Twelve copies, no failures and not cancelled; the last value says that flushing the folder
    // failed.
    unflushed.setReport({QUuid::createUuid(), 12, {}, false, "Exports", true});
    unflushed.show();
    QApplication::processEvents();
    EXPECT_EQ(unflushed.titleLabel()->text(), "The Copies May Not Be Saved");
    EXPECT_EQ(unflushed.summaryLabel()->text(), "Exported 12 items to “Exports”.");
    EXPECT_TRUE(unflushed.noteLabel()->isVisible());
    EXPECT_EQ(unflushed.noteLabel()->text(), ExportModel::folderFlushFailedNote("Exports"));
    EXPECT_FALSE(unflushed.failureList()->isVisible());
    // heightForWidth gives the height that the wrapped text needs at the label's present width.
    EXPECT_GE(unflushed.noteLabel()->height(), unflushed.noteLabel()->heightForWidth(unflushed.noteLabel()->width()))
        << "the note is not cut";
    saveScreenshots(unflushed, "report-folder-not-flushed", everyLook());

    // Closing the report clears it in the model at once; the dialog is checked after a turn of the
    // event loop.
    presenter.reportSheet()->findChild<QPushButton*>()->click();
    EXPECT_FALSE(model.report());
    QApplication::processEvents();
    EXPECT_EQ(presenter.statusDialog(), nullptr);
}

}  // namespace export_views_test
}  // namespace
