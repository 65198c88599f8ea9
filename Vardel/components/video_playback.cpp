#include "Vardel/components/video_playback.h"

#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/video_surface.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/thread_handover.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoSink>
#include <QtConcurrent/QtConcurrentRun>

#include "metadata/video_module.h"

#include <cmath>

namespace vardel {

// MARK: the Qt player

QtMediaPlayer::QtMediaPlayer(const std::filesystem::path& file, QObject* parent) : MediaPlayer(parent) {
    player_ = new QMediaPlayer(this);
    // A QAudioOutput without a device to play on brings Qt down: only when one exists.
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        audio_ = new QAudioOutput(this);
        player_->setAudioOutput(audio_);
    }
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia && player_->source().isValid()) {
            // Loop by starting again at the beginning.
            ++loops_;
            player_->setPosition(0);
            player_->play();
            Q_EMIT looped();
        } else if (status == QMediaPlayer::InvalidMedia) {
            Q_EMIT failed(player_->errorString());
        }
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString& text) {
        if (error != QMediaPlayer::NoError) Q_EMIT failed(text);
    });
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

QtMediaPlayer::~QtMediaPlayer() { player_->stop(); }

void QtMediaPlayer::play() { player_->play(); }
void QtMediaPlayer::pause() { player_->pause(); }
bool QtMediaPlayer::isPlaying() const { return player_->playbackState() == QMediaPlayer::PlayingState; }

void QtMediaPlayer::clearSource() {
    player_->stop();
    player_->setSource(QUrl());
}

bool QtMediaPlayer::hasSource() const { return player_->source().isValid(); }

void QtMediaPlayer::setVolume(double volume) {
    volume_ = std::clamp(volume, 0.0, 1.0);
    if (audio_) audio_->setVolume(static_cast<float>(volume_));
}

double QtMediaPlayer::position() const { return static_cast<double>(player_->position()) / 1000.0; }
double QtMediaPlayer::duration() const { return static_cast<double>(player_->duration()) / 1000.0; }
void QtMediaPlayer::seek(double seconds) {
    player_->setPosition(static_cast<qint64>(std::llround(std::max(seconds, 0.0) * 1000.0)));
}
double QtMediaPlayer::playbackRate() const { return player_->playbackRate(); }
void QtMediaPlayer::setPlaybackRate(double rate) { player_->setPlaybackRate(rate); }

void QtMediaPlayer::setVideoSink(QVideoSink* sink) {
    if (player_->videoSink() == sink) return;
    const QMediaPlayer::PlaybackState state = player_->playbackState();
    if (state == QMediaPlayer::StoppedState || !player_->source().isValid()) {
        player_->setVideoSink(sink);
        return;
    }
    // The FFmpeg backend only renders into a sink it had when the item was set: set it again.
    const QUrl source = player_->source();
    player_->stop();
    player_->setSource(QUrl());
    player_->setVideoSink(sink);
    player_->setSource(source);
    if (state == QMediaPlayer::PlayingState) player_->play();
}

// MARK: volume and default player

double playerVolume(const SettingsReader& settings) {
    const QVariant muted = settings.value(QStringLiteral("video.isMuted"));
    if (muted.isValid() && muted.toBool()) return 0.0;
    const QVariant stored = settings.value(QStringLiteral("video.volume"));
    if (!stored.isValid()) return 1.0;
    bool ok = false;
    const double volume = stored.toDouble(&ok);
    // A stored 0 is the user's choice of silence; only a missing or broken value means full volume.
    if (!ok || !std::isfinite(volume) || volume < 0) return 1.0;
    return std::min(volume, 1.0);
}

std::unique_ptr<MediaPlayer> makeLoopingPlayer(const std::filesystem::path& file, const SettingsReader& settings) {
    auto player = std::make_unique<QtMediaPlayer>(file);
    player->setVolume(playerVolume(settings));
    return player;
}

// MARK: playability

namespace {

bool hasPlayableStream(const std::filesystem::path& file, bool video) {
    const provenix::video::Module* module = provenix::video::module();
    return module && module->hasPlayableStream(file.c_str(), video);
}

}  // namespace

bool isPlayableVideo(const std::filesystem::path& file) { return hasPlayableStream(file, true); }
bool isPlayableAudio(const std::filesystem::path& file) { return hasPlayableStream(file, false); }

