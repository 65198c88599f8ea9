// The filmstrip over the scanned project: its tiles and screenshots in both looks, a click that
// opens without scrolling, arrows that step and wrap, the video keys against a player of the
// test's own, drags and the menu of a tile.
#include "Vardel/browser/views/tests/grid_fixture.h"

#include "Vardel/browser/media_list_view_model.h"
#include "Vardel/browser/views/filmstrip_player.h"
#include "Vardel/browser/views/media_filmstrip_view.h"
#include "Vardel/browser/views/media_list_item_model.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/generation/job_run_model.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>

#include <fstream>

namespace vardel {
namespace {

using test::pumpUntil;

// Stands in for the viewer's player: a clock that moves only when told.
class FakePlayer final : public FilmstripPlayer {
public:
    bool isPlaying() const override { return playing; }
    void play() override { playing = true; }
    void pause() override { playing = false; }
    double currentTime() const override { return time; }
    double duration() const override { return length; }
    // Stores the time just as given, without limiting it to the length, so a clamped value seen in
    // a test was clamped by the strip.
    void seek(double seconds) override { time = seconds, ++seeks; }
    // Starts out playing, so that a frame step that pauses the player shows as a change.
    bool playing = true;
    double time = 0;
    double length = 2;
    int seeks = 0;
};

// Uses the base fixture's project, window and image cache but builds a strip in place of the grid.
// gridView stays empty here, so the inherited helpers that read it, such as idOf and
// thumbnailsShown, have their own counterparts below or go unused.
class MediaFilmstripViewTest : public test::GridFixture {
protected:
    // The width decides whether the strip has to scroll. Tiles stand 80 pixels apart, so eight of
    // them take about 640: they overflow the default 480 and fit in 900.
    MediaFilmstripView& makeStrip(int width = 480) {
        source = std::make_shared<test::CountingTileSource>(thumbnails());
        strip = std::make_unique<MediaFilmstripView>(*window, source, nullptr, nullptr, &imageCache);
        // Only the width is chosen by the test; the height stays what the strip gave itself.
        strip->resize(width, strip->height());
        strip->show();
        EXPECT_TRUE(pumpUntil([&] { return strip->model().isShowingCurrentQuery() && !strip->model().isLoading(); }));
        EXPECT_TRUE(pumpUntil([&] { return strip->projectFolder().has_value(); }));
        drain();
        return *strip;
    }
    void TearDown() override {
        // The strip refers to the window, which the base class releases, so it has to go first.
        strip.reset();
        GridFixture::TearDown();
    }
    bool stripThumbnails() {
        return pumpUntil(
            [&] {
                // Works as thumbnailsShown does for the grid: no band yet means keep waiting, rows
                // without data are skipped, and the remaining rows of the band need a real
                // picture.
                const auto band = strip->band();
                if (!band) return false;
                for (int row = band->first; row <= band->second; ++row) {
                    const GridTileData* d = strip->tileData(row);
                    if (!d) continue;
                    auto c = strip->tiles().content(d->record, strip->palette());
                    if (c.kind != ThumbnailTiles::ContentKind::picture || !c.picture) return false;
                }
                return true;
            },
            20000);
    }
    // In viewport coordinates, which shift as the strip scrolls, so the point is worked out anew
    // for each use and not kept across a step or a scroll.
    QPoint centre(int row) { return strip->visualRect(strip->items().index(row)).center(); }
    bool send(int key, Qt::KeyboardModifiers mods = {}, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, key, mods, text);
        // Events start out accepted. Clearing the flag makes the result tell whether a handler
        // took the key: true when it did, false when it was left for others.
        press.setAccepted(false);
        QCoreApplication::sendEvent(strip.get(), &press);
        // Runs before the result is returned, so that callers can check the selection straight
        // after the key.
        drain();
        return press.isAccepted();
    }
    std::unique_ptr<MediaFilmstripView> strip;
};

TEST_F(MediaFilmstripViewTest, ShowsTheFoldersOwnMediaAndStepsThroughThem) {
    auto& s = makeStrip();
    // The ids in the order first shown. The tests keep this list as their reference and name
    // records by their old place even after the strip has been sorted again.
    const auto order = s.model().order();
    ASSERT_EQ(order.size(), 8u);  // the top folder's own pictures only
    // A tile of 72 pixels and a gap of 8 make the step of 80 from one left edge to the next.
    EXPECT_EQ(s.visualRect(s.items().index(1)).left() - s.visualRect(s.items().index(0)).left(), 80);
    EXPECT_EQ(s.visualRect(s.items().index(0)).width(), 72);
    ASSERT_TRUE(stripThumbnails());

    // A click opens the record and leaves the strip where it is.
    const int before = s.horizontalScrollBar()->value();
    QTest::mouseClick(s.viewport(), Qt::LeftButton, {}, centre(4));
    ASSERT_TRUE(window->selection().selectedMedia());
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[4]);
    // Pending work is let through before the scroll position is compared, so that a scroll that
    // comes late would be caught as well.
    drain();
    EXPECT_EQ(s.horizontalScrollBar()->value(), before);
    // Right steps to the next record and centres it; Up steps back.
    EXPECT_TRUE(send(Qt::Key_Right));
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[5]);
    EXPECT_TRUE(send(Qt::Key_Up));
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[4]);
    // The viewer's step request goes through the strip, wrapping at the end.
    window->selection().select(order[7], s.model().media(order[7]));
    // Row 7 is the last of eight, so a step forward has to come round to row 0.
    window->requestViewerStep(true);
    drain();
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[0]);

    QTest::mouseClick(s.viewport(), Qt::LeftButton, Qt::ControlModifier, centre(2));
    drain();
    // Waited for again because the steps and the click may have changed which tiles are in view; a
    // screenshot should not catch one still loading.
    ASSERT_TRUE(stripThumbnails());
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        // Lets the strip take in the new appearance before it is captured. The loop ends on dark,
        // which is why the select mode screenshot after it is a dark one.
        QCoreApplication::processEvents();
        test::saveScreenshot(s, QStringLiteral("filmstrip-") + QString::fromLatin1(rawValue(look).data()));
    }
    window->setListSelectMode(true);
    drain();
    test::saveScreenshot(s, QStringLiteral("filmstrip-select-mode-dark"));
    applyAppearance(Appearance::light);
    EXPECT_TRUE(send(Qt::Key_Escape));
    EXPECT_FALSE(window->isListSelectMode());
    // The first Escape was used up by leaving select mode. With nothing left to end, the second is
    // not accepted.
    EXPECT_FALSE(send(Qt::Key_Escape));
}

