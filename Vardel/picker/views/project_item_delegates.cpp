/*
 * Supplies the project rows and paints them as grid cards or list rows. The item model holds a
 * snapshot of the shown projects, while the delegates fetch card details, selection and covers
 * from the view model at paint time, so those need a repaint and no model change. Both delegates
 * share one painter object for covers, focus and app state. Buttons are only painted, not widgets:
 * paint and editorEvent have to compute their rectangles with the same functions, or clicks would
 * miss what is drawn.
 */
#include "Vardel/picker/views/project_item_delegates.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/picker/project_card_info.h"
#include "Vardel/picker/recent_projects_view_model.h"
#include "Vardel/app/app_state.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace vardel {

namespace {

constexpr int cardInset = 8;      // around each card inside its grid cell
constexpr qreal cardRadius = 12;
// Width to height: a card 240 pixels wide gets a mosaic 150 high.
constexpr qreal mosaicRatio = 1.6;
constexpr int footerPadding = 12;
const QColor unavailableOrange(0xE6, 0x7E, 0x22);

// Needs a font sized in points, because pointSizeF() is -1 for one sized in pixels. A 10 point
// font with factor 0.85 becomes 8.5 points.
QFont scaled(QFont font, qreal factor, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

QFont headlineFont() { return scaled(QApplication::font(), 1.0, QFont::DemiBold); }
QFont captionFont() { return scaled(QApplication::font(), 0.85); }
QFont smallFont() { return scaled(QApplication::font(), 0.8, QFont::DemiBold); }

QColor secondaryText(const QPalette& palette) { return SharedColors::supportingCopy(palette); }

// The line that places the folder, fitted to width: whole, shortened, or shortened and cut in the
// middle.
QString fittedSubtitle(const ProjectCardInfo& info, const QFontMetrics& metrics, int width) {
    const auto text = info.subtitleText();
    if (!text) return {};
    // Only paths can be shortened sensibly; any other subtitle just loses its end. For a path the
    // middle goes last, which keeps its start and the folder's own name readable.
    if (!info.subtitle || !std::holds_alternative<ProjectCardInfo::PathSubtitle>(*info.subtitle))
        return metrics.elidedText(*text, Qt::ElideRight, width);
    if (metrics.horizontalAdvance(*text) <= width) return *text;
    const QString shortened = ProjectCardText::shortenedPath(*text);
    if (metrics.horizontalAdvance(shortened) <= width) return shortened;
    return metrics.elidedText(shortened, Qt::ElideMiddle, width);
}

// On a cover the button uses fixed black and white, since the picture beneath can have any colour;
// elsewhere it follows the palette.
void paintActionsButton(QPainter& p, const QRect& r, bool onCover, const QPalette& palette) {
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(onCover ? QColor(0, 0, 0, 140) : SharedColors::mediumFill(palette));
    p.drawRoundedRect(QRectF(r), 8, 8);
    const QColor dot = onCover ? QColor(Qt::white) : secondaryText(palette);
    p.setBrush(dot);
    // Three dots of radius 1.7, 5.5 apart, span 14.4 pixels around the centre of the 28 pixel
    // button.
    const QPointF c = QRectF(r).center();
    for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(c.x() + i * 5.5, c.y()), 1.7, 1.7);
    p.restore();
}

// Badges grow upward and to the right from bottomLeft, so the caller needs no text metrics to
// place them.
void paintBadges(QPainter& p, const QPoint& bottomLeft, bool pinned, bool readOnly) {
    QStringList titles;
    if (pinned) titles << QStringLiteral("Pinned");
    if (readOnly) titles << QStringLiteral("Read-only");
    if (titles.isEmpty()) return;
    p.save();
    const QFont font = smallFont();
    p.setFont(font);
    const QFontMetrics metrics(font);
    int x = bottomLeft.x();
    for (const QString& title : titles) {
        // Eight pixels of padding on each side: a title 40 wide in a font 14 high gives a badge of
        // 56 by 18, and the next one starts 60 pixels further right. Half the height as radius
        // makes the ends round.
        const int w = metrics.horizontalAdvance(title) + 16;
        const int h = metrics.height() + 4;
        const QRect badge(x, bottomLeft.y() - h, w, h);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 166));
        p.drawRoundedRect(QRectF(badge), h / 2.0, h / 2.0);
        p.setPen(Qt::white);
        p.drawText(badge, Qt::AlignCenter, title);
        x += w + 4;
    }
    p.restore();
}

