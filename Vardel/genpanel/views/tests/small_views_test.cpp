/*
 * Drives the generation banner, the backend field, the generate footer and the keyboard focus
 * order as real widgets: clicks, key presses, emitted signals and new states go in, and texts,
 * geometry and recorded callbacks are checked. Widgets to be laid out together are stacked by
 * column(), whose host takes ownership of them, and are shown before screenshots are saved. The
 * focus test builds its own form and compares the computed tab order at two scroll positions.
 */
#include "Vardel/components/pickers.h"
#include "Vardel/components/row_button.h"
#include "Vardel/components/steppers.h"
#include "Vardel/genpanel/views/focus_chain.h"
#include "Vardel/genpanel/views/generate_footer.h"
#include "Vardel/genpanel/views/generation_backend_field.h"
#include "Vardel/genpanel/views/generation_banner.h"
#include "Vardel/support/testing/screenshots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;

namespace {

// Adding a child to the layout makes the host its parent, so children must come from new and are
// deleted with the host. The caller owns the returned host.
QWidget* column(int width, std::initializer_list<QWidget*> children) {
    auto* host = new QWidget;
    auto* layout = new QVBoxLayout(host);
    layout->setSpacing(8);
    for (QWidget* child : children) layout->addWidget(child);
    layout->addStretch();
    // The 10 is a placeholder: the width is set first, then the height the layout asks for
    // replaces it.
    host->resize(width, 10);
    host->resize(width, host->sizeHint().height());
    return host;
}

}  // namespace

TEST(GenerationBanner, ActionAndDismissAppearOnlyWhenGiven) {
    int actions = 0, dismissals = 0;
    GenerationBanner both(GenerationBanner::Kind::info, "Prompt and settings from cat.png", QStringLiteral("Show in Library"),
                          [&] { ++actions; }, [&] { ++dismissals; }, true);
    // These are assertions that end the test because the clicks below dereference both pointers.
    ASSERT_TRUE(both.actionButton());
    ASSERT_TRUE(both.dismissButton());
    QTest::mouseClick(both.actionButton(), Qt::LeftButton);
    QTest::mouseClick(both.dismissButton(), Qt::LeftButton);
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(both.dismissButton()->accessibleName(), "Dismiss");

    // A button needs both its title and its callback: here the title has no callback, and in the
    // next banner the callback has no title. The dismiss button has no title to give, so its
    // callback alone decides.
    GenerationBanner titleOnly(GenerationBanner::Kind::error, "x", QStringLiteral("Do"), {}, {}, false);
    EXPECT_FALSE(titleOnly.actionButton());
    EXPECT_FALSE(titleOnly.dismissButton());
    GenerationBanner actionOnly(GenerationBanner::Kind::warning, "x", std::nullopt, [] {}, {}, false);
    EXPECT_FALSE(actionOnly.actionButton());
}

TEST(GenerationBanner, ALongMessageScrollsInsideOneHundredTwentyPoints) {
    // Each copy of the sentence is 60 characters, so the loop stops after 171 copies, at 10260
    // characters, the first length not below 10240.
    QString longText;
    while (longText.size() < 10 * 1024) longText += QStringLiteral("The server refused the prompt: node 12 is missing an input. ");
    auto* shortBanner = new GenerationBanner(GenerationBanner::Kind::info, "Settings from cat.png are in the SDXL template.",
                                             std::nullopt, {}, [] {}, true);
    auto* longBanner = new GenerationBanner(GenerationBanner::Kind::error, longText, std::nullopt, {}, [] {}, true);
    auto* warning = new GenerationBanner(GenerationBanner::Kind::warning, "A warning that wraps onto a second line when the panel is narrow.",
                                         QStringLiteral("Show in Library"), [] {}, [] {}, true);
    // The host owns the three banners from here on, so the raw pointers stay valid until the test
    // ends.
    std::unique_ptr<QWidget> host(column(320, {shortBanner, warning, longBanner}));
    host->show();
    settle(*host);
    // The height is taken again once the banners have been shown and settled at this width, since
    // wrapped text can change what they ask for.
    host->resize(320, host->sizeHint().height());
    settle(*host);
    EXPECT_FALSE(shortBanner->scrollsMessage());
    EXPECT_LE(shortBanner->messageArea()->height(), GenerationBanner::maximumMessageHeight);
    EXPECT_TRUE(longBanner->scrollsMessage());
    // messageHeight() is the height the text needs and may exceed the cap; the height of
    // messageArea() is what it gets and stops at the cap.
    EXPECT_GT(longBanner->messageHeight(), GenerationBanner::maximumMessageHeight);
    EXPECT_EQ(longBanner->messageArea()->height(), GenerationBanner::maximumMessageHeight);
    // The hint is the capped area plus 8, so a longer message no longer makes the banner taller.
    EXPECT_EQ(longBanner->sizeHint().height(), GenerationBanner::maximumMessageHeight + 8);
    // The whole message is there to scroll to, not cut.
    EXPECT_EQ(longBanner->text(), longText);
    // A maximum of 0 would mean that there is nothing to scroll to.
    EXPECT_GT(longBanner->messageArea()->verticalScrollBar()->maximum(), 0);
    saveScreenshots(*host, "banners");
}

