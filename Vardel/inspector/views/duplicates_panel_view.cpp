#include "Vardel/inspector/views/duplicates_panel_view.h"
#include "Vardel/support/date_text.h"

#include "Vardel/support/byte_count_text.h"

#include "Vardel/components/panels.h"
#include "Vardel/components/row_button.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/inspector/duplicates_panel_view_model.h"
#include "Vardel/inspector/inspector_texts.h"
#include "Vardel/support/color_label.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/tag_entity.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vardel {

namespace {

constexpr int kPadding = 8;
constexpr int kHeaderHeight = 56;
constexpr int kMemberHeight = 48;
constexpr int kMemberWithBadgesHeight = 64;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QFont scaled(QFont font, double factor, bool bold = false) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

std::optional<ColorLabel> colorLabelOf(const MediaEntity& media) {
    const auto raw = media.colorLabel();
    return raw ? colorLabelFromRaw(*raw) : std::nullopt;
}

bool hasBadges(MediaEntity& media) {
    return media.rating() > 0 || colorLabelOf(media).has_value() || !media.tags().empty();
}

}  // namespace

DuplicateRowsModel::DuplicateRowsModel(DuplicatesPanelViewModel& panel, QObject* parent)
    : QAbstractListModel(parent), panel_(panel) {}

int DuplicateRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant DuplicateRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& r = row(index.row());
    const auto& group = panel_.groups()[static_cast<std::size_t>(r.group)];
    if (role == kindRole) return r.member < 0 ? 0 : 1;
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        const auto visible = DuplicatesPanelViewModel::visibleMembers(group);
        if (r.member < 0) return QStringLiteral("%1 identical files").arg(visible.size());
        return qs(visible[static_cast<std::size_t>(r.member)].media->fileName());
    }
    if (role == Qt::ToolTipRole && r.member >= 0) {
        const auto visible = DuplicatesPanelViewModel::visibleMembers(group);
        return qs(visible[static_cast<std::size_t>(r.member)].media->relativePath());
    }
    return {};
}

const std::optional<TileRecord>& DuplicateRowsModel::thumbnailRecord(int group) const {
    static const std::optional<TileRecord> none;
    if (group < 0 || group >= static_cast<int>(thumbnails_.size())) return none;
    return thumbnails_[static_cast<std::size_t>(group)];
}

void DuplicateRowsModel::rebuild() {
    beginResetModel();
    rows_.clear();
    const auto& groups = panel_.groups();
    thumbnails_.assign(groups.size(), std::nullopt);
    for (int g = 0; g < static_cast<int>(groups.size()); ++g) {
        const auto visible = DuplicatesPanelViewModel::visibleMembers(groups[static_cast<std::size_t>(g)]);
        if (visible.empty()) continue;
        thumbnails_[static_cast<std::size_t>(g)] = TileRecord::from(*visible.front().media);
        rows_.push_back({g, -1});
        for (int m = 0; m < static_cast<int>(visible.size()); ++m) rows_.push_back({g, m});
    }
    endResetModel();
}

DuplicateRowDelegate::DuplicateRowDelegate(DuplicateRowsModel& rows, QObject* parent)
    : QStyledItemDelegate(parent), rows_(rows) {}

QRect DuplicateRowDelegate::keepRect(const QRect& row) {
    return QRect(row.right() - kPadding - 20, row.center().y() - 10, 20, 20);
}

QString DuplicateRowDelegate::removeLabel(int copies, int width, const QFont& font) const {
    const QString full = QStringLiteral("Remove %1 Duplicate%2\u2026").arg(copies).arg(copies == 1 ? "" : "s");
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(full) + 20 <= width) return full;
    return QStringLiteral("Remove %1\u2026").arg(copies);
}

QString DuplicateRowDelegate::headerRemoveLabel(const QStyleOptionViewItem& option, int members) const {
    // The title is read first: the button takes what the thumbnail and the whole title leave.
    const QString title = QStringLiteral("%1 identical files").arg(members);
    const int titleWidth = QFontMetrics(scaled(option.font, 1.0, true)).horizontalAdvance(title);
    const int room = option.rect.width() - (kPadding + 40 + kPadding + titleWidth + 8 + kPadding);
    return removeLabel(members - 1, room, scaled(option.font, 0.9));
}