// The orange notice of a folder that cannot be reached: its symbol over its text.
void paintUnavailable(QPainter& p, const QRect& area, ProjectCardInfo::Availability availability) {
    if (availability == ProjectCardInfo::Availability::available) return;
    const bool notFound = availability == ProjectCardInfo::Availability::folderNotFound;
    const QString text = notFound ? QStringLiteral("Folder not found") : QStringLiteral("Drive not connected");
    const QIcon icon = SymbolIcons::icon(notFound ? "folder.badge.questionmark" : "externaldrive.badge.xmark",
                                         unavailableOrange);
    p.save();
    const QFont font = scaled(QApplication::font(), 0.95, QFont::DemiBold);
    const QFontMetrics metrics(font);
    const int iconSize = 26;
    // Symbol, gap and text are centred as one block. With a text height of 16 the block is 46 high
    // and starts 23 pixels above the middle of the area.
    const int h = iconSize + 4 + metrics.height();
    const QPoint top(area.center().x(), area.center().y() - h / 2);
    icon.paint(&p, QRect(top.x() - iconSize / 2, top.y(), iconSize, iconSize));
    p.setFont(font);
    p.setPen(unavailableOrange);
    p.drawText(QRect(area.left() + 8, top.y() + iconSize + 4, area.width() - 16, metrics.height()), Qt::AlignCenter, text);
    p.restore();
}

// Draws a still image, a three-quarter ring on a nearly opaque plate that stays legible over
// covers and text alike.
void paintOpening(QPainter& p, const QRect& area, const QPalette& palette) {
    p.save();
    const QRect plate(area.center().x() - 22, area.center().y() - 22, 44, 44);
    QColor fill = palette.color(QPalette::Window);
    fill.setAlpha(230);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(plate), 8, 8);
    QPen pen(palette.color(QPalette::Highlight), 3);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree and negative spans run clockwise: the ring
    // starts at the top and ends at the left. The inset of 12 leaves it 20 pixels across on the 44
    // pixel plate.
    p.drawArc(plate.adjusted(12, 12, -12, -12), 90 * 16, -270 * 16);
    p.restore();
}

void paintLocateButton(QPainter& p, const QRect& r, const QPalette& palette) {
    p.save();
    p.setPen(SharedColors::hairline(palette));
    p.setBrush(palette.color(QPalette::Button));
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    p.setPen(palette.color(QPalette::ButtonText));
    p.setFont(captionFont());
    p.drawText(r, Qt::AlignCenter, QStringLiteral("Locate…"));
    p.restore();
}

// Shared by cards and rows. Selection replaces the hairline and suppresses the hover tint; ring,
// meaning keyboard focus, only thickens the selection's line and has no effect on an unselected
// item.
void paintFrame(QPainter& p, const QRect& r, qreal radius, const QPalette& palette, bool selected, bool ring,
                bool hovered) {
    p.save();
    QColor background = palette.color(QPalette::Base);
    // A factor below 100 makes darker() lighten: in the dark look a brightness of 40 becomes 50,
    // while 103 in the light look takes 255 down to about 247.
    if (hovered && !selected) background = background.darker(appearanceOf(palette) == Appearance::dark ? 80 : 103);
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(r), radius, radius);
    if (selected) {
        QPen pen(palette.color(QPalette::Highlight), ring ? 3 : 2);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Pens are centred on the path, so the 1.5 inset keeps the 3 pixel line wholly inside the
        // frame. The half pixel inset of the hairline below does the same for a 1 pixel line.
        p.drawRoundedRect(QRectF(r).adjusted(1.5, 1.5, -1.5, -1.5), radius - 1, radius - 1);
    } else {
        p.setPen(QPen(SharedColors::hairline(palette), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }
    p.restore();
}

}  // namespace

