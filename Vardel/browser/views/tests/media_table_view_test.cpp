// The library table over a scanned project folder: its rows and cells, screenshots in both looks,
// header clicks as window sorts, the selection shared with the window, keys, menus, drags and
// drops, the stored column layout, the browser that switches between grid and table, and the
// table as a screen reader hears it.
#include "Vardel/browser/views/tests/grid_fixture.h"

#include "Vardel/browser/media_table_cells.h"
#include "Vardel/support/byte_count_text.h"
#include "Vardel/browser/views/empty_folder_drop_area.h"
#include "Vardel/browser/views/library_scope_empty_view.h"
#include "Vardel/browser/views/library_browser_view.h"
#include "Vardel/browser/views/media_table_grid.h"
#include "Vardel/browser/views/media_table_item_model.h"
#include "Vardel/browser/views/media_table_view.h"
#include "Vardel/filters/views/no_results_view.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/library/collection_service.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/support/testing/accessibility.h"
#include "Vardel/support/testing/qt_printers.h"

#include <QAccessible>
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QMimeData>
#include <QTest>
#include <QUndoStack>
#include <QUrl>

namespace vardel {
namespace {

using test::pumpUntil;
using Key = LibraryRow::Key;

// Holds the table view and the undo stack on top of the base fixture's window, project and image
// cache. table(), items() and the helpers built on them dereference tableView, so a test calls
// makeTable() before it uses them; the browser test builds its own view and leaves tableView null.
class MediaTableViewTest : public test::GridFixture {
public:
    // The view was built over the base fixture's window and image cache, so it is destroyed before
    // the base tears those down. Left to the member's own destructor, it would go only after
    // TearDown had finished.
    void TearDown() override {
        tableView.reset();
        GridFixture::TearDown();
    }

    // Builds and shows the view, then waits twice: for the model to show its query, and for the
    // project folder to be known, which the tests with files and drops need. The waits use EXPECT
    // because the fatal ASSERT macros need a function returning void, and this one returns a
    // reference.
    MediaTableView& makeTable(QSize size = QSize(1000, 520)) {
        source = std::make_shared<test::CountingTileSource>(thumbnails());
        tableView = std::make_unique<MediaTableView>(*window, source, nullptr, nullptr, &imageCache);
        tableView->setUndoStack(&undo);
        tableView->resize(size);
        tableView->show();
        EXPECT_TRUE(settle());
        EXPECT_TRUE(pumpUntil([&] { return tableView->projectFolder().has_value(); }));
        drain();
        return *tableView;
    }

    // Waits until the model shows the current query and no load is running, both at the same
    // moment. The drain runs even when the wait times out, and the result goes back to the caller,
    // so a test can stop there with ASSERT_TRUE.
    bool settle() {
        const bool ok = pumpUntil([&] { return tableView->model().isShowingCurrentQuery() && !tableView->model().isLoading(); });
        drain();
        return ok;
    }

    MediaTableGrid& table() { return tableView->table(); }
    MediaTableItemModel& items() { return tableView->items(); }
    // Finds the media by relative path among the model's shown rows, then asks the item model for
    // its table row, which counts the folder rows too: with two folders the first media stands in
    // row 2. Gives -1 when the path is not shown or has no row.
    int rowOfPath(const std::string& path) {
        for (const auto& row : tableView->model().shownRows())
            if (row.relativePath == path) return items().rowOf(Key::media(row.id)).value_or(-1);
        return -1;
    }
    // A path that is not shown gives a null id and no failure, so two misspelt paths would compare
    // equal. Tests that depend on the row being there check rowOfPath() as well.
    QUuid idOfPath(const std::string& path) {
        for (const auto& row : tableView->model().shownRows())
            if (row.relativePath == path) return row.id;
        return {};
    }
    int folderRow(const std::string& path) { return items().rowOf(Key::folder(path)).value_or(-1); }
    // The point is in viewport coordinates and follows the scroll position, so it has to be
    // computed again after scrolling or a reload. A row scrolled out of sight gives a point
    // outside the viewport.
    QPoint centre(int row, MediaTableColumn column = MediaTableColumn::name) {
        return table().visualRect(items().index(row, static_cast<int>(column))).center();
    }
    QString cell(int row, MediaTableColumn column) {
        return items().data(items().index(row, static_cast<int>(column)), Qt::DisplayRole).toString();
    }
    // Clicks the Size cell, so the row is picked through a cell other than its name. The drain is
    // needed because a click on the table reaches the window's selection one turn later.
    void click(int row, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(table().viewport(), Qt::LeftButton, modifiers, centre(row, MediaTableColumn::size));
        drain();
    }
    // Looks the section up by its logical index, so it finds the column even after the user order
    // changed. The point lies 12 pixels inside the left edge, since a press close to a section
    // border would start a resize instead of a sort.
    void clickHeader(MediaTableColumn column) {
        QHeaderView* header = table().horizontalHeader();
        const int logical = static_cast<int>(column);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(logical) + 12, header->height() / 2));
        drain();
    }
    // Separators come back as a dash, so they keep their place in the list and a test can check an
    // entry by its position.
    std::vector<QString> menuTitles(QMenu* menu) {
        std::vector<QString> out;
        for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? QStringLiteral("—") : a->text());
        return out;
    }
    static QList<QUrl> urls(std::initializer_list<std::filesystem::path> files) {
        QList<QUrl> out;
        for (const auto& f : files) out << QUrl::fromLocalFile(QString::fromStdString(f.string()));
        return out;
    }

    // Declared before the view that is given its address: members are destroyed in reverse order,
    // so the stack outlives the view even where the view is not reset first.
    QUndoStack undo;
    std::unique_ptr<MediaTableView> tableView;
};

