#pragma once

// A keyboard shortcut as a value: a key and a set of modifiers, compared field by field. The
// application's named shortcuts are constants of app_shortcuts.h; the components only name a shortcut
// in their help texts (the copy button's "Copy Prompt (Ctrl+Shift+C)").

#include <QKeySequence>
#include <QString>

namespace vardel {

struct AppShortcut {
    Qt::Key key = Qt::Key_unknown;
    Qt::KeyboardModifiers modifiers;

    QKeySequence sequence() const { return QKeySequence(QKeyCombination(modifiers, key)); }
    // The shortcut as the desktop's menus write it ("Ctrl+Shift+C", "Space").
    QString displayText() const { return sequence().toString(QKeySequence::NativeText); }

    friend bool operator==(const AppShortcut& a, const AppShortcut& b) {
        return a.key == b.key && a.modifiers == b.modifiers;
    }
};

}  // namespace vardel
