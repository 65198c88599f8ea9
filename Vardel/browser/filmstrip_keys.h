#pragma once

// The filmstrip's keys while it has focus, decided at once from the state of the press (the work
// runs after the key event has returned), and the time a frame step seeks to.

#include <QString>
#include <Qt>

#include <optional>

namespace vardel {

struct FilmstripKeyCommand {
    enum class Kind { step, frameStep, togglePlayback, setRating, leaveSelectMode, confirmTrash };
    Kind kind;
    int value = 0;  // the step (-1, +1) or the rating
    friend bool operator==(const FilmstripKeyCommand&, const FilmstripKeyCommand&) = default;
};

std::optional<FilmstripKeyCommand> filmstripKeyCommand(int key, Qt::KeyboardModifiers modifiers, const QString& text,
                                                       bool hasPlayer, bool isSelectMode);

// The time one frame step goes to from current: clamped to [0, duration] (a duration that is not
// known, 0 or not finite, bounds nothing above). None for a frame duration that is 0, negative or
// not a number, or a current time that is not finite.
std::optional<double> frameStepTime(double current, int step, double frameDuration, double duration);

}  // namespace vardel