// ProjectItemModel

ProjectItemModel::ProjectItemModel(RecentProjectsViewModel& model, const AppState* state, QObject* parent)
    : QAbstractListModel(parent), model_(model), state_(state), rows_(model.shownProjects()) {
    // The rows are swapped strictly between begin and end, so the view never meets a row count
    // that differs from the one it was told. A reset also invalidates the indexes held by the
    // view; indexOf() finds a project again by its id.
    connect(&model_, &RecentProjectsViewModel::projectsChanged, this, [this] {
        beginResetModel();
        rows_ = model_.shownProjects();
        endResetModel();
    });
    // Folder states, covers and the selection change only what the delegates paint: the view
    // repaints for them; announcing every row as changed would have the grid measure all of them.
}

// A valid parent means a question about children, and rows of a flat list have none.
int ProjectItemModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

// An index outside the snapshot yields an empty value for every role, because project() returns
// null for it.
QVariant ProjectItemModel::data(const QModelIndex& index, int role) const {
    const auto p = project(index);
    if (!p) return {};
    if (role == idRole) return p->id();
    if (role == Qt::DisplayRole) return QString::fromStdString(p->name());
    if (role == Qt::AccessibleTextRole)
        return model_.cardInfo(*p).accessibilityLabel(state_ && state_->openingProjectID() == p->id());
    if (role == Qt::ToolTipRole) {
        const auto path = p->folderPath();
        return path ? QString::fromStdString(*path) : QVariant();
    }
    return {};
}

// The bounds check lets delegates ask with any index; they skip painting when the result is null.
// The shared pointer keeps the project alive for the caller even if a reset replaces the rows
// meanwhile.
std::shared_ptr<ProjectEntity> ProjectItemModel::project(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size())) return nullptr;
    return rows_[std::size_t(index.row())];
}

// A linear search; it returns an invalid index when the id is not among the shown projects, for
// example while a search hides it.
QModelIndex ProjectItemModel::indexOf(const QUuid& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i]->id() == id) return index(int(i));
    return {};
}

// ProjectItemPainter

ProjectItemPainter::ProjectItemPainter(RecentProjectsViewModel& model, AppState& state,
                                       std::shared_ptr<ThumbnailTileSource> thumbnails, QObject* parent)
    : QObject(parent), model_(model), state_(state), thumbnails_(std::move(thumbnails)) {}

ProjectItemPainter::~ProjectItemPainter() = default;

// Keeps one tile set per project id, created the first time a delegate needs it. Null means there
// is no thumbnail source, and callers then leave the plain fill in place. The folder is handed
// over when the set is created, not on later calls. Finished tiles are reported through
// repaintNeeded.
ThumbnailTiles* ProjectItemPainter::tiles(const ProjectEntity& project) {
    if (!thumbnails_) return nullptr;
    auto& slot = tiles_[project.id()];
    if (!slot) {
        slot = std::make_shared<ThumbnailTiles>(thumbnails_);
        if (auto path = project.folderPath()) slot->setProjectFolder(std::filesystem::path(*path));
        connect(slot.get(), &ThumbnailTiles::tileChanged, this, &ProjectItemPainter::repaintNeeded);
    }
    return slot.get();
}

// ProjectCardDelegate

ProjectCardDelegate::ProjectCardDelegate(ProjectItemPainter& painter, QObject* parent)
    : QStyledItemDelegate(parent), painter_(painter) {}