QRect DuplicateRowDelegate::removeRect(const QRect& row, const QString& label, const QFont& font) const {
    const int width = QFontMetrics(font).horizontalAdvance(label) + 20;
    return QRect(row.right() - kPadding - width, row.center().y() - 11, width, 22);
}

QSize DuplicateRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& r = rows_.row(index.row());
    // Rows ask for no width of their own: they take the list's width, whatever it was before (a
    // row as wide as the list had been would outgrow a narrowed list and cut off its right side).
    (void)option;
    if (r.member < 0) return {1, kHeaderHeight};
    const auto& group = rows_.panel().groups()[static_cast<std::size_t>(r.group)];
    const auto visible = DuplicatesPanelViewModel::visibleMembers(group);
    auto& media = *visible[static_cast<std::size_t>(r.member)].media;
    return {1, hasBadges(media) ? kMemberWithBadgesHeight : kMemberHeight};
}

void DuplicateRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const auto& r = rows_.row(index.row());
    if (r.member < 0) paintHeader(*painter, option, r.group);
    else paintMember(*painter, option, r.group, r.member);
    painter->restore();
}

void DuplicateRowDelegate::paintHeader(QPainter& painter, const QStyleOptionViewItem& option, int g) const {
    DuplicatesPanelViewModel& panel = rows_.panel();
    const auto& group = panel.groups()[static_cast<std::size_t>(g)];
    const auto visible = DuplicatesPanelViewModel::visibleMembers(group);
    const QRect rect = option.rect;
    const QPalette& palette = option.palette;
    // The card's top: the input surface colour behind the header.
    painter.fillRect(rect, SharedColors::inputFill(palette));
    painter.setPen(SharedColors::hairline(palette));
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());
    const QRect thumb(rect.left() + kPadding, rect.center().y() - 20, 40, 40);
    if (const auto& record = rows_.thumbnailRecord(g); tiles_ && record) {
        // The first file's picture, filling the square, with its corners rounded.
        tiles_->paint(painter, QRectF(thumb), *record, palette, true, 8);
    } else {
        QPainterPath path;
        path.addRoundedRect(thumb, 8, 8);
        painter.fillPath(path, SharedColors::mediumFill(palette));
        SymbolIcons::paint(painter, thumb.adjusted(10, 10, -10, -10), "photo", SharedColors::supportingCopy(palette));
    }

    const int copies = static_cast<int>(visible.size()) - 1;
    const auto keeper = panel.keeperID(group);
    QString label;
    QRect remove;
    const QFont buttonFont = scaled(option.font, 0.9);
    int textRight = rect.right() - kPadding;
    if (keeper && visible.size() > 1) {
        label = headerRemoveLabel(option, static_cast<int>(visible.size()));
        remove = removeRect(rect, label, buttonFont);
        textRight = remove.left() - kPadding;
        QPainterPath pill;
        pill.addRoundedRect(remove, 6, 6);
        const auto fill = RowButton::backgroundFill(RowButton::Style::compactDestructive, false, palette);
        painter.fillPath(pill, fill.value_or(QColor(0xE5, 0x39, 0x35, 40)));
        painter.setFont(buttonFont);
        painter.setPen(RowButton::foreground(RowButton::Style::compactDestructive, palette));
        painter.drawText(remove, Qt::AlignCenter, label);
    }
    const int textLeft = thumb.right() + kPadding;
    const QRect title(textLeft, rect.top() + 10, textRight - textLeft, 18);
    painter.setFont(scaled(option.font, 1.0, true));
    painter.setPen(palette.color(QPalette::Text));
    // Where even the short button leaves too little room the title is shortened, never cut.
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(QStringLiteral("%1 identical files").arg(visible.size()),
                                                      Qt::ElideRight, title.width()));

    const std::int64_t size = visible.empty() ? 0 : visible.front().media->fileSize();
    const std::int64_t extra = size * std::max(0, copies);
    const QString each = qs(fileSizeText(size)) + QStringLiteral(" each");
    const QString full = each + QStringLiteral(" \u00b7 ") + qs(fileSizeText(extra)) +
                         QStringLiteral(" to free");
    const QFont caption = scaled(option.font, 0.85);
    const QRect line(textLeft, title.bottom() + 2, title.width(), 16);
    painter.setFont(caption);
    painter.setPen(SharedColors::supportingCopy(palette));
    const QFontMetrics captionMetrics(caption);
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                     captionMetrics.horizontalAdvance(full) <= line.width()
                         ? full
                         : captionMetrics.elidedText(each, Qt::ElideRight, line.width()));
}

