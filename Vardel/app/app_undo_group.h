#pragma once

// The application's one undo group: every project window's undo stack joins it, and the stack of
// the window that was activated last is the group's active one, so that the Edit menu's Undo and
// Redo act on the focused project window. Made on first use; GUI thread only.

class QUndoGroup;
class QUndoStack;

namespace vardel {

QUndoGroup& appUndoGroup();

// Adds the stack to the group (a stack leaves it when it is destroyed).
void joinAppUndoGroup(QUndoStack& stack);
// Makes the stack the group's active one.
void activateInAppUndoGroup(QUndoStack& stack);

}  // namespace vardel
