/*
 * Checks two steppers that differ in who owns the value. The bar stepper holds a number with its
 * limits and changes it itself, whether the step comes from a button, a key or an accessibility
 * action. The field stepper only reports the direction of a step and leaves its text to the owner,
 * who also says which directions are allowed. Both answer accessibility actions under the same
 * limits as their other input.
 */
#include "Vardel/components/steppers.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/components/component_accessibility.h"
#include "Vardel/components/overlay_action_bar.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace vardel {
namespace {

QAccessibleInterface* accessible(QWidget* widget) {
    installComponentAccessibility();
    return QAccessible::queryAccessibleInterface(widget);
}

// One step from a given value. The two flags describe the buttons before the step: minus is
// enabled above the minimum, plus below the maximum.
struct StepCase {
    const char* name;
    std::int64_t value, minimum, maximum;
    int delta;
    std::int64_t expected;
    bool minusEnabled, plusEnabled;  // before the step
};

class BarStepperStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(BarStepperStepTest, StepsClampIntoTheRange) {
    const StepCase& c = GetParam();
    BarStepper stepper("Images", 0, c.minimum, c.maximum, std::nullopt, 28);
    // A value from outside is kept as it is, not clamped. That is why 20 in a range of 1 to 8
    // still counts as a change when a step brings it to 8.
    stepper.setValue(c.value);  // from outside, possibly out of range
    EXPECT_EQ(stepper.decreaseButton()->isEnabled(), c.minusEnabled);
    EXPECT_EQ(stepper.increaseButton()->isEnabled(), c.plusEnabled);
    // The spy starts after the value is set, so it counts only what the step itself reports.
    QSignalSpy changed(&stepper, &BarStepper::valueChanged);
    stepper.step(c.delta);
    EXPECT_EQ(stepper.value(), c.expected);
    EXPECT_EQ(changed.count(), c.expected == c.value ? 0 : 1);
}

// A step is added first and then clamped: 20 less 1 is 19 and ends at 8, while -5 plus 1 is -4 and
// ends at 1. The last row must stay at the largest 64-bit number, where a plain addition would
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, BarStepperStepTest,
    ::testing::Values(StepCase{"UpInside", 3, 1, 8, 1, 4, true, true},
                      StepCase{"DownAtTheLowerBoundStays", 1, 1, 8, -1, 1, false, true},
                      StepCase{"UpAtTheUpperBoundStays", 8, 1, 8, 1, 8, true, false},
                      StepCase{"AboveTheRangeStepsDownToTheUpperBound", 20, 1, 8, -1, 8, true, false},
                      StepCase{"BelowTheRangeStepsUpToTheLowerBound", -5, 1, 8, 1, 1, false, true},
                      StepCase{"OneValueRange", 4, 4, 4, 1, 4, false, false},
                      StepCase{"AtTheLargestNumber", INT64_MAX, 0, INT64_MAX, 1, INT64_MAX, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BarStepperTest, ButtonsKeysAndAccessibilityStepItAndTheLimitsHold) {
    BarStepper stepper("Images", 2, 1, 3, QString("Number of images to generate"), 28);
    stepper.show();
    QTest::mouseClick(stepper.increaseButton(), Qt::LeftButton);
    EXPECT_EQ(stepper.value(), 3);
    QTest::mouseClick(stepper.increaseButton(), Qt::LeftButton);  // disabled now
    EXPECT_EQ(stepper.value(), 3);
    // From 3 the three presses lead to 2, to 1 and then nowhere.
    QTest::keyClick(&stepper, Qt::Key_Down);
    QTest::keyClick(&stepper, Qt::Key_Down);
    QTest::keyClick(&stepper, Qt::Key_Down);  // at the limit: taken, nothing changes
    EXPECT_EQ(stepper.value(), 1);
    // The tooltip uses the true minus sign, U+2212, not a hyphen, so the expected text is put
    // together from its code point.
    EXPECT_EQ(stepper.decreaseButton()->toolTip(), QString("Decrease Images (") + QChar(0x2212) + ")");
    EXPECT_EQ(stepper.increaseButton()->toolTip(), "Increase Images (+)");

    QAccessibleInterface* a = accessible(&stepper);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), "Images");
    EXPECT_EQ(a->text(QAccessible::Value), "1");
    EXPECT_EQ(a->text(QAccessible::Description), "Number of images to generate");
    // Assistive tools see the stepper as one element with a value; its two buttons do not appear
    // as children.
    EXPECT_EQ(a->childCount(), 0);
    QAccessibleActionInterface* actions = a->actionInterface();
    ASSERT_NE(actions, nullptr);
    actions->doAction(QAccessibleActionInterface::decreaseAction());  // at the lower bound
    EXPECT_EQ(stepper.value(), 1);
    actions->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(stepper.value(), 2);
    actions->doAction(QAccessibleActionInterface::pressAction());  // not a direction: ignored
    EXPECT_EQ(stepper.value(), 2);
    EXPECT_EQ(a->valueInterface()->maximumValue().toLongLong(), 3);
}

TEST(BarStepperTest, TheValueIsShownWithGroupingOfTheLocale) {
    // A default-built QLocale copies the current default, so it can be put back at the end. The
    // default is shared by the whole process and would otherwise reach later tests.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    BarStepper stepper("Seed", 1234567, 0, 9999999, std::nullopt, 28);
    EXPECT_EQ(stepper.valueText(), "1,234,567");
    QLocale::setDefault(previous);
}

TEST(StepperFieldTest, ArrowsAreAlwaysTakenAndStepsAreOnlyReported) {
    StepperField field("Steps", "20", QString("Default"), std::nullopt);
    field.show();
    QApplication::setActiveWindow(&field);
    QSignalSpy steps(&field, &StepperField::stepRequested);
    QLineEdit* edit = field.lineEdit();
    edit->setFocus();
    // The caret stands between the two digits, so a move to either side would show in the later
    // check.
    edit->setCursorPosition(1);
    QTest::keyClick(edit, Qt::Key_Up);
    QTest::keyClick(edit, Qt::Key_Down);
    ASSERT_EQ(steps.count(), 2);
    EXPECT_EQ(steps[0][0].toInt(), 1);
    EXPECT_EQ(steps[1][0].toInt(), -1);
    // The field never writes its text: the owner does.
    EXPECT_EQ(field.text(), "20");

    // The owner sets the limits, as the field does not work them out from its text. A blocked
    // arrow key is still swallowed, but reports nothing.
    field.setCanIncrement(false);
    QTest::keyClick(edit, Qt::Key_Up);
    EXPECT_EQ(steps.count(), 2);
    EXPECT_EQ(edit->cursorPosition(), 1);  // the key was taken: the caret did not move
    EXPECT_FALSE(field.increaseButton()->isEnabled());
    field.setCanDecrement(false);
    QTest::keyClick(edit, Qt::Key_Down);
    EXPECT_EQ(steps.count(), 2);
    EXPECT_TRUE(edit->hasFocus());

    QAccessibleInterface* a = accessible(&field);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), "Steps");
    // Only upward steps are allowed again, so of the two actions that follow just the first adds a
    // report, taking the count from 2 to 3.
    field.setCanIncrement(true);
    a->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    a->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());  // not allowed
    ASSERT_EQ(steps.count(), 3);
    EXPECT_EQ(steps[2][0].toInt(), 1);
    EXPECT_EQ(field.lineEdit()->placeholderText(), "Default");
}

}  // namespace
}  // namespace vardel
