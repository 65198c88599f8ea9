// The copy button, status toasts and the overlay action bar.
#include "Vardel/components/copy_button.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/components/row_button.h"
#include "Vardel/components/status_toast.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_runs.h"
#include "Vardel/support/testing/qt_printers.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace vardel {
namespace {

// A timer driven by hand.
class ManualTimer final : public OneShotTimer {
public:
    // Shared between the timer and the test: the button takes its timer as a unique_ptr, so the
    // test keeps this state to read the counters and to fire the action by hand.
    struct State {
        int starts = 0;
        std::chrono::milliseconds interval{0};
        // Doubles as the pending flag: while it is empty nothing is scheduled, and isActive()
        // reports just that.
        std::function<void()> action;
    };
    explicit ManualTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void start(std::chrono::milliseconds interval, std::function<void()> action) override {
        // Counts every start, also one that replaces an action still pending, so two presses read
        // as 2 even if nothing fired between them.
        ++state_->starts;
        state_->interval = interval;
        state_->action = std::move(action);
    }
    // Drops only the action. The number of starts and the last interval stay readable after a
    // stop.
    void stop() override { state_->action = nullptr; }
    bool isActive() const override { return static_cast<bool>(state_->action); }

private:
    std::shared_ptr<State> state_;
};

// Stands in for the time running out. The action leaves the state before it is called, so the
// timer already reads as inactive while it runs, and an action that starts the timer again keeps
// its new entry. With nothing pending the call does nothing.
void fire(ManualTimer::State& state) {
    auto action = std::move(state.action);
    // A moved-from std::function has no specified content, so it has to be emptied by hand for
    // isActive() to answer false.
    state.action = nullptr;
    if (action) action();
}

TEST(CopyButtonTest, CopiedShowsAfterEachSuccessfulPressUntilTheLatestResetFires) {
    auto timer = std::make_shared<ManualTimer::State>();
    int copies = 0;
    CopyButton button("Prompt", AppShortcut{Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier},
                      [&] {
                          // Counts the presses apart from the copy itself. The returned result
                          // decides whether the confirmation appears.
                          ++copies;
                          return copyTextToClipboard("a cat");
                      },
                      nullptr, std::make_unique<ManualTimer>(timer));
    button.show();
    EXPECT_EQ(button.toolTip(), "Copy Prompt (Ctrl+Shift+C)");
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_TRUE(button.showsCopied());
    EXPECT_EQ(timer->interval, CopyButton::kConfirmation);
    QTest::mouseClick(&button, Qt::LeftButton);  // the second press replaces the pending reset
    EXPECT_EQ(copies, 2);
    // Two starts but one stored action: the second start overwrote the first, so the single fire
    // below is enough to end the confirmation.
    EXPECT_EQ(timer->starts, 2);
    EXPECT_TRUE(button.showsCopied());
    fire(*timer);
    EXPECT_FALSE(button.showsCopied());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "a cat");
    // The padding around the symbol takes the click too.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(copies, 3);
    // Without a shortcut the bracketed part of the tool tip is left out.
    EXPECT_EQ(CopyButton::helpText("Seed", std::nullopt), "Copy Seed");
}

TEST(CopyButtonTest, AFailedCopyShowsNoConfirmation) {
    auto timer = std::make_shared<ManualTimer::State>();
    // The action reports its failure by returning false; the clipboard is not involved.
    CopyButton button("Prompt", std::nullopt, [] { return false; }, nullptr, std::make_unique<ManualTimer>(timer));
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_FALSE(button.showsCopied());
    // A failed copy must leave the timer alone, as there is no confirmation to take back.
    EXPECT_EQ(timer->starts, 0);
}

