// The grid view over a scanned project folder: its content and screenshots in both looks, clicks,
// keys, the band of resolved records and asked thumbnails, the rows a selection change repaints,
// menus, drags and drops.
#include "Vardel/browser/views/tests/grid_fixture.h"

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/media_tile_texts.h"
#include "Vardel/browser/views/empty_folder_drop_area.h"
#include "Vardel/browser/views/media_grid_tile_delegate.h"
#include "Vardel/browser/views/tile_painting.h"
#include "Vardel/browser/views/tile_size_bar.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/filters/views/no_results_view.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/new_media_badges.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QUrl>

namespace vardel {
namespace {

using test::pumpUntil;

// Everything here comes from the fixture; the tests share no members of their own. Folder tiles
// take the first rows, so a media record's place in `shownOrder()` is not its grid row. The tests
// go through `rowOf()` or `items().row()` to get from a record to its tile.
class MediaGridViewTest : public test::GridFixture {};

TEST_F(MediaGridViewTest, AScannedFolderShowsItsFoldersFirstThenItsMediaWithThumbnails) {
    auto& v = makeView();
    EXPECT_EQ(v.content(), MediaGridView::Content::grid);
    auto& items = v.items();
    // Ten rows in all: rows 0 and 1 are the folders, which hold three media between them, and rows
    // 2 to 9 are the media.
    ASSERT_EQ(items.folderCount(), 2);
    EXPECT_EQ(items.rowCount(), 2 + 8);
    EXPECT_EQ(items.data(items.index(0), Qt::DisplayRole).toString().isEmpty(), false);
    EXPECT_EQ(items.data(items.index(0), MediaGridItemModel::CountRole).toInt() +
                  items.data(items.index(1), MediaGridItemModel::CountRole).toInt(),
              3);
    // 1000 wide at tile size 200: four columns of 200, centred.
    EXPECT_EQ(v.grid().columnCount(), 4);
    const QRect first = v.grid().visualRect(items.index(0));
    EXPECT_EQ(first.width(), 200);
    EXPECT_EQ(v.grid().indexAt(first.center()).row(), 0);
    EXPECT_EQ(v.grid().indexAt(v.grid().visualRect(items.index(5)).center()).row(), 5);
    // `QRect::right()` is the last pixel inside the tile, so a tile at x = L ends at L + 199 and
    // the point tested is L + 205. The check needs a gap between columns wider than five pixels.
    EXPECT_FALSE(v.grid().indexAt(QPoint(first.right() + 6, first.center().y())).isValid());  // between columns
    ASSERT_TRUE(thumbnailsShown());

    // Chips, badges and the selection look.
    auto rate = [&](const std::string& path, int rating, std::optional<std::string> label, std::optional<double> up) {
        // An ASSERT inside a lambda returns from the lambda alone. A missing record marks the test
        // as failed, but the lines after the call still run.
        auto m = v.model().media(idOf(path));
        ASSERT_TRUE(m);
        m->setRating(static_cast<std::int16_t>(rating));
        m->setColorLabel(label);
        m->setUpscaleScale(up);
    };
    rate("shot-1.png", 3, std::nullopt, std::nullopt);
    rate("shot-2.png", 0, std::string("red"), 2.0);
    rate("shot-3.png", 5, std::string("blue"), 1.5);
    // The three records are edited first and saved together, so the wait below can take the
    // arrival of shot-1's rating as the sign for the whole save.
    view().save();
    v.model().select(idOf("shot-2.png"));
    // Toggling after the select leaves two selected tiles, one with a whole upscale factor and one
    // with a fraction, for the screenshots. The mouse is then moved to a tile outside the
    // selection.
    v.model().toggleSelection(idOf("shot-3.png"));
    drain();
    QTest::mouseMove(v.grid().viewport(), centreOf(rowOf("shot-5.png")));
    // The tile data is looked up again on each turn and checked for null, because the saved rating
    // reaches the grid through the event loop and the data may be replaced meanwhile.
    ASSERT_TRUE(pumpUntil([&] {
        auto* d = v.grid().tileData(rowOf("shot-1.png"));
        return d && d->rating == 3;
    }));
    drain();
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("grid-") + QString::fromLatin1(rawValue(look).data()));
    }
    // The look is set without naming a widget, so it would outlast this view. Putting light back
    // keeps the next test from starting dark.
    applyAppearance(Appearance::light);
    const auto* two = v.grid().tileData(rowOf("shot-2.png"));
    ASSERT_TRUE(two);
    // The record was given the text "red"; the tile data carries it as the enum value.
    EXPECT_EQ(two->label, ColorLabel::red);
    EXPECT_EQ(two->upscaleScale, 2.0);
    EXPECT_TRUE(items.data(items.index(rowOf("shot-2.png")), MediaGridItemModel::SelectedRole).toBool());
}

