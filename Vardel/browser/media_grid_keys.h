#pragma once

// Which key presses the media grid takes while it has focus, and what each asks for. The decision
// is made at once from the state at the moment of the press; the caller runs the command after the
// key event has returned (Space at once). An ignored key goes on to the rest of the window. Ctrl
// stands where the grid's shortcuts use the command key.

#include <QString>
#include <Qt>

#include <optional>

namespace vardel {

struct GridKeyState {
    bool hasMediaSelection = false;
    bool hasFolderSelection = false;  // a folder tile is selected
    int columnCount = 1;              // the columns the grid lays out now
};

struct GridKeyCommand {
    enum class Kind {
        openFolder,         // enter the selected folder tile (and clear that tile's selection)
        openFirstSelected,  // open the selected media earliest in display order
        toggleQuickLook,
        move,               // by step, extending the selection when extend is set
        setRating,          // rating 0 to 5 for the selection; 0 clears it
        selectAll,
        clearFolderSelection,
        clearSelection,
        moveToTrash,
    };
    explicit GridKeyCommand(Kind k, int moveStep = 0, bool extending = false, int stars = 0)
        : kind(k), step(moveStep), extend(extending), rating(stars) {}

    Kind kind;
    int step = 0;
    bool extend = false;
    int rating = 0;

    friend bool operator==(const GridKeyCommand&, const GridKeyCommand&) = default;
};

// A key press: the key, its modifiers and its text. Absent: the key is ignored.
std::optional<GridKeyCommand> gridKeyCommand(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                             const GridKeyState& state);

}  // namespace vardel