// Measured once per width; a stored height of 0 counts as not measured. With a width of 256,
// covers, a headline 20 high and captions 16 high, the inner width is 240 and the mosaic 150, so
// the cell is 150 + 24 + 20 + 4 + 16 + 4 + 16 + 16 = 250 high. Both caption lines are always
// counted, which gives cards without a subtitle the same height.
int ProjectCardDelegate::cardHeight() const {
    if (cachedHeight_.first == cardWidth_ && cachedHeight_.second > 0) return cachedHeight_.second;
    const int inner = cardWidth_ - 2 * cardInset;
    const int mosaic = painter_.showsCovers ? int(std::round(inner / mosaicRatio)) : 0;
    const QFontMetrics head(headlineFont());
    const QFontMetrics caption(captionFont());
    const int height = mosaic + footerPadding * 2 + head.height() + 4 + caption.height() + 4 + caption.height() + 2 * cardInset;
    cachedHeight_ = {cardWidth_, height};
    return height;
}

// The index is ignored on purpose of the layout: all cells have one size, whatever the project
// shows.
QSize ProjectCardDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {cardWidth_, cardHeight()};
}

// QRect::right() is the last pixel inside, hence the + 1. For a cell 256 wide at x 0 the card ends
// at 247, the button starts at 212, and 8 pixels remain to the card's edge.
QRect ProjectCardDelegate::actionsButtonRect(const QRect& cell) {
    const QRect card = cell.adjusted(cardInset, cardInset, -cardInset, -cardInset);
    return {card.right() - 8 - 28 + 1, card.top() + 8, 28, 28};
}

// The mosaic height is computed as in paint, from the card's width, so that the button lands in
// the footer beside the name. It is 9 pixels wider than its text on either side. The rectangle is
// returned for available projects too; callers have to check availability themselves.
QRect ProjectCardDelegate::locateButtonRect(const QRect& cell) const {
    const QRect card = cell.adjusted(cardInset, cardInset, -cardInset, -cardInset);
    const int inner = card.width();
    const int mosaic = painter_.showsCovers ? int(std::round(inner / mosaicRatio)) : 0;
    const QFontMetrics caption(captionFont());
    const int w = caption.horizontalAdvance(QStringLiteral("Locate…")) + 18;
    return {card.right() - footerPadding - w + 1, card.top() + mosaic + footerPadding, w, caption.height() + 8};
}

void ProjectCardDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto* items = qobject_cast<const ProjectItemModel*>(index.model());
    const auto project = items ? items->project(index) : nullptr;
    if (!project) return;
    RecentProjectsViewModel& model = painter_.model();
    const ProjectCardInfo info = model.cardInfo(*project);
    const QPalette& palette = option.palette;
    const bool selected = model.selectedProjectID() == project->id();
    const bool opening = painter_.state().openingProjectID() == project->id();
    const bool unavailable = info.availability != ProjectCardInfo::Availability::available;
    // hasFocus is an optional callback: calling it while empty would throw, so it is tested first.
    const bool ring = painter_.hasFocus && painter_.hasFocus();
    const QRect card = option.rect.adjusted(cardInset, cardInset, -cardInset, -cardInset);

    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    paintFrame(*p, card, cardRadius, palette, selected, ring, option.state & QStyle::State_MouseOver);

    // One pixel inside the frame and with a matching radius, so the covers follow the rounded
    // corners without painting over the outline.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(card).adjusted(1, 1, -1, -1), cardRadius - 1, cardRadius - 1);
    int y = card.top();
    if (painter_.showsCovers) {
        const int mosaicHeight = int(std::round(card.width() / mosaicRatio));
        const QRect area(card.left(), card.top(), card.width(), mosaicHeight);
        p->save();
        p->setClipPath(clip);
        // Dims the tiles and the notice of an unreachable folder; full opacity returns before the
        // badges, which stay crisp. The clip holds until the restore, and the actions button is
        // drawn after it.
        p->setOpacity(unavailable ? 0.85 : 1.0);
        // Tile 0 takes two thirds of the width; tiles 1 and 2 share the last third.
        const qreal W = area.width(), H = area.height();
        // The 2 pixel gaps are taken off before dividing. For an area of 240 by 150, tile 0 is
        // about 158.7 wide and the others 79.3, which with the gap makes 240; the two small tiles
        // are 74 high each, with 2 between them.
        const QRectF tileRects[3] = {
            QRectF(area.left(), area.top(), 2 * (W - 2) / 3, H),
            QRectF(area.left() + 2 * (W - 2) / 3 + 2, area.top(), (W - 2) / 3, (H - 2) * 0.5),
            QRectF(area.left() + 2 * (W - 2) / 3 + 2, area.top() + (H - 2) * 0.5 + 2, (W - 2) / 3, (H - 2) * 0.5)};
        // An unreachable folder gets no covers and therefore no tile set, so painting it starts no
        // thumbnail work. With fewer than three covers the remaining places keep their fill.
        const std::vector<TileRecord> covers = unavailable ? std::vector<TileRecord>{} : model.covers(project->id());
        ThumbnailTiles* tiles = covers.empty() ? nullptr : painter_.tiles(*project);
        for (int i = 0; i < 3; ++i) {
            p->fillRect(tileRects[i], SharedColors::mediumFill(palette));
            if (tiles && std::size_t(i) < covers.size()) {
                tiles->appear(covers[std::size_t(i)]);
                tiles->paint(*p, tileRects[i], covers[std::size_t(i)], palette, true, 0);
            }
        }
        paintUnavailable(*p, area, info.availability);
        p->setOpacity(1.0);
        // bottom() is the last pixel inside the area, so subtracting 7 leaves 8 free pixels below
        // the badges, as on their left.
        paintBadges(*p, QPoint(area.left() + 8, area.bottom() - 7), info.isPinned, info.isReadOnly);
        p->restore();
        paintActionsButton(*p, actionsButtonRect(option.rect), true, palette);
        y += mosaicHeight;
    } else {
        paintActionsButton(*p, actionsButtonRect(option.rect), false, palette);
    }

    // Footer.
    const QRect locate = locateButtonRect(option.rect);
    // The name must not run under a button. For a reachable folder with covers the actions button
    // sits on the mosaic and the text may use the whole footer; without covers it sits beside the
    // text, and 36 pixels are given up for it.
    const int textRight = unavailable ? locate.left() - 8 : card.right() - footerPadding - (painter_.showsCovers ? 0 : 36);
    const int textLeft = card.left() + footerPadding;
    const int width = textRight - textLeft;
    y += footerPadding;
    const QFont head = headlineFont();
    const QFontMetrics headMetrics(head);
    p->setFont(head);
    p->setPen(palette.color(QPalette::Text));
    p->drawText(QRect(textLeft, y, width, headMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
                headMetrics.elidedText(info.name, Qt::ElideRight, width));
    y += headMetrics.height() + 4;
    const QFont caption = captionFont();
    const QFontMetrics captionMetrics(caption);
    p->setFont(caption);
    p->setPen(secondaryText(palette));
    // y advances only when there is a subtitle, so the summary moves up into its place rather than
    // leaving a gap.
    if (info.subtitle) {
        p->drawText(QRect(textLeft, y, width, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
                    fittedSubtitle(info, captionMetrics, width));
        y += captionMetrics.height() + 4;
    }
    if (!info.summary.isEmpty())
        p->drawText(QRect(textLeft, y, width, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
                    captionMetrics.elidedText(info.summary, Qt::ElideRight, width));
    if (unavailable) paintLocateButton(*p, locate, palette);
    // Drawn last and centred on the whole card, so it lies above covers and footer.
    if (opening) paintOpening(*p, card, palette);
    p->restore();
}

// Acts on the left button's release only. True marks the click as handled by a painted button;
// false leaves it to the view, for instance to select the project. The actions button is tested
// first and therefore wins where the rectangles meet.
bool ProjectCardDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const QUuid id = index.data(ProjectItemModel::idRole).toUuid();
    if (actionsButtonRect(option.rect).contains(mouse->position().toPoint())) {
        Q_EMIT actionsRequested(id, mouse->globalPosition().toPoint());
        return true;
    }
    auto* items = qobject_cast<ProjectItemModel*>(model);
    const auto project = items ? items->project(index) : nullptr;
    // Paint draws Locate only for an unreachable folder, so the same condition applies here;
    // otherwise a click on the footer of a reachable project would ask for a relink.
    if (project && painter_.model().cardInfo(*project).availability != ProjectCardInfo::Availability::available
        && locateButtonRect(option.rect).contains(mouse->position().toPoint())) {
        Q_EMIT actionRequested(id, ProjectCardAction::relink);
        return true;
    }
    return false;
}

// ProjectRowDelegate

ProjectRowDelegate::ProjectRowDelegate(ProjectItemPainter& painter, QObject* parent)
    : QStyledItemDelegate(parent), painter_(painter) {}

// The 8 extra pixels are the gaps: paint and the button rectangle both take 4 off the top and the
// bottom of the cell.
QSize ProjectRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {rowWidth_, rowHeight + 8};
}