TEST_F(MediaGridViewTest, ClicksPutCtrlBeforeShiftAndBothBeforeTheDoubleClick) {
    auto& v = makeView();
    auto* vp = v.grid().viewport();
    // The media tiles in display order. Newest added first: the order of the scan's records, which
    // is not the order the files were written in.
    const std::vector<QUuid> order = v.model().shownOrder();
    // Position 4 is the furthest one the clicks below use, so five media must be present before
    // `order` is indexed.
    ASSERT_GE(order.size(), 5u);
    const auto at = [&](std::size_t position) { return centreOf(v.items().row(order[position]).value_or(-1)); };
    // Selections are compared as sets, since the ids have no order there. The positions count
    // media in display order, without the folders.
    const auto ids = [&](std::initializer_list<std::size_t> positions) {
        QSet<QUuid> out;
        for (std::size_t p : positions) out.insert(order[p]);
        return out;
    };
    const auto selected = [&] { return window->selection().selectedMediaIDs(); };
    QTest::mouseClick(vp, Qt::LeftButton, {}, at(0));
    EXPECT_EQ(selected(), ids({0}));
    // Shift extends the range in display order.
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, at(2));
    // The plain click on 0 set the anchor, so Shift on 2 takes in 0, 1 and 2. This also gives the
    // next click a selected tile in the middle to toggle out.
    EXPECT_EQ(selected(), ids({0, 1, 2}));
    // Ctrl with Shift toggles.
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier, at(1));
    EXPECT_EQ(selected(), ids({0, 2}));
    // A double click with Ctrl toggles twice and opens nothing.
    QTest::mouseDClick(vp, Qt::LeftButton, Qt::ControlModifier, at(4));
    // `selectedMedia()` is the opened record and is separate from the selected ids. Tiles 0 and 2
    // are selected at this point and it is still null.
    EXPECT_EQ(window->selection().selectedMedia(), nullptr);
    // A plain double click selects, then opens.
    QTest::mouseDClick(vp, Qt::LeftButton, {}, at(3));
    ASSERT_TRUE(window->selection().selectedMedia());
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[3]);

    // A folder tile: one click chooses it and clears the media selection; a double click enters it.
    window->selection().setOpenMedia(nullptr);
    // This puts a media selection in place, so that the empty selection after the folder click
    // shows that the click cleared it.
    QTest::mouseClick(vp, Qt::LeftButton, {}, centreOf(rowOf("shot-1.png")));
    QTest::mouseClick(vp, Qt::LeftButton, {}, centreOf(0));
    EXPECT_TRUE(selected().isEmpty());
    ASSERT_TRUE(window->selectedFolderPath());
    // The path is copied because the clicks that follow reset the window's optional, and the copy
    // is still needed to check which folder was entered.
    const std::string folder = *window->selectedFolderPath();
    EXPECT_TRUE(v.items().data(v.items().index(0), MediaGridItemModel::SelectedRole).toBool());
    // Selecting media afterwards clears the folder tile.
    QTest::mouseClick(vp, Qt::LeftButton, {}, centreOf(rowOf("shot-1.png")));
    // The folder's choice is read after a drain, so this test does not require it to be cleared
    // within the click itself.
    drain();
    EXPECT_FALSE(window->selectedFolderPath());
    QTest::mouseDClick(vp, Qt::LeftButton, {}, centreOf(0));
    // Both conditions are needed: the shown result must belong to the query of the entered folder,
    // and no load may still be running.
    ASSERT_TRUE(pumpUntil([&] { return v.model().isShowingCurrentQuery() && !v.model().isLoading(); }));
    EXPECT_EQ(window->selectedSubfolder(), folder);
    // Entering a folder uses up its choice: the path is now the subfolder shown, and no tile is
    // left chosen.
    EXPECT_FALSE(window->selectedFolderPath());
}

