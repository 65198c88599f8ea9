#include "Vardel/components/appearance.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/app/app_confirmation.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/viewer/views/compare_mosaic_view.h"
#include "Vardel/viewer/views/compare_tile_model.h"
#include "Vardel/viewer/selection_entity_cache.h"
#include "Vardel/viewer/views/video_player_view.h"
#include "Vardel/components/video_surface.h"

#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/components/tests/media_files.h"
#include "Vardel/viewer/views/tests/viewer_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QTest>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <functional>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace viewer_test;
using component_test::ScopedAppearance;
using component_test::saveScreenshot;

class CompareTest : public ViewerFixture {
protected:
    // A fetch through the real media service that counts its calls.
    SelectionEntityCache::Fetch countingFetch() {
        return [this](const std::vector<QUuid>& ids) {
            ++fetches;
            return mediaService().fetchMedia(ids);
        };
    }
    void select(const std::vector<std::shared_ptr<MediaEntity>>& media) {
        QSet<QUuid> ids;
        for (const auto& m : media) ids.insert(m->id());
        window->selection().performBatch([&] {
            window->selection().setSelectedMedia(media.front());
            window->selection().setSelectedMediaIDs(ids);
        });
    }
    CompareMosaicView& makeMosaic(QSize size = {900, 560}) {
        auto services = ViewerServices::from(*window);
        services.projectFolder = [this] { return std::optional(folder()); };
        mosaic = std::make_unique<CompareMosaicView>(*window, services);
        mosaic->setUndoStack(&undo);
        mosaic->resize(size);
        mosaic->show();
        drain();
        return *mosaic;
    }
    bool allDecoded() {
        return pumpUntil([&] {
            for (const auto& m : mosaic->shownRecords()) {
                if (m->mediaKind() != MediaKind::image) continue;
                if (CompareTileModel* tile = mosaic->tileModel(m->id()); !tile || !tile->hasImage()) return false;
            }
            return !mosaic->isReflowing();
        });
    }
    // What allDecoded() waits for, for a failure message: each shown picture's tile and whether it
    // holds its picture, and whether the tiles are still moving.
    std::string decodeState() {
        std::string state = mosaic->isReflowing() ? "reflowing;" : "settled;";
        for (const auto& m : mosaic->shownRecords()) {
            if (m->mediaKind() != MediaKind::image) continue;
            CompareTileModel* tile = mosaic->tileModel(m->id());
            state += " " + m->relativePath() + ": " +
                     (!tile ? std::string("no tile")
                            : (tile->hasImage() ? "shown" : "not shown") + std::string(", decodes started ") +
                                  std::to_string(tile->decodesStarted()) + ", bucket " +
                                  std::to_string(tile->requestedBucket()));
        }
        return state;
    }
    void shoot(const QString& name) {
        for (Appearance look : {Appearance::light, Appearance::dark}) {
            ScopedAppearance scoped(look);
            mosaic->update();
            saveScreenshot(*mosaic, name, look);
        }
    }
    // Turns of the event loop with nothing left to do: what a window that sits idle goes through.
    static void idle(int turns = 50) {
        for (int i = 0; i < turns; ++i) QCoreApplication::processEvents();
    }
    ~CompareTest() override { mosaic.reset(); }

    int fetches = 0;
    QUndoStack undo;
    std::unique_ptr<CompareMosaicView> mosaic;
};