// MARK: playback

VideoPlayback::VideoPlayback(std::shared_ptr<const SettingsReader> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), videoCheck_(isPlayableVideo), audioCheck_(isPlayableAudio) {
    makePlayer_ = [settings = settings_](const std::filesystem::path& file) {
        return makeLoopingPlayer(file, *settings);
    };
    // A slow check of an older file never holds up the check of the newest one.
    checks_.setMaxThreadCount(4);
}

VideoPlayback::~VideoPlayback() {
    // A pending check is dropped; the player goes with the controller.
    checking_ = 0;
    checks_.waitForDone();
}

void VideoPlayback::setVideoSink(QVideoSink* sink) {
    sink_ = sink;
    surface_ = nullptr;
    if (player_) player_->setVideoSink(sink);
}

void VideoPlayback::setVideoSurface(VideoSurface* surface) {
    surface_ = surface;
    sink_ = nullptr;
    if (player_ && surface) setVideoSink(surface->sink());
}

void VideoPlayback::load(const std::filesystem::path& file, bool isAudio, std::function<void()> onFailed,
                         std::function<void()> onUnplayable, std::function<void(MediaPlayer&)> configure) {
    stop();
    onFailed_ = std::move(onFailed);
    onUnplayable_ = std::move(onUnplayable);
    configure_ = std::move(configure);
    const std::uint64_t load = nextLoad_++;
    checking_ = load;
    const PlayabilityCheck check = isAudio ? audioCheck_ : videoCheck_;
    // The answer always comes through the event loop, never from inside load(): a check that ends
    // before its continuation is attached would otherwise run the continuation here and then, and
    // report "can't open" to a caller that has not returned from load() yet. The continuation runs
    // on the check's pool thread (the destructor waits for it); the queued call to this object is
    // dropped with the object.
    handOver(&checks_);
    handingOver([&] {
        QtConcurrent::run(&checks_, takingOver(&checks_, [check, file] { return check ? check(file) : false; }))
            .then([this, load, file](bool playable) {
                postQueued(this, [this, load, playable, file] { finishCheck(load, playable, file); });
            });
    });
}

void VideoPlayback::finishCheck(std::uint64_t load, bool playable, const std::filesystem::path& file) {
    // A newer load or a stop owns the state now.
    if (load != checking_) return;
    checking_ = 0;
    if (!playable) {
        setCantOpen(true);
        if (auto unplayable = std::move(onUnplayable_)) unplayable();
        return;
    }
    startPlayer(file);
}

void VideoPlayback::startPlayer(const std::filesystem::path& file) {
    player_ = makePlayer_ ? makePlayer_(file) : nullptr;
    if (!player_) {
        setCantOpen(true);
        return;
    }
    MediaPlayer* player = player_.get();
    if (surface_) sink_ = surface_->sink();
    if (sink_) player->setVideoSink(sink_);
    // Reports are delivered through the event loop, after configure has run, and only for the
    // player that is current when they arrive.
    connect(player, &MediaPlayer::failed, this, [this, player] { playerFailed(player); }, Qt::QueuedConnection);
    player->play();
    Q_EMIT playerChanged(player);
    if (auto configure = configure_) configure(*player);
}

void VideoPlayback::playerFailed(MediaPlayer* reporter) {
    if (!player_ || player_.get() != reporter) return;  // an earlier load's player
    AppLogger::ui().notice("video playback: the item failed to play");
    auto onFailed = std::move(onFailed_);
    onFailed_ = nullptr;
    tearDown();
    setCantOpen(true);
    if (onFailed) onFailed();
}

void VideoPlayback::tearDown() {
    if (!player_) return;
    player_->disconnect(this);
    player_->pause();
    player_->clearSource();
    std::unique_ptr<MediaPlayer> gone = std::move(player_);
    Q_EMIT playerChanged(nullptr);
    gone.release()->deleteLater();
}

void VideoPlayback::stop() {
    checking_ = 0;
    onFailed_ = nullptr;
    onUnplayable_ = nullptr;
    tearDown();
    setCantOpen(false);
}

void VideoPlayback::setCantOpen(bool cantOpen) {
    if (cantOpen == cantOpen_) return;
    cantOpen_ = cantOpen;
    Q_EMIT cantOpenChanged(cantOpen_);
}

}  // namespace vardel

#include "moc_video_playback.cpp"