// A plain press on a tile of a larger selection keeps the selection, so that a drag from it carries
// every selected tile; a release without a drag then selects the one tile.
TEST_F(MediaGridViewTest, APressOnASelectedTileKeepsTheSelectionForItsDrag) {
    auto& v = makeView();
    auto* vp = v.grid().viewport();
    const std::vector<QUuid> order = v.model().shownOrder();
    ASSERT_GE(order.size(), 5u);
    const auto at = [&](std::size_t position) { return centreOf(v.items().row(order[position]).value_or(-1)); };
    const auto ids = [&](std::initializer_list<std::size_t> positions) {
        QSet<QUuid> out;
        for (std::size_t p : positions) out.insert(order[p]);
        return out;
    };
    const auto selected = [&] { return window->selection().selectedMediaIDs(); };
    QTest::mouseClick(vp, Qt::LeftButton, {}, at(0));
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, at(3));
    // Four tiles are selected, so the press on tile 2 lands inside the selection and has something
    // to keep.
    ASSERT_EQ(selected(), ids({0, 1, 2, 3}));

    QTest::mousePress(vp, Qt::LeftButton, {}, at(2));
    EXPECT_EQ(selected(), ids({0, 1, 2, 3}));
    std::vector<QUuid> carried;
    // The drag's data is asked for directly between press and release. Starting a real drag would
    // enter Qt's own drag loop and hold up the test.
    ASSERT_TRUE(v.grid().dragMimeData(*v.items().row(order[2]), &carried));
    EXPECT_EQ(QSet<QUuid>(carried.begin(), carried.end()), ids({0, 1, 2, 3}));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at(2));
    // The choice of the single tile is put off until the release. Made at the press, it would have
    // left the drag with one tile instead of four.
    EXPECT_EQ(selected(), ids({2}));

    // A press outside the selection selects at once; Ctrl still toggles at the press.
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, at(4));
    // The release also moved the anchor to 2: Shift on 4 now gives 2, 3 and 4. With the old anchor
    // at 0 it would have given five tiles.
    ASSERT_EQ(selected(), ids({2, 3, 4}));
    QTest::mousePress(vp, Qt::LeftButton, {}, at(0));
    EXPECT_EQ(selected(), ids({0}));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at(0));
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ControlModifier, at(1));
    ASSERT_EQ(selected(), ids({0, 1}));
    QTest::mousePress(vp, Qt::LeftButton, Qt::ControlModifier, at(1));
    // Tile 1 leaves at the press, with the button still down. The check after the release makes
    // sure that the release neither toggles it back nor reduces the selection to the tile under
    // the pointer.
    EXPECT_EQ(selected(), ids({0}));
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::ControlModifier, at(1));
    EXPECT_EQ(selected(), ids({0}));
}

TEST_F(MediaGridViewTest, KeysMoveRateAndPassOnWhatTheGridDoesNotTake) {
    auto& v = makeView();
    auto& grid = v.grid();
    grid.setFocus();
    const std::vector<QUuid>& order = v.model().shownOrder();
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, centreOf(*v.items().row(order[0])));
    const auto send = [&](int key, Qt::KeyboardModifiers mods, const QString& text = {}) {
        // The event is built by hand so that its accepted flag can be read afterwards. A QKeyEvent
        // starts out accepted, so the flag is cleared first; a true result then means that a
        // handler took the key. An untaken key is offered to the grid's parents too, so false
        // means that none of them took it.
        QKeyEvent press(QEvent::KeyPress, key, mods, text);
        press.setAccepted(false);
        QCoreApplication::sendEvent(&grid, &press);
        drain();
        return press.isAccepted();
    };
    // Alt with an arrow goes on to the window.
    EXPECT_FALSE(send(Qt::Key_Right, Qt::AltModifier));
    // Shift+Down over four columns extends by four.
    ASSERT_EQ(grid.columnCount(), 4);
    EXPECT_TRUE(send(Qt::Key_Down, Qt::ShiftModifier));
    // Moving down one line from position 0 lands on position 4, and Shift takes in what lies
    // between in display order: 0, 1, 2, 3 and 4 make five.
    EXPECT_EQ(window->selection().selectedMediaIDs().size(), 5);
    EXPECT_TRUE(window->selection().selectedMediaIDs().contains(order[4]));
    // Ratings: 7 is not one; 4 rates the selection; 0 clears it.
    EXPECT_FALSE(send(Qt::Key_7, {}, QStringLiteral("7")));
    EXPECT_TRUE(send(Qt::Key_4, {}, QStringLiteral("4")));
    // The rating is awaited rather than read at once. Positions 0 and 4 are the two ends of the
    // selected range, so together they show that the key rated more than the current tile.
    ASSERT_TRUE(pumpUntil([&] { return v.model().media(order[0])->rating() == 4; }));
    EXPECT_EQ(v.model().media(order[4])->rating(), 4);
    // Zero counts as a key the grid takes, unlike 7, although the rating it leaves is none.
    EXPECT_TRUE(send(Qt::Key_0, {}, QStringLiteral("0")));
    ASSERT_TRUE(pumpUntil([&] { return v.model().media(order[0])->rating() == 0; }));
    // Escape clears the selection, then there is nothing for it.
    EXPECT_TRUE(send(Qt::Key_Escape, {}));
    EXPECT_TRUE(window->selection().selectedMediaIDs().isEmpty());
    // With nothing left to clear, the key is passed on, so that the surroundings of the grid can
    // use Escape for themselves.
    EXPECT_FALSE(send(Qt::Key_Escape, {}));
}