TEST_F(MediaTableViewTest, FolderRowsComeFirstAndEveryCellShowsItsText) {
    auto& v = makeTable();
    ASSERT_EQ(v.content(), MediaTableView::Content::table);
    ASSERT_EQ(items().folderCount(), 2);
    // Two folder rows and eight shots make rows 0 to 9, with the media starting at row 2. The
    // other tests use the same offset when they turn a place in the shown order into a row.
    EXPECT_EQ(items().rowCount(), 2 + 8);
    for (int r = 0; r < 2; ++r) {
        const MediaGroup& g = items().folder(r);
        EXPECT_EQ(cell(r, MediaTableColumn::name), QString::fromStdString(g.name));
        // A folder's Size cell holds its number of items instead of bytes, with the singular for
        // one. The expected text is chosen by path, so the check does not depend on which folder
        // comes first.
        EXPECT_EQ(cell(r, MediaTableColumn::size), g.path == "portraits" ? QStringLiteral("2 items") : QStringLiteral("1 item"));
        for (MediaTableColumn c : {MediaTableColumn::dimensions, MediaTableColumn::dateModified, MediaTableColumn::rating,
                                   MediaTableColumn::label})
            EXPECT_TRUE(cell(r, c).isEmpty());
    }
    const int shot2 = rowOfPath("shot-2.png");
    // Rejects both a missing row, which is -1, and a media row standing among the two folder rows.
    ASSERT_GE(shot2, 2);
    EXPECT_EQ(cell(shot2, MediaTableColumn::name), QStringLiteral("shot-2.png"));
    EXPECT_EQ(cell(shot2, MediaTableColumn::dimensions), QStringLiteral("200 \u00d7 100"));
    const auto size = std::filesystem::file_size(folderOf(project) / "shot-2.png");
    // The expected text comes from the file on disk, because the byte count of a written PNG is
    // not fixed by the test. The date below is checked only for the colon of its time, as its full
    // text depends on when the file was written.
    EXPECT_EQ(cell(shot2, MediaTableColumn::size), QString::fromStdString(fileSizeText(static_cast<std::int64_t>(size))));
    EXPECT_TRUE(cell(shot2, MediaTableColumn::dateModified).contains(QLatin1Char(':')));

    // A rating and a label show at once in the band, without a new query.
    auto m = v.model().media(idOfPath("shot-2.png"));
    m->setRating(3);
    m->setColorLabel(std::string("purple"));
    auto other = v.model().media(idOfPath("shot-4.png"));
    // Values outside the known ones: the checks below expect an unknown label to leave its cell
    // empty and a rating of 9 to show as five stars, not nine.
    other->setColorLabel(std::string("no such label"));
    other->setRating(9);
    view().save();
    ASSERT_TRUE(pumpUntil([&] {
        // The cached data may be null while the row's record has not been read, so the pointer is
        // tested first. Waiting for the stars shows that the saved change has arrived at the
        // cells.
        const auto* d = items().cachedData(shot2);
        return d && d->cells.stars == ratingStars(3);
    }));
    EXPECT_EQ(cell(shot2, MediaTableColumn::rating), QStringLiteral("\u2605\u2605\u2605"));
    EXPECT_EQ(items().data(items().index(shot2, static_cast<int>(MediaTableColumn::rating)), Qt::AccessibleTextRole),
              QStringLiteral("Rated 3 of 5"));
    EXPECT_EQ(cell(shot2, MediaTableColumn::label), QStringLiteral("Purple"));
    const int shot4 = rowOfPath("shot-4.png");
    EXPECT_EQ(cell(shot4, MediaTableColumn::rating), QString(5, QChar(0x2605)));
    EXPECT_TRUE(cell(shot4, MediaTableColumn::label).isEmpty());
    // An unrated row has no accessible text at all, so a screen reader is not told of a rating of
    // zero.
    EXPECT_TRUE(items().data(items().index(rowOfPath("shot-1.png"), static_cast<int>(MediaTableColumn::rating)),
                             Qt::AccessibleTextRole).toString().isEmpty());
    // Only the band's records are read: every row fits on screen here, so all eight are held.
    ASSERT_TRUE(table().band());
    // The band is a pair of first and last row, both included, so ten visible rows give 0 and 9,
    // not 0 and 10.
    EXPECT_EQ(table().band()->first, 0);
    EXPECT_EQ(table().band()->second, 9);
}