TEST_F(MediaFilmstripViewTest, TheOpenTileStaysInViewWhenItsRecordSortsElsewhere) {
    // At 300 pixels the eight tiles cannot all be in view, which the rest of the test depends on.
    auto& s = makeStrip(300);
    const auto order = s.model().order();
    ASSERT_EQ(order.size(), 8u);
    // The seventh record open, the strip centred on it, far from the start.
    window->selection().select(order[6], s.model().media(order[6]));
    drain();
    const QRect before = s.visualRect(s.items().index(6));
    ASSERT_TRUE(s.viewport()->rect().contains(before));
    // Row 0 starts 6 × 80 = 480 pixels left of row 6, more than the strip's width, so the two
    // cannot be in view together. Without this the later check at row 0 could pass with no
    // scrolling at all.
    ASSERT_FALSE(s.viewport()->rect().intersects(s.visualRect(s.items().index(0))));

    // Its file replaced on disk: the scan gives it the newest date and it sorts first.
    ObjectContext& context = window->services().mediaService.context();
    const auto record = std::dynamic_pointer_cast<MediaEntity>(context.objectWithId(MediaEntity::entityName, order[6]));
    ASSERT_TRUE(record);
    // A day ahead is later than the times of all the fixture's files, so the record must sort
    // first.
    const QDateTime newest = QDateTime::currentDateTimeUtc().addDays(1);
    record->setFileDate(newest);
    // Milliseconds times 1,000,000 give nanoseconds. This field and the date above have to name
    // the same instant, or the record would carry two different file times.
    record->setFileDateNanoseconds(newest.toMSecsSinceEpoch() * 1'000'000);
    record->setCreatedAt(newest);
    context.save();
    ASSERT_TRUE(pumpUntil([&] { return !s.model().order().empty() && s.model().order().front() == order[6]; }));
    drain();
    // The selection follows the record and not the row: the same id is open, now at row 0 instead
    // of row 6.
    ASSERT_EQ(window->selection().selectedMedia()->id(), order[6]);
    const QRect after = s.visualRect(s.items().index(0));
    EXPECT_TRUE(s.viewport()->rect().contains(after)) << "the open tile left the view";
    EXPECT_TRUE(s.items().index(0).data(MediaListItemModel::SelectedRole).toBool());
    ASSERT_TRUE(stripThumbnails());
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(s, QStringLiteral("filmstrip-open-tile-sorted-first-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);

    // Scrolled away by hand, a new order leaves the strip where the user put it.
    s.horizontalScrollBar()->setValue(s.horizontalScrollBar()->maximum());
    drain();
    const int scrolled = s.horizontalScrollBar()->value();
    // The open tile must be out of view before the next change; were it still visible, an unmoved
    // strip would prove nothing about scrolling by hand.
    ASSERT_FALSE(s.viewport()->rect().intersects(s.visualRect(s.items().index(0))));
    const auto other = std::dynamic_pointer_cast<MediaEntity>(context.objectWithId(MediaEntity::entityName, order[7]));
    ASSERT_TRUE(other);
    // Two days ahead, one more than the open record, so the old last record takes row 0 and the
    // open one moves to row 1.
    const QDateTime newer = newest.addDays(1);
    other->setFileDate(newer);
    other->setFileDateNanoseconds(newer.toMSecsSinceEpoch() * 1'000'000);
    other->setCreatedAt(newer);
    context.save();
    ASSERT_TRUE(pumpUntil([&] { return s.model().order().front() == order[7]; }));
    drain();
    // The open tile changed its row again, but it was already out of view, so the strip does not
    // go after it.
    EXPECT_EQ(s.horizontalScrollBar()->value(), scrolled);
}

TEST_F(MediaFilmstripViewTest, VideoKeysNeedAPlayerAndFrameStepsStayInsideTheVideo) {
    auto& s = makeStrip();
    const auto order = s.model().order();
    window->selection().select(order[1], s.model().media(order[1]));
    drain();
    // With no player set, Space is not accepted. Alt with Right is refused too, and it must not
    // fall back to a plain Right, which would open the next record.
    EXPECT_FALSE(send(Qt::Key_Space, {}, QStringLiteral(" ")));
    EXPECT_FALSE(send(Qt::Key_Right, Qt::AltModifier));
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[1]);

    FakePlayer player;
    // The strip is given the address of a local object. It outlives this test's body, so the
    // player has to be taken from it again at the end.
    s.setPlayer(&player);
    window->setCurrentFrameDuration(0.5);
    // 1.8 + 0.5 = 2.3 lies past the length of 2, so the step lands on 2.0. At the other end 0.2 -
    // 0.5 = -0.3 becomes 0.0.
    player.time = 1.8;
    EXPECT_TRUE(send(Qt::Key_Right, Qt::AltModifier));
    // Stepping by a frame also pauses a player that was running.
    EXPECT_FALSE(player.playing);
    EXPECT_DOUBLE_EQ(player.time, 2.0);  // clamped at the end
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[1]);
    player.time = 0.2;
    EXPECT_TRUE(send(Qt::Key_Left, Qt::AltModifier));
    EXPECT_DOUBLE_EQ(player.time, 0.0);
    // A frame duration that is not known steps nowhere.
    window->setCurrentFrameDuration(0);
    // The key is still accepted with a frame duration of 0, so the number of seeks, and not the
    // result of the key, shows that nothing moved.
    const int seeks = player.seeks;
    EXPECT_TRUE(send(Qt::Key_Right, Qt::AltModifier));
    EXPECT_EQ(player.seeks, seeks);
    // The frame steps left the player paused, so one Space starts it and raises the window's
    // counter by exactly one.
    const int generation = window->playPauseGeneration();
    EXPECT_TRUE(send(Qt::Key_Space, {}, QStringLiteral(" ")));
    EXPECT_TRUE(player.playing);
    EXPECT_EQ(window->playPauseGeneration(), generation + 1);
    // Detached before the player goes out of scope; the strip lives on until TearDown.
    s.setPlayer(nullptr);
}

