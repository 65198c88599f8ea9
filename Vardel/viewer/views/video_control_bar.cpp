/*
 * Draws the playback controls over a dark gradient and turns their use into signals or seeks.
 * Position, duration and play state are read from the ticker, while mute, volume and speed arrive
 * through showSettings; both routes end in refresh, which writes the state into the controls.
 * Play, mute, volume and speed are only reported by signal, so their new state shows once it is
 * fed back. The scrubber alone acts on the player directly. The free functions hold the speed,
 * speaker and scrubber rules apart from the widgets, so they can be tested without one.
 */
#include "Vardel/viewer/views/video_control_bar.h"

#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/app/host_window.h"
#include "Vardel/viewer/views/player_ticker.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vardel {

// The order here is the order of the speed menu, and fromRate searches the same list, so a new
// speed must be added here as well as to both switches.
const std::array<PlaybackSpeed, 5>& PlaybackSpeeds::all() {
    static const std::array<PlaybackSpeed, 5> speeds{PlaybackSpeed::quarter, PlaybackSpeed::half, PlaybackSpeed::normal,
                                                     PlaybackSpeed::oneAndHalf, PlaybackSpeed::twice};
    return speeds;
}

double PlaybackSpeeds::rate(PlaybackSpeed speed) {
    switch (speed) {
    case PlaybackSpeed::quarter: return 0.25;
    case PlaybackSpeed::half: return 0.5;
    case PlaybackSpeed::normal: return 1.0;
    case PlaybackSpeed::oneAndHalf: return 1.5;
    case PlaybackSpeed::twice: return 2.0;
    }
    // Reached only by a value outside the enum, which counts as normal speed; label gives an empty
    // string for it.
    return 1.0;
}

QString PlaybackSpeeds::label(PlaybackSpeed speed) {
    switch (speed) {
    case PlaybackSpeed::quarter: return QStringLiteral("0.25×");
    case PlaybackSpeed::half: return QStringLiteral("0.5×");
    case PlaybackSpeed::normal: return QStringLiteral("1×");
    case PlaybackSpeed::oneAndHalf: return QStringLiteral("1.5×");
    case PlaybackSpeed::twice: return QStringLiteral("2×");
    }
    return {};
}

// Both sides are compared as float, so a rate that differs from 1.5 only beyond single precision
// still matches. A rate not on the list, such as 1.25, gives nullopt.
std::optional<PlaybackSpeed> PlaybackSpeeds::fromRate(double rate) {
    for (PlaybackSpeed s : all())
        if (static_cast<float>(PlaybackSpeeds::rate(s)) == static_cast<float>(rate)) return s;
    return std::nullopt;
}

// Muting wins over the volume, so muted at 0.8 still shows the slashed speaker, as does an unmuted
// volume of 0.
const char* speakerSymbolName(bool muted, double volume) {
    if (muted || volume == 0) return "speaker.slash.fill";
    return volume < 0.5 ? "speaker.wave.1.fill" : "speaker.wave.2.fill";
}

double scrubberFraction(double currentTime, double duration) {
    // Written as a negation so that a NaN duration also ends here, along with zero and negative
    // ones.
    if (!(duration > 0)) return 0;
    return std::clamp(currentTime / duration, 0.0, 1.0);
}

// The fraction is not clamped here, so callers pass 0 to 1; half of a 10 second video gives 5.
double scrubberSeekTime(double fraction, double duration) { return duration > 0 ? fraction * duration : 0; }

namespace {

QToolButton* symbolButton(QWidget* parent, QSize size) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFixedSize(size);
    // The icon is sized from the height alone, 20 for a 28 high button, so a button narrower than
    // it is high needs its own icon size afterwards.
    button->setIconSize(QSize(size.height() - 8, size.height() - 8));
    button->setFocusPolicy(Qt::StrongFocus);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: white; }"
                                         "QToolButton:focus { border: 1px solid rgba(255,255,255,0.6); border-radius: 4px; }"));
    return button;
}