TEST(GenerationBackendField, TakesNoSpaceWithoutAChoiceAndReportsTheChoice) {
    // Two of the fields append here, so the exact comparison with one element further down also
    // shows that building them reports nothing.
    std::vector<GenerationBackendID> chosen;
    GenerationBackendField none({}, GenerationBackendID::comfyUI, [&](GenerationBackendID b) { chosen.push_back(b); });
    EXPECT_EQ(none.sizeHint(), QSize(0, 0));
    EXPECT_TRUE(none.isHidden());
    GenerationBackendField one({GenerationBackendID::comfyUI}, GenerationBackendID::comfyUI, {});
    EXPECT_TRUE(one.isHidden());

    auto* two = new GenerationBackendField({GenerationBackendID::localMLX, GenerationBackendID::comfyUI},
                                           GenerationBackendID::comfyUI, [&](GenerationBackendID b) { chosen.push_back(b); });
    // isHidden() reads the widget's own flag, not whether it is on screen, so it can be checked
    // before a host is shown.
    EXPECT_FALSE(two->isHidden());
    EXPECT_EQ(two->picker()->itemTitles(), (QStringList{"This Computer", "ComfyUI"}));
    EXPECT_EQ(two->picker()->toolTip(), "Generate on this computer or with your ComfyUI server");
    // The signal is emitted directly instead of opening the picker. The ID travels as an int
    // inside the QVariant, and the field has to turn it back into a GenerationBackendID.
    emit two->picker()->selectionChosen(QVariant(static_cast<int>(GenerationBackendID::localMLX)));
    EXPECT_EQ(chosen, (std::vector<GenerationBackendID>{GenerationBackendID::localMLX}));
    std::unique_ptr<QWidget> host(column(300, {two}));
    host->show();
    saveScreenshots(*host, "backend-field");
}