TEST_F(MediaFilmstripViewTest, DragsCarryTheSelectionAndTheMenuMarksItsTile) {
    auto& s = makeStrip();
    const auto order = s.model().order();
    window->selection().select(order[0], s.model().media(order[0]));
    // Extends from row 0 to row 4, which makes five selected records.
    s.model().extendSelection(order[4]);
    std::vector<QUuid> carried;
    // Row 2 is inside the selection, so a drag begun there carries all five records.
    auto data = s.dragMimeData(2, &carried);
    ASSERT_TRUE(data);
    EXPECT_EQ(carried.size(), 5u);
    EXPECT_TRUE(data->hasUrls());
    // Row 6 is outside the selection, so the drag carries that record alone. The list passed in is
    // replaced and not added to: it held five ids and now holds one.
    s.dragMimeData(6, &carried);
    EXPECT_EQ(carried, (std::vector<QUuid>{order[6]}));

    // The event needs the same point twice, once in the viewport's coordinates and once in the
    // screen's.
    QContextMenuEvent right(QContextMenuEvent::Mouse, centre(6), s.viewport()->mapToGlobal(centre(6)));
    QCoreApplication::sendEvent(s.viewport(), &right);
    ASSERT_TRUE(s.menus().openMenu());
    // The mark on the tile may come after the menu has opened, and go after it has closed, so both
    // changes are waited for. It names the record under the pointer, which is not part of the
    // selection.
    ASSERT_TRUE(pumpUntil([&] { return s.items().contextMenuMediaID().has_value(); }));
    EXPECT_EQ(*s.items().contextMenuMediaID(), order[6]);
    QStringList titles;
    for (QAction* a : s.menus().openMenu()->actions())
        if (!a->isSeparator()) titles << a->text();
    EXPECT_FALSE(titles.contains(QStringLiteral("Quick Look")));  // not on the list
    s.menus().openMenu()->close();
    ASSERT_TRUE(pumpUntil([&] { return !s.items().contextMenuMediaID().has_value(); }));
}

