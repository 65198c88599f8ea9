#include "Vardel/window/window_undo.h"

#include <QUndoStack>

namespace vardel {

WindowUndoCommand::WindowUndoCommand(const QString& actionName, Handler undo, Handler redo, bool skipFirstRedo,
                                     std::shared_ptr<UndoTarget> target)
    : QUndoCommand(actionName), undo_(std::move(undo)), redo_(std::move(redo)), skipNextRedo_(skipFirstRedo),
      target_(std::move(target)) {}

bool WindowUndoCommand::withdrawn() {
    if (!target_ || !target_->isWithdrawn()) return false;
    setObsolete(true);
    return true;
}

void WindowUndoCommand::undo() {
    if (withdrawn()) return;
    if (undo_) undo_();
}

void WindowUndoCommand::redo() {
    if (std::exchange(skipNextRedo_, false)) return;
    if (withdrawn()) return;
    if (redo_) redo_();
}

void pushUndoStep(QUndoStack* stack, const QString& actionName, WindowUndoCommand::Handler undo,
                  WindowUndoCommand::Handler redo, bool skipFirstRedo, std::shared_ptr<UndoTarget> target) {
    if (!stack) return;
    if (target && target->isWithdrawn()) return;
    stack->push(new WindowUndoCommand(actionName, std::move(undo), std::move(redo), skipFirstRedo, std::move(target)));
}

void removeUndoActions(QUndoStack* stack, const std::shared_ptr<UndoTarget>& target) {
    if (!target) return;
    target->withdrawn_ = true;
    if (!stack) return;
    for (int i = 0; i < stack->count(); ++i) {
        const auto* step = dynamic_cast<const WindowUndoCommand*>(stack->command(i));
        // The stack hands its steps out as const; marking one obsolete is the stack's own protocol.
        if (step && step->target() == target.get()) const_cast<WindowUndoCommand*>(step)->setObsolete(true);
    }
    // An obsolete step is dropped by the stack without running it; those at the top go now, so
    // the menu no longer offers them.
    while (stack->index() > 0 && stack->command(stack->index() - 1)->isObsolete()) stack->undo();
    while (stack->index() < stack->count() && stack->command(stack->index())->isObsolete()) stack->redo();
}

}  // namespace vardel
