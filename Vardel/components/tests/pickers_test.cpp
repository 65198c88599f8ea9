/*
 * Checks the pop-up picker, the segmented picker and the icon switch, which share one pattern:
 * options pair a title with a value, and the selection is kept as a value, not as a position. The
 * two pickers take over a choice themselves and then report it, while the icon switch only reports
 * it and waits for its caller to set the selection. A selection that matches no option is allowed
 * and marks nothing. Rebuild counters show when a change of options makes new items and when the
 * old ones are kept.
 */
#include "Vardel/components/icon_segmented_switch.h"
#include "Vardel/components/pickers.h"
#include "Vardel/support/testing/qt_printers.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace vardel {
namespace {

// Builds options whose value is the title in lower case, so "Turbo" carries "turbo". Since the two
// differ, a test can tell whether it was given the title or the value.
std::vector<PickerOption> models(std::initializer_list<const char*> titles) {
    std::vector<PickerOption> options;
    for (const char* t : titles) options.push_back({t, QString(t).toLower()});
    return options;
}

TEST(FillingPopUpPickerTest, TheTrailingActionRunsOnceAndTheChosenOptionShowsAgain) {
    int imports = 0;
    FillingPopUpPicker picker("Model", models({"Turbo", "Base"}), QString("base"), PickerAction{"Import Model…", [&] {
                                  ++imports;
                              }});
    // The separator counts as an item with an empty title. The options are at 0 and 1, the
    // separator at 2 and the action at 3.
    EXPECT_EQ(picker.itemTitles(), (QStringList{"Turbo", "Base", "", "Import Model…"}));
    EXPECT_EQ(picker.currentText(), "Base");
    QSignalSpy chosen(&picker, &FillingPopUpPicker::selectionChosen);
    // The action item sits after the separator.
    Q_EMIT picker.activated(3);
    EXPECT_EQ(imports, 1);
    // The action is not a choice: nothing is reported, and the picker goes back to showing "Base"
    // rather than the action's title.
    EXPECT_EQ(chosen.count(), 0);
    EXPECT_EQ(picker.selection(), QString("base"));
    EXPECT_EQ(picker.currentText(), "Base");
    // Emitting the signal does not move the combo box, so the index of 0 checked below must have
    // been set by the picker's own handler.
    Q_EMIT picker.activated(0);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toString(), "turbo");
    EXPECT_EQ(picker.currentIndex(), 0);
    EXPECT_EQ(imports, 1);
}

TEST(FillingPopUpPickerTest, TheMenuIsRebuiltOnlyWhenItsTitlesChange) {
    FillingPopUpPicker picker("Model", models({"A", "B"}), QString("b"));
    // The count is taken after construction, so the checks measure only later rebuilds and do not
    // depend on how many the constructor needs.
    const int built = picker.menuRebuilds();
    picker.setOptions(models({"A", "B"}));
    EXPECT_EQ(picker.menuRebuilds(), built);
    picker.setOptions(models({"A", "C"}));
    EXPECT_EQ(picker.menuRebuilds(), built + 1);
    EXPECT_EQ(picker.itemTitles(), (QStringList{"A", "C"}));
    // Fewer options: no index points past the end; the lost selection shows nothing.
    picker.setOptions(models({"A"}));
    EXPECT_EQ(picker.menuRebuilds(), built + 2);
    EXPECT_EQ(picker.count(), 1);
    // The value "b" is no longer on offer, so no item is current. The picker still remembers it,
    // which the checks after this rely on.
    EXPECT_EQ(picker.currentIndex(), -1);
    Q_EMIT picker.activated(1);  // an index the options no longer have
    EXPECT_EQ(picker.selection(), QString("b"));
    // More options, and an action added: the menu grows with them.
    picker.setOptions(models({"A", "B", "C"}), PickerAction{"More…", [] {}});
    EXPECT_EQ(picker.itemTitles(), (QStringList{"A", "B", "C", "", "More…"}));
    // Because the lost value was kept, "B" is shown again as soon as an option with that value
    // returns, without a new call to set the selection.
    EXPECT_EQ(picker.currentText(), "B");
}