TEST_F(MediaTableViewTest, ScreenshotsWithFolderRowsSortedByNameAndAHiddenColumn) {
    auto& v = makeTable(QSize(1000, 470));
    // The order is set on the window, not on the table. Sorting by name fixes the rows, so the
    // pictures do not depend on file times and the checks below can name the shots in rows 2 and
    // 9.
    window->setSortField(MediaSortField::name);
    window->setSortAscending(true);
    ASSERT_TRUE(settle());
    table().setColumnHidden(MediaTableColumn::dimensions, true);
    const QUuid ids[] = {idOfPath("shot-1.png"), idOfPath("shot-3.png"), idOfPath("shot-6.png")};
    v.model().media(ids[0])->setRating(4);
    v.model().media(ids[1])->setColorLabel(std::string("green"));
    v.model().media(ids[1])->setRating(2);
    v.model().media(ids[2])->setColorLabel(std::string("red"));
    view().save();
    window->selection().setSelectedMediaIDs({ids[1], ids[2]});
    drain();
    // Waits until each media row has its record and a finished picture; a screenshot taken earlier
    // could show placeholders. The loop starts at row 2 because the two folder rows have no media
    // record.
    ASSERT_TRUE(pumpUntil([&] {
        for (int r = 2; r < items().rowCount(); ++r) {
            const auto* d = items().cachedData(r);
            if (!d) return false;
            const auto c = v.tiles().content(d->record, table().palette());
            if (c.kind != ThumbnailTiles::ContentKind::picture || !c.picture) return false;
        }
        return true;
    }, 20000));
    drain();
    // Sorted by name: the media rows follow the window's order, the folders stay on top.
    EXPECT_EQ(cell(2, MediaTableColumn::name), QStringLiteral("shot-1.png"));
    EXPECT_EQ(cell(9, MediaTableColumn::name), QStringLiteral("shot-8.png"));
    EXPECT_TRUE(table().horizontalHeader()->isSortIndicatorShown());
    EXPECT_EQ(table().horizontalHeader()->sortIndicatorSection(), static_cast<int>(MediaTableColumn::name));
    // Events are processed after each change of look so that the widgets take it up before the
    // picture is taken. The light look is put back at the end, so the dark one does not carry over
    // into what runs next in the process.
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("table-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);
}

// While another control of the window has the keyboard focus no cell says it is focused; once the
// table has it, exactly its current cell does, named by its text and numbered as the table's own
// focus events number it (the corner and the column header first, each row led by its row
// header); the keys move it, a cell's toggle selects its row for the window. The selected row is
// drawn in the accent only while the table has the focus.
TEST_F(MediaTableViewTest, OnlyTheCurrentCellReportsTheFocusAndOnlyWhileTheTableHasIt) {
    auto& v = makeTable();
    // The field is a child of the view, so the view deletes it. Being in the same window, it can
    // take the keyboard focus away from the table and give it back.
    auto* field = new QLineEdit(&v);
    field->setAccessibleName(QStringLiteral("Search"));
    // Below the rows, clear of the header and the cells.
    field->setGeometry(v.width() - 220, v.height() - 40, 200, 28);
    field->show();
    const int shot2 = rowOfPath("shot-2.png");
    ASSERT_GE(shot2, 0);
    // centre() defaults to the name column, so the click makes the name cell of shot-2 the current
    // one. The accessible name expected further down, shot-2.png, follows from that.
    QTest::mouseClick(table().viewport(), Qt::LeftButton, {}, centre(shot2));
    drain();
    ASSERT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{idOfPath("shot-2.png")});
    // Lists the elements under the view that report the focus, each as its role number, a colon
    // and its name. Comparing the whole list, not searching in it, also proves that no second
    // element claims the focus.
    const auto focused = [&] { return test::focusedElements(v); };
    const auto cellElement = [](const QString& name) { return QString::number(QAccessible::Cell) + ":" + name; };

    // The colour of the selected row beside its last cell's text, as drawn now.
    const auto selectionColour = [&] {
        const QRect last = table().visualRect(items().index(shot2, static_cast<int>(MediaTableColumn::label)));
        // grab() renders the viewport anew on each call, so the colour is right straight after a
        // focus change, without waiting for a paint. The sample lies at half height, 4 pixels
        // inside the right edge, where the unlabelled shot has nothing but the row's background.
        return table().viewport()->grab().toImage().pixelColor(last.right() - 4, last.center().y());
    };
    const SystemColors& colours = systemColors(Appearance::light);

    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    EXPECT_EQ(focused(), QStringList{QString::number(QAccessible::EditableText) + ":Search"})
        << "the current cell of a table without the keyboard focus reports none";
    EXPECT_EQ(selectionColour(), colours.unemphasizedSelectedContentBackground) << "a quiet selection";

    table().setFocus();
    ASSERT_TRUE(table().hasFocus());
    EXPECT_EQ(focused(), QStringList{cellElement("shot-2.png")});
    EXPECT_EQ(selectionColour(), colours.accent) << "the selection shows that the table has the focus";
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&table());
    ASSERT_TRUE(element);
    EXPECT_EQ(element->role(), QAccessible::Table);
    EXPECT_FALSE(element->state().focused) << "the cell has the focus, not the table as well";
    const int columns = items().columnCount();
    QAccessibleInterface* current = element->focusChild();
    ASSERT_TRUE(current);
    // Each line takes one place for its row header and one for each column, and the column header
    // line comes first. With six columns a line takes seven places, so the name cell of row 3 is
    // child (3 + 1) * 7 + 1 = 29; the final 1 steps over the row header.
    EXPECT_EQ(element->indexOfChild(current), (shot2 + 1) * (columns + 1) + 1);
    EXPECT_TRUE(current->state().selected);
    QAccessibleTableInterface* cells = element->tableInterface();
    ASSERT_TRUE(cells);
    EXPECT_EQ(cells->rowCount(), items().rowCount());
    EXPECT_EQ(cells->columnCount(), columns);
    // Compares pointers: the cell reached by row and column must be the same element as the one
    // that reports the focus, not a second one with equal text.
    EXPECT_EQ(cells->cellAt(shot2, static_cast<int>(MediaTableColumn::name)), current);
    EXPECT_EQ(cells->selectedRows(), QList<int>{shot2});
    QAccessibleInterface* size = cells->cellAt(shot2, static_cast<int>(MediaTableColumn::size));
    ASSERT_TRUE(size);
    EXPECT_EQ(size->text(QAccessible::Name), cell(shot2, MediaTableColumn::size));
    EXPECT_TRUE(size->state().selected) << "the whole row is selected";
    EXPECT_FALSE(size->state().focused);
    const QList<QAccessibleInterface*> header = size->tableCellInterface()->columnHeaderCells();
    ASSERT_EQ(header.size(), 1);
    EXPECT_EQ(header.front()->text(QAccessible::Name), QStringLiteral("Size"));
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("table-focused-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);

    // Down moves the keyboard's place, and the focus with it.
    QTest::keyClick(&table(), Qt::Key_Down);
    drain();
    const int next = table().currentIndex().row();
    // The row must move by exactly one. Which shot stands there depends on the sort order, so the
    // expected name is then read from the cell.
    ASSERT_EQ(next, shot2 + 1);
    EXPECT_EQ(focused(), QStringList{cellElement(cell(next, MediaTableColumn::name))});

    // A cell's toggle selects its row, for the window too.
    const int shot5 = rowOfPath("shot-5.png");
    // The action is taken from the Rating cell, which shows that a toggle in a column other than
    // the name still selects the whole row. It also replaces the selection: afterwards shot-5 is
    // selected alone and shot-2 no longer.
    QAccessibleActionInterface* actions =
        cells->cellAt(shot5, static_cast<int>(MediaTableColumn::rating))->actionInterface();
    ASSERT_TRUE(actions);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    drain();
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{idOfPath("shot-5.png")});
    EXPECT_EQ(cells->selectedRows(), QList<int>{shot5});

    field->setFocus();
    EXPECT_EQ(focused(), QStringList{QString::number(QAccessible::EditableText) + ":Search"});
    // Losing the keyboard focus takes the focused child away from the table's accessible element.
    EXPECT_EQ(element->focusChild(), nullptr);
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("table-unfocused-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);
}