TEST_F(CompareTest, TheEntityCacheFetchesOnlyWhatItDoesNotHold) {
    auto a = picture("a.png"), b = picture("b.png"), c = picture("c.png");
    const QUuid x = QUuid::createUuid();
    SelectionEntityCache cache;
    const auto ids = [](const std::vector<std::shared_ptr<MediaEntity>>& list) {
        std::vector<QUuid> out;
        for (const auto& m : list) out.push_back(m->id());
        return out;
    };
    EXPECT_EQ(ids(cache.entities({a->id(), b->id()}, {b->id(), x, a->id()}, countingFetch())),
              (std::vector<QUuid>{b->id(), a->id()}));
    EXPECT_EQ(fetches, 1);
    cache.entities({a->id(), b->id()}, {b->id(), x, a->id()}, countingFetch());
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(ids(cache.entities({a->id()}, {b->id(), x, a->id()}, countingFetch())), (std::vector<QUuid>{a->id()}));
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(ids(cache.entities({a->id(), c->id()}, {a->id(), c->id()}, countingFetch())),
              (std::vector<QUuid>{a->id(), c->id()}));
    EXPECT_EQ(fetches, 2);
    // A record outside the order comes last; a new order alone only reorders.
    EXPECT_EQ(ids(cache.entities({a->id(), c->id()}, {c->id()}, countingFetch())), (std::vector<QUuid>{c->id(), a->id()}));
    EXPECT_EQ(fetches, 2);
    // A deleted record makes the next lookup fetch again; it is simply missing then.
    view().deleteObject(c);
    view().save();
    EXPECT_EQ(ids(cache.entities({a->id(), c->id()}, {c->id()}, countingFetch())), (std::vector<QUuid>{a->id()}));
    EXPECT_EQ(fetches, 3);
    EXPECT_TRUE(cache.entities({}, {a->id()}, countingFetch()).empty());
}

TEST_F(CompareTest, TileModelsGrowInBucketsAndNeverShrink) {
    auto wide = picture("wide.png", 2000, 1000);
    CompareTileModel tile(ViewerServices::from(*window).settingsReader);
    tile.load(wide, folder(), 300);
    ASSERT_TRUE(pumpUntil([&] { return tile.hasImage(); }));
    EXPECT_EQ(tile.requestedBucket(), 512);
    EXPECT_EQ(tile.displayedImage().width(), 512);
    EXPECT_EQ(tile.decodesStarted(), 1);
    // Growing and shrinking back before the pause ends decodes nothing.
    tile.resize(wide, folder(), 600);
    EXPECT_TRUE(tile.hasPendingResize());
    tile.resize(wide, folder(), 400);
    EXPECT_FALSE(tile.hasPendingResize());
    QTest::qWait(200);
    EXPECT_EQ(tile.decodesStarted(), 1);
    // A real growth decodes the larger bucket once the pause has passed.
    tile.resize(wide, folder(), 700);
    ASSERT_TRUE(pumpUntil([&] { return tile.displayedBucket() == 768; }));
    EXPECT_EQ(tile.decodesStarted(), 2);
    // Loading the same record again keeps what it shows.
    tile.load(wide, folder(), 100);
    EXPECT_EQ(tile.decodesStarted(), 2);
    tile.reset();
    EXPECT_FALSE(tile.hasImage());
    EXPECT_FALSE(tile.currentMediaID());
}

// The mosaic loads every tile again on each refresh, which a playing video brings several times a
// second: a picture on its way is not decoded anew (nor its decode dropped), else on a slow machine
// it never arrives. The second load comes before the event loop can deliver the first decode.
TEST_F(CompareTest, LoadingAPictureOnItsWayAgainKeepsItsDecode) {
    auto wide = picture("wide.png", 2000, 1000);
    CompareTileModel tile(ViewerServices::from(*window).settingsReader);
    tile.load(wide, folder(), 300);
    for (int i = 0; i < 5; ++i) tile.load(wide, folder(), 300);
    EXPECT_EQ(tile.decodesStarted(), 1);
    ASSERT_TRUE(pumpUntil([&] { return tile.hasImage(); }));
    EXPECT_EQ(tile.displayedBucket(), 512);
    EXPECT_EQ(tile.decodesStarted(), 1);
    // Another record in the tile decodes its own picture.
    auto tall = picture("tall.png", 600, 1200);
    tile.load(tall, folder(), 300);
    tile.load(tall, folder(), 300);
    EXPECT_EQ(tile.decodesStarted(), 2);
    ASSERT_TRUE(pumpUntil([&] { return tile.hasImage(); }));
    EXPECT_EQ(tile.displayedImage().height(), 512);
}

