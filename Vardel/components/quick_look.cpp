#include "Vardel/components/quick_look.h"

#include "Vardel/components/appearance.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/components/tile_placeholders.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/components/video_surface.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

namespace vardel {

namespace {

struct NoSettings final : SettingsReader {
    QVariant value(const QString&) const override { return {}; }
};

std::vector<QPointer<QuickLookBridge>>& registry() {
    static std::vector<QPointer<QuickLookBridge>> bridges;
    return bridges;
}

std::shared_ptr<const SettingsReader>& installedSettings() {
    static std::shared_ptr<const SettingsReader> settings = std::make_shared<NoSettings>();
    return settings;
}

PreviewWindow*& thePanel() {
    static PreviewWindow* panel = nullptr;
    return panel;
}

QPointer<QWidget>& lastWorkingWindow() {
    static QPointer<QWidget> window;
    return window;
}

QWidget* focusedWindow() {
    if (QWindow* focus = QGuiApplication::focusWindow()) {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowHandle() == focus) return top;
    }
    return QApplication::activeWindow();
}

// The window the user works in: the focused top-level widget, or, while the preview itself (or
// nothing) has the focus, the window that had it before.
QWidget* workingWindow() {
    QWidget* focused = focusedWindow();
    const bool isPreview = focused && QuickLookCoordinator::panelExists() && focused == &QuickLookCoordinator::panel();
    if (focused && !isPreview) return focused;
    return lastWorkingWindow();
}

// Follows the active window while the preview shows.
class ActiveWindowFollower : public QObject {
public:
    ActiveWindowFollower() : QObject(qApp) {
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [] {
            QWidget* focused = focusedWindow();
            const bool isPreview =
                focused && QuickLookCoordinator::panelExists() && focused == &QuickLookCoordinator::panel();
            if (focused && !isPreview) lastWorkingWindow() = focused;
            if (!QuickLookCoordinator::panelExists()) return;
            PreviewWindow& panel = QuickLookCoordinator::panel();
            if (!panel.isVisible()) return;
            QWidget* window = workingWindow();
            if (!window || window == &panel) return;
            QuickLookBridge* bridge = QuickLookCoordinator::bridgeFor(window);
            if (bridge && bridge != panel.source()) panel.setSource(bridge);
        });
    }
};

class FittedImage : public QWidget {
public:
    void setImage(QImage image) {
        image_ = std::move(image);
        update();
    }
    void setMovieFrame(const QPixmap& frame) {
        image_ = frame.toImage();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (image_.isNull()) return;
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QSizeF size = QSizeF(image_.size());
        if (size.width() > width() || size.height() > height()) size = size.scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
        p.drawImage(QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size), image_);
    }

private:
    QImage image_;
};

std::optional<QImage> readStill(const std::filesystem::path& file, const QuickLookCoordinator::StillDecoder& decode) {
    QImageReader reader(QString::fromStdString(file.string()));
    reader.setAutoTransform(true);
    if (reader.canRead()) {
        QImage image = reader.read();
        if (!image.isNull()) return image;
    }
    // Formats Qt has no reader for (HEIC, TIFF, WebP without the plugin) go through the decoder the
    // program installed (libvips).
    if (!decode) return std::nullopt;
    return decode(file);
}

QuickLookCoordinator::StillDecoder& installedStillDecoder() {
    static QuickLookCoordinator::StillDecoder decoder;
    return decoder;
}

bool isAnimation(const std::filesystem::path& file) {
    QImageReader reader(QString::fromStdString(file.string()));
    return reader.canRead() && reader.supportsAnimation() && reader.imageCount() > 1;
}

}  // namespace

// MARK: bridge

QuickLookBridge::QuickLookBridge(QWidget* window, PreviewList previewFiles)
    : QObject(window), window_(window), previewFiles_(std::move(previewFiles)) {
    QuickLookCoordinator::registerBridge(this);
}

QuickLookBridge::~QuickLookBridge() { QuickLookCoordinator::unregisterBridge(this); }

void QuickLookBridge::update(PreviewList previewFiles) {
    if (previewFiles) previewFiles_ = std::move(previewFiles);
    cached_.reset();
    if (QuickLookCoordinator::panelExists()) {
        PreviewWindow& panel = QuickLookCoordinator::panel();
        if (panel.isVisible() && panel.source() == this) panel.reload();
    }
}