void DuplicateRowDelegate::paintMember(QPainter& painter, const QStyleOptionViewItem& option, int g, int m) const {
    DuplicatesPanelViewModel& panel = rows_.panel();
    const auto& group = panel.groups()[static_cast<std::size_t>(g)];
    const auto visible = DuplicatesPanelViewModel::visibleMembers(group);
    const auto& member = visible[static_cast<std::size_t>(m)];
    MediaEntity& media = *member.media;
    const QRect rect = option.rect;
    const QPalette& palette = option.palette;
    const bool isKeeper = panel.keeperID(group) == member.id;
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    painter.fillRect(rect, SharedColors::inputFill(palette));
    if (isKeeper) {
        QColor green(0x2E, 0xA0, 0x43);
        green.setAlphaF(hovered ? 0.18 : 0.12);
        painter.fillRect(rect, green);
    } else if (hovered) {
        QColor tint = palette.color(QPalette::Text);
        tint.setAlphaF(0.06);
        painter.fillRect(rect, tint);
    }
    painter.setPen(SharedColors::hairline(palette));
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());

    const QRect keep = keepRect(rect);
    if (isKeeper) {
        SymbolIcons::paint(painter, keep, "checkmark.shield.fill", QColor(0x2E, 0xA0, 0x43));
    } else {
        // An empty shield: the outline of the keeper's mark.
        const QRectF r = QRectF(keep).adjusted(3.5, 2.5, -3.5, -2.5);
        QPainterPath shield;
        shield.moveTo(r.center().x(), r.top());
        shield.lineTo(r.right(), r.top() + r.height() * 0.18);
        shield.cubicTo(r.right(), r.top() + r.height() * 0.65, r.center().x() + r.width() * 0.2, r.bottom() - 1,
                       r.center().x(), r.bottom());
        shield.cubicTo(r.center().x() - r.width() * 0.2, r.bottom() - 1, r.left(), r.top() + r.height() * 0.65,
                       r.left(), r.top() + r.height() * 0.18);
        shield.closeSubpath();
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(SharedColors::supportingCopy(palette), 1.4));
        painter.drawPath(shield);
    }

    const int left = rect.left() + kPadding + 4;
    const int width = keep.left() - kPadding - left;
    int y = rect.top() + kPadding;
    painter.setFont(option.font);
    painter.setPen(palette.color(QPalette::Text));
    const QFontMetrics nameMetrics(option.font);
    painter.drawText(QRect(left, y, width, 16), Qt::AlignLeft | Qt::AlignVCenter,
                     nameMetrics.elidedText(qs(media.fileName()), Qt::ElideMiddle, width));
    y += 18;
    const QFont caption = scaled(option.font, 0.85);
    const QFontMetrics captionMetrics(caption);
    painter.setFont(caption);
    painter.setPen(SharedColors::supportingCopy(palette));
    const auto folder = media.folderRelativePath();
    const QString place = folder ? qs(*folder) : QStringLiteral("Project folder");
    QStringList candidates;
    if (const auto created = media.createdAt()) {
        const QDateTime local = created->toLocalTime();
        candidates << place + QStringLiteral(" \u00b7 ") + shortDateTimeText(local)
                   << place + QStringLiteral(" \u00b7 ") + shortDateText(local.date());
    }
    candidates << place;
    QString location = candidates.back();
    for (const auto& candidate : candidates)
        if (captionMetrics.horizontalAdvance(candidate) <= width) {
            location = candidate;
            break;
        }
    painter.drawText(QRect(left, y, width, 14), Qt::AlignLeft | Qt::AlignVCenter,
                     captionMetrics.elidedText(location, Qt::ElideMiddle, width));
    y += 16;
    if (!hasBadges(media)) return;
    int x = left;
    if (media.rating() > 0) {
        const QString stars(std::min<int>(media.rating(), 5), QChar(0x2605));
        painter.setPen(QColor::fromHsvF(0.12f, 0.7f, 0.92f));
        painter.drawText(QRect(x, y, width, 14), Qt::AlignLeft | Qt::AlignVCenter, stars);
        x += captionMetrics.horizontalAdvance(stars) + 8;
    }
    if (const auto label = colorLabelOf(media)) {
        painter.setBrush(colorLabelColor(*label));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRect(x, y + 3, 8, 8));
        x += 16;
    }
    const auto tags = media.tags();
    if (!tags.empty()) {
        painter.setPen(SharedColors::supportingCopy(palette));
        painter.drawText(QRect(x, y, left + width - x, 14), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("%1 tag%2").arg(tags.size()).arg(tags.size() == 1 ? "" : "s"));
    }
}