TEST_F(MediaFilmstripViewTest, TilesOfferTheirClickAndTheirMenuCommandsAsAccessibilityActions) {
    auto& s = makeStrip();
    const auto order = s.model().order();
    ASSERT_GE(order.size(), 3u);
    auto media = s.model().media(order[2]);
    ASSERT_TRUE(media);
    // Gives the record a known prompt, saved before the actions are read, so that Copy Prompt is
    // offered and its result can be compared.
    media->setPrompt(std::string("a quiet harbour"));
    view().save();
    drain();
    // This local hides the fixture's member of the same name: in this test it is the accessible
    // interface, and the widget is reached through the reference above.
    QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(&s);
    ASSERT_TRUE(strip);
    // Children are numbered by row, so child 2 is the tile of order[2].
    QAccessibleInterface* tile = strip->child(2);
    ASSERT_TRUE(tile && tile->actionInterface());
    QAccessibleActionInterface* actions = tile->actionInterface();
    const QStringList names = actions->actionNames();
    ASSERT_FALSE(names.isEmpty());
    // The order of the names is checked as well: the press comes first and the trash command last.
    EXPECT_EQ(names.first(), QAccessibleActionInterface::pressAction());
    EXPECT_EQ(names.last(), QStringLiteral("Move to Trash")) << names.join(", ").toStdString();
    // The default application is not named; the chooser is reachable; the list has no Quick Look.
    EXPECT_TRUE(names.contains(QStringLiteral("Open in Default App"))) << names.join(", ").toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("Open With\u2026")));
    EXPECT_TRUE(names.contains(QStringLiteral("Copy Prompt")));
    EXPECT_FALSE(names.contains(QStringLiteral("Quick Look")));

    // The press opens the record as a click does; a command does what the menu's item does.
    actions->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(window->selection().selectedMedia());
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[2]);
    // Emptied first, so that the text found afterwards can only have come from the command.
    QGuiApplication::clipboard()->clear();
    actions->doAction(QStringLiteral("Copy Prompt"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a quiet harbour"));
    // Another tile's press opens that one.
    ASSERT_TRUE(strip->child(0) && strip->child(0)->actionInterface());
    strip->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[0]);
    drain();
    ASSERT_TRUE(stripThumbnails());
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(s, QStringLiteral("filmstrip-after-tile-actions-") + QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);
}

