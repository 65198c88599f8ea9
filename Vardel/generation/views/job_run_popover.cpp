#include "Vardel/generation/views/job_run_popover.h"

#include "Vardel/generation/generation_service.h"
#include "Vardel/generation/task_activity_texts.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/generation/views/activity_look.h"
#include "Vardel/generation/views/activity_text.h"
#include "Vardel/generation/views/activity_widgets.h"
#include "Vardel/store/schema/media_entity.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <map>

namespace vardel {

namespace {

constexpr int rowThumbnail = 30;
constexpr int rowSpacing = 8;
constexpr int maximumVisibleRows = 6;

QString qs(const std::string& text) { return QString::fromStdString(text); }

void paintThumbnail(QPainter& painter, const QRect& rect, int radius, const std::optional<QImage>& image,
                    const QPalette& palette, qreal dpr) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect), radius, radius);
    painter.setClipPath(clip);
    painter.fillRect(rect, activity_look::quaternaryFill(palette));
    if (image && !image->isNull()) {
        const qreal scale = std::max(rect.width() / qreal(image->width()), rect.height() / qreal(image->height()));
        const QSizeF drawn = QSizeF(image->size()) * scale;
        painter.drawImage(QRectF(QPointF(rect.center().x() + 1 - drawn.width() / 2, rect.center().y() + 1 - drawn.height() / 2),
                                 drawn),
                          *image);
    } else {
        const int side = std::max(12, rect.width() / 2);
        painter.drawPixmap(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2,
                           SymbolIcons::pixmap("photo", side, activity_look::tertiaryText(palette), dpr));
    }
    painter.restore();
}

}  // namespace

// ---- model ----

void JobRunListModel::setItems(std::vector<JobRunItem> items) {
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
}

QVariant JobRunListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& item = items_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return qs(JobRunTexts::rowTitle(item) + " " + JobRunTexts::rowStatusText(item)).trimmed();
    return {};
}

// ---- row delegate ----

QSize JobRunRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics title(option.font);
    const QFontMetrics caption(activity_look::captionFont(option.font));
    // The rows' spacing is part of each row: half of it above, half below.
    return {option.rect.width(), std::max(rowThumbnail, title.height() + 2 + caption.height()) + rowSpacing};
}

QRect JobRunRowDelegate::showButtonRect(const QStyleOptionViewItem& option, const JobRunItem& item) const {
    if (item.phase != JobRunItem::Phase::done || !item.outputPath) return {};
    const QFontMetrics metrics(activity_look::captionFont(option.font));
    const int width = metrics.horizontalAdvance(QObject::tr("Show")) + 20;
    const int height = metrics.height() + 8;
    return QRect(option.rect.right() - width + 1, option.rect.center().y() - height / 2 + 1, width, height);
}

JobRunRowDelegate::RowLayout JobRunRowDelegate::rowLayout(const QStyleOptionViewItem& option, const JobRunItem& item) const {
    RowLayout l;
    const QRect row = option.rect.adjusted(0, rowSpacing / 2, 0, -rowSpacing / 2);
    const QFontMetrics title(option.font), caption(activity_look::captionFont(option.font));
    l.thumbnail = QRect(row.x(), row.center().y() - rowThumbnail / 2 + 1, rowThumbnail, rowThumbnail);
    int right = row.right();
    l.button = showButtonRect(option, item);
    if (!l.button.isNull()) right = l.button.left() - rowSpacing;
    const int left = row.x() + rowThumbnail + rowSpacing;
    const int lineTop = row.center().y() - (title.height() + 2 + caption.height()) / 2 + 1;
    l.titleLine = QRect(left, lineTop, right - left, title.height());
    l.statusLine = QRect(left, lineTop + title.height() + 2, right - left, caption.height());
    l.iconSide = caption.height() - 2;
    const auto job = popover_.service().job(item.id);
    l.progress = JobRunTexts::progressFraction(item, job ? &*job : nullptr, true);
    int titleRight = l.titleLine.right();
    if (l.progress.determinate) {
        const int w = caption.horizontalAdvance(QStringLiteral("100%"));
        l.percent = QRect(l.titleLine.right() - w + 1, l.titleLine.y(), w, l.titleLine.height());
        titleRight -= w + 4;
    }
    const int textLeft = l.titleLine.x() + l.iconSide + 4;
    l.title = QRect(textLeft, l.titleLine.y(), titleRight - textLeft, l.titleLine.height());
    return l;
}

