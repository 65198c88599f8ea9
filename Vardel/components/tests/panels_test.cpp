// Panels, bounded layouts, collapsible sections and the clear-input button.
#include "Vardel/components/bounded_layouts.h"
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/component_accessibility.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/popover.h"
#include "Vardel/support/testing/qt_printers.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace vardel {
namespace {

// Looks up what a screen reader would be told. The component accessibility is installed on each
// call, before the query, so a test needs no set-up step for it. A widget without an interface
// gives an empty string, and the comparison in the test then fails instead of crashing.
QString accessibleText(QWidget* widget, QAccessible::Text text) {
    installComponentAccessibility();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    return a ? a->text(text) : QString();
}

TEST(BoundedLayoutTest, TheContainerDecidesTheBoundedAxis) {
    // Three hundred wide letters need far more than the 120 pixels given below, so a layout that
    // followed the child's own minimum would be caught here.
    auto* text = new QLabel(QString(300, QLatin1Char('W')));
    QWidget* bounded = widthBounded(text);
    bounded->resize(120, 40);
    bounded->show();
    // A minimum width of 0 lets the container shrink below its child, and the child then gets
    // exactly the 120 offered, starting at the left edge.
    EXPECT_EQ(bounded->minimumSizeHint().width(), 0);
    EXPECT_EQ(text->width(), 120);
    EXPECT_EQ(text->pos(), QPoint(0, 0));
    // Without an offer the child's own width counts.
    EXPECT_EQ(bounded->sizeHint().width(), text->sizeHint().width());

    // The same rule turned on its side: the child's minimum height of 20 is not passed on as a
    // minimum, yet the child is stretched to all 100 pixels offered.
    QWidget tall;
    auto* layout = new HeightBoundedLayout(&tall);
    auto* child = new QLabel("x");
    child->setMinimumHeight(20);
    layout->addWidget(child);
    tall.resize(50, 100);
    tall.show();
    EXPECT_EQ(child->height(), 100);
    EXPECT_EQ(layout->minimumSize().height(), 0);

    // A layout holding no item must still answer both size questions with zero and accept a
    // geometry, since there is no child to ask or to place.
    WidthBoundedLayout empty;
    EXPECT_EQ(empty.sizeHint(), QSize(0, 0));
    EXPECT_EQ(empty.minimumSize(), QSize(0, 0));
    empty.setGeometry(QRect(0, 0, 10, 10));
    delete bounded;
}

// One row of the badge table. The padded flag is read only for visible badges, so its value in the
// rows for 0 and -3 has no effect.
struct BadgeCase {
    int count;
    bool visible;
    bool padded;
};

TEST(PanelHeaderTest, TheBadgeShowsFromOneAndIsPaddedFromTen) {
    const BadgeCase cases[] = {{0, false, false}, {-3, false, false}, {1, true, false}, {9, true, false},
                               {10, true, true}, {1234, true, true}};
    for (const BadgeCase& c : cases) {
        PanelHeader header("Duplicates", c.count, PanelBadgeTint::attention);
        header.show();
        EXPECT_EQ(header.badge()->isVisible(), c.visible) << c.count;
        if (!c.visible) continue;
        const QSize hint = header.badge()->sizeHint();
        // A single digit keeps the badge a square of the minimum side. From ten on the width
        // follows the text: its advance in the badge's own font plus 16. The text is read back
        // from the badge, so the check holds however 1234 is written.
        if (!c.padded) EXPECT_EQ(hint, QSize(PanelCountBadge::kMinimumSide, PanelCountBadge::kMinimumSide)) << c.count;
        else EXPECT_EQ(hint.width(), QFontMetrics(header.badge()->font()).horizontalAdvance(header.badge()->text()) + 16)
            << c.count;
    }
    // The alpha of 217 out of 255, about 0.85, is read back through a QColor, so no rounded
    // decimal has to match exactly.
    EXPECT_EQ(panelBadgeText(PanelBadgeTint::attention).alphaF(), QColor(0, 0, 0, 217).alphaF());
    for (PanelBadgeTint tint : {PanelBadgeTint::active, PanelBadgeTint::neutral, PanelBadgeTint::failure})
        EXPECT_EQ(panelBadgeText(tint), QColor(Qt::white));
    EXPECT_EQ(PanelHeader("x").height(), PanelHeader::kHeight);
}

TEST(PanelHeaderTest, ABadgeWithAnActionIsAButtonNamedByItsHelpOrItsTitle) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* header = new PanelHeader("Duplicates", 4, PanelBadgeTint::attention);
    layout->addWidget(header);
    window.resize(320, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int pressed = 0;
    header->setBadgeAction([&] { ++pressed; });
    // No help was given with this action, so the name is built from the title, and there is no
    // tooltip. The number is exposed apart from the name, as the value.
    EXPECT_EQ(accessibleText(header->badge(), QAccessible::Name), "Duplicates count");
    EXPECT_EQ(accessibleText(header->badge(), QAccessible::Value), "4");
    EXPECT_TRUE(header->badge()->toolTip().isEmpty());
    QTest::mouseClick(header->badge(), Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    // Without a popover none opens, even when asked.
    header->setPopoverPresented(true);
    EXPECT_FALSE(header->isPopoverPresented());

    // This call replaces the counting action and adds a help text, which becomes both tooltip and
    // accessible name. The action may be set before the popover content because it runs only on a
    // click.
    header->setBadgeAction([&] { header->setPopoverPresented(true); }, QString("Show duplicate groups"));
    header->setBadgePopover([] { return new QLabel("4 groups of identical files"); });
    EXPECT_EQ(header->badge()->toolTip(), "Show duplicate groups");
    EXPECT_EQ(header->badge()->accessibleName(), "Show duplicate groups");
    // The spy is in place before the popover opens, so the count of 1 below also shows that
    // opening it reports no dismissal.
    QSignalSpy dismissed(header, &PanelHeader::popoverDismissed);
    QTest::mouseClick(header->badge(), Qt::LeftButton);
    EXPECT_TRUE(header->isPopoverPresented());
    // The popover is closed directly, not through the header. The header must still notice, drop
    // its presented state and report the dismissal once.
    header->popover()->close();
    EXPECT_FALSE(header->isPopoverPresented());
    EXPECT_EQ(dismissed.count(), 1);
}

TEST(PanelCardTest, OnlyACardWithAFooterHasADivider) {
    PanelCard plain(new QLabel("rows"));
    EXPECT_FALSE(plain.hasDivider());
    // The footer text is much wider than the 180 pixels the card is given next, so it has to yield
    // to the card.
    PanelCard footed(new QLabel("rows"), new QLabel(QString(200, QLatin1Char('W'))));
    EXPECT_TRUE(footed.hasDivider());
    footed.resize(180, 300);
    footed.show();
    // The footer never widens the card.
    EXPECT_LE(footed.minimumSizeHint().width(), 180);
    // The 32 pixels are kept free of the footer across the card, which leaves it at most 148 of
    // 180.
    EXPECT_LE(footed.footer()->width(), 180 - 32);
}

TEST(PanelScrollContentTest, WideRowsAreCutOffInsteadOfScrollingSideways) {
    PanelScrollContent content;
    auto* wide = new QLabel(QString(400, QLatin1Char('M')));
    content.addRow(wide);
    // Forty more rows make the column taller than the 300 pixel view, so the vertical bar gets a
    // range while the horizontal one must stay at 0.
    for (int i = 0; i < 40; ++i) content.addRow(new QLabel(QString("row %1").arg(i)));
    content.resize(240, 300);
    content.show();
    // Pending layout work has to run before the scroll bar ranges and the widths are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(content.horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(content.verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(content.widget()->width(), content.viewport()->width());
    EXPECT_EQ(content.column()->spacing(), 16);
    const QMargins m = content.column()->contentsMargins();
    EXPECT_EQ(m, QMargins(16, 2, 16, 16));
}

TEST(CollapsibleSectionTest, TheWholeHeaderTogglesAndTheCallerKeepsTheState) {
    // These preferences are shared by the components, not held by this section. Fixed ones make
    // the jump of the chevron predictable, and they are taken back further down.
    setAccessibilityPreferences(std::make_shared<FixedAccessibilityPreferences>(true, false));
    auto* body = new QLabel("tags");
    CollapsibleSection section("Tags", false, body);
    section.setSummary(QString("cat, dog"));
    section.setCount(3);
    section.resize(300, 200);
    section.show();
    EXPECT_TRUE(section.showsSummary());
    EXPECT_TRUE(section.showsCount());
    EXPECT_EQ(section.countAccessibleLabel(), "3 active");
    EXPECT_FALSE(body->isVisible());
    EXPECT_EQ(accessibleText(section.headerButton(), QAccessible::Value), "Collapsed");
    QSignalSpy expanded(&section, &CollapsibleSection::expandedChanged);
    // A click far from the title, on the header's empty end, opens it.
    QTest::mouseClick(section.headerButton(), Qt::LeftButton, {},
                      QPoint(section.headerButton()->width() - 4, section.headerButton()->height() / 2));
    // The next line indexes the first emission, so the test must stop here if there was none.
    ASSERT_EQ(expanded.count(), 1);
    EXPECT_TRUE(expanded[0][0].toBool());
    EXPECT_TRUE(body->isVisible());
    // The summary stands in for the hidden body, so it goes away once the section is open.
    EXPECT_FALSE(section.showsSummary());
    EXPECT_EQ(accessibleText(section.headerButton(), QAccessible::Value), "Expanded");
    // With reduced motion the chevron turns at once.
    EXPECT_FALSE(section.isAnimating());
    EXPECT_EQ(section.chevronAngle(), 90);
    section.setCount(0);
    EXPECT_FALSE(section.showsCount());
    // Dropping the fixed preferences before the next toggle shows that the motion setting is
    // looked up when the section toggles, not kept from its construction: the same section that
    // jumped to 90 degrees now animates.
    setAccessibilityPreferences(nullptr);
    section.setExpanded(false);
    EXPECT_TRUE(section.isAnimating());
}

TEST(ClearInputButtonTest, ShownOnlyOverTextAndClearsOrAsksItsOwner) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* input = new QLineEdit;
    auto* clear = new ClearInputButton(input, "Clear tag");
    layout->addWidget(input);
    layout->addWidget(clear);
    host.show();
    // Showing the host does not bring up the button, because the input is still empty. It follows
    // the text from then on: "cat" shows it, and clearing hides it again.
    EXPECT_FALSE(clear->isVisible());
    input->setText("cat");
    EXPECT_TRUE(clear->isVisible());
    EXPECT_EQ(clear->accessibleName(), "Clear tag");
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(input->text().isEmpty());
    EXPECT_FALSE(clear->isVisible());

    int asked = 0;
    // With a callback the button only asks and leaves the text alone. Both buttons now belong to
    // the same input, so the click goes to this one by name.
    auto* owned = new ClearInputButton(input, "Clear", [&] { ++asked; });
    layout->addWidget(owned);
    input->setText("dog");
    QTest::mouseClick(owned, Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(input->text(), "dog");  // the owner clears
}

}  // namespace
}  // namespace vardel