TEST(CopyButtonTest, AButtonThatDisappearsKeepsItsConfirmationWithoutAPendingReset) {
    auto timer = std::make_shared<ManualTimer::State>();
    CopyButton button("Seed", std::nullopt, [] { return true; }, nullptr, std::make_unique<ManualTimer>(timer));
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    // Hidden while the reset is still pending, which is the case under test.
    button.hide();
    // fire() is not called in this test, so an empty action means that the button stopped its
    // timer.
    EXPECT_FALSE(timer->action);
    EXPECT_TRUE(button.showsCopied());
}

TEST(StatusToastTest, MovedToastsCountTheirItems) {
    // Only 1 takes the singular; 0 and 2 both read "items".
    EXPECT_EQ(StatusToast::moved(1, "Renders").message, "Moved 1 item to Renders");
    EXPECT_EQ(StatusToast::moved(0, "Renders").message, "Moved 0 items to Renders");
    EXPECT_EQ(StatusToast::moved(2, "My Folder").message, "Moved 2 items to My Folder");
    const StatusToast moved = StatusToast::moved(3, "A");
    EXPECT_TRUE(moved.offersUndo);
    EXPECT_FALSE(moved.showsSuccess);
    // The folder's name is already part of the message, so no separate bold name follows it.
    EXPECT_EQ(moved.emphasis, std::nullopt);
    EXPECT_EQ(moved.shownFile, std::nullopt);
    // Every toast is a new one.
    EXPECT_NE(StatusToast::moved(3, "A"), moved);
    // The same toast still equals itself, so the inequality above comes from the two being
    // separate toasts and not from a comparison that fails for everything.
    EXPECT_EQ(moved, moved);
}

TEST(StatusToastTest, ShowDismissesBeforeShowingAndUndoUndoesBeforeDismissing) {
    // One log for all three callbacks, because the test is about their order across buttons and
    // not only about how often each one runs.
    std::vector<std::string> calls;
    // Every optional part is filled in, so the view builds both buttons and the success mark. The
    // next test leaves them all out and gets null pointers.
    StatusToast toast("Upscaled", true, QString("cat.png"), true, StatusToast::ShownFile{"/p/cat.png", "cat.png"});
    StatusToastView view(
        toast, [&] { calls.push_back("undo"); },
        [&](const StatusToast::ShownFile& file) { calls.push_back("show " + file.path.toStdString()); },
        [&] { calls.push_back("dismiss"); });
    view.show();
    ASSERT_NE(view.showButton(), nullptr);
    ASSERT_NE(view.undoButton(), nullptr);
    ASSERT_NE(view.successMark(), nullptr);
    // Show, then Undo, then the dismiss button, in that order.
    EXPECT_LT(view.showButton()->x(), view.undoButton()->x());
    EXPECT_LT(view.undoButton()->x(), view.dismissButton()->x());
    QTest::mouseClick(view.showButton(), Qt::LeftButton);
    QTest::mouseClick(view.undoButton(), Qt::LeftButton);
    QTest::mouseClick(view.dismissButton(), Qt::LeftButton);
    // Three clicks give five entries: Show logs "dismiss" and then "show /p/cat.png", Undo logs
    // "undo" and then "dismiss", and the dismiss button logs a single "dismiss".
    EXPECT_EQ(calls, (std::vector<std::string>{"dismiss", "show /p/cat.png", "undo", "dismiss", "dismiss"}));
    EXPECT_EQ(view.dismissButton()->accessibleName(), "Dismiss");
    EXPECT_EQ(view.dismissButton()->toolTip(), "Dismiss");
    // The message, then one space and the name in bold.
    const auto& runs = view.messageLabel()->runs();
    // Stops the test on another count, since the lines below index both runs.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].text, "Upscaled");
    // The separating space belongs to the bold run, so the first run is exactly the message.
    EXPECT_EQ(runs[1].text, " cat.png");
    EXPECT_EQ(runs[1].font.weight(), QFont::Bold);
    EXPECT_NE(runs[0].font.weight(), QFont::Bold);
}

