#include "Vardel/app/app_undo_group.h"

#include <QCoreApplication>
#include <QUndoGroup>
#include <QUndoStack>

namespace vardel {

QUndoGroup& appUndoGroup() {
    // Owned by the application object, so it goes before the application does.
    static QUndoGroup* group = new QUndoGroup(QCoreApplication::instance());
    return *group;
}

void joinAppUndoGroup(QUndoStack& stack) { appUndoGroup().addStack(&stack); }

void activateInAppUndoGroup(QUndoStack& stack) {
    QUndoGroup& group = appUndoGroup();
    if (!group.stacks().contains(&stack)) group.addStack(&stack);
    group.setActiveStack(&stack);
}

}  // namespace vardel