TEST_F(MediaGridViewTest, ColumnsFollowTheWidthAndTheSizeBarStepsTheTileSize) {
    auto& v = makeView();
    // The widths are the grid's beside its scroller, which is always shown.
    const int scroller = v.grid().verticalScrollBar()->sizeHint().width();
    // `width` is the viewport's width without the scroller, `tile` the size asked for, and
    // `columns` and `side` what the layout makes of them. `side` can be smaller than `tile` when
    // not even one tile fits.
    struct Case {
        int width;
        double tile;
        int columns;
        int side;
    };
    // Five tiles of 200 would fill 1000 with no room for gaps, so four is the most. At 300 a tile
    // of 320 does not fit: one column remains, shrunk to 252, which leaves 48 around it. At 40
    // those 48 would make the side negative, and it stops at 1.
    const Case cases[] = {{1000, 200, 4, 200}, {985, 200, 4, 200}, {300, 320, 1, 252}, {40, 200, 1, 1}};
    for (const Case& c : cases) {
        window->setGridTileSize(c.tile);
        // The view is made wider by the scroller, so that the viewport gets exactly the case's
        // width.
        v.resize(c.width + scroller, 600);
        drain();
        v.refresh();
        EXPECT_EQ(v.grid().viewport()->width(), c.width);
        EXPECT_EQ(v.grid().columnCount(), c.columns) << c.width;
        EXPECT_EQ(v.grid().visualRect(v.items().index(0)).width(), c.side) << c.width;
    }
    // The last case left the view 40 wide, so a usable width and a middle tile size are restored
    // before the size bar is tried.
    v.resize(1000, 600);
    window->setGridTileSize(200);
    drain();
    v.refresh();
    auto& bar = v.sizeBar();
    EXPECT_TRUE(bar.isVisible());
    bar.larger()->click();
    // One step up from 200 is 240. The value is read from the window, which holds the tile size;
    // the button writes there and the view follows.
    EXPECT_EQ(window->gridTileSize(), 240);
    window->setGridTileSize(320);
    v.refresh();
    // 320 is the top step and 160 the bottom one: at either end the button leading further is
    // disabled. `refresh()` is enough to bring the buttons up to date, without a turn of the event
    // loop.
    EXPECT_FALSE(bar.larger()->isEnabled());
    EXPECT_TRUE(bar.smaller()->isEnabled());
    window->setGridTileSize(160);
    v.refresh();
    EXPECT_FALSE(bar.smaller()->isEnabled());
}

TEST_F(MediaGridViewTest, ASelectionChangeAnnouncesOnlyTheRowsWhoseFlagFlipped) {
    auto& v = makeView();
    const auto& order = v.model().shownOrder();
    v.model().select(order[0]);
    // The counter runs on from whatever was announced before, so differences are compared. Nothing
    // is drained in between: the announcements must come within the selection call.
    const int before = v.items().flagAnnouncements();
    v.model().extendSelection(order[2]);  // 0 stays, 1 and 2 join
    // Three rows are selected but two are announced. Announcing the whole selection would give 3
    // here, and clearing and setting it anew would give 4 in the next step instead of 2.
    EXPECT_EQ(v.items().flagAnnouncements() - before, 2);
    const int next = v.items().flagAnnouncements();
    v.model().select(order[2]);  // 0 and 1 leave, 2 stays
    EXPECT_EQ(v.items().flagAnnouncements() - next, 2);
}

