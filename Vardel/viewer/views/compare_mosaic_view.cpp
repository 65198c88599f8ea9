#include "Vardel/viewer/views/compare_mosaic_view.h"

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/views/browser_sources.h"
#include "Vardel/browser/views/media_menus.h"
#include "Vardel/components/appearance.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/components/video_surface.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/support/color_label.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/app/accessibility_labels.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/viewer/views/compare_tile_model.h"
#include "Vardel/viewer/views/video_player_view.h"
#include "Vardel/viewer/views/viewer_accessibility.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

constexpr int kReflowMs = 350;

QRectF lerp(const QRectF& a, const QRectF& b, double t) {
    return QRectF(a.x() + (b.x() - a.x()) * t, a.y() + (b.y() - a.y()) * t, a.width() + (b.width() - a.width()) * t,
                  a.height() + (b.height() - a.height()) * t);
}

const char* kindSymbol(MediaKind kind) {
    switch (kind) {
    case MediaKind::image: return "photo.fill";
    case MediaKind::video: return "video.fill";
    case MediaKind::audio: return "waveform";
    }
    return "photo.fill";
}

QString fileNameOf(const MediaEntity& media) {
    return QString::fromStdString(std::filesystem::path(media.relativePath()).filename().string());
}

}  // namespace

CompareMosaicView::CompareMosaicView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent)
    : CompareMosaicView(window, ViewerServices::from(container, window), parent) {}

CompareMosaicView::CompareMosaicView(ProjectWindowState& window, ViewerServices services, QWidget* parent)
    : QWidget(parent), window_(window), services_(std::move(services)) {
    // Before anything asks for the view's element (a name set here may already).
    installViewerAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAccessibleName(QStringLiteral("Compare"));
    reflow_ = new QVariantAnimation(this);
    reflow_->setDuration(kReflowMs);
    reflow_->setEasingCurve(QEasingCurve::InOutQuad);
    reflow_->setStartValue(0.0);
    reflow_->setEndValue(1.0);
    connect(reflow_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double t = v.toDouble();
        for (std::size_t i = 0; i < current_.size(); ++i)
            current_[i] = lerp(i < from_.size() ? from_[i] : layout_.tiles[i], layout_.tiles[i], t);
        placePlayer();
        update();
    });
    player_ = new VideoPlayerView(*services_.settings, this);
    player_->hide();
    // The tile whose menu is open wears the focus ring while the menu shows.
    menus_ = new ContextMenuArea(this, {});
    connect(menus_, &ContextMenuArea::activeIdChanged, this, [this] { update(); });
    connect(&window_, &ProjectWindowState::changed, this, &CompareMosaicView::scheduleRefresh);
    connect(&window_.selection(), &SelectionModel::shownChange, this, &CompareMosaicView::scheduleRefresh);
}

CompareMosaicView::~CompareMosaicView() { releaseFocus(); }

CompareTileModel* CompareMosaicView::tileModel(const QUuid& id) const {
    const auto it = models_.find(id);
    return it == models_.end() ? nullptr : it->second.get();
}

bool CompareMosaicView::isReflowing() const { return reflow_->state() == QAbstractAnimation::Running; }

int CompareMosaicView::indexOf(const QUuid& id) const {
    for (std::size_t i = 0; i < shown_.size(); ++i)
        if (shown_[i]->id() == id) return static_cast<int>(i);
    return -1;
}

CompareMosaicView::HoverCaption CompareMosaicView::hoverCaption(const QFontMetricsF& metrics, const QString& name,
                                                                double tileWidth) {
    // Measured in fractions of a pixel: a whole-pixel measure of a name can fall short of its
    // drawn width, and the name was then cut although it fitted.
    const QString text = metrics.elidedText(name, Qt::ElideMiddle, std::max(0.0, tileWidth - 56));
    return {text, static_cast<int>(std::ceil(metrics.horizontalAdvance(text)))};
}

std::optional<QUuid> CompareMosaicView::contextMenuTile() const {
    const auto& active = menus_->activeId();
    if (!active) return std::nullopt;
    return active->value<QUuid>();
}

QString CompareMosaicView::tileAccessibleText(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= shown_.size()) return {};
    MediaEntity* media = shown_[static_cast<std::size_t>(index)].get();
    if (!isLive(media)) return {};
    QString text = mediaAccessibilityLabel(*media);
    if (CompareTileModel* model = tileModel(media->id()); model && model->playback().cantOpen())
        text += QStringLiteral(", can’t open file");
    return text;
}