TEST_F(MediaTableViewTest, HeaderClicksSortThroughTheWindowAndHideTheIndicatorForFieldsWithoutAColumn) {
    makeTable();
    QHeaderView* header = table().horizontalHeader();
    // Starts from another field in descending order. The first click on Rating then has to change
    // the field and also turn to ascending, so the result cannot be left over from the old
    // direction; the second click on the same header only reverses it.
    window->setSortField(MediaSortField::dateModified);
    window->setSortAscending(false);
    ASSERT_TRUE(settle());
    clickHeader(MediaTableColumn::rating);
    EXPECT_EQ(window->sortField(), MediaSortField::rating);
    EXPECT_TRUE(window->sortAscending());
    EXPECT_EQ(header->sortIndicatorSection(), static_cast<int>(MediaTableColumn::rating));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    clickHeader(MediaTableColumn::rating);
    EXPECT_EQ(window->sortField(), MediaSortField::rating);
    EXPECT_FALSE(window->sortAscending());
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);

    // The window can sort by fields the table has no column for. The indicator is then hidden, as
    // it would otherwise point at a column that does not decide the order; the header click that
    // follows brings it back.
    for (MediaSortField f : {MediaSortField::dateAdded, MediaSortField::model, MediaSortField::platform}) {
        window->setSortField(f);
        drain();
        EXPECT_FALSE(header->isSortIndicatorShown()) << static_cast<int>(f);
    }
    clickHeader(MediaTableColumn::dateModified);
    EXPECT_EQ(window->sortField(), MediaSortField::dateModified);
    EXPECT_TRUE(window->sortAscending());
    EXPECT_TRUE(header->isSortIndicatorShown());

    // Size descending: the folder rows stay first, the media follow the window's order.
    clickHeader(MediaTableColumn::size);
    // The first click changed the field to size, ascending; this second one turns it to
    // descending.
    clickHeader(MediaTableColumn::size);
    ASSERT_EQ(window->sortField(), MediaSortField::size);
    ASSERT_FALSE(window->sortAscending());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(items().isFolder(0));
    EXPECT_TRUE(items().isFolder(1));
    const auto& order = tableView->model().shownOrder();
    // The shown order holds media only, so place 0 in it is table row 2, below the two folder
    // rows.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(items().mediaID(static_cast<int>(i) + 2), order[i]);
}

TEST_F(MediaTableViewTest, TheSelectionIsTheWindowsAndAFolderRowNeverStandsWithMedia) {
    makeTable();
    const QUuid a = idOfPath("shot-1.png");
    const QUuid b = idOfPath("shot-2.png");
    // Selected elsewhere in the window: shown here.
    window->selection().setSelectedMediaIDs({a, b});
    drain();
    EXPECT_EQ(table().selectedKeys(), (LibraryRowKeys{Key::media(a), Key::media(b)}));
    // A plain click on a folder row: only the folder, one turn later.
    const std::string folder = items().folder(0).path;
    click(0);
    EXPECT_EQ(window->selectedFolderPath(), std::optional<std::string>(folder));
    // The click on the folder row has to drop the two media selected before, in the window as well
    // as in the table.
    EXPECT_TRUE(window->selection().selectedMediaIDs().isEmpty());
    EXPECT_EQ(table().selectedKeys(), LibraryRowKeys{Key::folder(folder)});
    // Ctrl+click on a media row: the media win.
    click(rowOfPath("shot-3.png"), Qt::ControlModifier);
    EXPECT_FALSE(window->selectedFolderPath());
    // Ctrl+click normally adds to a selection. Here the folder row is dropped and the media stands
    // alone, because the two kinds of row are not selected together.
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{idOfPath("shot-3.png")});
    EXPECT_EQ(window->selection().selectionAnchorID(), idOfPath("shot-3.png"));
    EXPECT_EQ(table().selectedKeys(), LibraryRowKeys{Key::media(idOfPath("shot-3.png"))});
    // Ctrl+click on the second folder while the first is selected: the new one alone.
    click(0);
    click(1, Qt::ControlModifier);
    EXPECT_EQ(window->selectedFolderPath(), std::optional<std::string>(items().folder(1).path));
    EXPECT_EQ(table().selectedKeys(), LibraryRowKeys{Key::folder(items().folder(1).path)});
    // Select all: the media, no folder.
    QTest::keyClick(&table(), Qt::Key_A, Qt::ControlModifier);
    drain();
    EXPECT_FALSE(window->selectedFolderPath());
    // All eight media of the ten rows: the folder row selected before is dropped and no folder is
    // added.
    EXPECT_EQ(window->selection().selectedMediaIDs().size(), 8);
    // Showing another folder ends a folder-row selection.
    click(0);
    // Makes sure a folder row really is selected; without it the last check would pass even if
    // changing the folder cleared nothing.
    ASSERT_TRUE(window->selectedFolderPath());
    window->setSelectedSubfolder(std::string("landscapes"));
    drain();
    EXPECT_FALSE(window->selectedFolderPath());
}

