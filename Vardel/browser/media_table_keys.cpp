#include "Vardel/browser/media_table_keys.h"

#include "Vardel/browser/media_grid_keys.h"

namespace vardel {

std::optional<TableKeyCommand> tableKeyCommand(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                               bool hasMediaSelection, bool hasFolderSelection) {
    using Kind = TableKeyCommand::Kind;
    if (key == Qt::Key_Backspace) key = Qt::Key_Delete;
    GridKeyState state;
    state.hasMediaSelection = hasMediaSelection;
    state.hasFolderSelection = hasFolderSelection;
    const auto grid = gridKeyCommand(key, modifiers, text, state);
    if (!grid) return std::nullopt;
    switch (grid->kind) {
    case GridKeyCommand::Kind::openFolder:
    case GridKeyCommand::Kind::openFirstSelected: return TableKeyCommand{Kind::openSelection};
    case GridKeyCommand::Kind::toggleQuickLook: return TableKeyCommand{Kind::toggleQuickLook};
    case GridKeyCommand::Kind::setRating: return TableKeyCommand{Kind::setRating, grid->rating};
    case GridKeyCommand::Kind::clearFolderSelection:
    case GridKeyCommand::Kind::clearSelection: return TableKeyCommand{Kind::clearSelection};
    case GridKeyCommand::Kind::moveToTrash: return TableKeyCommand{Kind::moveToTrash};
    case GridKeyCommand::Kind::move:
    case GridKeyCommand::Kind::selectAll: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vardel