TEST(StatusToastTest, AToastWithoutButtonsHasOnlyItsMessageAndTheDismissButton) {
    // No button is pressed in this test, so empty callbacks are enough.
    StatusToastView view(StatusToast("None of the selected items is a still image, so there is nothing to upscale.", false,
                                     std::nullopt, false, std::nullopt),
                         {}, {}, {});
    EXPECT_EQ(view.showButton(), nullptr);
    EXPECT_EQ(view.undoButton(), nullptr);
    EXPECT_EQ(view.successMark(), nullptr);
    EXPECT_NE(view.dismissButton(), nullptr);
    EXPECT_EQ(runsText(view.messageLabel()->runs()),
              "None of the selected items is a still image, so there is nothing to upscale.");
}

TEST(TextRunsTest, ALongLineIsCutInItsMiddleAtWholeCharacters) {
    QFont regular = QApplication::font();
    QFont bold = regular;
    bold.setBold(true);
    const std::vector<TextRun> runs{{"Moved a great many files into the folder", regular}, {" final-render-0042.png", bold}};
    const qreal full = runsWidth(runs);
    // With room to spare the runs come back unchanged, fonts included.
    EXPECT_EQ(elideRunsInMiddle(runs, full + 1), runs);
    const std::vector<TextRun> cut = elideRunsInMiddle(runs, full / 2);
    const QString text = runsText(cut);
    // The limit covers the whole result, the ellipsis too.
    EXPECT_LE(runsWidth(cut), full / 2);
    EXPECT_TRUE(text.contains(QChar(0x2026)));
    EXPECT_TRUE(text.startsWith("Moved"));
    EXPECT_TRUE(text.endsWith(".png"));  // the end is kept, in bold
    EXPECT_EQ(cut.back().font, bold);
    // Emoji are never split.
    const std::vector<TextRun> emoji{{QString::fromUtf8("🐈‍⬛🐈‍⬛🐈‍⬛🐈‍⬛🐈‍⬛🐈‍⬛🐈‍⬛🐈‍⬛🐈‍⬛🐈‍⬛"), regular}};
    const QString cutEmoji = runsText(elideRunsInMiddle(emoji, runsWidth(emoji) / 2));
    // One cat is a single visible character of 4 UTF-16 units: 2 for the animal, 1 joiner and 1
    // square. Taking off the ellipsis must leave a multiple of 4, so four cats give 17 - 1 = 16
    // and pass. A cat cut in two would leave a remainder.
    EXPECT_EQ((cutEmoji.size() - 1) % QString::fromUtf8("🐈‍⬛").size(), 0);
    EXPECT_TRUE(elideRunsInMiddle({}, 10).empty());
}

// The first action keeps the pointer it is given, so the caller's counter has to outlive the bar.
// The second action does nothing.
std::vector<OverlayActionBarItem> actions(int* ran) {
    return {{"Use as Starting Image", "photo.badge.plus", "Start a new generation from this image", [ran] { ++*ran; }},
            {"Upscale", "arrow.up.left.and.arrow.down.right", "Make a larger copy", [] {}}};
}

TEST(OverlayActionBarTest, BelowItsFullWidthTheBarShowsOnlySymbols) {
    int ran = 0;
    QMenu more;
    more.addAction("Reveal");
    OverlayActionBar bar("Image actions", actions(&ran), &more);
    ASSERT_NE(bar.moreButton(), nullptr);
    // Exactly the full width still shows the titles; one pixel less, further down, hides them.
    bar.resize(bar.fullWidth(), 28);
    bar.show();
    EXPECT_TRUE(bar.showsTitles());
    EXPECT_EQ(bar.buttons()[0]->toolTip(), "Start a new generation from this image");
    bar.resize(bar.fullWidth() - 1, 28);
    // Lets events posted by the resize run before the bar is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(bar.showsTitles());
    // With its title hidden, a button gives the title as its tool tip in place of the longer help
    // text.
    EXPECT_EQ(bar.buttons()[0]->toolTip(), "Use as Starting Image");
    EXPECT_EQ(bar.buttons()[0]->accessibleName(), "Use as Starting Image");
    // A compact pill is 12 + symbol + 12 wide.
    EXPECT_EQ(bar.buttons()[0]->width(), bar.buttons()[0]->widthFor(false));
    EXPECT_EQ(bar.moreButton()->toolTip(), "More");
    EXPECT_EQ(bar.moreButton()->accessibleName(), "More Actions");
    bar.resize(bar.fullWidth() + 40, 28);
    QCoreApplication::processEvents();
    EXPECT_TRUE(bar.showsTitles());
    // The click comes after the bar has gone compact and back, so the action must have survived
    // both changes.
    QTest::mouseClick(bar.buttons()[0], Qt::LeftButton);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(bar.accessibleName(), "Image actions");

    OverlayActionBar plain("Actions", actions(&ran));
    EXPECT_EQ(plain.moreButton(), nullptr);
    EXPECT_LT(plain.compactWidth(), plain.fullWidth());
}