TEST_F(MediaTableViewTest, KeysOpenRateClearAndTrash) {
    makeTable();
    const QUuid a = idOfPath("shot-1.png");
    const QUuid b = idOfPath("shot-5.png");
    table().setFocus();
    // Nothing selected: Return, digits and Escape pass on, Delete asks for nothing.
    QTest::keyClick(&table(), Qt::Key_4);
    QTest::keyClick(&table(), Qt::Key_Escape);
    drain();
    // The undo count shows whether a key had an effect: a rating adds a step, so a digit pressed
    // without selected media must leave it at 0.
    EXPECT_EQ(undo.count(), 0);
    QTest::keyClick(&table(), Qt::Key_Delete);
    drain();
    EXPECT_FALSE(window->activeConfirmation());

    // Two media: 5 rates both as one step; Ctrl+3 does nothing; 0 clears both.
    window->selection().setSelectedMediaIDs({a, b});
    drain();
    QTest::keyClick(&table(), Qt::Key_5);
    // The rating is applied after the key press returns, so the test waits for the step. A count
    // of exactly 1 for two rated media shows that a single undo covers both.
    ASSERT_TRUE(pumpUntil([&] { return undo.count() == 1; }));
    EXPECT_EQ(tableView->model().media(a)->rating(), 5);
    EXPECT_EQ(tableView->model().media(b)->rating(), 5);
    QTest::keyClick(&table(), Qt::Key_3, Qt::ControlModifier);
    drain();
    EXPECT_EQ(undo.count(), 1);
    EXPECT_EQ(tableView->model().media(a)->rating(), 5);
    QTest::keyClick(&table(), Qt::Key_0);
    ASSERT_TRUE(pumpUntil([&] { return undo.count() == 2; }));
    EXPECT_EQ(tableView->model().media(b)->rating(), 0);

    // Backspace asks to trash the selected media.
    QTest::keyClick(&table(), Qt::Key_Backspace);
    drain();
    ASSERT_TRUE(window->activeConfirmation());
    // The confirmation must be of a kind other than the one for folders, since media are selected.
    // It is then dismissed by hand, because no dialog answers it here and it would still be active
    // in the steps that follow.
    EXPECT_FALSE(window->activeConfirmation()->as<AppConfirmation::TrashFolder>());
    window->setActiveConfirmation(std::nullopt);

    // Escape clears; then a folder row: Space and digits pass on, Return opens it.
    QTest::keyClick(&table(), Qt::Key_Escape);
    drain();
    EXPECT_TRUE(window->selection().selectedMediaIDs().isEmpty());
    click(0);
    // Copied as a string before Return opens the folder: afterwards the table shows that folder's
    // contents, which have no folder rows, and items().folder(0) would no longer exist.
    const std::string folder = items().folder(0).path;
    ASSERT_EQ(window->selectedFolderPath(), std::optional<std::string>(folder));
    QTest::keyClick(&table(), Qt::Key_2);
    drain();
    // Still the two steps from rating and clearing the media: a digit pressed on a folder row adds
    // none.
    EXPECT_EQ(undo.count(), 2);
    QTest::keyClick(&table(), Qt::Key_Escape);
    drain();
    EXPECT_FALSE(window->selectedFolderPath());
    click(0);
    QTest::keyClick(&table(), Qt::Key_Return);
    drain();
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>(folder));
    EXPECT_FALSE(window->selectedFolderPath());
    ASSERT_TRUE(settle());
    EXPECT_EQ(items().folderCount(), 0);

    // Return on media opens the first selected one in display order.
    window->setSelectedSubfolder(std::nullopt);
    ASSERT_TRUE(settle());
    const auto& order = tableView->model().shownOrder();
    // The selection is a set and carries no order. Of places 4, 1 and 6 the one shown highest,
    // place 1, has to open, whatever order the ids were given in.
    window->selection().setSelectedMediaIDs({order[4], order[1], order[6]});
    drain();
    QTest::keyClick(&table(), Qt::Key_Return);
    drain();
    ASSERT_TRUE(window->selection().selectedMedia());
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[1]);
}

