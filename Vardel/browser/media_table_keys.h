#pragma once

// Which key presses the library table takes while it has focus: the grid's key table (the same
// rating rule and the same conditions), without the arrows and select-all, which stay with the
// table's own row navigation, and with Backspace as a second delete key. Decided at once from the
// state of the moment; the caller runs the command after the key event has returned (Quick Look
// at once).

#include <QString>
#include <Qt>

#include <optional>

namespace vardel {

struct TableKeyCommand {
    enum class Kind {
        openSelection,    // the selected folder row, else the first selected media in display order
        toggleQuickLook,
        setRating,        // 0 to 5 for the selected media
        clearSelection,   // the folder row and the media
        moveToTrash,
    };
    Kind kind;
    int rating = 0;
    friend bool operator==(const TableKeyCommand&, const TableKeyCommand&) = default;
};

std::optional<TableKeyCommand> tableKeyCommand(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                               bool hasMediaSelection, bool hasFolderSelection);

}  // namespace vardel