// Builds one upscale of the given record for a job run. Without a path it uses the record's
// present one; a different path stands for a source renamed after the job was queued.
JobRunItem upscaleItem(const MediaEntity& source, JobRunItem::Phase phase, std::string sourcePath = {}) {
    JobRunItem item;
    // A fresh id for each item keeps two upscales of the same picture apart; the job lookup
    // further down is keyed by it.
    item.id = QUuid::createUuid();
    const std::string path = source.relativePath();
    // Keeps the part after the last slash: "portraits/p1.png" gives "p1.png". Without a slash
    // rfind returns npos, and adding 1 wraps to 0, so "shot-7.png" is kept whole.
    item.title = path.substr(path.rfind('/') + 1);
    item.upscale = JobRunItem::Upscale{sourcePath.empty() ? path : sourcePath, source.id(), {160, 120}, {320, 240}};
    item.phase = phase;
    return item;
}

// A placeholder goes with its source: once the source's record is deleted, its waiting upscale
// stands for nothing in the strip, and the tiles close up.
TEST_F(MediaFilmstripViewTest, APlaceholderWhoseSourceWasDeletedGoes) {
    using P = JobRunItem::Phase;
    auto& s = makeStrip(900);
    const auto order = s.model().order();
    ASSERT_EQ(order.size(), 8u);
    const auto second = s.model().media(order[1]);
    const auto fifth = s.model().media(order[4]);
    ASSERT_TRUE(second && fifth);
    JobRunModel& run = window->jobRun();
    // One waiting upscale for row 1, whose record is about to be deleted, and one for row 4, which
    // has to stay.
    run.setRun({upscaleItem(*second, P::waiting), upscaleItem(*fifth, P::waiting)});
    ASSERT_TRUE(pumpUntil([&] { return s.placeholders().size() == 2; }));
    ObjectContext& context = window->services().mediaService.context();
    const auto record = context.objectWithId(MediaEntity::entityName, second->id());
    ASSERT_TRUE(record);
    // Deleted, its row still in the strip until the reload that follows the save: a progress
    // report in between already finds no source for the placeholder.
    context.deleteObject(record);
    run.announceJobs();
    drain();
    ASSERT_EQ(s.placeholders().size(), 1u);
    // Still row 4, because the deleted record's row is not yet gone. The placeholder list already
    // follows the records while the rows wait for the save.
    EXPECT_EQ(s.placeholders()[0].row, 4);
    context.save();
    ASSERT_TRUE(pumpUntil([&] { return s.model().order().size() == 7; }));
    drain();
    ASSERT_EQ(s.placeholders().size(), 1u);
    EXPECT_EQ(s.placeholders()[0].tiles.size(), 1u);
    // The row is read from the placeholder and not written as 4: with the tile before it gone, the
    // source has moved up.
    const auto left = s.placeholderAt(s.placeholderRect(s.placeholders()[0].row, 0).center());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->label(), QStringLiteral("Upscaling ") + QString::fromStdString(fifth->relativePath()))
        << "the other source's placeholder stays";
    run.setRun({});
}

