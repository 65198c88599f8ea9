#include "Vardel/app/base/app_shortcut.h"
#include "Vardel/support/testing/qt_printers.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(AppShortcutTest, DisplayTextAndEquality) {
    const AppShortcut copyPrompt{Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier};
    EXPECT_EQ(copyPrompt.displayText(), "Ctrl+Shift+C");
    EXPECT_EQ((AppShortcut{Qt::Key_Space, {}}).displayText(), "Space");
    const AppShortcut open{Qt::Key_O, Qt::ControlModifier};
    const AppShortcut originalSize{Qt::Key_O, Qt::ControlModifier | Qt::AltModifier};
    EXPECT_FALSE(open == originalSize);
    EXPECT_TRUE(open == (AppShortcut{Qt::Key_O, Qt::ControlModifier}));
}

}  // namespace
}  // namespace vardel