TEST(GenerateFooter, TitlesHelpAndEnablingFollowTheState) {
    using B = GenerationBackendID;
    struct Case {
        GenerateFooterState state;
        const char* title;
        const char* help;
        bool enabled;
    };
    // The third value of a state makes the footer busy: the button is disabled and its title
    // depends on the backend. The fourth only changes the wording to the queue and leaves the
    // button enabled. With the first value false the button is disabled and the tooltip drops the
    // shortcut, giving the reason instead when there is one.
    const std::vector<Case> cases = {
        {{true, B::comfyUI, false, false, 1, std::nullopt}, "Generate", "Generate (Ctrl+\u21A9)", true},
        {{true, B::comfyUI, false, true, 1, std::nullopt}, "Add to Queue", "Add to Queue (Ctrl+\u21A9)", true},
        {{true, B::comfyUI, true, false, 1, std::nullopt}, "Sending\u2026", "Generate (Ctrl+\u21A9)", false},
        {{true, B::localMLX, true, false, 1, std::nullopt}, "Generating\u2026", "Generate (Ctrl+\u21A9)", false},
        {{false, B::comfyUI, false, false, 1, std::nullopt}, "Generate", "Generate", false},
        {{false, B::comfyUI, false, false, 1, QStringLiteral("Prompt is required.")}, "Generate", "Prompt is required.", false},
    };
    for (const Case& c : cases) {
        // A new footer for each case keeps one state from leaking into the next.
        GenerateFooter footer;
        footer.setState(c.state);
        EXPECT_EQ(footer.button()->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(footer.button()->toolTip(), QString::fromUtf8(c.help));
        EXPECT_EQ(footer.button()->isEnabled(), c.enabled);
    }
}

TEST(GenerateFooter, TheStepperStaysWithinOneToEightAndCtrlReturnGenerates) {
    auto* footer = new GenerateFooter;
    // Both spies must be connected before the first setState(), so that the counts below cover
    // everything the footer emits.
    QSignalSpy counts(footer, &GenerateFooter::imageCountChanged);
    QSignalSpy presses(footer, &GenerateFooter::generate);
    // An out-of-range count is clamped: 12 becomes 8 and stepping up stays there, then 0 becomes 1
    // and stepping down stays there.
    footer->setState({true, GenerationBackendID::comfyUI, false, false, 12, std::nullopt});
    EXPECT_EQ(footer->stepper()->value(), 8);
    footer->stepper()->step(1);
    EXPECT_EQ(footer->stepper()->value(), 8);
    footer->setState({true, GenerationBackendID::comfyUI, false, false, 0, std::nullopt});
    EXPECT_EQ(footer->stepper()->value(), 1);
    footer->stepper()->step(-1);
    EXPECT_EQ(footer->stepper()->value(), 1);
    footer->stepper()->step(1);
    // Only the last step, from 1 to 2, really changes the value by hand. A count of one shows that
    // setState() and the steps stopped at either end emit nothing.
    ASSERT_EQ(counts.count(), 1);
    EXPECT_EQ(counts.at(0).at(0).toInt(), 2);

    auto* disabled = new GenerateFooter;
    disabled->setState({false, GenerationBackendID::localMLX, false, false, 1, QStringLiteral("Choose a model.")});
    std::unique_ptr<QWidget> host(column(300, {footer, disabled}));
    host->show();
    QApplication::setActiveWindow(host.get());
    // Qt delivers window shortcuts only in the active window, so the key press must wait for
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    settle(*host);
    QTest::keyClick(footer->button(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(presses.count(), 1);
    QTest::mouseClick(disabled->button(), Qt::LeftButton);
    saveScreenshots(*host, "footers");
}

// A form whose scroll content is taller than its area, with a button below the area: Tab goes
// through the content's fields in their order, those scrolled out of sight included, and only then
// to the button, whichever way the content is scrolled.
TEST(FocusChain, ScrolledContentComesBeforeWhatStandsBelowItsArea) {
    // The form is on the stack and becomes the ancestor of every widget below through the layouts
    // and setWidget(), so it deletes them.
    QWidget form;
    auto* layout = new QVBoxLayout(&form);
    auto* top = new QPushButton(QStringLiteral("Above"));
    layout->addWidget(top);
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* fields = new QVBoxLayout(content);
    std::vector<QWidget*> rows;
    for (int i = 0; i < 12; ++i) {
        auto* row = new QPushButton(QStringLiteral("Field %1").arg(i + 1));
        // Twelve rows of at least 40 need 480 before spacing, more than the form's height of 320,
        // so the content has to scroll.
        row->setMinimumHeight(40);
        fields->addWidget(row);
        rows.push_back(row);
    }
    area->setWidget(content);
    layout->addWidget(area, 1);
    auto* below = new QPushButton(QStringLiteral("Generate"));
    layout->addWidget(below);
    form.resize(300, 320);
    form.show();
    QApplication::processEvents();
    // If everything fitted, no field would be out of sight and the order checks would prove
    // nothing.
    ASSERT_LT(area->viewport()->height(), content->height()) << "the content must not fit";

    // Fourteen stops are expected: the button above, the twelve fields and the button below. The
    // scroll area itself is not one of them.
    std::vector<QWidget*> expected{top};
    expected.insert(expected.end(), rows.begin(), rows.end());
    expected.push_back(below);
    for (const int scrolled : {0, 1}) {
        // Half way down, some fields lie above the visible part and others below it, level with or
        // past the lower button. An order taken from plain screen positions would then mix them
        // up.
        area->verticalScrollBar()->setValue(scrolled ? area->verticalScrollBar()->maximum() / 2 : 0);
        QApplication::processEvents();
        EXPECT_EQ(visualTabStops(&form), expected) << (scrolled ? "half scrolled" : "at the top");
    }
}