int QuickLookBridge::count() {
    if (!cached_) cached_ = previewFiles_ ? previewFiles_() : std::vector<std::filesystem::path>{};
    return static_cast<int>(cached_->size());
}

std::optional<std::filesystem::path> QuickLookBridge::item(int index) {
    if (index < 0 || index >= count()) return std::nullopt;
    return (*cached_)[static_cast<std::size_t>(index)];
}

// MARK: coordinator

void QuickLookCoordinator::registerBridge(QuickLookBridge* bridge) {
    static ActiveWindowFollower* follower = new ActiveWindowFollower;
    (void)follower;
    registry().push_back(bridge);
}

void QuickLookCoordinator::unregisterBridge(QuickLookBridge* bridge) {
    auto& bridges = registry();
    std::erase_if(bridges, [bridge](const QPointer<QuickLookBridge>& b) { return !b || b == bridge; });
    if (panelExists() && (panel().source() == bridge || !panel().source())) {
        // The panel never asks the bridge of a closed window.
        panel().setSource(nullptr);
        panel().close();
    }
}

QuickLookBridge* QuickLookCoordinator::bridgeFor(QWidget* window) {
    if (!window) return nullptr;
    for (const QPointer<QuickLookBridge>& bridge : registry())
        if (bridge && bridge->window() == window) return bridge;
    return nullptr;
}

bool QuickLookCoordinator::panelExists() { return thePanel() != nullptr; }

PreviewWindow& QuickLookCoordinator::panel() {
    if (!thePanel()) {
        thePanel() = new PreviewWindow;
        QObject::connect(thePanel(), &QObject::destroyed, [] { thePanel() = nullptr; });
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, thePanel(), &QObject::deleteLater);
    }
    return *thePanel();
}

void QuickLookCoordinator::toggle() {
    if (panelExists() && panel().isVisible()) {
        panel().close();
        return;
    }
    QuickLookBridge* bridge = bridgeFor(workingWindow());
    if (!bridge) return;
    bridge->dropCache();
    PreviewWindow& preview = panel();
    preview.setSource(bridge);
    preview.show();
    preview.raise();
    preview.activateWindow();
}

void QuickLookCoordinator::setSettings(std::shared_ptr<const SettingsReader> settings) {
    installedSettings() = settings ? std::move(settings) : std::make_shared<NoSettings>();
}

std::shared_ptr<const SettingsReader> QuickLookCoordinator::settings() { return installedSettings(); }

void QuickLookCoordinator::setStillDecoder(StillDecoder decoder) { installedStillDecoder() = std::move(decoder); }

const QuickLookCoordinator::StillDecoder& QuickLookCoordinator::stillDecoder() { return installedStillDecoder(); }

// MARK: preview window

PreviewWindow::PreviewWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(tr("Quick Look"));
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 12);
    title_ = new QLabel;
    title_->setAlignment(Qt::AlignCenter);
    title_->setFont(textFont(TextStyle::headline));
    title_->setTextFormat(Qt::PlainText);
    column->addWidget(title_);
    stack_ = new QStackedLayout;
    picture_ = new FittedImage;
    video_ = new VideoSurface;
    message_ = new QLabel;
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    stack_->addWidget(picture_);
    stack_->addWidget(video_);
    stack_->addWidget(message_);
    column->addLayout(stack_, 1);
    playback_ = new VideoPlayback(QuickLookCoordinator::settings(), this);
    playback_->setVideoSurface(video_);
    resize(720, 560);
}

PreviewWindow::~PreviewWindow() { playback_->stop(); }

void PreviewWindow::setSource(QuickLookBridge* bridge) {
    source_ = bridge;
    index_ = -1;
    reload();
}

void PreviewWindow::reload() {
    if (source_) source_->dropCache();
    const int count = source_ ? source_->count() : 0;
    present(count == 0 ? -1 : std::clamp(index_, 0, count - 1));
}

void PreviewWindow::showIndex(int index) { present(index); }