QMenu* CompareMosaicView::menuForTile(int index, QWidget* parent) {
    if (index < 0 || static_cast<std::size_t>(index) >= shown_.size()) return nullptr;
    const std::shared_ptr<MediaEntity> media = shown_[static_cast<std::size_t>(index)];
    if (!isLive(media.get())) return nullptr;
    const auto folder = services_.projectFolder ? services_.projectFolder() : std::nullopt;
    const auto url = folder ? containedURLForRelativePath(*folder, media->relativePath()) : std::nullopt;
    const MediaMenuHooks hooks = mediaFileHooks(window_, media, windowProject(window_), this);
    const auto content = MediaGridContextMenuContent::make(media, url, MediaMenuSurface::compare, window_, hooks);
    return makeMediaMenu(content, *menus_, parent ? parent : this);
}

std::vector<MediaGridContextMenuCommand> CompareMosaicView::tileCommands(int index) {
    std::vector<MediaGridContextMenuCommand> out;
    if (index < 0 || static_cast<std::size_t>(index) >= shown_.size()) return out;
    const std::shared_ptr<MediaEntity> media = shown_[static_cast<std::size_t>(index)];
    if (!isLive(media.get())) return out;
    // The ratings first, from five stars down; each rates this tile's record alone (the focused
    // tile is the window's target of ratings).
    QPointer<CompareMosaicView> guard(this);
    const QUuid id = media->id();
    for (int stars = 5; stars >= 0; --stars) {
        const QString title = stars == 0   ? QStringLiteral("Clear Rating")
                              : stars == 1 ? QStringLiteral("1 Star")
                                           : QStringLiteral("%1 Stars").arg(stars);
        out.push_back({title, [guard, id, stars] {
                           if (!guard || guard->indexOf(id) < 0) return;
                           guard->focusTile(id);
                           guard->window_.setRating(static_cast<std::int16_t>(stars), guard->undoStack_);
                       }});
    }
    const auto folder = services_.projectFolder ? services_.projectFolder() : std::nullopt;
    const auto url = folder ? containedURLForRelativePath(*folder, media->relativePath()) : std::nullopt;
    const MediaMenuHooks hooks = mediaFileHooks(window_, media, windowProject(window_), this);
    for (auto& command :
         MediaGridContextMenuContent::make(media, url, MediaMenuSurface::compare, window_, hooks).commands())
        out.push_back(std::move(command));
    return out;
}

void CompareMosaicView::contextMenuEvent(QContextMenuEvent* event) {
    std::optional<int> index;
    QPoint global = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // The keyboard's menu is the focused tile's, opened over its middle.
        if (const int at = focused_ ? indexOf(*focused_) : -1; at >= 0) index = at;
        if (index && static_cast<std::size_t>(*index) < current_.size())
            global = mapToGlobal(current_[static_cast<std::size_t>(*index)].center().toPoint());
    } else {
        index = tileAt(event->pos());
    }
    QMenu* menu = index ? menuForTile(*index) : nullptr;
    if (!menu) return event->ignore();
    menus_->open(menu, QVariant::fromValue(shown_[static_cast<std::size_t>(*index)]->id()), global);
    event->accept();
}

void CompareMosaicView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        refresh();
    });
}

