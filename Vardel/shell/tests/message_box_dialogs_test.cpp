// The program's message boxes: the quit question keeps its buttons while its text follows the jobs.
#include "Vardel/shell/message_box_dialogs.h"

#include "Vardel/support/testing/screenshots.h"

#include <QAbstractButton>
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

}  // namespace
}  // namespace vardel
