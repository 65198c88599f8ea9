#include "Vardel/browser/media_grid_keys.h"

namespace vardel {

std::optional<GridKeyCommand> gridKeyCommand(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                             const GridKeyState& state) {
    using Kind = GridKeyCommand::Kind;
    // The keypad flag says where a key is, not which one: it changes no decision.
    modifiers.setFlag(Qt::KeypadModifier, false);
    const bool plain = !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!state.hasMediaSelection && state.hasFolderSelection) return GridKeyCommand{Kind::openFolder};
        if (state.hasMediaSelection) return GridKeyCommand{Kind::openFirstSelected};
        return std::nullopt;
    case Qt::Key_Space:
        if (state.hasMediaSelection) return GridKeyCommand{Kind::toggleQuickLook};
        return std::nullopt;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (!plain) return std::nullopt;
        const int rowStep = state.columnCount >= 2 ? state.columnCount : 1;
        int step = 0;
        switch (key) {
        case Qt::Key_Left: step = -1; break;
        case Qt::Key_Right: step = 1; break;
        case Qt::Key_Up: step = -rowStep; break;
        default: step = rowStep; break;
        }
        return GridKeyCommand{Kind::move, step, modifiers.testFlag(Qt::ShiftModifier)};
    }
    case Qt::Key_Escape:
        if (!state.hasMediaSelection && state.hasFolderSelection) return GridKeyCommand{Kind::clearFolderSelection};
        if (state.hasMediaSelection) return GridKeyCommand{Kind::clearSelection};
        return std::nullopt;
    case Qt::Key_Delete:
        return GridKeyCommand{Kind::moveToTrash};
    case Qt::Key_A:
        // Exactly Ctrl: with Shift, Alt or Meta as well the key is someone else's.
        if ((modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier)) ==
            Qt::KeyboardModifiers(Qt::ControlModifier))
            return GridKeyCommand{Kind::selectAll};
        return std::nullopt;
    default: break;
    }
    if (!plain || text.isEmpty()) return std::nullopt;
    const QChar first = text.at(0);
    if (first < QLatin1Char('0') || first > QLatin1Char('5')) return std::nullopt;
    if (!state.hasMediaSelection) return std::nullopt;
    return GridKeyCommand{Kind::setRating, 0, false, first.unicode() - u'0'};
}

}  // namespace vardel