// Expects a cell already narrowed to the row's width, since it measures from the right edge.
// Callers narrow option.rect before they pass it.
QRect ProjectRowDelegate::actionsButtonRect(const QRect& cell) {
    const QRect row = cell.adjusted(0, 4, 0, -4);
    return {row.right() - 12 - 28 + 1, row.center().y() - 14, 28, 28};
}

void ProjectRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto* items = qobject_cast<const ProjectItemModel*>(index.model());
    const auto project = items ? items->project(index) : nullptr;
    if (!project) return;
    RecentProjectsViewModel& model = painter_.model();
    const ProjectCardInfo info = model.cardInfo(*project);
    const QPalette& palette = option.palette;
    const bool selected = model.selectedProjectID() == project->id();
    const bool opening = painter_.state().openingProjectID() == project->id();
    const bool unavailable = info.availability != ProjectCardInfo::Availability::available;
    // The list lays rows out over the viewport's width; a row keeps the content column's.
    QRect cell = option.rect;
    // With a viewport of 1000 and a row width of 700 the row ends at 700 and the rest stays empty;
    // a narrower viewport wins over the row width.
    cell.setWidth(std::min(cell.width(), rowWidth_));
    const QRect row = cell.adjusted(0, 4, 0, -4);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    paintFrame(*p, row, 10, palette, selected, painter_.hasFocus && painter_.hasFocus(),
               option.state & QStyle::State_MouseOver);
    int x = row.left() + 12;
    if (painter_.showsCovers) {
        const QRectF thumb(x, row.center().y() - 20, 40, 40);
        QPainterPath clip;
        clip.addRoundedRect(thumb, 6, 6);
        p->save();
        p->setClipPath(clip);
        p->fillRect(thumb, SharedColors::mediumFill(palette));
        // The list has room for one picture and shows the project's first cover. As on the cards,
        // an unreachable folder asks for none and gets its symbol instead.
        const auto covers = unavailable ? std::vector<TileRecord>{} : model.covers(project->id());
        if (!covers.empty())
            if (ThumbnailTiles* tiles = painter_.tiles(*project)) {
                tiles->appear(covers.front());
                tiles->paint(*p, thumb, covers.front(), palette, true, 0);
            }
        if (unavailable) {
            const bool notFound = info.availability == ProjectCardInfo::Availability::folderNotFound;
            SymbolIcons::icon(notFound ? "folder.badge.questionmark" : "externaldrive.badge.xmark", unavailableOrange)
                .paint(p, thumb.toRect().adjusted(10, 10, -10, -10));
        }
        p->restore();
        x += 40 + 12;
    }
    // Columns are laid out from the right and the text takes what is left. For a row 700 wide with
    // a 100 pixel date column, the button starts at 660, the date at 544 and, after the thumbnail,
    // the text at 64, which leaves it 464 pixels.
    const QRect actions = actionsButtonRect(cell);
    const int openedLeft = actions.left() - 16 - openedWidth_;
    const int textWidth = openedLeft - 16 - x;
    const QFont head = headlineFont();
    const QFontMetrics headMetrics(head);
    const QFont caption = captionFont();
    const QFontMetrics captionMetrics(caption);
    QString name = info.name;
    QStringList marks;
    if (info.isPinned) marks << QStringLiteral("Pinned");
    if (info.isReadOnly) marks << QStringLiteral("Read-only");
    const int top = row.center().y() - (headMetrics.height() + 2 + captionMetrics.height()) / 2;
    p->setFont(head);
    p->setPen(palette.color(QPalette::Text));
    p->drawText(QRect(x, top, textWidth, headMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
                headMetrics.elidedText(name, Qt::ElideRight, textWidth));
    p->setFont(caption);
    QString second;
    if (unavailable)
        second = info.availability == ProjectCardInfo::Availability::folderNotFound ? QStringLiteral("Folder not found")
                                                                                    : QStringLiteral("Drive not connected");
    // Without a notice the subtitle is fitted on its own, so a path is shortened first. Behind a
    // notice it is appended whole, and the elision at drawing time cuts the end of the line.
    if (auto sub = info.subtitleText()) second = second.isEmpty() ? fittedSubtitle(info, captionMetrics, textWidth)
                                                                  : second + QStringLiteral(" · ") + *sub;
    // Marks go in front, where the elision reaches them last: "Pinned · Drive not connected · "
    // and then the subtitle.
    if (!marks.isEmpty()) second = marks.join(QStringLiteral(" · ")) + (second.isEmpty() ? QString() : QStringLiteral(" · ") + second);
    p->setPen(unavailable ? unavailableOrange : secondaryText(palette));
    p->drawText(QRect(x, top + headMetrics.height() + 2, textWidth, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
                captionMetrics.elidedText(second, Qt::ElideRight, textWidth));
    // Last opened column.
    QString opened = QStringLiteral("—");
    // The empty check also protects the access to the first character below; a missing or empty
    // label keeps the dash. A label "today" is shown as "Today".
    if (info.openedLabel && !info.openedLabel->isEmpty()) {
        opened = *info.openedLabel;
        opened[0] = opened[0].toUpper();
    }
    p->setPen(secondaryText(palette));
    p->drawText(QRect(openedLeft, row.top(), openedWidth_, row.height()), Qt::AlignLeft | Qt::AlignVCenter, opened);
    paintActionsButton(*p, actions, false, palette);
    // Over the thumbnail, where it covers no text.
    if (opening) paintOpening(*p, QRect(row.left() + 12 - 2, row.center().y() - 22, 44, 44), palette);
    p->restore();
}

// A row paints only the actions button, so every other left release returns false and stays with
// the view.
bool ProjectRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    QRect cell = option.rect;
    // The same narrowing as in paint. Measured from the full viewport width, the button's hit area
    // would lie to the right of the drawn one whenever the list is wider than its rows.
    cell.setWidth(std::min(cell.width(), rowWidth_));
    if (actionsButtonRect(cell).contains(mouse->position().toPoint())) {
        Q_EMIT actionsRequested(index.data(ProjectItemModel::idRole).toUuid(), mouse->globalPosition().toPoint());
        return true;
    }
    return false;
}

// Sizes the date column for its widest label, but never narrower than its header, which is also
// the result for an empty list. Labels are measured exactly as given, so their spelling should
// match what the rows draw. With labels up to 80 wide and a header of 72 the result is 81.
int openedColumnWidth(const QStringList& labels, const QFont& rowFont, const QFont& headerFont) {
    const QFontMetrics rows(rowFont);
    int widest = 0;
    for (const QString& label : labels) widest = std::max(widest, rows.horizontalAdvance(label));
    const int header = QFontMetrics(headerFont).horizontalAdvance(QStringLiteral("Last opened"));
    return std::max(widest, header) + 1;
}

}  // namespace vardel

#include "moc_project_item_delegates.cpp"