TEST(FillingPopUpPickerTest, EmptyOptionsAndEqualTitlesAndASelectionNotAmongThem) {
    int actions = 0;
    // Without options the separator is item 0 and the action item 1, so the action's position has
    // to be worked out from the number of options.
    FillingPopUpPicker empty("Model", {}, QVariant(), PickerAction{"Import Model…", [&] { ++actions; }});
    EXPECT_EQ(empty.itemTitles(), (QStringList{"", "Import Model…"}));
    EXPECT_EQ(empty.currentIndex(), -1);
    Q_EMIT empty.activated(1);
    EXPECT_EQ(actions, 1);
    // Running the action must not leave it as the current item; with nothing selected the index
    // stays at -1.
    EXPECT_EQ(empty.currentIndex(), -1);
    // Grabbing paints the picker, which has to work with no current item to draw.
    EXPECT_FALSE(empty.grab().isNull());

    // Equal titles with different values: only the index can tell them apart, so activating item 1
    // must give 2. The starting value 7 matches neither, hence no current item.
    std::vector<PickerOption> twins{{"Same", 1}, {"Same", 2}};
    FillingPopUpPicker picker("Sampler", twins, 7);
    EXPECT_EQ(picker.count(), 2);
    EXPECT_EQ(picker.currentIndex(), -1);
    Q_EMIT picker.activated(1);
    EXPECT_EQ(picker.selection().toInt(), 2);
    EXPECT_EQ(picker.accessibleName(), "Sampler");
}

TEST(FillingPopUpPickerTest, AWideOfferIsTakenAndADisabledPickerTakesNoClick) {
    FillingPopUpPicker picker("Date", models({"Any Time", "Today"}), QString("today"));
    picker.resize(400, picker.sizeHint().height());
    picker.show();
    EXPECT_EQ(picker.width(), 400);
    // The wanted width comes from the longest title, "Any Time", although "Today" is selected, and
    // it does not grow with the 400 pixels the picker was given.
    EXPECT_EQ(picker.sizeHint().width(),
              QFontMetrics(picker.font()).horizontalAdvance("Any Time") + FillingPopUpPicker::kHorizontalExtra + 8);
    picker.setEnabled(false);
    QSignalSpy chosen(&picker, &FillingPopUpPicker::selectionChosen);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, QPoint(390, picker.height() / 2));  // on the chevron
    // A menu might open with a short delay, so the test waits before it checks that none did.
    QTest::qWait(20);
    EXPECT_EQ(picker.view()->isVisible(), false);
    EXPECT_EQ(chosen.count(), 0);
}

// One notch of the wheel (down: negative) over the middle of the widget; true when the widget took
// it. Qt hands a wheel event the widget ignores on to its parents only when it comes from the
// window system, which a test cannot send; whether the picker ignores it is what decides.
bool turnWheel(QWidget& widget, int notches) {
    const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
    // Qt counts wheel turns in eighths of a degree, and 120 is one usual notch, so -1 becomes
    // -120, a turn downwards.
    QWheelEvent wheel(at, widget.mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // The event starts out accepted, so a false result can only mean that the widget ignored it.
    wheel.setAccepted(true);
    QApplication::sendEvent(&widget, &wheel);
    return wheel.isAccepted();
}

TEST(FillingPopUpPickerTest, TheWheelPassesOverAnUnfocusedPickerAndChoosesInAFocusedOne) {
    // A picker half-way down a form that scrolls, as the generation panel's template picker is.
    QScrollArea area;
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    // With 200 pixels above the picker and 1200 below, the form is taller than the 500 pixel area
    // and really can scroll.
    column->addSpacing(200);
    auto* picker = new FillingPopUpPicker("Template", models({"SDXL", "Flux", "Upscale"}), QString("sdxl"));
    column->addWidget(picker);
    // Gives the focus another place to go, so that the picker can be tested without it.
    auto* other = new QWidget;
    other->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(other);
    column->addSpacing(1200);
    area.setWidget(form);
    area.setWidgetResizable(true);
    area.resize(300, 500);
    area.show();
    QApplication::setActiveWindow(&area);
    // Focus checks mean something only in an active window, so the test stops here if the window
    // never becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&area));
    EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus);
    other->setFocus();
    ASSERT_FALSE(picker->hasFocus());

    QSignalSpy chosen(picker, &FillingPopUpPicker::selectionChosen);
    // The downward turn is the telling one: "SDXL" is the first item, so an upward turn could not
    // change the choice anyway, but a downward one would reach "Flux".
    EXPECT_FALSE(turnWheel(*picker, -1));  // left to the form, which scrolls
    EXPECT_FALSE(turnWheel(*picker, 1));
    EXPECT_EQ(chosen.count(), 0);
    EXPECT_EQ(picker->selection(), QString("sdxl"));
    EXPECT_EQ(picker->currentText(), "SDXL");
    EXPECT_FALSE(picker->hasFocus());  // nor does the wheel give focus

    // Focused (clicked or tabbed into), the wheel chooses as a pop-up's wheel does.
    picker->setFocus();
    ASSERT_TRUE(picker->hasFocus());
    // One notch down moves from item 0 to item 1 and must report that once, with the new value.
    EXPECT_TRUE(turnWheel(*picker, -1));
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toString(), "flux");
    EXPECT_EQ(picker->selection(), QString("flux"));
    EXPECT_EQ(picker->currentText(), "Flux");
}

