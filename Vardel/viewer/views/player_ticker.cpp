/*
 * Polls a MediaPlayer on a timer and turns its readings into change signals. attach() swaps the
 * player in and starts the timer, tick() compares readings with the stored values, and detach()
 * stops the timer but leaves the last time, length and play state readable.
 */
#include "Vardel/viewer/views/player_ticker.h"

#include "Vardel/components/video_playback.h"

#include <cmath>

namespace vardel {

PlayerTicker::PlayerTicker(QObject* parent) : QObject(parent) {
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &PlayerTicker::tick);
}

PlayerTicker::~PlayerTicker() { detach(); }

bool PlayerTicker::isValidDuration(double seconds) { return std::isfinite(seconds) && seconds > 0 && seconds <= 1e8; }

void PlayerTicker::attach(MediaPlayer* player) {
    // Runs before the null check, so attaching null leaves the timer stopped.
    detach();
    player_ = player;
    if (!player) return;
    isPlaying_ = player->isPlaying();
    Q_EMIT isPlayingChanged();
    // The length of this item, or none yet: a previous item's length never stays.
    duration_ = isValidDuration(player->duration()) ? player->duration() : 0;
    Q_EMIT durationChanged();
    timer_.start();
}

void PlayerTicker::detach() {
    timer_.stop();
    player_ = nullptr;
}

void PlayerTicker::setPublishesTime(bool on) {
    publishesTime_ = on;
    if (!on || !player_) return;
    const double t = player_->position();
    if (std::isfinite(t)) setCurrentTime(t);
}

void PlayerTicker::tick() {
    if (!player_) return;
    if (publishesTime_) {
        const double t = player_->position();
        // NaN never equals the stored time, so unfiltered it would signal a change on every tick.
        if (std::isfinite(t)) setCurrentTime(t);
    }
    setIsPlaying(player_->isPlaying());
    // 0 means no length yet; once a valid one is stored, later ticks leave it alone until the next
    // attach().
    if (duration_ == 0 && isValidDuration(player_->duration())) {
        duration_ = player_->duration();
        Q_EMIT durationChanged();
    }
}

void PlayerTicker::setCurrentTime(double t) {
    if (t == currentTime_) return;
    currentTime_ = t;
    Q_EMIT currentTimeChanged();
}

void PlayerTicker::setIsPlaying(bool playing) {
    if (playing == isPlaying_) return;
    isPlaying_ = playing;
    Q_EMIT isPlayingChanged();
}

}  // namespace vardel

#include "moc_player_ticker.cpp"
