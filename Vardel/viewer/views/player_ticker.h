#pragma once

// Where a player is, how long its item is and whether it plays, for the video controls. The
// position is published only while the owner asks for it (while the control bar shows); every
// value is published only when it changed. Attaching a player takes its length afresh, so a new
// item never seeks by the previous item's length.

#include "Vardel/components/video_playback.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace vardel {



class PlayerTicker : public QObject {
    Q_OBJECT
    Q_PROPERTY(double currentTime READ currentTime NOTIFY currentTimeChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
public:
    static constexpr int kIntervalMs = 33;  // about 1/30 s

    explicit PlayerTicker(QObject* parent = nullptr);
    ~PlayerTicker() override;

    double currentTime() const { return currentTime_; }
    double duration() const { return duration_; }
    bool isPlaying() const { return isPlaying_; }
    MediaPlayer* player() const { return player_; }
    bool publishesTime() const { return publishesTime_; }

    void attach(MediaPlayer* player);
    void detach();
    void setPublishesTime(bool on);
    // One look at the player (the timer calls it while a player is attached).
    void tick();

    // Finite, above 0 and at most 1e8 seconds.
    static bool isValidDuration(double seconds);

Q_SIGNALS:
    void currentTimeChanged();
    void durationChanged();
    void isPlayingChanged();

private:
    void setCurrentTime(double t);
    void setIsPlaying(bool playing);

    double currentTime_ = 0;
    double duration_ = 0;
    bool isPlaying_ = true;
    QPointer<MediaPlayer> player_;
    bool publishesTime_ = false;
    QTimer timer_;
};

}  // namespace vardel