TEST(OverlayBarButtonTest, TheToolTipNamesTheShortcut) {
    // 0x2212 is the real minus sign, not the keyboard's hyphen, and must reach the tool tip
    // unchanged.
    OverlayBarButton button("minus", "Zoom Out", QString("Ctrl+") + QChar(0x2212), 28);
    EXPECT_EQ(button.toolTip(), QString("Zoom Out (Ctrl+") + QChar(0x2212) + ")");
    EXPECT_EQ(button.accessibleName(), "Zoom Out");
    EXPECT_EQ(button.sizeHint(), QSize(28, 28));
}

struct RowStyleCase {
    RowButton::Style style;
    double normalAlpha;
    double pressedAlpha;
};

TEST(RowButtonTest, PressedLooksAndDisabledOpacity) {
    const QPalette p = QApplication::palette();
    const RowStyleCase cases[] = {{RowButton::Style::prominent, 1.0, 0.75},
                                  {RowButton::Style::destructive, 0.12, 0.2},
                                  {RowButton::Style::compactDestructive, 0.12, 0.2}};
    for (const RowStyleCase& c : cases) {
        // These three styles have a fill in both states, so the optional is read without a check;
        // the secondary style has none until it is pressed and is tested apart. The tolerance
        // allows for rounding: in 8 bits 0.12 becomes 31/255, about 0.1216.
        EXPECT_NEAR(RowButton::backgroundFill(c.style, false, p)->alphaF(), c.normalAlpha, 0.01);
        EXPECT_NEAR(RowButton::backgroundFill(c.style, true, p)->alphaF(), c.pressedAlpha, 0.01);
    }
    EXPECT_EQ(RowButton::backgroundFill(RowButton::Style::secondary, false, p), std::nullopt);
    EXPECT_NEAR(RowButton::backgroundFill(RowButton::Style::secondary, true, p)->alphaF(), 0.08, 0.01);
    // A compact button keeps its width; a regular one takes the row's.
    RowButton compact("Trash", RowButton::Style::compactDestructive, 22);
    RowButton regular("Move to Trash", RowButton::Style::destructive, 32);
    EXPECT_EQ(compact.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(regular.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    // Disabled: drawn at 40 %.
    RowButton apply("Apply", RowButton::Style::prominent, 32);
    apply.resize(120, 32);
    // Halfway across and 4 pixels below the top edge, to compare the button's fill and not its
    // title. The same point is read again once the button is disabled.
    const QColor enabled = apply.grab().toImage().pixelColor(60, 4);
    apply.setEnabled(false);
    const QColor disabled = apply.grab().toImage().pixelColor(60, 4);
    EXPECT_NE(enabled, disabled);
    int clicks = 0;
    QObject::connect(&regular, &QAbstractButton::clicked, [&] { ++clicks; });
    regular.resize(200, 32);
    regular.show();
    QTest::mouseClick(&regular, Qt::LeftButton, {}, QPoint(3, 16));  // the padding takes clicks
    EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace vardel
