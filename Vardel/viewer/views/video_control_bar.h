#pragma once

// The control bar over the bottom of the video player: a position scrubber across the width and
// one row below it with play/pause, mute and volume, the elapsed and total time and, at the right
// edge, the playback speed. White controls on a dark gradient. It keeps no state of its own: it
// shows the ticker and the player view's settings and calls the player view's actions.

#include <QString>
#include <QWidget>

#include <array>
#include <optional>

class QLabel;
class QSlider;
class QToolButton;

namespace vardel {

class PlayerTicker;
class MediaPlayer;

enum class PlaybackSpeed { quarter, half, normal, oneAndHalf, twice };

struct PlaybackSpeeds {
    static const std::array<PlaybackSpeed, 5>& all();
    static double rate(PlaybackSpeed speed);
    static QString label(PlaybackSpeed speed);
    // Only an exact rate names a speed.
    static std::optional<PlaybackSpeed> fromRate(double rate);
};

// "speaker.slash.fill" when muted or at volume 0, "speaker.wave.1.fill" below 0.5, else
// "speaker.wave.2.fill".
const char* speakerSymbolName(bool muted, double volume);

// The scrubber's value for a position (0 … 1; 0 while the length is unknown) and the seek
// position for a value.
double scrubberFraction(double currentTime, double duration);
double scrubberSeekTime(double fraction, double duration);

class VideoControlBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kScrubberSteps = 1000;

    explicit VideoControlBar(PlayerTicker& ticker, QWidget* parent = nullptr);

    void setPlayer(MediaPlayer* player) { player_ = player; }
    // Shows the player view's settings.
    void showSettings(bool muted, double volume, PlaybackSpeed speed);
    void refresh();

    QSlider* scrubber() const { return scrubber_; }
    QToolButton* playButton() const { return play_; }
    QToolButton* muteButton() const { return mute_; }
    QSlider* volumeSlider() const { return volume_; }
    QLabel* timeLabel() const { return time_; }
    QToolButton* speedButton() const { return speed_; }
    // Whether one of the controls has the keyboard focus.
    bool hasControlFocus() const;

Q_SIGNALS:
    void playPauseClicked();
    void muteClicked();
    void volumeMoved(double volume);
    void volumeEditingChanged(bool editing);
    void speedChosen(vardel::PlaybackSpeed speed);
    void focusChanged(bool hasFocus);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PlayerTicker& ticker_;
    MediaPlayer* player_ = nullptr;
    QSlider* scrubber_;
    QToolButton* play_;
    QToolButton* mute_;
    QSlider* volume_;
    QLabel* time_;
    QToolButton* speed_;
    bool muted_ = false;
    double volumeValue_ = 1.0;
    PlaybackSpeed speedValue_ = PlaybackSpeed::normal;
    bool settingScrubber_ = false;
};

}  // namespace vardel