TEST_F(CompareTest, FocusRatingsAndTrashGoToTheFocusedTile) {
    auto a = picture("a.png", 800, 600), b = picture("b.png", 600, 800), c = picture("c.png", 800, 800),
         d = picture("d.png", 1600, 900);
    showInOrder();
    select({a, b, c, d});
    auto& m = makeMosaic();
    ASSERT_EQ(m.shownRecords().size(), 4u);
    ASSERT_TRUE(allDecoded());

    // Click A, then B: the window's focused tile follows.
    QTest::mouseClick(&m, Qt::LeftButton, {}, m.tileRects()[0].center().toPoint());
    EXPECT_EQ(window->focusedCompareTileID(), a->id());
    QTest::mouseClick(&m, Qt::LeftButton, {}, m.tileRects()[1].center().toPoint());
    EXPECT_EQ(window->focusedCompareTileID(), b->id());

    QTest::keyClick(&m, Qt::Key_3);
    ASSERT_TRUE(pumpUntil([&] { return b->rating() == 3; }));
    EXPECT_EQ(a->rating(), 0);
    EXPECT_EQ(c->rating(), 0);
    EXPECT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Set Rating"));
    // With Ctrl the key belongs to the menus.
    QTest::keyClick(&m, Qt::Key_5, Qt::ControlModifier);
    drain();
    EXPECT_EQ(b->rating(), 3);
    undo.undo();
    ASSERT_TRUE(pumpUntil([&] { return b->rating() == 0; }));

    // The arrow keys walk the tiles.
    QTest::keyClick(&m, Qt::Key_Right);
    EXPECT_EQ(window->focusedCompareTileID(), c->id());
    QTest::keyClick(&m, Qt::Key_Left);
    QTest::keyClick(&m, Qt::Key_Left);
    EXPECT_EQ(window->focusedCompareTileID(), a->id());
    // Tab and Shift+Tab walk the tiles too before focus leaves the mosaic.
    QTest::keyClick(&m, Qt::Key_Tab);
    EXPECT_EQ(window->focusedCompareTileID(), b->id());
    QTest::keyClick(&m, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(window->focusedCompareTileID(), a->id());
    // Both delete keys ask to move the focused tile's media to the Trash.
    for (Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete}) {
        window->setActiveConfirmation(std::nullopt);
        select({a, b, c, d});
        drain();
        m.focusTile(a->id());
        QTest::keyClick(&m, key);
        ASSERT_TRUE(pumpUntil([&] { return window->activeConfirmation().has_value(); })) << key;
    }

    // Leaving compare clears the focused tile.
    m.hide();
    EXPECT_FALSE(window->focusedCompareTileID());
}