TEST_F(MediaTableViewTest, MenusFollowDisplayOrderAndOfferFolderActions) {
    auto& v = makeTable();
    const auto& order = v.model().shownOrder();
    // Many selection sets of two: the records always come back in display order.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // Each pair of neighbours is handed over in reverse, so a result that merely kept the
        // order of the keys would fail for every pair.
        const LibraryRowKeys keys{Key::media(order[i + 1]), Key::media(order[i])};
        const auto records = v.menuRecords(keys);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]->id(), order[i]);
        EXPECT_EQ(records[1]->id(), order[i + 1]);
    }
    window->selection().setSelectedMediaIDs({order[2], order[0]});
    // Two media and a folder row are asked for together. The menu counts 2 items and has no Open
    // entry, so it is the media menu and the folder key is ignored.
    QMenu* media = v.rowMenu({Key::media(order[2]), Key::media(order[0]), Key::folder(items().folder(0).path)}, &v);
    ASSERT_TRUE(media);
    const auto titles = menuTitles(media);
    EXPECT_NE(std::find(titles.begin(), titles.end(), QStringLiteral("Compare 2 Items")), titles.end());
    EXPECT_EQ(std::find(titles.begin(), titles.end(), QStringLiteral("Open")), titles.end());
    // The menu has the view as its parent and would live as long as the view; the test deletes it
    // as soon as it has been checked.
    delete media;

    QMenu* folder = v.rowMenu({Key::folder(items().folder(0).path)}, &v);
    ASSERT_TRUE(folder);
    const auto folderTitles = menuTitles(folder);
    ASSERT_GE(folderTitles.size(), 3u);
    EXPECT_EQ(folderTitles[0], QStringLiteral("Open"));
    EXPECT_EQ(folderTitles[1], QStringLiteral("—"));
    EXPECT_EQ(folderTitles.back(), QStringLiteral("Move to Trash"));
    EXPECT_EQ(std::find(folderTitles.begin(), folderTitles.end(), QStringLiteral("New Folder")), folderTitles.end());
    EXPECT_EQ(std::find(folderTitles.begin(), folderTitles.end(), QStringLiteral("Rename")), folderTitles.end());
    // The last entry only asks: it sets a confirmation that carries the folder's path. Nothing is
    // moved, so the same folder row can still be opened through the first entry below.
    folder->actions().back()->trigger();
    ASSERT_TRUE(window->activeConfirmation());
    ASSERT_TRUE(window->activeConfirmation()->as<AppConfirmation::TrashFolder>());
    EXPECT_EQ(window->activeConfirmation()->as<AppConfirmation::TrashFolder>()->path, items().folder(0).path);
    window->setActiveConfirmation(std::nullopt);
    folder->actions().front()->trigger();
    // Read before any events are run, while the table still holds the old folder rows; once the
    // opened folder has loaded, its own rows take their place.
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>(items().folder(0).path));
    delete folder;

    // The empty area: the shown folder's actions, trash only below the project folder.
    window->setSelectedSubfolder(std::nullopt);
    ASSERT_TRUE(settle());
    // An empty list of keys stands for a click on the empty area, so the menu is about the shown
    // folder. That is the project folder here, which has neither Open nor Move to Trash.
    QMenu* top = v.rowMenu({}, &v);
    const auto topTitles = menuTitles(top);
    EXPECT_EQ(std::find(topTitles.begin(), topTitles.end(), QStringLiteral("Move to Trash")), topTitles.end());
    EXPECT_EQ(std::find(topTitles.begin(), topTitles.end(), QStringLiteral("Open")), topTitles.end());
    delete top;
    window->setSelectedSubfolder(std::string("portraits"));
    ASSERT_TRUE(settle());
    QMenu* sub = v.rowMenu({}, &v);
    EXPECT_EQ(menuTitles(sub).back(), QStringLiteral("Move to Trash"));
    delete sub;
}

TEST_F(MediaTableViewTest, DropsTakeOnlyMediaIntoAFolderRowOrTheShownFolder) {
    makeTable();
    // The files lie outside the project folder, so a drop has to import them instead of moving
    // them within the project.
    const auto outside = root() / "outside";
    test::writePicture(outside / "new-a.png", Qt::red, Qt::yellow);
    test::writePicture(outside / "new-b.png", Qt::green, Qt::blue);
    writeText(outside / "notes.txt", "plain text");
    // Copied, because the imports below reload the rows; the path is used again for the target
    // folder and for finding the folder's row later.
    const std::string folder = items().folder(0).path;
    const QPoint onFolder = centre(0);
    QMimeData empty;
    EXPECT_FALSE(table().dropAt(empty, onFolder));
    // No media file and no own drag: refused, nothing imported.
    QMimeData textOnly;
    textOnly.setUrls(urls({outside / "notes.txt"}));
    EXPECT_FALSE(table().dropAt(textOnly, onFolder));
    EXPECT_FALSE(table().dropAt(textOnly, centre(rowOfPath("shot-1.png"))));
    QMimeData mixed;
    mixed.setUrls(urls({outside / "new-a.png", outside / "notes.txt"}));
    // One media file is enough for the drop to be accepted. The text file beside it is left out
    // without refusing the rest, which the checks on notes.txt below confirm.
    EXPECT_TRUE(table().dropAt(mixed, onFolder));
    const auto target = folderOf(project) / folder;
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(target / "new-a.png"); }, 10000));
    // On a media row: into the shown folder (the project folder here).
    QMimeData one;
    one.setUrls(urls({outside / "new-b.png"}));
    EXPECT_TRUE(table().dropAt(one, centre(rowOfPath("shot-1.png"))));
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(folderOf(project) / "new-b.png"); }, 10000));
    // A missing file proves something only once the background work has ended, so the thread pool
    // is waited for first and its results are delivered by the drain.
    QThreadPool::globalInstance()->waitForDone();
    drain();
    EXPECT_FALSE(std::filesystem::exists(target / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(folderOf(project) / "notes.txt"));
    ASSERT_TRUE(settle());

    // The table's own drag of two selected rows, dropped on a folder row, moves both there.
    const QUuid a = idOfPath("shot-1.png");
    const QUuid b = idOfPath("shot-2.png");
    window->selection().setSelectedMediaIDs({a, b});
    drain();
    std::vector<QUuid> carried;
    // A drag that starts on a selected row carries the whole selection; carried receives the ids.
    // They are compared as sets, so their order is left open.
    auto data = table().dragMimeData(rowOfPath("shot-2.png"), &carried);
    ASSERT_TRUE(data);
    EXPECT_EQ(QSet<QUuid>(carried.begin(), carried.end()), (QSet<QUuid>{a, b}));
    std::vector<QUuid> single;
    // shot-4 is not part of the selection, so a drag from it carries that one row and not the two
    // selected ones.
    table().dragMimeData(rowOfPath("shot-4.png"), &single);
    EXPECT_EQ(single, std::vector<QUuid>{idOfPath("shot-4.png")});
    EXPECT_FALSE(table().dragMimeData(0));  // folder rows are not dragged
    data = table().dragMimeData(rowOfPath("shot-2.png"), &carried);
    // The row is looked up again by its path, since the imports have reloaded the table since the
    // test began.
    EXPECT_TRUE(table().dropAt(*data, centre(folderRow(folder))));
    ASSERT_TRUE(pumpUntil([&] {
        return std::filesystem::exists(target / "shot-1.png") && std::filesystem::exists(target / "shot-2.png");
    }, 10000));
    // The source file must be gone: the table's own drag moves files within the project, while
    // files from outside are imported.
    EXPECT_FALSE(std::filesystem::exists(folderOf(project) / "shot-1.png"));
    QThreadPool::globalInstance()->waitForDone();
    drain();
}