// Pixels of the tile's rectangle in a grab of the strip that stand out from the strip's own
// background, as a fraction of the rectangle.
double standingOut(const QImage& grab, const QRect& tile, const QColor& background) {
    int differing = 0, all = 0;
    // bottom() and right() name the last pixels inside a QRect, so both bounds are included. The
    // rectangle has to be in the grab's coordinates and lie within it.
    for (int y = tile.top(); y <= tile.bottom(); ++y)
        for (int x = tile.left(); x <= tile.right(); ++x) {
            const QColor c = grab.pixelColor(x, y);
            ++all;
            // The three channel differences are added up: 10 in each makes 30 and does not count,
            // while 11, 10 and 10 make 31 and do.
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) > 30)
                ++differing;
        }
    // An empty rectangle has no pixels and gives 0 instead of dividing by zero.
    return all ? double(differing) / all : 0;
}

TEST_F(MediaFilmstripViewTest, AnUnreadableItemKeepsItsTileMarkedAfterTheViewerStepsPastIt) {
    // Two files that no decoder reads beside the pictures: zeros named .jpg and text named .png.
    const auto folder = folderOf(project);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the scan reads the folder.
    std::ofstream(folder / "broken-zeros.jpg", std::ios::binary) << std::string(4096, '\0');
    std::ofstream(folder / "broken-text.png", std::ios::binary) << "not a picture at all";
    // SetUp has scanned already, so the two new files need a scan of their own, before the strip
    // is made.
    scan();
    auto& s = makeStrip(900);
    const auto order = s.model().order();
    ASSERT_EQ(order.size(), 10u);
    std::vector<int> broken;
    // The rows are found by name, so the test does not depend on where the new files sort. rfind
    // with position 0 matches only at the start of the path.
    for (int row = 0; row < int(order.size()); ++row)
        if (s.model().media(order[row])->relativePath().rfind("broken-", 0) == 0) broken.push_back(row);
    ASSERT_EQ(broken.size(), 2u);
    // The marks arrive some time after the strip is shown, so they are waited for; the other eight
    // rows are checked once both are there.
    ASSERT_TRUE(pumpUntil([&] { return s.isUnreadable(order[broken[0]]) && s.isUnreadable(order[broken[1]]); }, 20000));
    for (int row = 0; row < int(order.size()); ++row) {
        if (std::find(broken.begin(), broken.end(), row) == broken.end()) {
            EXPECT_FALSE(s.isUnreadable(order[row])) << "a picture is not marked: row " << row;
        }
    }

    // Open the first broken item as the viewer does, then step past it twice.
    const QUuid first = order[broken[0]];
    window->selection().select(first, s.model().media(first));
    drain();
    // If the two broken items lie side by side, the first step lands on the other one and the
    // second gets past it. Among ten items two steps cannot wrap round to the start.
    for (int step = 0; step < 2; ++step) {
        window->requestViewerStep(true);
        drain();
    }
    ASSERT_NE(window->selection().selectedMedia()->id(), first);
    drain();
    EXPECT_EQ(s.items().rowCount(), 10) << "the strip keeps every item the folder holds";
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        drain();
        const QImage grab = s.grab().toImage();
        test::saveScreenshot(s, QStringLiteral("filmstrip-unreadable-") + QString::fromLatin1(rawValue(look).data()));
        const QColor background = SharedColors::filmstripBackground(look);
        for (int row : broken) {
            SCOPED_TRACE(row);
            EXPECT_TRUE(s.isUnreadable(order[row]));
            // visualRect counts from the viewport, but the grab covers the whole strip, so the
            // rectangle is moved by the viewport's position within it.
            const QRect tile = s.visualRect(s.items().index(row)).translated(s.viewport()->pos());
            ASSERT_TRUE(s.rect().contains(tile));
            // Four pixels are cut from each side, leaving 64 of the tile's 72 in width. An outline
            // within that margin does not count; more than half of the inner area must differ from
            // the background.
            EXPECT_GT(standingOut(grab, tile.adjusted(4, 4, -4, -4), background), 0.5)
                << "the tile must stand out from the strip";
        }
    }
    applyAppearance(Appearance::light);
}