bool DuplicateRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    DuplicatesPanelViewModel& panel = rows_.panel();
    const auto& r = rows_.row(index.row());
    const auto group = panel.groups()[static_cast<std::size_t>(r.group)];
    const auto visible = DuplicatesPanelViewModel::visibleMembers(group);
    const QPoint at = mouse->position().toPoint();
    if (r.member < 0) {
        const auto keeper = panel.keeperID(group);
        if (!keeper || visible.size() < 2) return false;
        const QFont font = scaled(option.font, 0.9);
        const QString label = headerRemoveLabel(option, static_cast<int>(visible.size()));
        if (removeRect(option.rect, label, font).contains(at)) panel.trashDuplicates(group);
        return true;
    }
    const auto& member = visible[static_cast<std::size_t>(r.member)];
    if (keepRect(option.rect).adjusted(-4, -4, 4, 4).contains(at)) {
        if (panel.keeperID(group) != member.id) panel.keep(member.id, group);
        return true;
    }
    panel.navigate(member.media);
    return true;
}

DuplicatesPanelView::DuplicatesPanelView(DuplicatesPanelViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    stack_ = new QStackedLayout(this);
    loading_ = new QLabel(QStringLiteral("Finding duplicates\u2026"), this);
    static_cast<QLabel*>(loading_)->setAlignment(Qt::AlignCenter);
    stack_->addWidget(loading_);

    empty_ = new QWidget(this);
    {
        auto* column = new QVBoxLayout(empty_);
        column->addStretch(1);
        auto* icon = new QLabel(empty_);
        icon->setPixmap(SymbolIcons::pixmap("checkmark.seal.fill", 40, SharedColors::supportingCopy(palette()),
                                            devicePixelRatioF()));
        icon->setAlignment(Qt::AlignCenter);
        auto* text = new QLabel(QStringLiteral("No duplicates found"), empty_);
        text->setAlignment(Qt::AlignCenter);
        QFont font = text->font();
        font.setPointSizeF(font.pointSizeF() * 1.2);
        font.setBold(true);
        text->setFont(font);
        column->addWidget(icon);
        column->addWidget(text);
        column->addStretch(1);
    }
    stack_->addWidget(empty_);

    // No verdict while the hashes are being made: how far they are, and what the panel waits for.
    checking_ = new QWidget(this);
    {
        auto* column = new QVBoxLayout(checking_);
        column->setContentsMargins(16, 0, 16, 0);
        column->addStretch(1);
        checkingText_ = new QLabel(checking_);
        checkingText_->setAlignment(Qt::AlignCenter);
        checkingText_->setWordWrap(true);
        QFont font = checkingText_->font();
        font.setBold(true);
        checkingText_->setFont(font);
        auto* detail = new QLabel(
            QStringLiteral("Files with the same content are listed here as their contents are compared."), checking_);
        detail->setAlignment(Qt::AlignCenter);
        detail->setWordWrap(true);
        checkingDetail_ = detail;
        column->addWidget(checkingText_);
        column->addWidget(detail);
        column->addStretch(1);
    }
    stack_->addWidget(checking_);

    listState_ = new QWidget(this);
    auto* column = new QVBoxLayout(listState_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ = new PanelHeader(QStringLiteral("Duplicates"), 0, PanelBadgeTint::attention, listState_);
    column->addWidget(header_);
    growingNote_ = new QLabel(listState_);
    growingNote_->setObjectName(QStringLiteral("duplicatesGrowingNote"));
    growingNote_->setWordWrap(true);
    growingNote_->setContentsMargins(16, 0, 16, 6);
    column->addWidget(growingNote_);
    list_ = new QListView(listState_);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setUniformItemSizes(false);
    list_->setSpacing(0);
    // The rows follow the list's width; there is nothing to scroll sideways.
    list_->setResizeMode(QListView::Adjust);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows_ = new DuplicateRowsModel(model_, this);
    list_->setModel(rows_);
    delegate_ = new DuplicateRowDelegate(*rows_, list_);
    list_->setItemDelegate(delegate_);
    removeAll_ = new RowButton(QStringLiteral("Remove Duplicates"), RowButton::Style::destructive, 32, listState_);
    removeAll_->setToolTip(QStringLiteral(
        "Keep the chosen copy in every group and remove the others; they go to the Trash. Asks first."));
    connect(removeAll_, &QAbstractButton::clicked, this, [this] { model_.trashAllDuplicates(); });
    auto* footer = new QWidget(listState_);
    auto* footerRow = new QVBoxLayout(footer);
    footerRow->setContentsMargins(16, 8, 16, 8);
    footerRow->addWidget(removeAll_);
    column->addWidget(new PanelCard(list_, footer, listState_), 1);
    stack_->addWidget(listState_);

    connect(&model_, &DuplicatesPanelViewModel::changed, this, [this] {
        if (refreshPosted_) return;
        refreshPosted_ = true;
        QTimer::singleShot(0, this, [this] {
            refreshPosted_ = false;
            refresh();
        });
    });
    applySupportingColours();
    refresh();
}

void DuplicatesPanelView::applySupportingColours() {
    for (QLabel* label : {checkingDetail_, growingNote_}) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::WindowText, SharedColors::supportingCopy(palette));
        label->setPalette(palette);
    }
}