TEST_F(MediaGridViewTest, MenusOpenFromTheRightClickTheMenuKeyAndShiftF10AndMarkTheirTile) {
    auto& v = makeView();
    auto& grid = v.grid();
    const int row = rowOf("shot-2.png");
    // The event carries two positions: the one in the viewport finds the tile, and the global one
    // is in screen coordinates. It is sent to the viewport because a scroll area gets its mouse
    // input there.
    QContextMenuEvent right(QContextMenuEvent::Mouse, centreOf(row), grid.viewport()->mapToGlobal(centreOf(row)));
    QCoreApplication::sendEvent(grid.viewport(), &right);
    // The menu can be read as soon as `sendEvent` returns, so it must open without a loop of its
    // own. A blocking `exec()` would not come back before the menu closed.
    QMenu* menu = grid.menus().openMenu();
    ASSERT_TRUE(menu);
    // The menu exists at once, but its tile's id is awaited. The mark on the tile is read after
    // that.
    ASSERT_TRUE(pumpUntil([&] { return grid.menus().activeId().has_value(); }));
    EXPECT_EQ(v.items().contextMenuMediaID(), idOf("shot-2.png"));
    EXPECT_TRUE(v.items().data(v.items().index(row), MediaGridItemModel::ContextMenuRole).toBool());
    QStringList titles;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) titles << a->text();
    EXPECT_TRUE(titles.contains(QStringLiteral("Show in File Manager"))) << titles.join(",").toStdString();
    EXPECT_EQ(titles.last(), QStringLiteral("Move to Trash"));
    menu->close();
    // The mark goes some turns after the closing. Waiting for it keeps the first menu's mark from
    // being mixed up with that of the folder menu opened next.
    ASSERT_TRUE(pumpUntil([&] { return !v.items().contextMenuMediaID().has_value(); }));

    // Shift+F10 opens the menu of the selected tile; on a folder tile, the folder menu.
    window->setSelectedFolderPath(v.items().folder(0).path);
    QTest::keyClick(&grid, Qt::Key_F10, Qt::ShiftModifier);
    menu = grid.menus().openMenu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(pumpUntil([&] { return v.items().contextMenuFolderPath().has_value(); }));
    EXPECT_EQ(*v.items().contextMenuFolderPath(), v.items().folder(0).path);
    QStringList folderTitles;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) folderTitles << a->text();
    // The folder menu is compared whole and in order, while the media menu above is checked just
    // for one entry and its last one.
    EXPECT_EQ(folderTitles, (QStringList{QStringLiteral("Add Images\u2026"), QStringLiteral("Generate in Folder"),
                                         QStringLiteral("Show in File Manager"), QStringLiteral("Move to Trash")}));
    // Move to Trash asks the window for its confirmation.
    menu->actions().last()->trigger();
    // Triggering the entry from code does not close the menu, which is why it is closed at the
    // end. The folder is still in place: the command sets a confirmation and goes no further.
    ASSERT_TRUE(window->activeConfirmation());
    ASSERT_TRUE(window->activeConfirmation()->as<AppConfirmation::TrashFolder>());
    EXPECT_EQ(window->activeConfirmation()->as<AppConfirmation::TrashFolder>()->path, v.items().folder(0).path);
    menu->close();
}

TEST_F(MediaGridViewTest, DropsOnAFolderTileTakeOnlyMediaFilesAndRefuseTheRest) {
    auto& v = makeView();
    // The sources lie outside the project's folder, so a file found in the target later can only
    // have come there through the drop.
    const auto outside = root() / "outside";
    test::writePicture(outside / "new-a.png", Qt::red, Qt::yellow);
    test::writePicture(outside / "new-b.png", Qt::green, Qt::blue);
    writeText(outside / "notes.pdf", "%PDF-1.4");
    // Copied, since the import adds media to this folder and the model's entry may be replaced
    // while the test still needs the path.
    const std::string folder = v.items().folder(0).path;
    // The result tells whether the drop was taken. Row 0 is a folder tile, so a refusal here is
    // due to the data and not to the place.
    const auto drop = [&](QMimeData& data) { return v.grid().dropOnto(data, centreOf(0)); };
    const auto urls = [](std::initializer_list<std::filesystem::path> files) {
        QList<QUrl> out;
        for (const auto& f : files) out << QUrl::fromLocalFile(QString::fromStdString(f.string()));
        return out;
    };
    QMimeData empty;
    EXPECT_FALSE(drop(empty));
    QMimeData pdfOnly;
    pdfOnly.setUrls(urls({outside / "notes.pdf"}));
    EXPECT_FALSE(drop(pdfOnly));
    QMimeData mixed;
    mixed.setUrls(urls({outside / "new-a.png", outside / "notes.pdf", outside / "new-b.png"}));
    // One usable file is enough for the drop to be taken; the PDF among them is left out instead
    // of causing a refusal.
    EXPECT_TRUE(drop(mixed));
    EXPECT_FALSE(v.grid().dropOnto(mixed, centreOf(rowOf("shot-1.png"))));  // a media tile is no folder
    const auto target = folderOf(project) / folder;
    // The copying goes on after `dropOnto` has returned, so the last file of the list is awaited,
    // with a longer limit than the default.
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(target / "new-b.png"); }, 10000));
    EXPECT_TRUE(std::filesystem::exists(target / "new-a.png"));
    // That a file is absent can be checked only once no work is left that could still bring it.
    // The pool is emptied first, then the events its work has posted.
    QThreadPool::globalInstance()->waitForDone();
    drain();
    EXPECT_FALSE(std::filesystem::exists(target / "notes.pdf"));

    // The grid's own drag of one of three selected tiles carries all three, and moves them.
    const auto& order = v.model().shownOrder();
    v.model().select(order[0]);
    v.model().extendSelection(order[2]);
    std::vector<QUuid> carried;
    auto data = v.grid().dragMimeData(*v.items().row(order[1]), &carried);
    ASSERT_TRUE(data);
    EXPECT_EQ(carried.size(), 3u);
    EXPECT_TRUE(data->hasUrls());
    // The drag offers its files in two forms: as URLs, which other programs read, and under a
    // format of the provider's own.
    EXPECT_TRUE(data->hasFormat(MediaDragProvider::tokenMimeType));
    std::vector<QUuid> single;
    // Position 5 lies outside the selected range 0 to 2, so a drag from it carries that one record
    // and leaves the selection behind.
    v.grid().dragMimeData(*v.items().row(order[5]), &single);
    EXPECT_EQ(single, (std::vector<QUuid>{order[5]}));
}