TEST_F(MediaTableViewTest, EmptyStatesAndDropsOnTheirArea) {
    auto& v = makeTable(QSize(800, 420));
    const auto outside = root() / "outside";
    test::writePicture(outside / "e.png", Qt::darkGreen, Qt::yellow);
    test::writePicture(outside / "c.png", Qt::cyan, Qt::magenta);
    // An empty folder: the drop zone, whose drop goes into that folder.
    std::filesystem::create_directories(folderOf(project) / "empty");
    window->setSelectedSubfolder(std::string("empty"));
    ASSERT_TRUE(settle());
    ASSERT_EQ(v.content(), MediaTableView::Content::emptyFolder);
    // Two levels: the outer optional tells whether the panel was asked for at all, the inner one
    // holds the folder, which may itself be empty. A single optional could not tell a call without
    // a folder from no call.
    std::optional<std::optional<std::string>> imported;
    v.setImportPanel([&](const std::optional<std::string>& folder) { imported = folder; });
    QTest::mouseClick(&v.emptyFolderArea(), Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(*imported, std::optional<std::string>("empty"));
    QMimeData picture;
    picture.setUrls(urls({outside / "e.png"}));
    // No folder is named, so the drop goes to the shown one, here the folder "empty". With a
    // collection shown, the same call further down ends in the project folder.
    EXPECT_TRUE(v.dropInto(picture, std::nullopt));
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(folderOf(project) / "empty" / "e.png"); }, 10000));
    QThreadPool::globalInstance()->waitForDone();
    drain();
    // A search that matches nothing: no results.
    window->setSelectedSubfolder(std::nullopt);
    window->setSearchText("nothing matches this");
    // The search text reaches the query only after a delay that runs on the test's clock, so the
    // clock is moved 400 ms on before waiting. Clearing the search takes the same step.
    clock->advance(std::chrono::milliseconds(400));
    ASSERT_TRUE(settle());
    EXPECT_EQ(v.content(), MediaTableView::Content::noResults);
    EXPECT_EQ(v.noResultsView().message()->text(), QStringLiteral("No results for 'nothing matches this'"));
    // No filter is set, only a search, so the button for clearing filters stays hidden.
    EXPECT_TRUE(v.noResultsView().clearFiltersButton()->isHidden());
    QTest::mouseClick(v.noResultsView().clearSearchButton(), Qt::LeftButton);
    EXPECT_EQ(window->searchText(), "");
    clock->advance(std::chrono::milliseconds(400));
    ASSERT_TRUE(settle());

    // An empty collection: its own empty view; a drop imports into the project folder.
    const auto collection = collectionService().create("Picks", project->id(), {});
    ASSERT_TRUE(collection);
    window->selectScope(LibraryScope::collection(collection->id()));
    ASSERT_TRUE(settle());
    EXPECT_EQ(v.content(), MediaTableView::Content::libraryScopeEmpty);
    EXPECT_EQ(v.scopeEmptyView().title(), QStringLiteral("Empty Collection"));
    EXPECT_STREQ(v.scopeEmptyView().symbol(), "rectangle.stack");
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("table-empty-collection-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);
    QMimeData data;
    data.setUrls(urls({outside / "c.png"}));
    EXPECT_TRUE(v.dropInto(data, std::nullopt));
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(folderOf(project) / "c.png"); }, 10000));
    QThreadPool::globalInstance()->waitForDone();
    drain();
}