void CompareMosaicView::refresh() {
    SelectionModel& selection = window_.selection();
    // With fewer than two items selected there is nothing to compare: no tile stays, seen or not.
    if (selection.selectedMediaIDs().size() < 2) {
        if (shown_.empty() && models_.empty()) return;
        shown_.clear();
        selectedCount_ = 0;
        if (focused_) releaseFocus();
        models_.clear();
        layoutIDs_.clear();
        current_.clear();
        from_.clear();
        layout_ = CompareMosaicLayout::compute(size(), {});
        reflow_->stop();
        placePlayer();
        update();
        return;
    }
    // Out of sight (the host shows the single-item viewer) the mosaic loads nothing: showing it
    // brings it up to date.
    if (!isVisible()) return;
    MediaService* media = &window_.services().mediaService;
    std::vector<std::shared_ptr<MediaEntity>> records = cache_.entities(
        selection.selectedMediaIDs(), selection.displayOrder(),
        [media](const std::vector<QUuid>& ids) { return media->fetchMedia(ids); });
    records.erase(std::remove_if(records.begin(), records.end(), [](const auto& m) { return !isLive(m.get()); }),
                  records.end());
    selectedCount_ = static_cast<int>(records.size());
    if (records.size() > static_cast<std::size_t>(kMaxTiles)) records.resize(kMaxTiles);
    shown_ = std::move(records);

    // Tiles keep their models while they stay; the ones that left are reset and dropped.
    for (auto it = models_.begin(); it != models_.end();) {
        if (indexOf(it->first) < 0) {
            if (focused_ == it->first) releaseFocus();
            it = models_.erase(it);
        } else {
            ++it;
        }
    }

    std::vector<double> aspects;
    std::vector<QUuid> ids;
    for (const auto& m : shown_) {
        aspects.push_back(m->width() > 0 && m->height() > 0 ? static_cast<double>(m->width()) / m->height() : 0.0);
        ids.push_back(m->id());
    }
    const QSizeF area = size();
    const CompareMosaicLayout next = CompareMosaicLayout::compute(area, aspects);
    const bool reflows = !layoutIDs_.empty() && (ids != layoutIDs_ || next.columns != layout_.columns);
    // Tiles move from where they are drawn now; new tiles grow out of their own place.
    std::vector<QRectF> from;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto old = std::find(layoutIDs_.begin(), layoutIDs_.end(), ids[i]);
        from.push_back(old != layoutIDs_.end() && static_cast<std::size_t>(old - layoutIDs_.begin()) < current_.size()
                           ? current_[static_cast<std::size_t>(old - layoutIDs_.begin())]
                           : next.tiles[i]);
    }
    layout_ = next;
    layoutIDs_ = ids;
    from_ = from;
    if (reflows && !accessibilityPreferences().reduceMotion()) {
        current_ = from;
        reflow_->stop();
        reflow_->start();
    } else if (!isReflowing()) {
        current_ = layout_.tiles;
    }

    const auto folder = services_.projectFolder ? services_.projectFolder() : std::nullopt;
    const double scale = devicePixelRatioF();
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const auto& m = shown_[i];
        auto& model = models_[m->id()];
        if (!model) {
            model = std::make_unique<CompareTileModel>(services_.settingsReader);
            connect(model.get(), &CompareTileModel::changed, this, &CompareMosaicView::scheduleRefresh);
        }
        const QRectF tile = layout_.tiles[i];
        const int pixels = static_cast<int>(std::max(tile.width(), tile.height()) * scale);
        model->setPlaysMedia(focused_ == m->id());
        if (model->currentMediaID() == m->id())
            model->resize(m, folder, pixels);
        model->load(m, folder, pixels);
    }
    placePlayer();
    update();
}

void CompareMosaicView::placePlayer() {
    CompareTileModel* model = focused_ ? tileModel(*focused_) : nullptr;
    MediaPlayer* player = model ? model->playback().player() : nullptr;
    const int index = focused_ ? indexOf(*focused_) : -1;
    if (!player || index < 0 || static_cast<std::size_t>(index) >= current_.size()) {
        player_->setPlayer(nullptr, std::nullopt);
        player_->hide();
        return;
    }
    const auto& media = shown_[static_cast<std::size_t>(index)];
    model->playback().setVideoSurface(&player_->surface());
    player_->setPlayer(player, media->mediaKind() == MediaKind::audio ? std::optional(fileNameOf(*media)) : std::nullopt);
    player_->setGeometry(current_[static_cast<std::size_t>(index)].toAlignedRect().adjusted(3, 3, -3, -3));
    player_->show();
}

void CompareMosaicView::focusTile(const QUuid& id) {
    if (indexOf(id) < 0) return;
    const std::optional<QUuid> before = focused_;
    focused_ = id;
    if (!hasFocus()) setFocus(Qt::OtherFocusReason);
    window_.setFocusedCompareTileID(id);
    if (QAccessible::isActive()) {
        QAccessibleEvent focus(this, QAccessible::Focus);
        focus.setChild(indexOf(id));
        QAccessible::updateAccessibility(&focus);
    }
    if (before && *before != id)
        if (CompareTileModel* old = tileModel(*before)) old->setPlaysMedia(false);
    if (CompareTileModel* model = tileModel(id)) model->setPlaysMedia(true);
    scheduleRefresh();
    update();
}

