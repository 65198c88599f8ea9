#pragma once

// Inline playback of a video or audio file (the viewer, the compare tiles, the preview window).
// VideoPlayback decides off the GUI thread whether the file can be played at all, builds a looping
// player whose volume follows the user's stored volume and mute settings, publishes it (or that
// the file cannot be opened) and tears it down in a fixed order when playback stops or moves on.
// Players sit behind the MediaPlayer interface: Qt Multimedia (FFmpeg backend) for real, a fake
// where a test needs one.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

class QAudioOutput;
class QMediaPlayer;
class QVideoSink;

namespace vardel {

class SettingsReader;
class VideoSurface;

class MediaPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MediaPlayer() override = default;

    virtual void play() = 0;
    virtual void pause() = 0;
    virtual bool isPlaying() const = 0;
    // Replaces the current item with none.
    virtual void clearSource() = 0;
    virtual bool hasSource() const = 0;
    // 0 (silent) ... 1 (full); the player's own mute flag is not used.
    virtual void setVolume(double volume) = 0;
    virtual double volume() const = 0;
    virtual void setVideoSink(QVideoSink* sink) = 0;
    // Times the item played to its end and started again.
    virtual int loops() const = 0;

    // Position and length of the item in seconds (length 0 while unknown), an exact seek, and the
    // rate: playbackRate() is the rate playing uses (the default rate), isPlaying() whether it plays.
    virtual double position() const { return 0; }
    virtual double duration() const { return 0; }
    virtual void seek(double /*seconds*/) {}
    virtual double playbackRate() const { return 1.0; }
    virtual void setPlaybackRate(double /*rate*/) {}

Q_SIGNALS:
    // The item cannot be played (any time after it was set, also at once).
    void failed(const QString& reason);
    void looped();
};

// A player over Qt Multimedia that starts again from the beginning at the end of its item. It gets
// an audio output only when the system has an audio device.
class QtMediaPlayer final : public MediaPlayer {
    Q_OBJECT
public:
    explicit QtMediaPlayer(const std::filesystem::path& file, QObject* parent = nullptr);
    ~QtMediaPlayer() override;

    void play() override;
    void pause() override;
    bool isPlaying() const override;
    void clearSource() override;
    bool hasSource() const override;
    void setVolume(double volume) override;
    double volume() const override { return volume_; }
    void setVideoSink(QVideoSink* sink) override;
    int loops() const override { return loops_; }
    double position() const override;
    double duration() const override;
    void seek(double seconds) override;
    double playbackRate() const override;
    void setPlaybackRate(double rate) override;

    bool hasAudioOutput() const { return audio_ != nullptr; }
    QMediaPlayer* mediaPlayer() const { return player_; }

private:
    QMediaPlayer* player_;
    QAudioOutput* audio_ = nullptr;
    double volume_ = 1.0;
    int loops_ = 0;
};

// The volume a new player gets from the stored settings "video.isMuted" and "video.volume": 0 when
// muted; else the stored volume (0 plays silent, values above 1 play at 1); 1 when the volume is
// absent or not a number of 0 or more.
double playerVolume(const SettingsReader& settings);

// The default player: a looping Qt player at the stored volume.
std::unique_ptr<MediaPlayer> makeLoopingPlayer(const std::filesystem::path& file, const SettingsReader& settings);

// Whether FFmpeg can open the file and decode a stream of the kind (a cover picture of an audio
// file is no video). Reads the file: not on the GUI thread.
bool isPlayableVideo(const std::filesystem::path& file);
bool isPlayableAudio(const std::filesystem::path& file);

class VideoPlayback : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool cantOpen READ cantOpen NOTIFY cantOpenChanged)
public:
    using PlayabilityCheck = std::function<bool(const std::filesystem::path&)>;
    using MakePlayer = std::function<std::unique_ptr<MediaPlayer>(const std::filesystem::path&)>;

    explicit VideoPlayback(std::shared_ptr<const SettingsReader> settings, QObject* parent = nullptr);
    ~VideoPlayback() override;

    // The player now shown; null while nothing plays.
    MediaPlayer* player() const { return player_.get(); }
    // The last load found the file unplayable, or its item failed.
    bool cantOpen() const { return cantOpen_; }
    bool isChecking() const { return checking_ != 0; }

    // Replace the defaults before a load. The checks run on a worker thread.
    void setPlayabilityCheck(PlayabilityCheck check) { videoCheck_ = std::move(check); }
    void setAudioPlayabilityCheck(PlayabilityCheck check) { audioCheck_ = std::move(check); }
    void setMakePlayer(MakePlayer make) { makePlayer_ = std::move(make); }

    // The sink that shows the frames of every player from now on (set before the player plays).
    void setVideoSink(QVideoSink* sink);
    // The same for a surface's sink, asked for only when a player starts (so that a window that
    // plays nothing never makes one).
    void setVideoSurface(VideoSurface* surface);

    // Starts playing a file. onUnplayable runs when the check says no (after cantOpen is set);
    // onFailed when the item fails later; configure receives the player once it plays.
    void load(const std::filesystem::path& file, bool isAudio, std::function<void()> onFailed,
              std::function<void()> onUnplayable, std::function<void(MediaPlayer&)> configure);
    // Cancels a pending load, forgets onFailed, tears the player down and clears cantOpen.
    void stop();

Q_SIGNALS:
    void playerChanged(MediaPlayer* player);
    void cantOpenChanged(bool cantOpen);

private:
    void finishCheck(std::uint64_t load, bool playable, const std::filesystem::path& file);
    void startPlayer(const std::filesystem::path& file);
    void playerFailed(MediaPlayer* reporter);
    void tearDown();
    void setCantOpen(bool cantOpen);

    std::shared_ptr<const SettingsReader> settings_;
    PlayabilityCheck videoCheck_;
    PlayabilityCheck audioCheck_;
    MakePlayer makePlayer_;
    std::unique_ptr<MediaPlayer> player_;
    QPointer<QVideoSink> sink_;
    QPointer<VideoSurface> surface_;
    bool cantOpen_ = false;
    std::uint64_t checking_ = 0;  // the load whose check is pending, 0 for none
    std::uint64_t nextLoad_ = 1;
    std::function<void()> onFailed_;
    std::function<void()> onUnplayable_;
    std::function<void(MediaPlayer&)> configure_;
    QThreadPool checks_;
};

}  // namespace vardel