TEST_F(CompareTest, EachTileHasTheMediaMenuAndItsRatingsAndCommandsAsActions) {
    auto a = picture("one.png", 800, 600), b = picture("two.png", 600, 800), c = picture("three.png", 800, 800);
    showInOrder();
    select({a, b, c});
    auto& m = makeMosaic();
    ASSERT_EQ(m.shownRecords().size(), 3u);
    ASSERT_TRUE(allDecoded()) << decodeState();

    // A secondary click opens the tile's own menu (not the selection's) and rings the tile.
    const QPoint overTwo = m.tileRects()[1].center().toPoint();
    QContextMenuEvent click(QContextMenuEvent::Mouse, overTwo, m.mapToGlobal(overTwo));
    QApplication::sendEvent(&m, &click);
    QMenu* menu = m.menus().openMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(m.contextMenuTile(), b->id());
    QAction* trash = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("Move to Trash")) trash = action;
    ASSERT_TRUE(trash) << "the menu of one tile trashes that tile";
    shoot("compare-menu-open");
    trash->trigger();
    menu->close();
    ASSERT_TRUE(window->activeConfirmation().has_value());
    const auto* one = window->activeConfirmation()->as<AppConfirmation::TrashImage>();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->id, b->id());
    window->setActiveConfirmation(std::nullopt);
    drain();
    EXPECT_FALSE(m.contextMenuTile());
    // Outside every tile there is no menu.
    QContextMenuEvent between(QContextMenuEvent::Mouse, QPoint(1, 1), m.mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(&m, &between);
    EXPECT_FALSE(m.menus().openMenu());

    // Shift+F10 opens the focused tile's menu.
    m.focusTile(c->id());
    QTest::keyClick(&m, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(m.menus().openMenu());
    EXPECT_EQ(m.contextMenuTile(), c->id());
    m.menus().openMenu()->close();
    drain();

    // Read as an assistive tool reads them: a button per tile, named by its record, whose actions
    // focus it, rate it alone and run its menu's commands.
    QAccessibleInterface* mosaicElement = QAccessible::queryAccessibleInterface(&m);
    ASSERT_TRUE(mosaicElement);
    ASSERT_GE(mosaicElement->childCount(), 3);
    QAccessibleInterface* tile = mosaicElement->child(1);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->role(), QAccessible::Button);
    EXPECT_TRUE(tile->text(QAccessible::Name).startsWith(QStringLiteral("two.png"))) << tile->text(QAccessible::Name).toStdString();
    EXPECT_EQ(mosaicElement->indexOfChild(tile), 1);
    QAccessibleActionInterface* actions = tile->actionInterface();
    ASSERT_TRUE(actions);
    const QStringList names = actions->actionNames();
    const QStringList ratings{QStringLiteral("5 Stars"), QStringLiteral("4 Stars"), QStringLiteral("3 Stars"),
                              QStringLiteral("2 Stars"), QStringLiteral("1 Star"), QStringLiteral("Clear Rating")};
    ASSERT_GE(names.size(), 8);
    EXPECT_EQ(names.front(), QAccessibleActionInterface::pressAction());
    EXPECT_EQ(names.mid(1, 6), ratings);
    EXPECT_TRUE(names.contains(QStringLiteral("Move to Trash")));
    EXPECT_TRUE(names.contains(QStringLiteral("Show in File Manager")));

    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(m.focusedTile(), b->id());
    EXPECT_TRUE(tile->state().focused);
    EXPECT_EQ(mosaicElement->focusChild(), tile);
    m.focusTile(a->id());
    actions->doAction(QStringLiteral("4 Stars"));
    ASSERT_TRUE(pumpUntil([&] { return b->rating() == 4; }));
    EXPECT_EQ(a->rating(), 0);
    EXPECT_EQ(c->rating(), 0);
    EXPECT_EQ(undo.count(), 1);
    actions->doAction(QStringLiteral("Move to Trash"));
    ASSERT_TRUE(window->activeConfirmation().has_value());
    ASSERT_TRUE(window->activeConfirmation()->as<AppConfirmation::TrashImage>());
    EXPECT_EQ(window->activeConfirmation()->as<AppConfirmation::TrashImage>()->id, b->id());
    window->setActiveConfirmation(std::nullopt);
}

TEST_F(CompareTest, TheHoverCaptionKeepsANameThatFitsWhole) {
    // Fractions of a pixel decide whether a name fits: whatever the font, a short name stays whole
    // and takes at least its drawn width; only a narrow tile cuts it, in the middle.
    for (const char* family : {"DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono"})
        for (int pixels = 9; pixels <= 17; ++pixels) {
            QFont font(QString::fromLatin1(family));
            font.setPixelSize(pixels);
            const QFontMetricsF metrics(font);
            for (const QString& name : {QStringLiteral("two.png"), QStringLiteral("ComfyUI_00001_.png"),
                                       QStringLiteral("zz-image-turbo_3782896554.webp")}) {
                const auto shown = CompareMosaicView::hoverCaption(metrics, name, 600);
                EXPECT_EQ(shown.text, name) << family << " " << pixels;
                EXPECT_GE(shown.textWidth, metrics.horizontalAdvance(name)) << family << " " << pixels;
            }
            const auto narrow = CompareMosaicView::hoverCaption(metrics, QStringLiteral("zz-image-turbo_3782896554.webp"), 140);
            EXPECT_TRUE(narrow.text.contains(QChar(0x2026))) << narrow.text.toStdString();
            EXPECT_TRUE(narrow.text.startsWith(QLatin1Char('z')) && narrow.text.endsWith(QLatin1Char('p')))
                << narrow.text.toStdString();
            EXPECT_LE(metrics.horizontalAdvance(narrow.text), 140 - 56);
        }

    auto a = picture("two.png", 800, 600), b = picture("one.png", 600, 800);
    showInOrder();
    select({a, b});
    auto& m = makeMosaic();
    ASSERT_TRUE(allDecoded()) << decodeState();
    QTest::mouseMove(&m, m.tileRects()[0].center().toPoint());
    drain();
    shoot("compare-hover-caption");
}