TEST_F(MediaGridViewTest, EmptyStatesShowTheDropAreaAndNoResults) {
    auto& v = makeView(QSize(700, 460));
    window->setSelectedSubfolder(std::string("landscapes"));
    ASSERT_TRUE(pumpUntil([&] { return v.model().isShowingCurrentQuery() && !v.model().isLoading(); }));
    drain();
    EXPECT_EQ(v.content(), MediaGridView::Content::grid);
    // A folder without media: the drop area.
    std::filesystem::create_directories(folderOf(project) / "empty");
    window->setSelectedSubfolder(std::string("empty"));
    ASSERT_TRUE(pumpUntil([&] { return v.model().isShowingCurrentQuery() && !v.model().isLoading(); }));
    drain();
    EXPECT_EQ(v.content(), MediaGridView::Content::emptyFolder);
    // The outer optional tells whether the panel was asked for at all, the inner one is the folder
    // it was given. A call without a folder can so be told from no call.
    std::optional<std::optional<std::string>> imported;
    v.setImportPanel([&](const std::optional<std::string>& folder) { imported = folder; });
    QTest::mouseClick(&v.emptyFolderArea(), Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(*imported, std::optional<std::string>("empty"));
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("grid-empty-folder-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);

    window->setSelectedSubfolder(std::nullopt);
    window->setSearchText("nothing matches this");
    // A new search text changes the query after a delay that is measured on the fixture's clock.
    // Moving the clock on by 400 ms passes the delay without real waiting.
    clock->advance(std::chrono::milliseconds(400));
    ASSERT_TRUE(pumpUntil([&] { return v.model().isShowingCurrentQuery() && !v.model().isLoading(); }));
    drain();
    EXPECT_EQ(v.content(), MediaGridView::Content::noResults);
    EXPECT_EQ(v.noResultsView().message()->text(), QStringLiteral("No results for 'nothing matches this'"));
    test::saveScreenshot(v, QStringLiteral("grid-no-results-light"));
    QTest::mouseClick(v.noResultsView().clearSearchButton(), Qt::LeftButton);
    // The text is empty right after the click. The delay applies to the query made from it and not
    // to the text itself.
    EXPECT_EQ(window->searchText(), "");
}

TEST_F(MediaGridViewTest, TheSelectionComesIntoViewWhenTheResultChangesUnderIt) {
    // One line of tiles on screen: the oldest shot stands three lines down.
    auto& v = makeView(QSize(1000, 260));
    // `visualRect` is in viewport coordinates, so a tile partly on screen counts. A record that is
    // not in the result has no row and gives false.
    const auto onScreen = [&](const char* name) {
        const auto row = v.items().row(idOf(name));
        return row && v.grid().viewport()->rect().intersects(v.grid().visualRect(v.items().index(*row)));
    };
    const auto showQuery = [&](const std::string& text) {
        window->setSearchText(text);
        clock->advance(std::chrono::milliseconds(400));
        ASSERT_TRUE(pumpUntil([&] { return v.model().isShowingCurrentQuery() && !v.model().isLoading(); }));
        drain();
    };
    // The tile must start off screen; otherwise its being visible after the search would show
    // nothing about scrolling.
    ASSERT_FALSE(onScreen("shot-1.png"));

    // Search, select the one result, clear the search: the grid goes down to it.
    showQuery("shot-1");
    ASSERT_EQ(v.items().rowCount(), 1);
    v.model().select(idOf("shot-1.png"));
    drain();
    showQuery("");
    // With the search cleared, the two folders and eight media are back, ten rows, so the selected
    // tile is again several lines down.
    ASSERT_GT(v.items().rowCount(), 8);
    EXPECT_TRUE(window->selection().selectedMediaIDs().contains(idOf("shot-1.png")));
    EXPECT_TRUE(onScreen("shot-1.png"));
    EXPECT_GT(v.grid().verticalScrollBar()->value(), 0);
    EXPECT_FALSE(v.model().scrollTargetID.has_value());  // asked once, served once
    EXPECT_TRUE(thumbnailsShown());
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("grid-selection-after-search-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);

    // A new result of the same query (the library changed) leaves the scroll where the user put it.
    v.grid().verticalScrollBar()->setValue(0);
    // The selected record is still off screen at this moment. A reload that scrolled to the
    // selection, as a change of query does, would move the bar away from 0.
    v.model().reload();
    ASSERT_TRUE(pumpUntil([&] { return !v.model().isLoading(); }));
    drain();
    EXPECT_EQ(v.grid().verticalScrollBar()->value(), 0);
    EXPECT_FALSE(onScreen("shot-1.png"));

    // Without a selection another query scrolls nowhere.
    window->selection().clearSelection();
    showQuery("shot");
    showQuery("");
    // The bar stood at 0 before the two changes of query, so a value of 0 means that neither of
    // them moved it.
    EXPECT_EQ(v.grid().verticalScrollBar()->value(), 0);
}

TEST_F(MediaGridViewTest, TilesNameThemselvesForAssistiveTools) {
    auto& v = makeView();
    auto& items = v.items();
    auto m = v.model().media(idOf("shot-1.png"));
    m->setRating(2);
    m->setUpscaleScale(2.0);
    view().save();
    const QModelIndex tile = items.index(rowOf("shot-1.png"));
    EXPECT_TRUE(items.data(tile, Qt::AccessibleTextRole).toString().contains(QStringLiteral("shot-1.png")));
    // The record has a rating of 2 as well, but the description names just the upscale.
    EXPECT_EQ(items.data(tile, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Upscaled 2\u00D7"));
    EXPECT_EQ(items.data(items.index(0), Qt::AccessibleTextRole).toString(),
              QString::fromStdString(items.folder(0).name));

    // Read as an assistive tool reads them: one button per tile, selected with its record.
    v.model().select(idOf("shot-1.png"));
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(&v.grid());
    ASSERT_TRUE(grid);
    // Tiles scrolled out of sight are counted too, and a child's index is its row, so `tile.row()`
    // finds the same tile in both interfaces.
    EXPECT_EQ(grid->childCount(), items.rowCount());
    QAccessibleInterface* tileElement = grid->child(tile.row());
    ASSERT_TRUE(tileElement);
    EXPECT_EQ(tileElement->role(), QAccessible::Button);
    EXPECT_EQ(tileElement->text(QAccessible::Name), items.data(tile, Qt::AccessibleTextRole).toString());
    EXPECT_EQ(tileElement->text(QAccessible::Value), QStringLiteral("Upscaled 2\u00D7"));
    EXPECT_TRUE(tileElement->state().selected);
    EXPECT_FALSE(grid->child(0)->state().selected);
    EXPECT_EQ(grid->child(0)->text(QAccessible::Value), itemCountText(items.folder(0).mediaIDs.size()));
}

TEST_F(MediaGridViewTest, TilesOfferTheirClickAndTheirMenuCommandsAsAccessibilityActions) {
    auto& v = makeView();
    auto& items = v.items();
    auto m = v.model().media(idOf("shot-3.png"));
    ASSERT_TRUE(m);
    // The actions list enabled commands, and Copy Prompt needs a prompt to copy. The text is also
    // what the clipboard is compared with below.
    m->setPrompt(std::string("a lighthouse at dusk"));
    view().save();
    drain();
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(&v.grid());
    ASSERT_TRUE(grid);

    // A media tile: the click first, then the media menu's enabled commands, flattened.
    const int row = rowOf("shot-3.png");
    QAccessibleInterface* tile = grid->child(row);
    ASSERT_TRUE(tile);
    QAccessibleActionInterface* actions = tile->actionInterface();
    ASSERT_TRUE(actions) << "a tile offers actions";
    const QStringList names = actions->actionNames();
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.first(), QAccessibleActionInterface::pressAction());
    EXPECT_EQ(names.last(), QStringLiteral("Move to Trash")) << names.join(", ").toStdString();
    // `doAction` gets nothing but a name, so two commands with the same name could not be told
    // apart.
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size()) << "each action once";
    // A submenu's entry is listed under the submenu's title, a colon and its own title, which
    // keeps entries from different submenus distinct.
    for (const QString& title : {QStringLiteral("Copy Prompt"), QStringLiteral("Open in Default App"),
                                 QStringLiteral("Show in File Manager"), QStringLiteral("Open With\u2026"),
                                 QStringLiteral("Add to Collection: New Collection\u2026"), QStringLiteral("Move to Trash")})
        EXPECT_TRUE(names.contains(title)) << title.toStdString() << " in " << names.join(", ").toStdString();
    EXPECT_FALSE(names.contains(QStringLiteral("Add to Collection"))) << "a submenu is no command of its own";

    // The press is the tile's click: it selects the one record.
    window->selection().clearSelection();
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{idOf("shot-3.png")});
    EXPECT_TRUE(tile->state().selected);
    // A command does what the menu's item does.
    QGuiApplication::clipboard()->clear();
    actions->doAction(QStringLiteral("Copy Prompt"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a lighthouse at dusk"));
    actions->doAction(QStringLiteral("Move to Trash"));
    ASSERT_TRUE(window->activeConfirmation());
    // The confirmation is removed so that the next check shows that an unknown name raises none.
    window->setActiveConfirmation(std::nullopt);
    // A name no command has does nothing.
    actions->doAction(QStringLiteral("No Such Command"));
    EXPECT_FALSE(window->activeConfirmation());

    // A folder tile: Open first, then the folder menu's enabled commands.
    QAccessibleInterface* folderTile = grid->child(0);
    ASSERT_TRUE(folderTile && folderTile->actionInterface());
    EXPECT_EQ(folderTile->actionInterface()->actionNames(),
              (QStringList{QAccessibleActionInterface::pressAction(), QStringLiteral("Add Images\u2026"),
                           QStringLiteral("Generate in Folder"), QStringLiteral("Show in File Manager"),
                           QStringLiteral("Move to Trash")}));
    // Copied before the press, because entering the folder changes the rows and `folder(0)` may
    // then be another folder or none.
    const std::string folder = items.folder(0).path;
    window->setSelectedFolderPath(folder);
    folderTile->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // For a folder the press does what a double click does and enters it, while on a media tile it
    // is the single click that selects.
    EXPECT_EQ(window->selectedSubfolder(), folder) << "Open enters the folder";
    EXPECT_FALSE(window->selectedFolderPath());

    // A hidden grid (behind the viewer) shows none of its tiles to assistive tools.
    EXPECT_FALSE(grid->child(0)->state().invisible);
    v.grid().hide();
    // The state is worked out when it is asked for: hiding the grid shows at once, with no drain
    // before the check.
    EXPECT_TRUE(grid->child(0)->state().invisible);
    EXPECT_TRUE(grid->child(0)->state().offscreen);
    v.grid().show();
    drain();
    ASSERT_TRUE(thumbnailsShown());

    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("grid-after-tile-actions-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);
}

// The dragged tile's image leaves the drop target under the pointer in sight: at most 120 points
// whatever the tile's size, and placed beside the pointer rather than over it.
TEST(DragImage, StaysSmallAndBesideThePointer) {
    // The expected sides fit the tile size less 8, kept between 64 and 120. 100 gives 92; 60 would
    // give 52 and is raised to 64; 128 gives exactly 120; 200 would give 192 and is held at 120,
    // as is 400.
    const struct {
        double tileSize;
        int side;
    } cases[] = {{60, 64}, {100, 92}, {128, 120}, {200, 120}, {400, 120}};
    // One hot spot serves every size, so it has to lie outside the smallest and the largest image
    // alike.
    const QPoint hot = dragImageHotSpot();
    for (const auto& c : cases) {
        const int side = dragImageSide(c.tileSize);
        EXPECT_EQ(side, c.side) << c.tileSize;
        // The pointer's position in the image's coordinates lies outside the image.
        EXPECT_FALSE(QRect(0, 0, side, side).contains(hot)) << c.tileSize;
    }
    // The hot spot is measured from the image's top left corner. With both coordinates negative,
    // the image hangs to the right of the pointer and below it.
    EXPECT_LT(hot.x(), 0);
    EXPECT_LT(hot.y(), 0);
}

}  // namespace
}  // namespace vardel
