/*
 * Shows one player's frames or an audio backdrop and turns clicks and control bar signals into
 * player calls and stored settings. Bar signals arrive at the slots here, which write the settings
 * or the player and then call refresh() to push the result back to the bar. Hover, focus and audio
 * mode meet in updateControls(), which fades the bar and tells the ticker whether to publish time.
 * The click symbol has its own fade and its own layer, so the two animations run independently.
 */
#include "Vardel/viewer/views/video_player_view.h"

#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/components/video_surface.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/viewer/views/player_ticker.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace vardel {

namespace {

const QString kVolumeKey = QStringLiteral("video.volume");
const QString kMutedKey = QStringLiteral("video.isMuted");
constexpr int kBarFadeMs = 200;
constexpr int kTapFadeMs = 600;

// A layer painted by its owner, above the frames and below the control bar; takes no clicks.
class PaintedLayer final : public QWidget {
public:
    // Both attributes matter for a layer that covers the whole player: clicks fall through to the
    // view below, and the frames stay visible wherever paint_ draws nothing.
    PaintedLayer(QWidget* parent, std::function<void(QPainter&)> paint) : QWidget(parent), paint_(std::move(paint)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paint_(p);
    }

private:
    std::function<void(QPainter&)> paint_;
};

}  // namespace

// Sibling widgets stack in creation order, so the surface, the feedback layer and the bar must be
// made in this sequence. updateControls() uses the ticker, the bar, its opacity effect and
// barFade_, so it can run only at the end.
VideoPlayerView::VideoPlayerView(AppSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings), ticker_(new PlayerTicker(this)) {
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    surface_ = new VideoSurface(this);
    surface_->setAttribute(Qt::WA_TransparentForMouseEvents);
    feedback_ = new PaintedLayer(this, [this](QPainter& p) { paintFeedback(p); });
    bar_ = new VideoControlBar(*ticker_, this);
    auto* effect = new QGraphicsOpacityEffect(bar_);
    effect->setOpacity(0);
    bar_->setGraphicsEffect(effect);

    tapFade_ = new QVariantAnimation(this);
    tapFade_->setDuration(kTapFadeMs);
    tapFade_->setEasingCurve(QEasingCurve::OutCubic);
    tapFade_->setStartValue(1.0);
    tapFade_->setEndValue(0.0);
    connect(tapFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        tapOpacity_ = v.toDouble();
        feedback_->update();
    });
    barFade_ = new QVariantAnimation(this);
    barFade_->setDuration(kBarFadeMs);
    barFade_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(barFade_, &QVariantAnimation::valueChanged, this, [this, effect](const QVariant& v) {
        barOpacity_ = v.toDouble();
        effect->setOpacity(barOpacity_);
    });

    connect(bar_, &VideoControlBar::playPauseClicked, this, &VideoPlayerView::togglePlayPause);
    connect(bar_, &VideoControlBar::muteClicked, this, &VideoPlayerView::toggleMute);
    connect(bar_, &VideoControlBar::volumeMoved, this, &VideoPlayerView::setVolume);
    connect(bar_, &VideoControlBar::volumeEditingChanged, this, &VideoPlayerView::volumeEditingChanged);
    connect(bar_, &VideoControlBar::speedChosen, this, &VideoPlayerView::setSpeed);
    // The signal's argument is ignored; the bar is asked again, so the flag reflects the focus at
    // this moment.
    connect(bar_, &VideoControlBar::focusChanged, this, [this] {
        visibility_.hasFocus = bar_->hasControlFocus();
        updateControls(true);
    });
    updateControls(false);
}

// The ticker is a child widget's object and outlives this body, being deleted by the base
// destructor. Detaching here happens while the view's members still exist.
VideoPlayerView::~VideoPlayerView() { ticker_->detach(); }

// Passing the player already shown updates only the title and what depends on it; the ticker and
// the speed are left alone. A null player clears the frames and detaches the ticker.
void VideoPlayerView::setPlayer(MediaPlayer* player, std::optional<QString> audioTitle) {
    audioTitle_ = std::move(audioTitle);
    surface_->setVisible(!audioTitle_);
    if (player != player_) {
        player_ = player;
        surface_->clear();
        bar_->setPlayer(player);
        if (player) {
            applyVolume();
            // The view adopts the rate the player already has. A rate that names no speed selects
            // normal here without changing the player.
            speed_ = PlaybackSpeeds::fromRate(player->playbackRate()).value_or(PlaybackSpeed::normal);
            ticker_->attach(player);
        } else {
            ticker_->detach();
        }
    }
    // Needed even for an unchanged player, because gaining or losing an audio title changes
    // controlsShown().
    updateControls(false);
    refresh();
}

bool VideoPlayerView::controlsShown() const { return audioTitle_.has_value() || visibility_.wantsControls(); }

// A missing or non-numeric setting gives 1.0, and so does NaN, which clamp would let through.
// Finite values are limited: 1.7 becomes 1.0 and -0.2 becomes 0.
double VideoPlayerView::volume() const {
    bool ok = false;
    const double v = settings_.value(kVolumeKey).toDouble(&ok);
    return ok && std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 1.0;
}

bool VideoPlayerView::isMuted() const { return settings_.value(kMutedKey).toBool(); }

void VideoPlayerView::applyVolume() {
    if (player_) player_->setVolume(isMuted() ? 0.0 : volume());
}

void VideoPlayerView::togglePlayPause() {
    if (!player_) return;
    if (player_->isPlaying()) {
        player_->pause();
        flash("pause.fill");
    } else {
        player_->play();
        flash("play.fill");
    }
    ticker_->tick();
}

