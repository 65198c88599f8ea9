#pragma once

// The player of a video or audio item in the viewer and the compare tiles: the frames (or, for
// audio, a backdrop with the waveform symbol and the file's name), a click that plays or pauses
// with a short feedback symbol, and the control bar over the bottom edge. The bar shows while the
// pointer is over the player or one of its controls has focus, and always for audio. Volume and
// mute are the stored settings "video.volume" and "video.isMuted" that every player shares; a
// stored volume of 0 plays silent. The view never makes or replaces a player.

#include "Vardel/components/video_playback.h"
#include "Vardel/app/host_window.h"
#include "Vardel/viewer/views/video_control_bar.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;
class QVariantAnimation;

namespace vardel {

class AppSettings;

class PlayerTicker;
class VideoSurface;

class VideoPlayerView : public QWidget {
    Q_OBJECT
public:
    VideoPlayerView(AppSettings& settings, QWidget* parent = nullptr);
    ~VideoPlayerView() override;

    // The player to show (taken once per item); audioTitle for audio items.
    void setPlayer(MediaPlayer* player, std::optional<QString> audioTitle);
    MediaPlayer* player() const { return player_; }
    VideoSurface& surface() const { return *surface_; }
    VideoControlBar& controlBar() const { return *bar_; }
    PlayerTicker& ticker() const { return *ticker_; }
    bool controlsShown() const;
    double controlsOpacity() const { return barOpacity_; }
    const std::optional<QString>& tapIconName() const { return tapIcon_; }
    double volume() const;
    bool isMuted() const;
    PlaybackSpeed selectedSpeed() const { return speed_; }

    void togglePlayPause();
    void toggleMute();
    void setVolume(double volume);
    void volumeEditingChanged(bool editing);
    void setSpeed(PlaybackSpeed speed);
    // The window toggled playback itself: flash the state it entered, touch nothing.
    void showToggleFeedback();
    void applyVolume();
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void flash(const char* symbol);
    void updateControls(bool animated);
    void layoutChildren();
    void paintFeedback(QPainter& p);

    AppSettings& settings_;
    QPointer<MediaPlayer> player_;
    std::optional<QString> audioTitle_;
    PlayerTicker* ticker_;
    VideoSurface* surface_;
    QWidget* feedback_;
    VideoControlBar* bar_;
    VideoControlsVisibility visibility_;
    PlaybackSpeed speed_ = PlaybackSpeed::normal;
    std::optional<QString> tapIcon_;
    double tapOpacity_ = 0;
    double barOpacity_ = 0;
    QVariantAnimation* tapFade_;
    QVariantAnimation* barFade_;
};

}  // namespace vardel