TEST_F(CompareTest, OnlyTheFocusedTilePlaysItsVideo) {
    if (!component_test::makeClip(folder() / "one.mp4", 1.0) || !component_test::makeClip(folder() / "two.mp4", 1.0))
        GTEST_SKIP() << "ffmpeg could not make clips";
    auto one = record("one.mp4", "video", 96, 64), two = record("two.mp4", "video", 96, 64);
    auto still = picture("still.png", 960, 640);
    showInOrder();
    select({one, two, still});
    auto& m = makeMosaic();
    drain();
    EXPECT_FALSE(m.tileModel(one->id())->playback().player());
    EXPECT_FALSE(m.tileModel(two->id())->playback().player());
    m.focusTile(one->id());
    ASSERT_TRUE(pumpUntil([&] { return m.tileModel(one->id())->playback().player() != nullptr; }));
    EXPECT_FALSE(m.tileModel(two->id())->playback().player());
    m.focusTile(two->id());
    ASSERT_TRUE(pumpUntil([&] { return m.tileModel(two->id())->playback().player() != nullptr; }));
    EXPECT_FALSE(m.tileModel(one->id())->playback().player());
    ASSERT_TRUE(pumpUntil([&] { return m.playerView().isVisible() && m.playerView().surface().framesShown() > 0; }));
    ASSERT_TRUE(allDecoded()) << decodeState();
    shoot("compare-video");
}