QString JobRunRowDelegate::shownTitle(const QStyleOptionViewItem& option, const JobRunItem& item) const {
    const RowLayout l = rowLayout(option, item);
    // A file name is cut in the middle: its end (a seed, a number) tells the rows apart.
    return QFontMetrics(option.font)
        .elidedText(qs(JobRunTexts::rowTitle(item)), item.isUpscale() || item.outputPath ? Qt::ElideMiddle : Qt::ElideRight,
                    l.title.width());
}

void JobRunRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& model = static_cast<const JobRunListModel&>(*index.model());
    const JobRunItem& item = model.item(index.row());
    const QPalette& palette = option.palette;
    const qreal dpr = painter->device()->devicePixelRatioF();
    const QFont captionFont = activity_look::captionFont(option.font);
    const QFontMetrics caption(captionFont);
    const RowLayout l = rowLayout(option, item);

    paintThumbnail(*painter, l.thumbnail, 4, popover_.thumbnailImage(item), palette, dpr);

    if (!l.button.isNull()) {
        QStyleOptionButton b;
        b.rect = l.button;
        b.text = QObject::tr("Show");
        b.palette = palette;
        b.fontMetrics = caption;
        b.state = QStyle::State_Enabled | QStyle::State_Raised;
        if (option.widget && (option.state & QStyle::State_MouseOver) &&
            l.button.contains(option.widget->mapFromGlobal(QCursor::pos())))
            b.state |= QStyle::State_MouseOver;
        painter->save();
        painter->setFont(captionFont);
        QApplication::style()->drawControl(QStyle::CE_PushButton, &b, painter, option.widget);
        painter->restore();
    }

    // Title line: the kind's symbol, the title, the percentage at the end.
    const QColor secondary = activity_look::secondaryText(palette);
    painter->drawPixmap(l.titleLine.x(), l.titleLine.center().y() - l.iconSide / 2 + 1,
                        SymbolIcons::pixmap(item.isUpscale() ? "arrow.up.left.and.arrow.down.right" : "sparkles",
                                            l.iconSide, secondary, dpr));
    painter->save();
    if (l.progress.determinate) {
        painter->setFont(captionFont);
        painter->setPen(secondary);
        painter->drawText(l.percent, Qt::AlignRight | Qt::AlignVCenter, qs(percentText(l.progress.fraction)));
    }
    painter->setFont(option.font);
    painter->setPen(palette.color(QPalette::WindowText));
    painter->drawText(l.title, Qt::AlignLeft | Qt::AlignVCenter, shownTitle(option, item));

    // Status line: the bar while running, else the status text.
    if (item.phase == JobRunItem::Phase::running) {
        activity_look::paintActivityBar(*painter, QRectF(l.statusLine.x(), l.statusLine.center().y() - 2, l.statusLine.width(), 5),
                                        palette, l.progress.determinate ? std::optional(l.progress.fraction) : std::nullopt,
                                        30);
    } else {
        painter->setFont(captionFont);
        painter->setPen(secondary);
        painter->drawText(l.statusLine, Qt::AlignLeft | Qt::AlignVCenter,
                          caption.elidedText(qs(JobRunTexts::rowStatusText(item)), Qt::ElideRight, l.statusLine.width()));
    }
    painter->restore();
}

bool JobRunRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const JobRunItem& item = static_cast<const JobRunListModel&>(*model).item(index.row());
    const QRect button = showButtonRect(option, item);
    if (button.isNull() || !button.contains(mouse->position().toPoint())) return false;
    popover_.showInLibrary(*item.outputPath);
    return true;
}

bool JobRunRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    const JobRunItem& item = static_cast<const JobRunListModel&>(*index.model()).item(index.row());
    if (const QRect button = showButtonRect(option, item); !button.isNull() && button.contains(event->pos())) {
        QToolTip::showText(event->globalPos(), QObject::tr("Show %1 in Library").arg(qs(JobRunTexts::outputFileName(item))),
                           view);
        return true;
    }
    QToolTip::hideText();
    return true;
}

