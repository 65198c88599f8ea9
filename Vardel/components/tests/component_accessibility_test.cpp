// Which element of a window reports the keyboard focus to assistive tools: the one the user is on,
// and never a widget that merely hands its focus on (a stepper field to its text field, a text
// editor's or a scroll area's viewport to the area).
#include "Vardel/components/component_accessibility.h"
#include "Vardel/components/steppers.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/support/testing/accessibility.h"
#include "Vardel/support/testing/qt_printers.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vardel {
namespace {

// A form of the composite fields: a search field, a stepper field, a bar stepper, a titled text
// editor, a bare plain-text editor and a scroll area that takes the focus itself.
class ComponentFocusTest : public ::testing::Test {
protected:
    void SetUp() override {
        installComponentAccessibility();
        window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        search = new QLineEdit(window.get());
        search->setAccessibleName(QStringLiteral("Search"));
        steps = new StepperField(QStringLiteral("Denoise"), QStringLiteral("0.60"), std::nullopt,
                                 QStringLiteral("How much of the starting image is redrawn"), window.get());
        images = new BarStepper(QStringLiteral("Images"), 1, 1, 8, std::nullopt, 28, window.get());
        images->setFocusPolicy(Qt::StrongFocus);
        notes = new TextEditor(QStringLiteral("Notes"), QStringLiteral("At dusk"), window.get());
        prompt = new QPlainTextEdit(QStringLiteral("a harbour"), window.get());
        prompt->setAccessibleName(QStringLiteral("Prompt"));
        area = new QScrollArea(window.get());
        area->setAccessibleName(QStringLiteral("Preview"));
        area->setFocusPolicy(Qt::StrongFocus);
        area->setWidget(new QLabel(QStringLiteral("Harbour at dusk")));
        for (QWidget* field : std::initializer_list<QWidget*>{search, steps, images, notes, prompt, area})
            column->addWidget(field);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override { window.reset(); }

    QStringList focused() const { return test::focusedElements(*window); }

    std::unique_ptr<QWidget> window;
    QLineEdit* search = nullptr;
    StepperField* steps = nullptr;
    BarStepper* images = nullptr;
    TextEditor* notes = nullptr;
    QPlainTextEdit* prompt = nullptr;
    QScrollArea* area = nullptr;
};

TEST_F(ComponentFocusTest, OnlyTheElementTheUserIsOnReportsTheFocus) {
    const QString text = QString::number(QAccessible::EditableText) + ":";
    struct Case {
        const char* what;
        std::function<QWidget*()> target;  // what the focus is given to
        QString element;                  // the one element that reports it
    };
    const Case cases[] = {
        {"a line edit", [&] { return search; }, text + "Search"},
        // A stepper field hands its focus to its text field: that is heard, not the field as well.
        {"a stepper field", [&] { return steps; }, text + "Denoise"},
        {"a bar stepper, which has no text field", [&] { return images; },
         QString::number(QAccessible::SpinBox) + ":Images"},
        // A text editor's viewport passes its focus to the editor.
        {"a titled text editor", [&] { return notes->editor(); }, text + "Notes"},
        {"a plain-text editor", [&] { return prompt; }, text + "Prompt"},
        {"a scroll area", [&] { return area; }, QString::number(QAccessible::Client) + ":Preview"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget* target = c.target();
        target->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(target->hasFocus());
        EXPECT_EQ(focused(), QStringList{c.element});
    }
}

TEST_F(ComponentFocusTest, AStepperFieldNamesItsTextFieldAsTheFocusedChild) {
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(steps);
    QAccessibleInterface* edit = QAccessible::queryAccessibleInterface(steps->lineEdit());
    ASSERT_TRUE(field && edit);
    search->setFocus();
    EXPECT_EQ(field->focusChild(), nullptr);
    steps->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), steps->lineEdit());
    // Still one element to step, with its name and value, the focus on its text field.
    EXPECT_EQ(field->role(), QAccessible::SpinBox);
    EXPECT_EQ(field->text(QAccessible::Name), "Denoise");
    EXPECT_EQ(field->text(QAccessible::Value), "0.60");
    EXPECT_FALSE(field->state().focused);
    EXPECT_EQ(field->focusChild(), edit);
    EXPECT_TRUE(edit->state().focused);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.get())->focusChild(), edit);
}

}  // namespace
}  // namespace vardel