void CompareMosaicView::releaseFocus() {
    if (!focused_) return;
    // Another tile (or view) may have claimed the window's focused tile meanwhile.
    if (window_.focusedCompareTileID() == focused_) window_.setFocusedCompareTileID(std::nullopt);
    if (CompareTileModel* model = tileModel(*focused_)) model->setPlaysMedia(false);
    focused_.reset();
}

std::optional<int> CompareMosaicView::tileAt(QPointF point) const {
    for (std::size_t i = 0; i < current_.size(); ++i)
        if (current_[i].contains(point)) return static_cast<int>(i);
    return std::nullopt;
}

void CompareMosaicView::resizeEvent(QResizeEvent*) { refresh(); }

void CompareMosaicView::showEvent(QShowEvent*) { refresh(); }

void CompareMosaicView::hideEvent(QHideEvent*) {
    releaseFocus();
    for (auto& [id, model] : models_) model->setPlaysMedia(false);
}

void CompareMosaicView::mousePressEvent(QMouseEvent* event) {
    if (const auto index = tileAt(event->position())) focusTile(shown_[static_cast<std::size_t>(*index)]->id());
}

void CompareMosaicView::mouseMoveEvent(QMouseEvent* event) {
    const auto index = tileAt(event->position());
    const std::optional<QUuid> hovered =
        index ? std::optional(shown_[static_cast<std::size_t>(*index)]->id()) : std::nullopt;
    if (hovered != hovered_) {
        hovered_ = hovered;
        update();
    }
}

void CompareMosaicView::leaveEvent(QEvent*) {
    hovered_.reset();
    update();
}

bool CompareMosaicView::focusNextPrevChild(bool next) {
    // Tab walks the tiles before it leaves the mosaic.
    if (shown_.empty()) return QWidget::focusNextPrevChild(next);
    const int index = focused_ ? indexOf(*focused_) : -1;
    const int target = index + (next ? 1 : -1);
    if (index >= 0 && (target < 0 || target >= static_cast<int>(shown_.size())))
        return QWidget::focusNextPrevChild(next);
    focusTile(shown_[static_cast<std::size_t>(target < 0 ? static_cast<int>(shown_.size()) - 1 : target)]->id());
    return true;
}

void CompareMosaicView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(), mapToGlobal(rect().center()));
        contextMenuEvent(&menuEvent);
        return;
    }
    const Qt::KeyboardModifiers blocking = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    const QString text = event->text();
    if (!focused_) {
        if (event->key() == Qt::Key_Right || event->key() == Qt::Key_Left) {
            if (!shown_.empty()) focusTile(shown_.front()->id());
            return;
        }
        return QWidget::keyPressEvent(event);
    }
    if (text.size() == 1 && text[0] >= QLatin1Char('0') && text[0] <= QLatin1Char('5')) {
        if (event->modifiers() & blocking) return event->ignore();
        const auto rating = static_cast<std::int16_t>(text[0].digitValue());
        QTimer::singleShot(0, this, [this, rating] { window_.setRating(rating, undoStack_); });
        return event->accept();
    }
    switch (event->key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        // Both the backward and the forward delete key: a Linux keyboard has the latter too.
        QTimer::singleShot(0, this, [this] { window_.confirmTrashSelection(); });
        return event->accept();
    case Qt::Key_Right:
    case Qt::Key_Left: {
        const int index = indexOf(*focused_);
        const int n = static_cast<int>(shown_.size());
        if (n > 0) focusTile(shown_[static_cast<std::size_t>((index + (event->key() == Qt::Key_Right ? 1 : n - 1)) % n)]->id());
        return event->accept();
    }
    case Qt::Key_Space:
        if (player_->isVisible()) player_->togglePlayPause();
        return event->accept();
    default: break;
    }
    QWidget::keyPressEvent(event);
}

void CompareMosaicView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // Another window or a menu in front keeps the tile focused for when the window comes back.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
    // Focus moving into the tile's own player stays with the tile.
    if (QWidget* now = QApplication::focusWidget(); now && isAncestorOf(now)) return;
    releaseFocus();
    update();
}