std::optional<std::filesystem::path> PreviewWindow::currentFile() const {
    return source_ ? source_->item(index_) : std::nullopt;
}

void PreviewWindow::present(int index) {
    ++serial_;
    playback_->stop();
    video_->clear();
    if (movie_) {
        movie_->stop();
        movie_->deleteLater();
        movie_ = nullptr;
    }
    image_ = QImage();
    static_cast<FittedImage*>(picture_)->setImage(QImage());
    index_ = index;
    const std::optional<std::filesystem::path> file = source_ ? source_->item(index) : std::nullopt;
    const int count = source_ ? source_->count() : 0;
    if (!file) {
        shown_ = Shown::nothing;
        title_->setText(QString());
        message_->setText(tr("No items to preview"));
        stack_->setCurrentWidget(message_);
        Q_EMIT currentChanged(index_);
        Q_EMIT contentReady();
        return;
    }
    const QString name = QString::fromStdString(file->filename().string());
    title_->setText(count > 1 ? tr("%1 (%2 of %3)").arg(name).arg(index + 1).arg(count) : name);
    setWindowTitle(name);
    Q_EMIT currentChanged(index_);
    const std::string extension = file->extension().string();
    const MediaKind kind =
        mediaKindForPathExtension(extension.empty() ? std::string_view() : std::string_view(extension).substr(1))
            .value_or(MediaKind::image);
    if (kind == MediaKind::video || kind == MediaKind::audio) {
        shown_ = kind == MediaKind::video ? Shown::video : Shown::audio;
        stack_->setCurrentWidget(kind == MediaKind::video ? static_cast<QWidget*>(video_) : message_);
        if (kind == MediaKind::audio) message_->setText(name);
        const std::uint64_t serial = serial_;
        playback_->load(
            *file, kind == MediaKind::audio, [] {},
            [this, serial] {
                if (serial != serial_) return;
                shown_ = Shown::unreadable;
                message_->setText(tr("This file can't be opened."));
                stack_->setCurrentWidget(message_);
                Q_EMIT contentReady();
            },
            [this](MediaPlayer&) { Q_EMIT contentReady(); });
        return;
    }
    if (isAnimation(*file)) {
        movie_ = new QMovie(QString::fromStdString(file->string()), QByteArray(), this);
        connect(movie_, &QMovie::frameChanged, this, [this] {
            if (movie_) static_cast<FittedImage*>(picture_)->setMovieFrame(movie_->currentPixmap());
        });
        shown_ = Shown::animation;
        stack_->setCurrentWidget(picture_);
        movie_->start();
        Q_EMIT contentReady();
        return;
    }
    // Stills decode off the GUI thread; a late result for another item is dropped.
    const std::uint64_t serial = serial_;
    QPointer<PreviewWindow> self(this);
    thenQueued(runHandedOver(
                   [path = *file, decode = QuickLookCoordinator::stillDecoder()] { return readStill(path, decode); }),
               this, [self, serial](std::optional<QImage> image) {
                   if (!self || serial != self->serial_) return;
                   if (!image) {
                       self->shown_ = Shown::unreadable;
                       self->message_->setText(tr("This file can't be opened."));
                       self->stack_->setCurrentWidget(self->message_);
                   } else {
                       self->showImage(std::move(*image));
                   }
                   Q_EMIT self->contentReady();
               });
}

void PreviewWindow::showImage(QImage image) {
    image_ = std::move(image);
    shown_ = Shown::image;
    static_cast<FittedImage*>(picture_)->setImage(image_);
    stack_->setCurrentWidget(picture_);
}

void PreviewWindow::keyPressEvent(QKeyEvent* event) {
    const int count = source_ ? source_->count() : 0;
    switch (event->key()) {
    case Qt::Key_Left:
        if (index_ > 0) present(index_ - 1);
        return;
    case Qt::Key_Right:
        if (index_ + 1 < count) present(index_ + 1);
        return;
    case Qt::Key_Space:
    case Qt::Key_Escape:
        close();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void PreviewWindow::closeEvent(QCloseEvent* event) {
    playback_->stop();
    if (movie_) movie_->stop();
    QWidget::closeEvent(event);
}

}  // namespace vardel

#include "moc_quick_look.cpp"