QString sliderStyle() {
    // The handle is 12 high from the 4 px groove plus 4 px beyond it on either side. When focused,
    // its width drops to 8 because the 2 px border on both sides brings it back to 12, so the
    // handle does not widen.
    return QStringLiteral(
        "QSlider { border: none; background: transparent; outline: none; }"
        "QSlider::groove:horizontal { height: 4px; background: rgba(255,255,255,0.3); border-radius: 2px; }"
        "QSlider::sub-page:horizontal { background: white; border-radius: 2px; }"
        "QSlider::handle:horizontal { background: white; width: 12px; margin: -4px 0; border-radius: 6px; }"
        // The focus shows as a ring on the handle. Written as a focus rule on the slider itself
        // ("QSlider:focus::handle"), the style sheet draws a frame around every slider instead.
        "QSlider::handle:horizontal:focus { width: 8px; border: 2px solid rgba(120,170,255,0.9); }");
}

}  // namespace

VideoControlBar::VideoControlBar(PlayerTicker& ticker, QWidget* parent) : QWidget(parent), ticker_(ticker) {
    // Qt leaves the background unfilled, so the translucent gradient blends with what lies behind
    // the bar.
    setAttribute(Qt::WA_NoSystemBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 48, 32, 24);
    column->setSpacing(8);

    scrubber_ = new QSlider(Qt::Horizontal, this);
    // The slider counts steps of the whole length, not seconds, so the range stays the same when
    // the duration changes.
    scrubber_->setRange(0, kScrubberSteps);
    scrubber_->setStyleSheet(sliderStyle());
    scrubber_->setAccessibleName(QStringLiteral("Playback position"));
    column->addWidget(scrubber_);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    play_ = symbolButton(this, QSize(28, 28));
    row->addWidget(play_);
    auto* volumeGroup = new QHBoxLayout;
    volumeGroup->setSpacing(8);
    mute_ = symbolButton(this, QSize(20, 28));
    // The default from symbolButton would be 20, the full width of this button.
    mute_->setIconSize(QSize(16, 16));
    volume_ = new QSlider(Qt::Horizontal, this);
    volume_->setRange(0, 100);
    volume_->setFixedWidth(64);
    volume_->setStyleSheet(sliderStyle());
    volume_->setAccessibleName(QStringLiteral("Volume"));
    volumeGroup->addWidget(mute_);
    volumeGroup->addWidget(volume_);
    row->addLayout(volumeGroup);
    time_ = new QLabel(this);
    QFont mono = font();
    mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
    mono.setWeight(QFont::Medium);
    time_->setFont(mono);
    time_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.8); background: transparent;"));
    row->addWidget(time_);
    row->addStretch(1);
    speed_ = new QToolButton(this);
    speed_->setPopupMode(QToolButton::InstantPopup);
    speed_->setFocusPolicy(Qt::StrongFocus);
    speed_->setAccessibleName(QStringLiteral("Playback speed"));
    QFont speedFont = mono;
    speedFont.setWeight(QFont::DemiBold);
    speed_->setFont(speedFont);
    speed_->setStyleSheet(QStringLiteral(
        "QToolButton { color: white; background: rgba(255,255,255,0.15); border: none; border-radius: 8px;"
        " padding: 2px 8px; } QToolButton::menu-indicator { image: none; width: 0; }"
        "QToolButton:focus { border: 1px solid rgba(255,255,255,0.6); }"));
    // setMenu does not take ownership, so the menu is given the button as its parent.
    auto* menu = new QMenu(speed_);
    for (PlaybackSpeed s : PlaybackSpeeds::all()) {
        QAction* action = menu->addAction(PlaybackSpeeds::label(s));
        action->setCheckable(true);
        action->setData(static_cast<int>(s));
        // Choosing an entry only emits the speed. The button text and check marks follow
        // speedValue_, which showSettings sets.
        connect(action, &QAction::triggered, this, [this, s] { Q_EMIT speedChosen(s); });
    }
    speed_->setMenu(menu);
    row->addWidget(speed_);
    column->addLayout(row);

    connect(play_, &QToolButton::clicked, this, &VideoControlBar::playPauseClicked);
    connect(mute_, &QToolButton::clicked, this, &VideoControlBar::muteClicked);
    // The slider's 0 to 100 goes out as 0 to 1. Changes that refresh makes itself are dropped, or
    // each update would be reported as a move by the user.
    connect(volume_, &QSlider::valueChanged, this, [this](int v) {
        if (!settingScrubber_) Q_EMIT volumeMoved(v / 100.0);
    });
    // Press and release bracket a drag with the mouse. Keyboard steps send volumeMoved without
    // this pair.
    connect(volume_, &QSlider::sliderPressed, this, [this] { Q_EMIT volumeEditingChanged(true); });
    connect(volume_, &QSlider::sliderReleased, this, [this] { Q_EMIT volumeEditingChanged(false); });
    // Runs for changes by mouse and keyboard alike, and seeks during a drag as the value changes.
    // Without a player the move is ignored.
    connect(scrubber_, &QSlider::valueChanged, this, [this](int v) {
        if (settingScrubber_ || !player_) return;
        player_->seek(scrubberSeekTime(static_cast<double>(v) / kScrubberSteps, ticker_.duration()));
    });
    connect(&ticker_, &PlayerTicker::currentTimeChanged, this, &VideoControlBar::refresh);
    connect(&ticker_, &PlayerTicker::durationChanged, this, &VideoControlBar::refresh);
    connect(&ticker_, &PlayerTicker::isPlayingChanged, this, &VideoControlBar::refresh);
    // Focus events go to the child that gains or loses focus, not to the bar, so each focusable
    // control is watched.
    for (QWidget* control : {static_cast<QWidget*>(scrubber_), static_cast<QWidget*>(play_),
                             static_cast<QWidget*>(mute_), static_cast<QWidget*>(volume_),
                             static_cast<QWidget*>(speed_)})
        control->installEventFilter(this);
    // Comes last because refresh uses all the controls and the speed menu, which must exist by
    // then.
    refresh();
}

