#include "Vardel/browser/filmstrip_keys.h"

#include <algorithm>
#include <cmath>

namespace vardel {

std::optional<FilmstripKeyCommand> filmstripKeyCommand(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                                       bool hasPlayer, bool isSelectMode) {
    using Kind = FilmstripKeyCommand::Kind;
    modifiers.setFlag(Qt::KeypadModifier, false);
    const bool option = modifiers & Qt::AltModifier;
    switch (key) {
    case Qt::Key_Up: return FilmstripKeyCommand{Kind::step, -1};
    case Qt::Key_Down: return FilmstripKeyCommand{Kind::step, 1};
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const int step = key == Qt::Key_Left ? -1 : 1;
        if (!option) return FilmstripKeyCommand{Kind::step, step};
        if (!hasPlayer) return std::nullopt;
        return FilmstripKeyCommand{Kind::frameStep, step};
    }
    case Qt::Key_Space:
        if (!hasPlayer) return std::nullopt;
        return FilmstripKeyCommand{Kind::togglePlayback};
    case Qt::Key_Escape:
        if (!isSelectMode) return std::nullopt;
        return FilmstripKeyCommand{Kind::leaveSelectMode};
    case Qt::Key_Backspace:
    case Qt::Key_Delete: return FilmstripKeyCommand{Kind::confirmTrash};
    default: break;
    }
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier) || text.isEmpty()) return std::nullopt;
    const QChar first = text.at(0);
    if (first < QLatin1Char('0') || first > QLatin1Char('5')) return std::nullopt;
    return FilmstripKeyCommand{Kind::setRating, first.unicode() - u'0'};
}

std::optional<double> frameStepTime(double current, int step, double frameDuration, double duration) {
    if (!std::isfinite(frameDuration) || frameDuration <= 0 || !std::isfinite(current)) return std::nullopt;
    double t = current + step * frameDuration;
    if (std::isfinite(duration) && duration > 0) t = std::min(t, duration);
    return std::max(t, 0.0);
}

}  // namespace vardel
