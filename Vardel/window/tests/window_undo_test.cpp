// Undo steps on a QUndoStack: the skipped first redo, withdrawn targets, and the application's
// undo group that the windows' stacks join.

#include "Vardel/app/app_undo_group.h"
#include "Vardel/window/window_undo.h"

#include <QUndoGroup>
#include <QUndoStack>

#include <gtest/gtest.h>

namespace vardel {
namespace {

struct Log {
    std::vector<std::string> calls;
    WindowUndoCommand::Handler call(std::string name) {
        return [this, name] { calls.push_back(name); };
    }
};

TEST(WindowUndo, AChangeMadeBeforeItsStepIsNotMadeAgainOnPush) {
    QUndoStack stack;
    Log log;
    pushUndoStep(&stack, QStringLiteral("Set Rating"), log.call("undo"), log.call("redo"));
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(stack.undoText(), QStringLiteral("Set Rating"));
    stack.undo();
    stack.redo();
    stack.undo();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"undo", "redo", "undo"}));
    // A step whose change is its first redo runs it on push.
    pushUndoStep(&stack, QStringLiteral("Move"), log.call("undo 2"), log.call("redo 2"), false);
    EXPECT_EQ(log.calls.back(), "redo 2");
    // Without a stack nothing happens.
    pushUndoStep(nullptr, QStringLiteral("Move"), log.call("x"), log.call("y"), false);
    EXPECT_EQ(log.calls.back(), "redo 2");
}

TEST(WindowUndo, AWithdrawnTargetsStepsLeaveTheStackWithoutRunning) {
    QUndoStack stack;
    Log log;
    auto rename = std::make_shared<UndoTarget>();
    pushUndoStep(&stack, QStringLiteral("Set Rating"), log.call("rating undo"), log.call("rating redo"));
    pushUndoStep(&stack, QStringLiteral("Rename"), log.call("rename undo"), log.call("rename redo"), true, rename);
    ASSERT_EQ(stack.count(), 2);
    // On top: gone at once; the menu offers the step below.
    removeUndoActions(&stack, rename);
    EXPECT_EQ(stack.count(), 1);
    EXPECT_EQ(stack.undoText(), QStringLiteral("Set Rating"));
    EXPECT_TRUE(log.calls.empty());
    // A withdrawn target takes no new steps.
    pushUndoStep(&stack, QStringLiteral("Rename"), log.call("late undo"), log.call("late redo"), true, rename);
    EXPECT_EQ(stack.count(), 1);

    // Below the top, or undone already (in the redo part): no-ops that leave as they are reached.
    auto revert = std::make_shared<UndoTarget>();
    pushUndoStep(&stack, QStringLiteral("Revert to File Metadata"), log.call("revert undo"), log.call("revert redo"),
                 true, revert);
    pushUndoStep(&stack, QStringLiteral("Move"), log.call("move undo"), log.call("move redo"));
    removeUndoActions(&stack, revert);
    EXPECT_EQ(stack.count(), 3);
    stack.undo();
    stack.undo();
    EXPECT_EQ(log.calls, std::vector<std::string>{"move undo"});
    EXPECT_EQ(stack.count(), 2);
    stack.undo();
    EXPECT_EQ(log.calls.back(), "rating undo");

    auto later = std::make_shared<UndoTarget>();
    QUndoStack second;
    pushUndoStep(&second, QStringLiteral("Rename"), log.call("a"), log.call("b"), true, later);
    second.undo();
    EXPECT_EQ(second.redoText(), QStringLiteral("Rename"));
    removeUndoActions(&second, later);
    EXPECT_EQ(second.count(), 0) << "the redo offer goes too";
}

TEST(WindowUndo, TheActiveWindowsStackIsTheGroupsActiveStack) {
    auto first = std::make_unique<QUndoStack>();
    auto second = std::make_unique<QUndoStack>();
    joinAppUndoGroup(*first);
    joinAppUndoGroup(*second);
    Log log;
    pushUndoStep(first.get(), QStringLiteral("Set Rating"), log.call("first undo"), log.call("first redo"));
    pushUndoStep(second.get(), QStringLiteral("Move"), log.call("second undo"), log.call("second redo"));
    activateInAppUndoGroup(*second);
    EXPECT_EQ(appUndoGroup().undoText(), QStringLiteral("Move"));
    appUndoGroup().undo();
    EXPECT_EQ(log.calls, std::vector<std::string>{"second undo"});
    activateInAppUndoGroup(*first);
    EXPECT_EQ(appUndoGroup().undoText(), QStringLiteral("Set Rating"));
    first.reset();
    EXPECT_FALSE(appUndoGroup().stacks().contains(nullptr));
    EXPECT_EQ(appUndoGroup().stacks().size(), 1);
    second.reset();
    EXPECT_TRUE(appUndoGroup().stacks().isEmpty());
}

}  // namespace
}  // namespace vardel
