// The seed row: its text, the dice, the mode button's click and hold, and the mode menu.

#include "Vardel/components/symbol_widgets.h"
#include "Vardel/genfields/views/seed_row.h"
#include "Vardel/support/testing/screenshots.h"

#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <deque>

namespace vardel {
namespace {

using comfyui::AnyCodableValue;

// Builds seed rows over a map of generation values and checks that what the row shows and what
// values() returns stay in step. Clicks, keys and menu choices go in through the real widgets,
// while scripted() replaces the random source so that the dice give known seeds. The mode lives
// under "seed_mode" beside "seed", and a missing or unknown mode reads as random. Most tests need
// only the row; the menu test needs a shown window and a running event loop, because the menu
// opens after a delay.
TemplateParameter seedParameter() {
    TemplateParameter p;
    p.id = "seed";
    p.label = "Seed";
    p.nodeID = "3";
    p.fieldName = "seed";
    p.type = ParameterType::of(ParameterType::Kind::seed);
    p.defaultValue = AnyCodableValue(0);
    return p;
}

SeedRandomSource scripted(std::deque<std::int64_t> draws) {
    // Held by shared pointer so that copies of the returned function draw from one sequence
    // instead of each starting over.
    auto queue = std::make_shared<std::deque<std::int64_t>>(std::move(draws));
    return [queue] {
        // Once the script is used up each further draw is 0: {7, 7, 99} gives 7, 7, 99, 0, 0 and
        // so on.
        const std::int64_t v = queue->empty() ? 0 : queue->front();
        if (!queue->empty()) queue->pop_front();
        return v;
    };
}

TEST(SeedRow, ShowsTheSeedAndItsModeWithoutAStoredModeAsRandom) {
    SeedRow row(seedParameter(), {{"seed", AnyCodableValue(1234)}});
    EXPECT_EQ(row.seedField()->text(), "1234");
    EXPECT_EQ(row.mode(), SeedMode::random);
    EXPECT_EQ(row.modeButton()->toolTip().toStdString(), seedModeHelpText(SeedMode::random));
    EXPECT_EQ(row.modeButton()->accessibleName(), "Seed mode");
    EXPECT_EQ(row.modeButton()->accessibleDescription(), "Random");
    EXPECT_EQ(row.diceButton()->toolTip(), "New random seed");
    // A capitalised stored mode is ignored.
    row.setValues({{"seed", AnyCodableValue(-4)}, {"seed_mode", AnyCodableValue("Fixed")}});
    EXPECT_EQ(row.mode(), SeedMode::random);
    EXPECT_EQ(row.seedField()->text(), "");
}

TEST(SeedRow, TypingStoresTextTheDiceDrawsAnotherSeedAndUnlocks) {
    SeedRow row(seedParameter(), {{"seed", AnyCodableValue(7)}, {"seed_mode", AnyCodableValue("fixed")}});
    // The row already holds 7, so the first two draws would change nothing and are passed over; 99
    // is the first different seed.
    row.setRandomSource(scripted({7, 7, 99}));
    QSignalSpy edited(&row, &SeedRow::valuesEdited);
    row.diceButton()->click();
    // The new seed and the unlocked mode arrive in one signal, so the owner does not see one
    // without the other.
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(row.values().at("seed"), AnyCodableValue(std::int64_t{99}));
    EXPECT_EQ(row.values().at("seed_mode"), AnyCodableValue("random"));
    EXPECT_EQ(row.seedField()->text(), "99");
    row.show();
    row.seedField()->setFocus();
    // Without the selection the keys would be added to the "99" already there.
    row.seedField()->selectAll();
    QTest::keyClicks(row.seedField(), "+42");
    EXPECT_EQ(row.values().at("seed"), AnyCodableValue("+42"));  // stored as typed; the panel validates
}

TEST(SeedRow, AClickLocksOrUnlocks) {
    struct Case {
        std::optional<std::string> stored;
        SeedMode after;
    };
    // A click only switches between fixed and the rest: anything that changes the seed by rule
    // goes to random, and random or no stored mode goes to fixed. Increment and decrement cannot
    // be reached by clicking.
    const Case cases[] = {{std::nullopt, SeedMode::fixed},
                          {"random", SeedMode::fixed},
                          {"fixed", SeedMode::random},
                          {"increment", SeedMode::random},
                          {"decrement", SeedMode::random}};
    for (const Case& c : cases) {
        GenerationValues values{{"seed", AnyCodableValue(5)}};
        // For the first case the key is left out entirely, which is not the same as storing an
        // empty mode.
        if (c.stored) values["seed_mode"] = AnyCodableValue(*c.stored);
        SeedRow row(seedParameter(), values);
        row.show();
        QTest::mouseClick(row.modeButton(), Qt::LeftButton);
        EXPECT_EQ(row.mode(), c.after) << c.stored.value_or("(none)");
        EXPECT_EQ(row.values().at("seed"), AnyCodableValue(5));
    }
}

TEST(SeedRow, HoldingTheModeButtonOpensTheMenuOfModes) {
    QWidget window;
    auto* row = new SeedRow(seedParameter(), {{"seed", AnyCodableValue(100)}, {"seed_mode", AnyCodableValue("fixed")}}, &window);
    row->resize(260, row->sizeHint().height());
    window.resize(280, 80);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // With a delayed popup a short click stays an ordinary click, which locks or unlocks, and only
    // holding opens the menu.
    EXPECT_EQ(row->modeButton()->popupMode(), QToolButton::DelayedPopup);
    QMenu* menu = row->modeMenu();
    QStringList titles;
    for (QAction* a : menu->actions())
        if (a->isCheckable()) titles << a->text();
    EXPECT_EQ(titles, (QStringList{"Fixed", "Random", "Increment", "Decrement"}));
    // The menu runs its own event loop while it is open: what the user does in it happens from a
    // timer inside that loop.
    bool opened = false;
    // Starts as a value the check below does not expect, so it passes only if the timer's code
    // really ran.
    SeedMode modeWhileOpen = SeedMode::random;
    bool fixedChecked = false;
    QTimer inMenu;
    inMenu.setInterval(10);
    QObject::connect(&inMenu, &QTimer::timeout, [&] {
        // The timer starts before the press, so early ticks find no menu and simply wait for the
        // next one.
        if (!menu->isVisible()) return;
        // Stopped first, so that a later tick cannot run these steps a second time.
        inMenu.stop();
        opened = true;
        // The mode and the check mark are read before "increment" is triggered, as that changes
        // them.
        modeWhileOpen = row->mode();
        for (QAction* a : menu->actions())
            if (a->data().toString() == "fixed") fixedChecked = a->isChecked();
        test::saveScreenshots(*menu, "seed-mode-menu", test::fitted());
        for (QAction* a : menu->actions())
            if (a->data().toString() == "increment") a->trigger();
        // Ends the menu's own event loop; while it stays open, control does not come back to the
        // wait below.
        menu->close();
    });
    inMenu.start();
    QTest::mousePress(row->modeButton(), Qt::LeftButton);
    // The menu opens while the button is held (after the platform's press-and-hold delay).
    QTRY_VERIFY_WITH_TIMEOUT(opened, 5000);
    QTest::mouseRelease(row->modeButton(), Qt::LeftButton);
    EXPECT_EQ(modeWhileOpen, SeedMode::fixed);  // holding changes nothing by itself
    EXPECT_TRUE(fixedChecked);
    EXPECT_EQ(row->mode(), SeedMode::increment);
    EXPECT_EQ(row->values().at("seed_mode"), AnyCodableValue("increment"));
    EXPECT_EQ(row->modeButton()->accessibleDescription(), "Increment");
    // Detached so that it can be captured alone; the window then no longer deletes it, so the test
    // does.
    row->setParent(nullptr);
    test::saveScreenshots(*row, "seed-row-increment", test::fitted(260));
    delete row;
}

}  // namespace
}  // namespace vardel