TEST(FillingSegmentedPickerTest, OnlyTheSelectedSegmentIsMarkedAndChoosingItAgainSetsTheSameValue) {
    FillingSegmentedPicker picker("Seed", models({"Random", "Fixed", "Step"}), QString("fixed"));
    picker.show();
    ASSERT_EQ(picker.segments().size(), 3u);
    EXPECT_FALSE(picker.segments()[0]->isChecked());
    EXPECT_TRUE(picker.segments()[1]->isChecked());
    QSignalSpy chosen(&picker, &FillingSegmentedPicker::selectionChosen);
    QTest::mouseClick(picker.segments()[1], Qt::LeftButton);
    // Clicking the segment that is already selected still reports its value; it is neither skipped
    // nor switched off.
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toString(), "fixed");
    QTest::mouseClick(picker.segments()[2], Qt::LeftButton);
    EXPECT_EQ(picker.selection(), QString("step"));
    EXPECT_TRUE(picker.segments()[2]->isChecked());
    EXPECT_FALSE(picker.segments()[1]->isChecked());
    // An unknown value clears the mark instead of keeping the last one, so the index is empty and
    // no segment is checked.
    picker.setSelection(QString("gone"));
    EXPECT_EQ(picker.selectedIndex(), std::nullopt);
    for (QAbstractButton* s : picker.segments()) EXPECT_FALSE(s->isChecked());
    picker.setOptions({});
    EXPECT_TRUE(picker.segments().empty());
    EXPECT_FALSE(picker.grab().isNull());
}

// Gives the first layouts of a fixed list. The count must be from 0 to 3, because it is used as an
// end pointer into the array without a check.
std::vector<SwitchOption> layouts(int count) {
    const SwitchOption all[] = {{"Grid", "square.grid.2x2", "grid"}, {"List", "list.bullet", "list"},
                                {"Columns", "list.columns", "columns"}};
    return std::vector<SwitchOption>(all, all + count);
}

TEST(IconSegmentedSwitchTest, TheCallersSelectionStaysUntilTheCallerChangesIt) {
    IconSegmentedSwitch control("Layout", layouts(2), QString("grid"), false);
    control.show();
    QSignalSpy selected(&control, &IconSegmentedSwitch::selected);
    // The click only sends the signal. The button must not stay checked by itself, or the control
    // would show a choice its caller never accepted.
    QTest::mouseClick(control.segments()[1], Qt::LeftButton);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toString(), "list");
    // The caller ignored the choice: the old segment stays selected.
    EXPECT_TRUE(control.segments()[0]->isChecked());
    EXPECT_FALSE(control.segments()[1]->isChecked());
    control.setSelection(QString("list"));
    EXPECT_TRUE(control.segments()[1]->isChecked());
    control.setSelection(QString("nothing"));
    EXPECT_FALSE(control.segments()[0]->isChecked() || control.segments()[1]->isChecked());
    // Icon-only segments still carry their titles.
    EXPECT_EQ(control.segments()[0]->toolTip(), "Grid");
    EXPECT_EQ(control.segments()[0]->accessibleName(), "Grid");
    EXPECT_TRUE(control.segments()[0]->text().isEmpty());
    // The width without titles is kept for comparison, since turning titles on must widen the size
    // hint as well as fill in the texts.
    const int narrow = control.sizeHint().width();
    control.setShowsTitles(true);
    EXPECT_EQ(control.segments()[1]->text(), "List");
    EXPECT_GT(control.sizeHint().width(), narrow);
    control.setShowsTitles(false);
    EXPECT_TRUE(control.segments()[1]->text().isEmpty());
}

TEST(IconSegmentedSwitchTest, ANewNumberOfOptionsRebuildsTheSegments) {
    IconSegmentedSwitch control("Layout", layouts(2), QString("grid"), false);
    const int built = control.rebuilds();
    control.setOptions(layouts(2));
    // The same number of options reuses the segments; a third one forces a rebuild.
    EXPECT_EQ(control.rebuilds(), built);
    control.setOptions(layouts(3));
    EXPECT_EQ(control.rebuilds(), built + 1);
    ASSERT_EQ(control.segments().size(), 3u);
    control.show();
    QSignalSpy selected(&control, &IconSegmentedSwitch::selected);
    // Clicking the segment that was just added shows that rebuilt segments are connected and carry
    // the value of their own option.
    QTest::mouseClick(control.segments()[2], Qt::LeftButton);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected[0][0].toString(), "columns");
    control.setOptions(layouts(1));
    EXPECT_EQ(control.segments().size(), 1u);
    control.setOptions({});
    EXPECT_TRUE(control.segments().empty());
    // An unknown symbol still gives a segment with its title.
    control.setOptions({{"Odd", "no.such.symbol", 1}});
    EXPECT_EQ(control.segments()[0]->toolTip(), "Odd");
    EXPECT_FALSE(control.grab().isNull());
}

}  // namespace
}  // namespace vardel
