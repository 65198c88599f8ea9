// The program's message boxes: the quit question keeps its buttons while its text follows the jobs.
#include "Vardel/shell/message_box_dialogs.h"

#include "Vardel/support/testing/qt_printers.h"
#include "Vardel/support/testing/screenshots.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace vardel {
namespace {

QStringList buttonTexts(const QMessageBox& box) {
    QStringList texts;
    for (QAbstractButton* b : box.buttons()) texts << b->text();
    return texts;
}

TEST(MessageBoxDialogsTest, TheQuitQuestionsTextIsReplacedInPlace) {
    MessageBoxDialogs dialogs;
    std::optional<bool> answer;
    dialogs.confirmQuit(quitPromptMessage(7, 0), [&](bool quit) { answer = quit; });
    QPointer<QMessageBox> box = dialogs.quitQuestion();
    ASSERT_TRUE(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.data()));
    EXPECT_EQ(box->text(), "Quit Vardel?");
    EXPECT_EQ(box->informativeText(), "7 local generations will be cancelled.");
    const QStringList buttons = buttonTexts(*box);
    test::saveScreenshots(*box, "quit-question-7");

    dialogs.updateQuitQuestion(quitPromptMessage(5, 0));
    EXPECT_EQ(box->informativeText(), "5 local generations will be cancelled.");
    dialogs.updateQuitQuestion(quitPromptMessage(0, 0));
    EXPECT_EQ(box->informativeText(), "No generations are running any more.");
    test::saveScreenshots(*box, "quit-question-none-left");
    EXPECT_EQ(buttonTexts(*box), buttons) << "the same buttons in the same order";
    EXPECT_EQ(buttons, (QStringList{"Quit", "Cancel"}));
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), "Quit");
    EXPECT_FALSE(answer);

    // "Quit" is still the answer that counts as consent, and the box goes with it.
    box->defaultButton()->click();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(box);
    EXPECT_EQ(dialogs.quitQuestion(), nullptr);
    dialogs.updateQuitQuestion(quitPromptMessage(1, 0));  // nothing open: nothing happens
}

// Where each button stands in the box, and the box's size.
struct Placement {
    QStringList buttons;  // "x,y w×h" in the box's coordinates
    QSize box;
    QPoint title;  // the top left of the main text
    QPoint details;  // the top left of the first line of the informative text
};

QPoint textTopLeft(const QMessageBox& box, const char* name) {
    const auto* label = box.findChild<QLabel*>(QString::fromLatin1(name));
    if (!label) return {-1, -1};
    // Where the label draws its text: in its contents rectangle, placed by its alignment.
    const int wrap = label->wordWrap() ? int(Qt::TextWordWrap) : 0;
    const QRect drawn =
        label->fontMetrics().boundingRect(label->contentsRect(), int(label->alignment()) | wrap, label->text());
    return label->mapTo(&box, drawn.topLeft());
}

Placement placement(const QMessageBox& box) {
    Placement p{{}, box.size(), textTopLeft(box, "qt_msgbox_label"), textTopLeft(box, "qt_msgbox_informativelabel")};
    for (QAbstractButton* b : box.buttons()) {
        const QPoint at = b->mapTo(&box, QPoint());
        p.buttons << QStringLiteral("%1,%2 %3×%4").arg(at.x()).arg(at.y()).arg(b->width()).arg(b->height());
    }
    return p;
}

TEST(MessageBoxDialogsTest, TheQuitQuestionsButtonsStayWhereTheyAreAsItsTextShortens) {
    // The note on ComfyUI jobs takes several lines; when they end, or as the count's texts wrap to
    // fewer lines, the box must not shrink and move its buttons from under a pointer on its way.
    MessageBoxDialogs dialogs;
    dialogs.confirmQuit(quitPromptMessage(3, 2), [](bool) {});
    QPointer<QMessageBox> box = dialogs.quitQuestion();
    ASSERT_TRUE(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.data()));
    QApplication::processEvents();
    Placement previous = placement(*box);
    ASSERT_EQ(previous.buttons.size(), 2);
    // "1 ComfyUI generation will not be cancelled." may wrap to a line more: the box grows for it.
    for (const auto& [local, comfy] : std::vector<std::pair<int, int>>{{3, 1}, {3, 0}, {2, 0}, {1, 0}, {0, 0}}) {
        const QString text = quitPromptMessage(local, comfy);
        dialogs.updateQuitQuestion(text);
        QApplication::processEvents();
        EXPECT_EQ(box->informativeText(), text);
        const Placement now = placement(*box);
        EXPECT_GE(now.box.height(), previous.box.height()) << text.toStdString();
        EXPECT_GE(now.box.width(), previous.box.width()) << text.toStdString();
        if (now.box == previous.box) {
            EXPECT_EQ(now.buttons, previous.buttons) << text.toStdString();
        }
        // The texts stay at the top: the room kept goes below them.
        EXPECT_EQ(now.title, previous.title) << text.toStdString();
        EXPECT_EQ(now.details, previous.details) << text.toStdString();
        previous = now;
    }
    test::saveScreenshots(*box, "quit-question-after-comfyui");
    box->close();
}

TEST(MessageBoxDialogsTest, TheQuitQuestionGrowsForALongerText) {
    // The size a box asking with the longer text from the start has.
    const QString longer = quitPromptMessage(1, 2);
    QSize fresh;
    {
        MessageBoxDialogs dialogs;
        dialogs.confirmQuit(longer, [](bool) {});
        QPointer<QMessageBox> box = dialogs.quitQuestion();
        ASSERT_TRUE(box);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.data()));
        QApplication::processEvents();
        fresh = box->size();
        box->close();
    }
    MessageBoxDialogs dialogs;
    dialogs.confirmQuit(quitPromptMessage(1, 0), [](bool) {});
    QPointer<QMessageBox> box = dialogs.quitQuestion();
    ASSERT_TRUE(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.data()));
    QApplication::processEvents();
    dialogs.updateQuitQuestion(longer);
    QApplication::processEvents();
    const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), longer);
    // All of the text is shown, above the buttons.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    const int labelBottom = label->mapTo(box.data(), QPoint(0, label->height())).y();
    for (QAbstractButton* b : box->buttons()) EXPECT_LE(labelBottom, b->mapTo(box.data(), QPoint()).y());
    // Laid out as a box that asked with it from the start, not squeezed into the shorter text's width.
    EXPECT_EQ(box->size(), fresh);
    test::saveScreenshots(*box, "quit-question-grown");
    box->close();
}

}  // namespace
}  // namespace vardel