TEST_F(MediaFilmstripViewTest, UpscalePlaceholdersStandAfterTheirSourceUntilTheUpscaleEnds) {
    using P = JobRunItem::Phase;
    // Eight tiles and three placeholders take 11 × 80 = 880 pixels, so at 900 all of them fit
    // without scrolling.
    auto& s = makeStrip(900);
    const auto order = s.model().order();
    ASSERT_EQ(order.size(), 8u);
    ASSERT_TRUE(stripThumbnails());
    const auto second = s.model().media(order[1]);
    const auto fifth = s.model().media(order[4]);
    ASSERT_TRUE(second && fifth);
    const int pitch = MediaFilmstripView::kTile + MediaFilmstripView::kGap;
    // A strip narrower than the view stands centred: positions count from the first tile.
    const auto at = [&](int row) { return s.visualRect(s.items().index(row)).left() - s.visualRect(s.items().index(0)).left(); };

    // Two upscales of one image (the first running, the second waiting), one of another, one
    // finished, and one whose source was renamed after it was queued.
    std::map<QUuid, GenerationJob> jobs;
    JobRunModel& run = window->jobRun();
    // The lookup reads the local map by reference, so a status changed in the map is seen at the
    // next call. A job that is not in the map gives no value.
    run.jobLookup = [&](const QUuid& id) -> std::optional<GenerationJob> {
        const auto it = jobs.find(id);
        if (it == jobs.end()) return std::nullopt;
        return it->second;
    };
    const auto running = upscaleItem(*second, P::running), waiting = upscaleItem(*second, P::waiting);
    const auto other = upscaleItem(*fifth, P::waiting), done = upscaleItem(*fifth, P::done);
    const auto renamed = upscaleItem(*fifth, P::running, "old-name.png");
    jobs[running.id].status = GenerationJobStatus::running(3, 10);
    jobs[waiting.id].status = GenerationJobStatus::queued();
    // The finished item stands between the two upscales of row 1, so the strip has to gather them
    // by source while keeping their order in the run.
    run.setRun({running, done, waiting, renamed, other});
    // Entries are counted by source, not by tile: two sources hold three placeholders between
    // them.
    ASSERT_TRUE(pumpUntil([&] { return s.placeholders().size() == 2; }));
    drain();

    ASSERT_EQ(s.placeholders()[0].row, 1);
    ASSERT_EQ(s.placeholders()[0].tiles.size(), 2u) << "in run order, right after the source";
    EXPECT_EQ(s.placeholders()[0].tiles[0].jobID, running.id);
    EXPECT_EQ(s.placeholders()[0].tiles[1].jobID, waiting.id);
    ASSERT_TRUE(s.placeholders()[0].tiles[0].progress.has_value());
    // 3 steps of 10 give 0.3. The queued job has no progress value at all, which is different from
    // a progress of 0.
    EXPECT_DOUBLE_EQ(*s.placeholders()[0].tiles[0].progress, 0.3);
    EXPECT_FALSE(s.placeholders()[0].tiles[1].progress.has_value()) << "a waiting upscale spins";
    ASSERT_EQ(s.placeholders()[1].row, 4);
    ASSERT_EQ(s.placeholders()[1].tiles.size(), 1u) << "neither the finished nor the renamed source's";
    EXPECT_EQ(s.placeholders()[1].tiles[0].jobID, other.id);

    // The tiles after a placeholder move along; the first two stay.
    EXPECT_EQ(at(1), pitch);
    EXPECT_EQ(s.placeholderRect(1, 0).left() - s.visualRect(s.items().index(0)).left(), 2 * pitch);
    // Two tiles and the two placeholders of row 1 come before row 2, so it starts at slot 4. Row 5
    // has five tiles and all three placeholders before it, which makes slot 8.
    EXPECT_EQ(at(2), 4 * pitch);
    EXPECT_EQ(at(5), 8 * pitch);
    // A placeholder takes no click; the tile after it still does.
    EXPECT_FALSE(s.indexAt(s.placeholderRect(1, 1).center()).isValid());
    EXPECT_EQ(s.indexAt(centre(2)).row(), 2);
    QTest::mouseClick(s.viewport(), Qt::LeftButton, {}, s.placeholderRect(1, 0).center());
    EXPECT_FALSE(window->selection().selectedMedia()) << "a click on a placeholder opens nothing";
    QTest::mouseClick(s.viewport(), Qt::LeftButton, {}, centre(2));
    ASSERT_TRUE(window->selection().selectedMedia());
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[2]);
    const auto tip = s.placeholderAt(s.placeholderRect(4, 0).center());
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->label(), QStringLiteral("Upscaling ") + QString::fromStdString(fifth->relativePath()));
    // For assistive technology each placeholder is one element after the rows, named the same way.
    QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(&s);
    ASSERT_TRUE(strip);
    // Rows take children 0 to 7, then the placeholders follow in strip order: 8 and 9 belong to
    // row 1 and 10 to row 4.
    ASSERT_EQ(strip->childCount(), 8 + 3);
    EXPECT_EQ(strip->child(8)->text(QAccessible::Name),
              QStringLiteral("Upscaling ") + QString::fromStdString(second->relativePath()));
    EXPECT_EQ(strip->child(8)->role(), QAccessible::ProgressBar);
    EXPECT_EQ(strip->child(10)->text(QAccessible::Name), tip->label());
    // childAt expects screen coordinates, so the viewport's point is converted first. The
    // comparison after it also requires the same interface to be returned for the same element.
    const QPoint placeholderCentre = s.viewport()->mapToGlobal(s.placeholderRect(1, 1).center());
    EXPECT_EQ(strip->childAt(placeholderCentre.x(), placeholderCentre.y()), strip->child(9));
    QHelpEvent help(QEvent::ToolTip, s.placeholderRect(1, 0).center(),
                    s.viewport()->mapToGlobal(s.placeholderRect(1, 0).center()));
    EXPECT_TRUE(QCoreApplication::sendEvent(s.viewport(), &help));

    // Clears what the click on row 2 selected, so that the screenshots show the placeholders
    // without a selected tile.
    window->selection().clearSelection();
    drain();
    ASSERT_TRUE(stripThumbnails());
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(s, QStringLiteral("filmstrip-upscale-placeholders-") +
                                    QString::fromLatin1(rawValue(look).data()));
    }
    applyAppearance(Appearance::light);

    // Progress moves the ring without moving tiles; a step past the total shows it full.
    jobs[running.id].status = GenerationJobStatus::running(12, 10);
    // Changing the map tells nobody; the announcement makes the strip look the jobs up again. 12
    // of 10 would be 1.2 and is held at 1.0.
    run.announceJobs();
    ASSERT_TRUE(pumpUntil([&] { return s.placeholders()[0].tiles[0].progress == std::optional<double>(1.0); }));
    // The running one finishes, the waiting one is cancelled (it leaves the run): the strip closes up.
    auto finished = running;
    // The copy keeps its id, so the run sees the same job in a new phase. The waiting item is
    // simply left out of the next run.
    finished.phase = P::done;
    run.setRun({finished, done, renamed, other});
    ASSERT_TRUE(pumpUntil([&] { return s.placeholders().size() == 1; }));
    EXPECT_EQ(s.placeholders()[0].row, 4);
    EXPECT_EQ(at(2), 2 * pitch);
    // One placeholder, that of row 4, is left before row 5: five tiles and one placeholder make
    // slot 6. Once the run is empty it is back at slot 5.
    EXPECT_EQ(at(5), 6 * pitch);
    run.setRun({});
    ASSERT_TRUE(pumpUntil([&] { return s.placeholders().empty(); }));
    // The interface obtained earlier is still in use and has to follow the strip back to its eight
    // rows.
    EXPECT_EQ(strip->childCount(), 8);
    EXPECT_EQ(at(5), 5 * pitch);
    // Cleared because the run belongs to the window, which outlives this test's body, while the
    // map the lookup refers to does not.
    run.jobLookup = nullptr;
}

}  // namespace
}  // namespace vardel
