#pragma once

// Undo steps of a project window on its QUndoStack. A step is two handlers, one for undo and one
// for redo; most changes are made before their step is pushed, so the first redo that the stack
// runs on push is skipped. A step may name a target: withdrawing the target turns every step of it
// into an obsolete no-op, and those at the top of the stack leave it at once (the others leave it
// when the stack reaches them, without doing anything). GUI thread only.

#include <QString>
#include <QUndoCommand>

#include <functional>
#include <memory>

class QUndoStack;

namespace vardel {

// What steps can be withdrawn by (a rename's record, a revert's chain).
class UndoTarget {
public:
    virtual ~UndoTarget() = default;
    bool isWithdrawn() const { return withdrawn_; }

private:
    friend void removeUndoActions(QUndoStack* stack, const std::shared_ptr<UndoTarget>& target);
    bool withdrawn_ = false;
};

class WindowUndoCommand : public QUndoCommand {
public:
    using Handler = std::function<void()>;

    WindowUndoCommand(const QString& actionName, Handler undo, Handler redo, bool skipFirstRedo,
                      std::shared_ptr<UndoTarget> target = {});

    void undo() override;
    void redo() override;
    const UndoTarget* target() const { return target_.get(); }

private:
    bool withdrawn();

    Handler undo_;
    Handler redo_;
    bool skipNextRedo_;
    std::shared_ptr<UndoTarget> target_;
};

// Pushes a step; nothing without a stack. skipFirstRedo: the change is already made.
void pushUndoStep(QUndoStack* stack, const QString& actionName, WindowUndoCommand::Handler undo,
                  WindowUndoCommand::Handler redo, bool skipFirstRedo = true, std::shared_ptr<UndoTarget> target = {});

// Withdraws every step of the target (also steps pushed later with it).
void removeUndoActions(QUndoStack* stack, const std::shared_ptr<UndoTarget>& target);

}  // namespace vardel
