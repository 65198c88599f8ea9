// The shortcut table: no two commands share a key, the texts are the desktop's, and each
// shortcut, put on an action of a real window, fires from its key press.
#include "Vardel/app/app_shortcuts.h"

#include <QAction>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <set>

namespace vardel {
namespace {

TEST(AppShortcutTest, NoTwoCommandsShareAShortcut) {
    std::set<int> seen;
    for (const AppShortcut& s : AppShortcuts::all)
        EXPECT_TRUE(seen.insert(QKeyCombination(s.modifiers, s.key).toCombined()).second) << s.displayText().toStdString();
    // Two shortcuts on one key differ by their modifiers alone.
    EXPECT_FALSE(AppShortcuts::openFolder == AppShortcuts::toggleOriginalSize);
    EXPECT_EQ(AppShortcuts::openFolder.key, AppShortcuts::toggleOriginalSize.key);
}

TEST(AppShortcutTest, DisplayTextsAreTheDesktopsNotation) {
    const std::pair<AppShortcut, const char*> cases[] = {
        {AppShortcuts::openFolder, "Ctrl+O"},       {AppShortcuts::exportItems, "Ctrl+Shift+E"},
        {AppShortcuts::librarySection, "Ctrl+Alt+1"}, {AppShortcuts::generate, "Ctrl+Return"},
        {AppShortcuts::help, "F1"},                 {AppShortcuts::quickLook, "Space"},
        {AppShortcuts::back, "Alt+Left"},           {AppShortcuts::zoomIn, "Ctrl+="},
        {AppShortcuts::settings, "Ctrl+,"},
    };
    for (const auto& [shortcut, text] : cases) EXPECT_EQ(shortcut.displayText().toStdString(), text);
}

TEST(AppShortcutTest, EveryShortcutTriggersItsActionInAWindow) {
    QWidget window;
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const AppShortcut& s : AppShortcuts::all) {
        QAction action(&window);
        action.setShortcut(s.sequence());
        action.setShortcutContext(Qt::WindowShortcut);
        window.addAction(&action);
        int fired = 0;
        QObject::connect(&action, &QAction::triggered, [&] { ++fired; });
        QTest::keyClick(&window, s.key, s.modifiers);
        EXPECT_EQ(fired, 1) << s.displayText().toStdString();
        window.removeAction(&action);
    }
}

}  // namespace
}  // namespace vardel
