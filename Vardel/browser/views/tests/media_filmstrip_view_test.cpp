// The filmstrip over the scanned project: its tiles and screenshots in both looks, a click that
// opens without scrolling, arrows that step and wrap, the video keys against a player of the
// test's own, drags and the menu of a tile.
#include "Vardel/browser/views/tests/grid_fixture.h"

#include "Vardel/browser/media_list_model.h"
#include "Vardel/browser/views/filmstrip_player.h"
#include "Vardel/browser/views/media_filmstrip_view.h"
#include "Vardel/browser/views/media_list_item_model.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/store/media_entity.h"

#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>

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
    void seek(double seconds) override { time = seconds, ++seeks; }
    bool playing = true;
    double time = 0;
    double length = 2;
    int seeks = 0;
};

class MediaFilmstripViewTest : public test::GridFixture {
protected:
    MediaFilmstripView& makeStrip(int width = 480) {
        source = std::make_shared<test::CountingTileSource>(thumbnails());
        strip = std::make_unique<MediaFilmstripView>(*window, source, nullptr, nullptr, &imageCache);
        strip->resize(width, strip->height());
        strip->show();
        EXPECT_TRUE(pumpUntil([&] { return strip->model().isShowingCurrentQuery() && !strip->model().isLoading(); }));
        EXPECT_TRUE(pumpUntil([&] { return strip->projectFolder().has_value(); }));
        drain();
        return *strip;
    }
    void TearDown() override {
        strip.reset();
        GridFixture::TearDown();
    }
    bool stripThumbnails() {
        return pumpUntil(
            [&] {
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
    QPoint centre(int row) { return strip->visualRect(strip->items().index(row)).center(); }
    bool send(int key, Qt::KeyboardModifiers mods = {}, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, key, mods, text);
        press.setAccepted(false);
        QCoreApplication::sendEvent(strip.get(), &press);
        drain();
        return press.isAccepted();
    }
    std::unique_ptr<MediaFilmstripView> strip;
};

TEST_F(MediaFilmstripViewTest, ShowsTheFoldersOwnMediaAndStepsThroughThem) {
    auto& s = makeStrip();
    const auto order = s.model().order();
    ASSERT_EQ(order.size(), 8u);  // the top folder's own pictures only
    EXPECT_EQ(s.visualRect(s.items().index(1)).left() - s.visualRect(s.items().index(0)).left(), 80);
    EXPECT_EQ(s.visualRect(s.items().index(0)).width(), 72);
    ASSERT_TRUE(stripThumbnails());

    // A click opens the record and leaves the strip where it is.
    const int before = s.horizontalScrollBar()->value();
    QTest::mouseClick(s.viewport(), Qt::LeftButton, {}, centre(4));
    ASSERT_TRUE(window->selection().selectedMedia());
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[4]);
    drain();
    EXPECT_EQ(s.horizontalScrollBar()->value(), before);
    // Right steps to the next record and centres it; Up steps back.
    EXPECT_TRUE(send(Qt::Key_Right));
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[5]);
    EXPECT_TRUE(send(Qt::Key_Up));
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[4]);
    // The viewer's step request goes through the strip, wrapping at the end.
    window->selection().select(order[7], s.model().media(order[7]));
    window->requestViewerStep(true);
    drain();
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[0]);

    QTest::mouseClick(s.viewport(), Qt::LeftButton, Qt::ControlModifier, centre(2));
    drain();
    ASSERT_TRUE(stripThumbnails());
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(s, QStringLiteral("filmstrip-") + QString::fromLatin1(rawValue(look).data()));
    }
    window->setListSelectMode(true);
    drain();
    test::saveScreenshot(s, QStringLiteral("filmstrip-select-mode-dark"));
    applyAppearance(Appearance::light);
    EXPECT_TRUE(send(Qt::Key_Escape));
    EXPECT_FALSE(window->isListSelectMode());
    EXPECT_FALSE(send(Qt::Key_Escape));
}

TEST_F(MediaFilmstripViewTest, VideoKeysNeedAPlayerAndFrameStepsStayInsideTheVideo) {
    auto& s = makeStrip();
    const auto order = s.model().order();
    window->selection().select(order[1], s.model().media(order[1]));
    drain();
    EXPECT_FALSE(send(Qt::Key_Space, {}, QStringLiteral(" ")));
    EXPECT_FALSE(send(Qt::Key_Right, Qt::AltModifier));
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[1]);

    FakePlayer player;
    s.setPlayer(&player);
    window->setCurrentFrameDuration(0.5);
    player.time = 1.8;
    EXPECT_TRUE(send(Qt::Key_Right, Qt::AltModifier));
    EXPECT_FALSE(player.playing);
    EXPECT_DOUBLE_EQ(player.time, 2.0);  // clamped at the end
    EXPECT_EQ(window->selection().selectedMedia()->id(), order[1]);
    player.time = 0.2;
    EXPECT_TRUE(send(Qt::Key_Left, Qt::AltModifier));
    EXPECT_DOUBLE_EQ(player.time, 0.0);
    // A frame duration that is not known steps nowhere.
    window->setCurrentFrameDuration(0);
    const int seeks = player.seeks;
    EXPECT_TRUE(send(Qt::Key_Right, Qt::AltModifier));
    EXPECT_EQ(player.seeks, seeks);
    const int generation = window->playPauseGeneration();
    EXPECT_TRUE(send(Qt::Key_Space, {}, QStringLiteral(" ")));
    EXPECT_TRUE(player.playing);
    EXPECT_EQ(window->playPauseGeneration(), generation + 1);
    s.setPlayer(nullptr);
}

TEST_F(MediaFilmstripViewTest, DragsCarryTheSelectionAndTheMenuMarksItsTile) {
    auto& s = makeStrip();
    const auto order = s.model().order();
    window->selection().select(order[0], s.model().media(order[0]));
    s.model().extendSelection(order[4]);
    std::vector<QUuid> carried;
    auto data = s.dragMimeData(2, &carried);
    ASSERT_TRUE(data);
    EXPECT_EQ(carried.size(), 5u);
    EXPECT_TRUE(data->hasUrls());
    s.dragMimeData(6, &carried);
    EXPECT_EQ(carried, (std::vector<QUuid>{order[6]}));

    QContextMenuEvent right(QContextMenuEvent::Mouse, centre(6), s.viewport()->mapToGlobal(centre(6)));
    QCoreApplication::sendEvent(s.viewport(), &right);
    ASSERT_TRUE(s.menus().openMenu());
    ASSERT_TRUE(pumpUntil([&] { return s.items().contextMenuMediaID().has_value(); }));
    EXPECT_EQ(*s.items().contextMenuMediaID(), order[6]);
    QStringList titles;
    for (QAction* a : s.menus().openMenu()->actions())
        if (!a->isSeparator()) titles << a->text();
    EXPECT_FALSE(titles.contains(QStringLiteral("Quick Look")));  // not on the list
    s.menus().openMenu()->close();
    ASSERT_TRUE(pumpUntil([&] { return !s.items().contextMenuMediaID().has_value(); }));
}

}  // namespace
}  // namespace vardel