void DuplicatesPanelView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The secondary texts take the new look's colour.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applySupportingColours();
}

QWidget* DuplicatesPanelView::currentState() const { return stack_->currentWidget(); }

void DuplicatesPanelView::setThumbnails(std::shared_ptr<ThumbnailTileSource> source,
                                        std::optional<std::filesystem::path> folder) {
    if (tiles_) {
        delegate_->setThumbnails(nullptr);
        delete tiles_;
        tiles_ = nullptr;
        shownThumbnails_.clear();
    }
    if (source) {
        tiles_ = new ThumbnailTiles(std::move(source), nullptr, this);
        tiles_->setProjectFolder(std::move(folder));
        delegate_->setThumbnails(tiles_);
        connect(tiles_, &ThumbnailTiles::tileChanged, list_->viewport(), qOverload<>(&QWidget::update));
    }
    refresh();
}

void DuplicatesPanelView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.panelDidShow();
    refresh();
}

void DuplicatesPanelView::refresh() {
    if (model_.isLoadingGroups()) {
        stack_->setCurrentWidget(loading_);
        return;
    }
    const auto& progress = model_.hashProgress();
    const QString checking =
        QString::fromStdString(inspector_texts::hashCheckingText(progress.hashed(), progress.total));
    if (model_.groups().empty()) {
        checkingText_->setText(checking);
        stack_->setCurrentWidget(model_.isCheckingHashes() ? checking_ : empty_);
        return;
    }
    stack_->setCurrentWidget(listState_);
    growingNote_->setText(checking + QStringLiteral(" More duplicates may be found."));
    growingNote_->setVisible(model_.isCheckingHashes());
    header_->setCount(static_cast<int>(model_.groups().size()), PanelBadgeTint::attention);
    const int total = model_.totalDuplicateCount();
    removeAll_->setText(QStringLiteral("Remove %1 Duplicate%2\u2026").arg(total).arg(total == 1 ? "" : "s"));
    rows_->rebuild();
    if (!tiles_) return;
    // The panel's groups are few: every group's thumbnail is in the band while the list shows.
    std::vector<QUuid> shown;
    for (int g = 0; g < static_cast<int>(model_.groups().size()); ++g)
        if (const auto& record = rows_->thumbnailRecord(g)) {
            tiles_->appear(*record);
            shown.push_back(record->id);
        }
    for (const QUuid& id : shownThumbnails_)
        if (std::find(shown.begin(), shown.end(), id) == shown.end()) tiles_->disappear(id);
    shownThumbnails_ = std::move(shown);
}

}  // namespace vardel

#include "moc_duplicates_panel_view.cpp"