TEST_F(MediaTableViewTest, TheSelectionComesIntoViewWhenASearchIsCleared) {
    // A few rows on screen: the oldest shot lies below them.
    auto& v = makeTable(QSize(1000, 160));
    // The row must exist and at least a part of its first cell must lie inside the viewport. The
    // -1 of a missing row is caught before it is used as an index.
    const auto onScreen = [&](const std::string& path) {
        const int row = rowOfPath(path);
        return row >= 0 && table().viewport()->rect().intersects(table().visualRect(items().index(row, 0)));
    };
    const auto showQuery = [&](const std::string& text) {
        window->setSearchText(text);
        clock->advance(std::chrono::milliseconds(400));
        ASSERT_TRUE(settle());
    };
    // The starting point of the test: the shot must be out of sight at first, or finding it on
    // screen at the end would prove nothing.
    ASSERT_FALSE(onScreen("shot-1.png"));
    showQuery("shot-1");
    ASSERT_GE(rowOfPath("shot-1.png"), 0);
    v.model().select(idOfPath("shot-1.png"));
    drain();
    showQuery("");
    EXPECT_TRUE(onScreen("shot-1.png"));
    // The scroll target is a one-time request; it must be used up after scrolling, or it could
    // pull the table back to the shot later.
    EXPECT_FALSE(v.model().scrollTargetID.has_value());
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(v, QStringLiteral("table-selection-after-search-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);
}

TEST_F(MediaTableViewTest, TheColumnLayoutIsStoredAndDamagedDataGivesTheDefaults) {
    // Written before the table is built, so that the table meets the unreadable data when it takes
    // up its stored layout.
    settings().setValue(QString::fromLatin1(listColumnsKey), QByteArray("\x89PNG not a layout"));
    makeTable();
    QHeaderView* header = table().horizontalHeader();
    for (const auto& info : mediaTableColumns()) {
        EXPECT_FALSE(header->isSectionHidden(static_cast<int>(info.column)));
        // In the default order each column stands at the place of its enum value, so logical and
        // visual index are equal.
        EXPECT_EQ(header->visualIndex(static_cast<int>(info.column)), static_cast<int>(info.column));
        // The last column fills the rest of the width.
        if (info.column != MediaTableColumn::label) {
            EXPECT_EQ(header->sectionSize(static_cast<int>(info.column)), info.idealWidth);
        }
    }
    // The last column takes the width left over, so its ideal width is only a lower limit here.
    EXPECT_GE(header->sectionSize(static_cast<int>(MediaTableColumn::label)), columnInfo(MediaTableColumn::label).idealWidth);
    // Name cannot be hidden, from the menu or otherwise.
    QMenu* menu = table().makeColumnMenu(nullptr);
    // The menu has one entry for each of the six columns, in their default order: entry 0 is Name,
    // which is disabled, and entry 1 is Dimensions, which is triggered below.
    ASSERT_EQ(menu->actions().size(), 6);
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_TRUE(menu->actions()[1]->isEnabled());
    table().setColumnHidden(MediaTableColumn::name, true);
    EXPECT_FALSE(header->isSectionHidden(0));
    // Hiding Dimensions from the menu and moving Rating first is stored for every later table.
    menu->actions()[1]->trigger();
    delete menu;
    // moveSection() takes visual places, not logical indices, so the present place of Rating is
    // looked up first.
    header->moveSection(header->visualIndex(static_cast<int>(MediaTableColumn::rating)), 0);
    drain();
    const auto stored = storedColumnLayout(settings());
    EXPECT_TRUE(stored.isHidden(MediaTableColumn::dimensions));
    EXPECT_EQ(stored.order.front(), MediaTableColumn::rating);
    // The first table is destroyed before the second is built, so the new one can have its layout
    // from the settings alone. makeTable() by itself would build the new view while the old one
    // still existed.
    tableView.reset();
    makeTable();
    EXPECT_TRUE(table().horizontalHeader()->isSectionHidden(static_cast<int>(MediaTableColumn::dimensions)));
    EXPECT_EQ(table().horizontalHeader()->logicalIndex(0), static_cast<int>(MediaTableColumn::rating));
}

TEST_F(MediaTableViewTest, TheBrowserSwitchesLayoutsOverOneModelAndSuspendsItWhileHidden) {
    auto browser = std::make_unique<LibraryBrowserView>(*window, std::make_shared<test::CountingTileSource>(thumbnails()),
                                                        nullptr, &imageCache);
    browser->resize(900, 500);
    browser->show();
    // Kept across both layout switches and compared by address: grid and table must work on this
    // one model, not on equal copies.
    MediaGridViewModel* model = &browser->model();
    ASSERT_TRUE(pumpUntil([&] { return model->isShowingCurrentQuery() && !model->isLoading(); }));
    drain();
    ASSERT_TRUE(browser->gridView());
    // The number of loads so far. As long as it stays the same, neither a layout switch nor a
    // query change while hidden has loaded anything.
    const int loads = model->reloadCount();
    const QUuid picked = model->shownOrder()[3];
    window->selection().select(picked);
    window->setBrowsingLayout(BrowsingLayout::list);
    drain();
    ASSERT_TRUE(browser->tableView());
    // One of the two views exists at a time: after the switch the grid is gone, not just hidden,
    // and the way back removes the table and makes a grid again.
    EXPECT_FALSE(browser->gridView());
    EXPECT_EQ(&browser->tableView()->model(), model);
    EXPECT_EQ(browser->tableView()->table().selectedKeys(), LibraryRowKeys{Key::media(picked)});
    EXPECT_FALSE(window->lastBrowsedMediaID());  // the table brought it into sight
    window->setBrowsingLayout(BrowsingLayout::grid);
    drain();
    ASSERT_TRUE(browser->gridView());
    EXPECT_EQ(&browser->gridView()->model(), model);
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{picked});
    EXPECT_EQ(model->reloadCount(), loads);  // neither switch loaded again

    // Hidden: suspended, a query change waits; shown again: loaded.
    browser->hide();
    // Checked without a drain, as hiding the browser has to suspend the model at once and not a
    // turn later.
    EXPECT_TRUE(model->isSuspended());
    window->setSelectedSubfolder(std::string("portraits"));
    drain();
    EXPECT_EQ(model->reloadCount(), loads);
    browser->show();
    EXPECT_FALSE(model->isSuspended());
    ASSERT_TRUE(pumpUntil([&] { return model->isShowingCurrentQuery() && !model->isLoading(); }));
    // Asks for more loads than before, not for exactly one, so the test does not fix how many
    // loads showing the browser again takes.
    EXPECT_GT(model->reloadCount(), loads);
    EXPECT_EQ(model->basePath(), "portraits");
    browser.reset();
}

}  // namespace
}  // namespace vardel