void CompareMosaicView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), palette().color(QPalette::Window));
    const SystemColors& colors = systemColors(palette());
    const bool reduceTransparency = accessibilityPreferences().reduceTransparency();
    for (std::size_t i = 0; i < shown_.size() && i < current_.size(); ++i) {
        const auto& media = shown_[i];
        const QRectF tile = current_[i];
        CompareTileModel* model = tileModel(media->id());
        const bool playing = model && focused_ == media->id() && model->playback().player();
        if (model && model->playback().cantOpen()) {
            const QRectF symbol(tile.center().x() - 16, tile.center().y() - 34, 32, 32);
            SymbolIcons::paint(p, symbol, "exclamationmark.triangle", colors.tertiaryLabel);
            QFont bold = font();
            bold.setBold(true);
            p.setFont(bold);
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(QRectF(tile.left() + 12, symbol.bottom() + 8, tile.width() - 24, 20), Qt::AlignCenter,
                       QStringLiteral("Can’t open file"));
            p.setFont(font());
            p.setPen(colors.secondaryLabel);
            p.drawText(QRectF(tile.left() + 12, symbol.bottom() + 30, tile.width() - 24, 20), Qt::AlignCenter,
                       fontMetrics().elidedText(fileNameOf(*media), Qt::ElideMiddle, static_cast<int>(tile.width() - 24)));
        } else if (model && model->hasImage()) {
            p.drawImage(tile, model->displayedImage());
        } else if (!playing && media->mediaKind() != MediaKind::image) {
            // A video or audio tile waits for focus to play: its kind and name.
            p.fillRect(tile, opaqueOver(QColor(0, 0, 0, 40), palette().color(QPalette::Window)));
            const double side = std::min(40.0, tile.height() / 3);
            SymbolIcons::paint(p, QRectF(tile.center().x() - side / 2, tile.center().y() - side, side, side),
                               kindSymbol(media->mediaKind()), colors.secondaryLabel);
            p.setPen(colors.secondaryLabel);
            p.drawText(QRectF(tile.left() + 8, tile.center().y() + 6, tile.width() - 16, 20), Qt::AlignCenter,
                       fontMetrics().elidedText(fileNameOf(*media), Qt::ElideMiddle, static_cast<int>(tile.width() - 16)));
        }

        if (hovered_ == media->id()) {
            const HoverCaption shown = hoverCaption(QFontMetricsF(font(), this), fileNameOf(*media), tile.width());
            const QRectF caption(tile.left() + 8, tile.top() + 8, shown.textWidth + 40, 26);
            paintGlassOverlay(p, caption, std::nullopt, reduceTransparency);
            SymbolIcons::paint(p, QRectF(caption.left() + 8, caption.top() + 5, 16, 16), kindSymbol(media->mediaKind()),
                               QColor(255, 255, 255, 200));
            p.setPen(Qt::white);
            p.setFont(font());
            p.drawText(caption.adjusted(30, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, shown.text);
        }

        const auto label = media->colorLabel() ? colorLabelFromRaw(*media->colorLabel()) : std::nullopt;
        if (media->rating() >= 1 || label) {
            const int stars = std::clamp<int>(media->rating(), 0, 5);
            const double width = 16 + stars * 14 + (label ? 18 : 0);
            const QRectF badge(tile.left() + 8, tile.bottom() - 8 - 26, width, 26);
            paintGlassOverlay(p, badge, std::nullopt, reduceTransparency);
            for (int s = 0; s < stars; ++s)
                SymbolIcons::paint(p, QRectF(badge.left() + 8 + s * 14, badge.top() + 6, 13, 13), "star.fill",
                                   QColor(255, 204, 0));
            if (label) {
                p.setPen(Qt::NoPen);
                p.setBrush(colorLabelColor(*label));
                p.drawEllipse(QRectF(badge.left() + 8 + stars * 14 + 3, badge.top() + 8, 10, 10));
            }
        }

        if (focused_ == media->id() || contextMenuTile() == media->id()) {
            p.setPen(QPen(colors.accent, 3));
            p.setBrush(Qt::NoBrush);
            p.drawRect(tile.adjusted(1.5, 1.5, -1.5, -1.5));
        }
    }
    if (selectedCount_ > static_cast<int>(shown_.size())) {
        const QString note = QStringLiteral("Showing %1 of %2 selected items").arg(shown_.size()).arg(selectedCount_);
        const int w = fontMetrics().horizontalAdvance(note) + 24;
        const QRectF pill((width() - w) / 2.0, height() - 36, w, 26);
        paintGlassOverlay(p, pill, std::nullopt, reduceTransparency);
        p.setPen(Qt::white);
        p.drawText(pill, Qt::AlignCenter, note);
    }
}

}  // namespace vardel

#include "moc_compare_mosaic_view.cpp"