// Stores the settings and redraws without emitting volumeMoved, so the owner can call it in answer
// to that signal without a loop.
void VideoControlBar::showSettings(bool muted, double volume, PlaybackSpeed speed) {
    muted_ = muted;
    volumeValue_ = volume;
    speedValue_ = speed;
    refresh();
}

bool VideoControlBar::hasControlFocus() const {
    const QWidget* focus = QApplication::focusWidget();
    return focus && (focus == scrubber_ || focus == play_ || focus == mute_ || focus == volume_ || focus == speed_);
}

// Moving between two controls emits false and then true, since the old one loses focus first. The
// event is passed on, so the controls still handle their own focus.
bool VideoControlBar::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        Q_EMIT focusChanged(event->type() == QEvent::FocusIn);
    return QWidget::eventFilter(watched, event);
}

void VideoControlBar::refresh() {
    // setValue emits valueChanged before it returns. Without this flag each tick would seek the
    // player to the rounded slider position. Despite its name it covers the volume slider too, so
    // both setValue calls must stay inside it.
    settingScrubber_ = true;
    const double fraction = scrubberFraction(ticker_.currentTime(), ticker_.duration());
    scrubber_->setValue(static_cast<int>(std::lround(fraction * kScrubberSteps)));
    scrubber_->setAccessibleDescription(formatPlaybackTime(ticker_.currentTime()) + QStringLiteral(" of ") +
                                        formatPlaybackTime(ticker_.duration()));
    // Only the slider is rounded to whole percent: a volume of 0.496 puts it at 50, while the
    // speaker symbol still uses 0.496 and shows the low wave. Muting leaves the slider where it
    // is.
    volume_->setValue(static_cast<int>(std::lround(std::clamp(volumeValue_, 0.0, 1.0) * 100)));
    settingScrubber_ = false;

    const bool playing = ticker_.isPlaying();
    play_->setIcon(SymbolIcons::icon(playing ? "pause.fill" : "play.fill", Qt::white));
    play_->setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    mute_->setIcon(SymbolIcons::icon(speakerSymbolName(muted_, volumeValue_), Qt::white));
    mute_->setAccessibleName(muted_ ? QStringLiteral("Unmute") : QStringLiteral("Mute"));
    time_->setText(formatPlaybackTime(ticker_.currentTime()) + QStringLiteral(" / ") +
                   formatPlaybackTime(ticker_.duration()));
    speed_->setText(PlaybackSpeeds::label(speedValue_));
    speed_->setAccessibleDescription(PlaybackSpeeds::label(speedValue_));
    // The actions are not in an exclusive group, so the marks are set here by comparing the enum
    // value kept in each action's data.
    for (QAction* action : speed_->menu()->actions())
        action->setChecked(action->data().toInt() == static_cast<int>(speedValue_));
}

void VideoControlBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0, 0, 0, 0));
    // An alpha of 153 of 255 is 60% black at the bottom edge, fading to fully clear at the top.
    gradient.setColorAt(1, QColor(0, 0, 0, 153));
    p.fillRect(rect(), gradient);
}

}  // namespace vardel

#include "moc_video_control_bar.cpp"