void VideoPlayerView::showToggleFeedback() {
    if (player_) flash(player_->isPlaying() ? "play.fill" : "pause.fill");
}

// start() does nothing on a running animation, so a second click within the fade needs stop()
// first to begin again at full opacity.
void VideoPlayerView::flash(const char* symbol) {
    tapIcon_ = QString::fromLatin1(symbol);
    tapFade_->stop();
    tapOpacity_ = 1.0;
    tapFade_->start();
    feedback_->update();
}

void VideoPlayerView::toggleMute() {
    settings_.setValue(kMutedKey, !isMuted());
    applyVolume();
    refresh();
}

void VideoPlayerView::setVolume(double v) {
    settings_.setValue(kVolumeKey, std::clamp(v, 0.0, 1.0));
    refresh();
}

// The argument is ignored, so both values act alike. A volume above 0 clears the stored mute; at 0
// the mute flag stays as it was.
void VideoPlayerView::volumeEditingChanged(bool) {
    if (volume() > 0) settings_.setValue(kMutedKey, false);
    applyVolume();
    refresh();
}

// The choice is kept without a player too, until setPlayer() takes over the rate of a new one.
void VideoPlayerView::setSpeed(PlaybackSpeed speed) {
    speed_ = speed;
    if (player_) player_->setPlaybackRate(PlaybackSpeeds::rate(speed));
    refresh();
}

void VideoPlayerView::refresh() {
    bar_->showSettings(isMuted(), volume(), speed_);
    update();
}

// Called whenever hover, focus or the audio title changes. The running fade is stopped before
// either path, or its next step would overwrite the opacity set here.
void VideoPlayerView::updateControls(bool animated) {
    const bool shown = controlsShown();
    ticker_->setPublishesTime(shown);
    const double target = shown ? 1.0 : 0.0;
    bar_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    barFade_->stop();
    if (!animated || accessibilityPreferences().reduceMotion()) {
        barOpacity_ = target;
        // The cast relies on the constructor having installed this effect on the bar. No animation
        // signal comes on this path, so both the field and the effect are set directly.
        static_cast<QGraphicsOpacityEffect*>(bar_->graphicsEffect())->setOpacity(target);
        return;
    }
    // Starting from the current opacity avoids a jump when the direction turns midway: leaving at
    // 0.6 fades from 0.6 to 0.
    barFade_->setStartValue(barOpacity_);
    barFade_->setEndValue(target);
    barFade_->start();
}

// The bar overlaps the frames instead of shrinking them. In a view 360 high with a bar of 60, the
// surface keeps all 360 and the bar starts at 300.
void VideoPlayerView::layoutChildren() {
    surface_->setGeometry(rect());
    feedback_->setGeometry(rect());
    const int barHeight = bar_->sizeHint().height();
    bar_->setGeometry(0, height() - barHeight, width(), barHeight);
}

void VideoPlayerView::resizeEvent(QResizeEvent*) { layoutChildren(); }

void VideoPlayerView::enterEvent(QEnterEvent*) {
    visibility_.isHovering = true;
    updateControls(true);
}

void VideoPlayerView::leaveEvent(QEvent*) {
    visibility_.isHovering = false;
    updateControls(true);
}

void VideoPlayerView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) togglePlayPause();
}

void VideoPlayerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::black);
    if (audioTitle_) {
        // The audio backdrop: the waveform symbol over the file's name, centred.
        const QColor tertiary(255, 255, 255, 90);
        const QColor secondary(255, 255, 255, 170);
        const int symbol = 44;
        QFont title = font();
        title.setBold(true);
        title.setPointSizeF(font().pointSizeF() * 1.1);
        const QFontMetrics metrics(title);
        const int total = symbol + 12 + metrics.height();
        // Centres symbol, gap and text in the space above the bar. With height 400, bar 60 and
        // text 20, total is 76 and top is 170 - 38 = 132.
        const int top = (height() - bar_->height()) / 2 - total / 2;
        SymbolIcons::paint(p, QRectF((width() - symbol) / 2.0, top, symbol, symbol), "waveform", tertiary);
        p.setFont(title);
        p.setPen(secondary);
        // Leaves 24 on either side; below a width of 48 the line is empty, not negative. Eliding
        // in the middle keeps the start of the name and its ending.
        const QRect line(24, top + symbol + 12, std::max(0, width() - 48), metrics.height());
        p.drawText(line, Qt::AlignCenter, metrics.elidedText(*audioTitle_, Qt::ElideMiddle, line.width()));
    }
}

void VideoPlayerView::paintFeedback(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    if (tapIcon_ && tapOpacity_ > 0) {
        // Grows as it fades: at opacity 0.5 the factor is 1.075, so the symbol is 47.3 wide inside
        // a circle of 95.3. With reduced motion the size stays at 44 and only the fade remains.
        const double grow = accessibilityPreferences().reduceMotion() ? 1.0 : 1.0 + 0.15 * (1.0 - tapOpacity_);
        const double side = 44 * grow;
        const QPointF centre = QRectF(rect()).center();
        const QRectF circle(centre.x() - side / 2 - 24, centre.y() - side / 2 - 24, side + 48, side + 48);
        p.setOpacity(tapOpacity_);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 102));
        p.drawEllipse(circle);
        SymbolIcons::paint(p, circle.adjusted(24, 24, -24, -24), tapIcon_->toStdString(), Qt::white);
    }
}

}  // namespace vardel

#include "moc_video_player_view.cpp"
