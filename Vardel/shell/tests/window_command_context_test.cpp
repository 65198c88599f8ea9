// A window's command context: found from any widget of the window, the active window's context is
// the one menus act on, replacing a context leaves one, and the picker's project actions come in
// the File menu's order.
#include "Vardel/app/window_command_context.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QUndoStack>
#include <QWidget>

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(WindowCommandContextTest, TheContextIsFoundFromTheWindowsWidgetsAndFollowsTheActiveWindow) {
    QWidget picker, project;
    auto* field = new QWidget(&picker);
    auto* pickerContext = new WindowCommandContext(&picker);
    auto* projectContext = new WindowCommandContext(&project);
    QUndoStack undo;
    projectContext->setProjectUndoStack(&undo);
    int openFolderCalls = 0;
    pickerContext->setOpenFolder([&] { ++openFolderCalls; });

    EXPECT_EQ(WindowCommandContext::of(field), pickerContext);
    EXPECT_EQ(WindowCommandContext::of(&project), projectContext);
    EXPECT_EQ(pickerContext->projectUndoStack(), nullptr);
    EXPECT_EQ(projectContext->projectUndoStack(), &undo);
    EXPECT_FALSE(projectContext->openFolder());

    for (QWidget* w : {&picker, &project}) {
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    QApplication::setActiveWindow(&picker);
    ASSERT_EQ(WindowCommandContext::active(), pickerContext);
    WindowCommandContext::active()->openFolder()();
    EXPECT_EQ(openFolderCalls, 1);
    QApplication::setActiveWindow(&project);
    EXPECT_EQ(WindowCommandContext::active(), projectContext);

    // A new context replaces the window's old one.
    QSignalSpy destroyed(pickerContext, &QObject::destroyed);
    auto* replacement = new WindowCommandContext(&picker);
    EXPECT_EQ(WindowCommandContext::of(field), replacement);
    EXPECT_TRUE(destroyed.wait(1000));
}

TEST(WindowCommandContextTest, PickerActionsAreOfferedInTheFileMenuOrder) {
    PickerProjectActions actions;
    actions.available = {ProjectCardAction::relink, ProjectCardAction::copyPath, ProjectCardAction::open,
                         ProjectCardAction::rename, ProjectCardAction::remove, ProjectCardAction::unpin};
    const std::vector<ProjectCardAction> expected{ProjectCardAction::rename, ProjectCardAction::unpin,
                                                  ProjectCardAction::copyPath, ProjectCardAction::relink};
    EXPECT_EQ(actions.fileMenuItems(), expected);
    EXPECT_EQ(title(ProjectCardAction::showInFinder), "Show in File Manager");
    EXPECT_EQ(title(ProjectCardAction::relink), "Locate…");
}

}  // namespace
}  // namespace vardel