// ---- popover ----

JobRunPopover::JobRunPopover(GenerationService& service, JobRunModel& run, std::string projectName,
                             std::optional<std::filesystem::path> projectFolder,
                             std::function<void(const std::string&)> onShowInLibrary, std::function<void()> onShowInGenerate,
                             QWidget* parent)
    : QWidget(parent), service_(service), run_(run), projectName_(std::move(projectName)),
      projectFolder_(std::move(projectFolder)), onShowInLibrary_(std::move(onShowInLibrary)),
      onShowInGenerate_(std::move(onShowInGenerate)) {
    setAccessibleName(tr("Tasks"));
    setFixedWidth(320);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(0);

    // The card of a single item.
    card_ = new QWidget(this);
    auto* card = new QVBoxLayout(card_);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    cardThumbnail_ = new ThumbnailFrame(44, 4, card_);
    header->addWidget(cardThumbnail_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(4);
    cardCheck_ = new QLabel(card_);
    cardCheck_->setFixedSize(16, 16);
    titleLine->addWidget(cardCheck_);
    cardTitle_ = new ActivityText(card_);
    cardTitle_->setFont(activity_look::headlineFont(font()));
    cardTitle_->setElideMode(Qt::ElideMiddle);
    titleLine->addWidget(cardTitle_, 1);
    texts->addLayout(titleLine);
    cardSubtitle_ = new ActivityText(card_);
    cardSubtitle_->setFont(activity_look::captionFont(font()));
    cardSubtitle_->setTone(ActivityText::Tone::secondary);
    cardSubtitle_->setElideMode(Qt::ElideMiddle);
    texts->addWidget(cardSubtitle_);
    header->addLayout(texts, 1);
    card->addLayout(header);
    cardProgressBox_ = new QWidget(card_);
    auto* progressBox = new QVBoxLayout(cardProgressBox_);
    progressBox->setContentsMargins(0, 0, 0, 0);
    progressBox->setSpacing(4);
    cardProgress_ = new ActivityBar(cardProgressBox_);
    cardStatus_ = new ActivityText(cardProgressBox_);
    cardStatus_->setFont(activity_look::captionFont(font()));
    cardStatus_->setTone(ActivityText::Tone::secondary);
    progressBox->addWidget(cardProgress_);
    progressBox->addWidget(cardStatus_);
    card->addWidget(cardProgressBox_);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer_ = new ActivityText(card_);
    footer_->setFont(activity_look::captionFont(font()));
    footer_->setTone(ActivityText::Tone::secondary);
    footer_->setMaximumLines(2, 320 - 2 * 16);
    footer->addWidget(footer_, 1);
    cardButton_ = new QPushButton(card_);
    cardButton_->setMinimumHeight(28);
    footer->addWidget(cardButton_, 0, Qt::AlignVCenter);
    card->addLayout(footer);
    outer->addWidget(card_);
    connect(cardButton_, &QPushButton::clicked, this, [this] {
        if (!cardItem_) return;
        if (cardItem_->isUnfinished()) stop({*cardItem_});
        else if (cardItem_->outputPath) showInLibrary(*cardItem_->outputPath);
    });

    // The list of two or more items.
    listBox_ = new QWidget(this);
    auto* list = new QVBoxLayout(listBox_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(12);
    header_ = new ActivityText(listBox_);
    header_->setFont(activity_look::headlineFont(font()));
    list->addWidget(header_);
    model_ = new JobRunListModel(this);
    delegate_ = new JobRunRowDelegate(*this);
    delegate_->setParent(this);
    list_ = new QListView(listBox_);
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setSpacing(0);
    list_->setUniformItemSizes(true);
    list_->setMouseTracking(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->viewport()->setAutoFillBackground(false);
    QPalette clear = list_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    list_->setPalette(clear);
    list->addWidget(list_);
    divider_ = new QFrame(listBox_);
    divider_->setFrameShape(QFrame::HLine);
    divider_->setFrameShadow(QFrame::Sunken);
    list->addWidget(divider_);
    listButtons_ = new QWidget(listBox_);
    auto* buttons = new QHBoxLayout(listButtons_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(12);
    showInGenerate_ = new QPushButton(tr("Show in Generate"), listButtons_);
    showInGenerate_->setMinimumHeight(28);
    showInGenerate_->setToolTip(tr("Show the running generation in Generate"));
    stopAll_ = new QPushButton(tr("Stop All"), listButtons_);
    stopAll_->setMinimumHeight(28);
    stopAll_->setToolTip(tr("Stop the running task and the ones waiting"));
    buttons->addWidget(showInGenerate_);
    buttons->addStretch(1);
    buttons->addWidget(stopAll_);
    list->addWidget(listButtons_);
    outer->addWidget(listBox_);
    connect(showInGenerate_, &QPushButton::clicked, this, [this] {
        if (onShowInGenerate_) onShowInGenerate_();
    });
    connect(stopAll_, &QPushButton::clicked, this, [this] { stopUnfinished(run_.run()); });

    connect(&run_, &JobRunModel::runChanged, this, [this] { refresh_.schedule(); });
    connect(&service_, &GenerationService::jobsChanged, this, [this] { refresh_.schedule(); });
    connect(&service_, &GenerationService::previewsChanged, this, [this] { refresh_.schedule(); });
    refresh();
}

JobRunPopover::~JobRunPopover() = default;

void JobRunPopover::setThumbnailSource(OutputThumbnailSource source) {
    thumbnails_ = std::move(source);
    refresh_.schedule();
}

void JobRunPopover::useLibraryThumbnails(std::shared_ptr<ThumbnailTileSource> source, ThumbnailImageCache* cache,
                                         std::function<std::optional<std::filesystem::path>()> folder) {
    auto* tiles = new ThumbnailTiles(std::move(source), cache, this);
    if (!folder) folder = [known = projectFolder_] { return known; };
    connect(tiles, &ThumbnailTiles::tileChanged, this, [this] { refresh_.schedule(); });
    // The content key each output was asked for: asked again only once its file changed.
    auto asked = std::make_shared<std::map<QUuid, std::string>>();
    setThumbnailSource([this, tiles, asked, folder = std::move(folder)](
                           const MediaEntity& media, const std::optional<std::filesystem::path>&) -> std::optional<QImage> {
        // A folder learnt since makes the tiles ask again for what they could not find.
        if (const auto now = folder(); now != tiles->projectFolder()) tiles->setProjectFolder(now);
        const TileRecord record = TileRecord::from(media);
        if (auto it = asked->find(record.id); it == asked->end() || it->second != record.contentKey) {
            (*asked)[record.id] = record.contentKey;
            tiles->appear(record);
        }
        const auto content = tiles->content(record, palette());
        if (content.kind != ThumbnailTiles::ContentKind::picture || !content.picture) return std::nullopt;
        return content.picture->toImage();
    });
}

std::optional<QImage> JobRunPopover::thumbnailImage(const JobRunItem& item) const {
    if (item.isUnfinished())
        if (auto preview = service_.preview(item.id)) return preview;
    if (thumbnails_)
        if (const auto media = run_.outputMedia(item)) return thumbnails_(*media, projectFolder_);
    return std::nullopt;
}

void JobRunPopover::showInLibrary(const std::string& path) const {
    if (onShowInLibrary_) onShowInLibrary_(path);
}

void JobRunPopover::stop(const std::vector<JobRunItem>& items) {
    std::vector<QUuid> ids;
    for (const auto& item : items) ids.push_back(item.id);
    // One after the other, each on the GUI thread once the previous one was handed over.
    QPointer<GenerationService> service(&service_);
    QTimer::singleShot(0, &service_, [service, ids] {
        for (const auto& id : ids)
            if (service) service->cancel(id);
    });
}

void JobRunPopover::stopUnfinished(const std::vector<JobRunItem>& items) {
    std::vector<JobRunItem> unfinished;
    for (const auto& item : items)
        if (item.isUnfinished()) unfinished.push_back(item);
    stop(unfinished);
}

void JobRunPopover::refresh() {
    const auto& items = run_.run();
    card_->setVisible(items.size() == 1);
    listBox_->setVisible(items.size() >= 2);
    cardItem_.reset();
    if (items.size() == 1) refreshCard(items.front());
    if (items.size() >= 2) refreshList(items);
    activity_look::relayout(*this);
}

void JobRunPopover::refreshCard(const JobRunItem& item) {
    cardItem_ = item;
    const auto job = service_.job(item.id);
    const GenerationJob* jobPtr = job ? &*job : nullptr;
    cardThumbnail_->setImage(thumbnailImage(item));
    const bool done = item.phase == JobRunItem::Phase::done;
    cardCheck_->setVisible(done);
    if (done)
        cardCheck_->setPixmap(SymbolIcons::pixmap("checkmark.circle", 16, activity_look::doneGreen(palette()), devicePixelRatioF()));
    cardTitle_->setText(qs(JobRunTexts::itemTitle(item)));
    cardSubtitle_->setText(qs(JobRunTexts::itemSubtitle(item)));
    cardProgressBox_->setVisible(item.isUnfinished());
    const auto progress = JobRunTexts::progressFraction(item, jobPtr, false);
    cardProgress_->setFraction(progress.determinate ? std::optional(progress.fraction) : std::nullopt);
    cardStatus_->setText(qs(JobRunTexts::progressStatusText(jobPtr, item.isUpscale())));
    footer_->setText(qs(JobRunTexts::locationText(item, projectName_)));
    // The prominent button (the accent colour) for the default action, the plain one otherwise.
    const bool prominent = !item.isUnfinished() && item.outputPath;
    QPalette buttonPalette = palette();
    if (prominent) {
        buttonPalette.setColor(QPalette::Button, palette().color(QPalette::Highlight));
        buttonPalette.setColor(QPalette::ButtonText, palette().color(QPalette::HighlightedText));
    }
    cardButton_->setPalette(buttonPalette);
    if (item.isUnfinished()) {
        cardButton_->setText(tr("Stop"));
        cardButton_->setToolTip(tr("Stop this task"));
        cardButton_->setDefault(false);
        cardButton_->setVisible(true);
    } else if (item.outputPath) {
        cardButton_->setText(tr("Show in Library"));
        cardButton_->setToolTip({});
        cardButton_->setDefault(true);
        cardButton_->setVisible(true);
    } else {
        cardButton_->setVisible(false);
    }
    // The footer wraps in the room the button leaves.
    const int buttonRoom = cardButton_->isVisibleTo(this) ? cardButton_->sizeHint().width() + 12 : 0;
    footer_->setMaximumLines(2, 320 - 2 * 16 - buttonRoom);
}

void JobRunPopover::refreshList(const std::vector<JobRunItem>& items) {
    header_->setText(qs(JobRunTexts::listHeader(items)));
    model_->setItems(items);
    QStyleOptionViewItem option;
    option.font = list_->font();
    const int rowHeight = delegate_->sizeHint(option, {}).height();
    list_->setFixedHeight(rowHeight * std::min<int>(int(items.size()), maximumVisibleRows));
    bool unfinished = false, generationUnfinished = false;
    for (const auto& item : items) {
        if (!item.isUnfinished()) continue;
        unfinished = true;
        generationUnfinished |= !item.isUpscale();
    }
    divider_->setVisible(unfinished);
    listButtons_->setVisible(unfinished);
    showInGenerate_->setVisible(generationUnfinished);
    list_->viewport()->update();
}

bool JobRunPopover::showsCard() const { return card_->isVisibleTo(this); }
bool JobRunPopover::showsList() const { return listBox_->isVisibleTo(this); }
QString JobRunPopover::cardTitle() const { return showsCard() ? cardTitle_->text() : QString(); }
QString JobRunPopover::cardSubtitle() const { return showsCard() ? cardSubtitle_->text() : QString(); }
QString JobRunPopover::cardStatus() const {
    return showsCard() && cardProgressBox_->isVisibleTo(this) ? cardStatus_->text() : QString();
}
QString JobRunPopover::footerText() const { return showsCard() ? footer_->text() : QString(); }
QString JobRunPopover::listHeaderText() const { return showsList() ? header_->text() : QString(); }

void JobRunPopover::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) refresh_.schedule();
    QWidget::changeEvent(event);
}

void JobRunPopover::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && cardItem_ && !cardItem_->isUnfinished() &&
        cardItem_->outputPath && cardButton_->isVisibleTo(this)) {
        cardButton_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace vardel

#include "moc_job_run_popover.cpp"