// The mosaic loads every tile on each refresh and refreshes on each change of a tile: a load that
// finds its record already loaded must tell no change, or the two feed each other for as long as
// the record stays selected. A tile that does not play (or plays, or cannot open its file) is loaded
// again and again here and must stay quiet.
TEST_F(CompareTest, LoadingTheSameVideoOrAudioAgainTellsNoChange) {
    const bool clip = component_test::makeClip(folder() / "clip.mp4", 1.0);
    const bool tone = component_test::makeTone(folder() / "tone.wav", 1.0);
    if (!clip || !tone) GTEST_SKIP() << "ffmpeg could not make the clip and the tone";
    component_test::writeText(folder() / "broken.mp4", "not a movie");
    struct Case {
        std::string file;
        std::string type;
        bool plays;
        // What the tile reaches once it has settled.
        std::function<bool(CompareTileModel&)> settled;
    };
    const auto quiet = [](CompareTileModel&) { return true; };
    const std::vector<Case> cases{
        {"clip.mp4", "video", false, quiet},
        {"tone.wav", "audio", false, quiet},
        {"clip.mp4", "video", true, [](CompareTileModel& t) { return t.playback().player() != nullptr; }},
        {"broken.mp4", "video", true, [](CompareTileModel& t) { return t.playback().cantOpen(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + (c.plays ? " playing" : " not playing"));
        auto media = record(c.file, c.type, 96, 64);
        CompareTileModel tile(ViewerServices::from(*window).settingsReader);
        int changes = 0;
        QObject counting;  // ends the count before the tile's teardown
        QObject::connect(&tile, &CompareTileModel::changed, &counting, [&] { ++changes; });
        tile.setPlaysMedia(c.plays);
        tile.load(media, folder(), 300);
        ASSERT_TRUE(pumpUntil([&] { return c.settled(tile); }));
        idle();
        EXPECT_GT(changes, 0) << "the first load tells what it loaded";
        changes = 0;
        for (int i = 0; i < 5; ++i) {
            tile.load(media, folder(), 300);
            idle(2);
        }
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(tile.currentMediaID(), media->id());
        EXPECT_TRUE(c.settled(tile));
        EXPECT_EQ(tile.decodesStarted(), 0);
    }
}

// A video tile that waits for focus keeps the file it found only while the record's path stays: a
// record renamed meanwhile is looked up again, and focus plays the file under its new name.
TEST_F(CompareTest, AVideoTileWaitingForFocusFollowsARename) {
    if (!component_test::makeClip(folder() / "clip.mp4", 1.0)) GTEST_SKIP() << "ffmpeg could not make a clip";
    auto media = record("clip.mp4", "video", 96, 64);
    CompareTileModel tile(ViewerServices::from(*window).settingsReader);
    tile.load(media, folder(), 300);
    idle();
    fs::rename(folder() / "clip.mp4", folder() / "renamed.mp4");
    media->setRelativePath("renamed.mp4");
    view().save();
    int changes = 0;
    QObject counting;  // ends the count before the tile's teardown
    QObject::connect(&tile, &CompareTileModel::changed, &counting, [&] { ++changes; });
    tile.load(media, folder(), 300);
    EXPECT_EQ(changes, 1);
    tile.setPlaysMedia(true);
    ASSERT_TRUE(pumpUntil([&] { return tile.playback().player() || tile.playback().cantOpen(); }));
    EXPECT_TRUE(tile.playback().player());
    EXPECT_FALSE(tile.playback().cantOpen());
}

// An idle mosaic with a video among the selection does no work: no tile tells a change over many
// turns of the event loop, whether the video waits for focus or plays.
TEST_F(CompareTest, AnIdleMosaicWithAVideoSelectedTellsNoChange) {
    if (!component_test::makeClip(folder() / "clip.mp4", 1.0)) GTEST_SKIP() << "ffmpeg could not make a clip";
    auto clip = record("clip.mp4", "video", 96, 64);
    auto still = picture("still.png", 960, 640);
    showInOrder();
    select({clip, still});
    auto& m = makeMosaic();
    ASSERT_TRUE(allDecoded()) << decodeState();
    int changes = 0;
    QObject counting;  // ends the count before the mosaic's teardown
    for (const auto& media : {clip, still})
        QObject::connect(m.tileModel(media->id()), &CompareTileModel::changed, &counting, [&] { ++changes; });
    idle();
    EXPECT_EQ(changes, 0) << "a video that waits for focus";
    EXPECT_EQ(m.tileModel(still->id())->decodesStarted(), 1);

    m.focusTile(clip->id());
    ASSERT_TRUE(pumpUntil([&] { return m.tileModel(clip->id())->playback().player() != nullptr; }));
    idle();
    changes = 0;
    idle();
    EXPECT_EQ(changes, 0) << "a video that plays";
}

// A mosaic the host keeps out of sight (while one item or none is selected) loads no tile; it
// catches up when it is shown.
TEST_F(CompareTest, AHiddenMosaicLoadsNoTileUntilItIsShown) {
    if (!component_test::makeClip(folder() / "clip.mp4", 1.0)) GTEST_SKIP() << "ffmpeg could not make a clip";
    auto clip = record("clip.mp4", "video", 96, 64);
    auto still = picture("still.png", 960, 640);
    auto other = picture("other.png", 640, 640);
    showInOrder();
    auto& m = makeMosaic();
    m.hide();
    select({clip, other});
    idle();
    EXPECT_EQ(m.tileModel(clip->id()), nullptr);
    select({still, other});
    idle();
    EXPECT_EQ(m.tileModel(still->id()), nullptr);
    m.show();
    ASSERT_TRUE(pumpUntil([&] { return m.shownRecords().size() == 2u && m.tileModel(still->id()); }));
    ASSERT_TRUE(allDecoded()) << decodeState();
    EXPECT_EQ(m.tileModel(still->id())->decodesStarted(), 1);
    EXPECT_EQ(m.tileModel(clip->id()), nullptr);
}

TEST_F(CompareTest, WithFewerThanTwoSelectedNoTileStaysAndAHiddenMosaicIsInvisibleToAssistiveTools) {
    auto a = picture("one.png", 800, 600), b = picture("two.png", 600, 800);
    showInOrder();
    select({a, b});
    auto& m = makeMosaic();
    ASSERT_TRUE(allDecoded()) << decodeState();
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&m);
    ASSERT_TRUE(element);
    ASSERT_GE(element->childCount(), 2);
    QAccessibleInterface* tile = element->child(0);
    ASSERT_TRUE(tile);
    EXPECT_FALSE(element->state().invisible);
    EXPECT_FALSE(tile->state().invisible);
    m.focusTile(a->id());

    // One item left selected: the host shows the single-item viewer and hides the mosaic, whose
    // tiles go with the comparison, out of sight or not.
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<MediaEntity>> selected;
        bool hidden;
    };
    const std::vector<Case> cases{{"one selected, hidden", {a}, true}, {"one selected, still shown", {b}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select({a, b});
        m.show();
        ASSERT_TRUE(pumpUntil([&] { return m.shownRecords().size() == 2u; }));
        if (c.hidden) m.hide();
        select(c.selected);
        idle();
        EXPECT_TRUE(m.shownRecords().empty());
        EXPECT_EQ(m.tileModel(a->id()), nullptr);
        EXPECT_EQ(m.tileModel(b->id()), nullptr);
        EXPECT_FALSE(m.focusedTile());
        for (int i = 0; i < element->childCount(); ++i) {
            if (QAccessibleInterface* child = element->child(i)) {
                EXPECT_NE(child->role(), QAccessible::Button) << i;
            }
        }
        EXPECT_EQ(element->state().invisible, c.hidden);
        EXPECT_FALSE(tile->isValid()) << "the old tile's element answers no more";
        EXPECT_TRUE(tile->actionInterface() == nullptr || tile->actionInterface()->actionNames().isEmpty());
    }
    // A tile of a hidden mosaic is never on the screen.
    select({a, b});
    m.show();
    ASSERT_TRUE(pumpUntil([&] { return m.shownRecords().size() == 2u; }));
    m.hide();
    EXPECT_TRUE(element->state().invisible);
    ASSERT_GE(element->childCount(), 1);
    EXPECT_TRUE(element->child(0)->state().invisible);
}

TEST_F(CompareTest, MosaicsOfTwoFiveAndTwelveAndTheCap) {
    const std::vector<std::vector<double>> colours{{220, 80, 60}, {60, 160, 220}, {90, 190, 90}, {230, 190, 60},
                                                   {170, 90, 200}, {60, 200, 190}};
    for (int i = 0; i < 14; ++i) {
        const std::string name = "render-" + std::to_string(i) + ".png";
        const bool portrait = i % 3 == 1;
        writePng(folder() / name, portrait ? 640 : 960, portrait ? 960 : 640, colours[static_cast<std::size_t>(i) % colours.size()]);
        record(name, "image", portrait ? 640 : 960, portrait ? 960 : 640);
    }
    records[1]->setRating(4);
    records[2]->setColorLabel("green");
    records[3]->setRating(2);
    records[3]->setColorLabel("red");
    view().save();
    showInOrder();

    select({records.begin(), records.begin() + 2});
    auto& m = makeMosaic();
    ASSERT_TRUE(allDecoded());
    EXPECT_EQ(m.layout().columns, 2);
    shoot("compare-2");

    select({records.begin(), records.begin() + 5});
    ASSERT_TRUE(pumpUntil([&] { return m.shownRecords().size() == 5u; }));
    EXPECT_TRUE(m.isReflowing() || accessibilityPreferences().reduceMotion());
    ASSERT_TRUE(allDecoded());
    EXPECT_EQ(m.layout().columns, 3);
    m.focusTile(records[1]->id());
    shoot("compare-5");

    select({records.begin(), records.begin() + 12});
    ASSERT_TRUE(pumpUntil([&] { return m.shownRecords().size() == 12u; }));
    ASSERT_TRUE(allDecoded());
    shoot("compare-12");

    select(records);
    ASSERT_TRUE(pumpUntil([&] { return m.selectedCount() == 14; }));
    EXPECT_EQ(m.shownRecords().size(), static_cast<std::size_t>(CompareMosaicView::kMaxTiles));
    ASSERT_TRUE(allDecoded());
    shoot("compare-capped");
}

}  // namespace
}  // namespace vardel
