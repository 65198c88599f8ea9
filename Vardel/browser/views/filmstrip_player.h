#pragma once

// What the filmstrip needs of the viewer's player for its video keys: the viewer hands one in
// while it plays a video; none otherwise.

namespace vardel {

class FilmstripPlayer {
public:
    virtual ~FilmstripPlayer() = default;
    virtual bool isPlaying() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Seconds; duration 0 while unknown.
    virtual double currentTime() const = 0;
    virtual double duration() const = 0;
    virtual void seek(double seconds) = 0;
};

}  // namespace vardel
