/*
 * Lets the user pick a starting image by drop, file chooser or one-click reuse, and shows the one
 * picked. A pick only leaves as a signal; the display changes when the owner answers through
 * setSelection() or setMessage(). The selection, the offer and the reuse source are stored by
 * their setters, and refresh() derives the visible page, texts, thumbnail and colours from them.
 * Resizes and palette changes run refresh() again, because cut names and coloured pixmaps are
 * fixed at the moment they are made. The message is kept apart from this: its label is the only
 * place it is stored.
 */
#include "Vardel/genfields/views/starting_image_field.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"

#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace vardel {

namespace {

// A file name on at most two lines of the given width: broken where the first line is full (file
// names seldom have spaces to break at), with its middle cut out when it needs more than two.
QString twoLinesCutInTheMiddle(const QString& name, const QFontMetrics& metrics, int width) {
    // With a width of 100 and characters 10 wide each, a name of 25 characters (250) is first cut
    // to 2 * 100 - 10 = 190, so 19 characters with the ellipsis. The first line takes 10 of them
    // and the second the other 9. The character held back allows for the room a first line can
    // leave unused. A width of zero or less, as before the first layout, returns the name whole.
    if (width <= 0 || metrics.horizontalAdvance(name) <= width) return name;
    const QString text = metrics.elidedText(name, Qt::ElideMiddle, 2 * width - metrics.averageCharWidth());
    // The first line starts with one character even if that alone is too wide, so the loop always
    // has something to measure.
    int split = 1;
    while (split < text.size() && metrics.horizontalAdvance(text.left(split + 1)) <= width) ++split;
    // Keep a surrogate pair whole.
    if (split < text.size() && text.at(split).isLowSurrogate()) --split;
    const QString rest = text.mid(split);
    return text.left(split) + QLatin1Char('\n') + metrics.elidedText(rest, Qt::ElideMiddle, width);
}

// The drop well: a dashed outline around a symbol and its text.
class DropWell final : public QPushButton {
public:
    DropWell() {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(36);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor secondary = SharedColors::supportingCopy(palette());
        // darker() lightens when its factor is below 100: 60 divides the brightness by 0.6 in the
        // dark look, while 130 divides it by 1.3 in the light one.
        QPen pen(SharedColors::hairline(palette()).darker(isDark(appearanceOf(palette())) ? 60 : 130), 1);
        pen.setDashPattern({5.0, 4.0});
        painter.setPen(pen);
        // Drawn in by half a pixel, so the 1-pixel pen lies inside the widget and is not clipped
        // at its edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        // With the keyboard focus the dashes give way to the accent ring, as on every other field.
        if (hasFocus()) strokeInside(painter, QRectF(rect()), 8, systemColors(palette()).accent, 2);
        const QRect inner = rect().adjusted(12, 8, -12, -8);
        SymbolIcons::paint(painter, QRectF(inner.left(), inner.center().y() - 9, 18, 18), "photo.badge.plus", secondary);
        painter.setPen(secondary);
        // 26 is the symbol's 18 pixels and a gap of 8.
        const QRect textRect = inner.adjusted(26, 0, 0, 0);
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    }
};

// Only the last extension goes: "fox.tar.gz" becomes "fox.tar". A name whose only dot comes first,
// such as ".fox", is kept whole, as is one without a dot.
QString withoutExtension(const std::string& fileName) {
    const QString name = QString::fromStdString(fileName);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

// Wider than what a drop can use: remote URLs and bare image data pass as well, so that
// dropEvent() gets the chance to tell the user why they are refused.
bool offersFileOrImage(const QMimeData* data) { return data && (data->hasUrls() || data->hasImage()); }

// The accent outline over the content while a drag hovers; it takes no clicks.
class DropHighlight final : public QWidget {
public:
    explicit DropHighlight(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
};

}  // namespace

// Takes the first local URL whatever its type and without looking at the disk; judging the file is
// left to whoever receives the path.
std::optional<std::filesystem::path> droppedStartingImageFile(const QMimeData& data) {
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) return std::filesystem::path(url.toLocalFile().toStdString());
    return std::nullopt;
}

QString StartingImageField::refusedDropText() {
    return QStringLiteral("The dropped image has no file behind it. Drop an image file, or choose one.");
}

StartingImageField::StartingImageField(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    // A form row of its own height: the room a form has to spare is not the field's.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    label_ = new FieldLabel(QStringLiteral("Starting Image"));
    column->addWidget(label_);

    content_ = new QWidget;
    stack_ = new QStackedLayout(content_);
    stack_->setContentsMargins(0, 0, 0, 0);

    empty_ = new QWidget;
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setContentsMargins(0, 0, 0, 0);
    emptyColumn->setSpacing(8);
    well_ = new DropWell;
    well_->setText(QStringLiteral("Drop an image or choose\u2026"));
    well_->setToolTip(QStringLiteral("Start from an image\u2019s pixels instead of the prompt alone. Choose a file, or drop "
                                     "an image here from the library or File Manager."));
    well_->setAccessibleName(QStringLiteral("Choose Starting Image"));
    emptyColumn->addWidget(well_);
    useSource_ = new QPushButton;
    emptyColumn->addWidget(useSource_);
    stack_->addWidget(empty_);

    chosen_ = new QWidget;
    auto* surfaceContent = new QWidget;
    auto* row = new QHBoxLayout(surfaceContent);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    thumbnail_ = new QLabel;
    thumbnail_->setFixedSize(kThumbnailSide, kThumbnailSide);
    thumbnail_->setAlignment(Qt::AlignCenter);
    row->addWidget(thumbnail_);
    name_ = new QLabel;
    name_->setFont(textFont(TextStyle::subheadline));
    name_->setTextFormat(Qt::PlainText);
    // Its width is what the row leaves it; the name is broken and cut to fit there (refresh()).
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name_->setMinimumHeight(2 * QFontMetrics(name_->font()).height());
    row->addWidget(name_, 1);
    remove_ = new SymbolButton("xmark.circle.fill", QStringLiteral("Remove Starting Image"), 22, 16);
    remove_->setTint(SymbolTint::secondary);
    remove_->setToolTip(QStringLiteral("Remove the starting image. The image file is not changed."));
    row->addWidget(remove_);
    auto* chosenColumn = new QVBoxLayout(chosen_);
    chosenColumn->setContentsMargins(0, 0, 0, 0);
    chosenColumn->addWidget(new InputSurfaceFrame(surfaceContent));
    stack_->addWidget(chosen_);
    column->addWidget(content_);
    // A child of content_ but in none of its layouts, so nothing sizes it except setDropTargeted()
    // and eventFilter(). It has to exist before the filter is installed, as the filter uses it on
    // the first resize.
    highlight_ = new DropHighlight(content_);
    content_->installEventFilter(this);

    message_ = new QLabel;
    message_->setWordWrap(true);
    message_->setFont(textFont(TextStyle::caption));
    message_->setTextFormat(Qt::PlainText);
    message_->hide();
    column->addWidget(message_);

    connect(well_, &QPushButton::clicked, this, &StartingImageField::openChooser);
    connect(remove_, &SymbolButton::clicked, this, [this] { emit removeRequested(); });
    connect(useSource_, &QPushButton::clicked, this, [this] {
        if (source_) emit useSourceRequested(*source_);
    });
    // Comes last because refresh() touches nearly every widget made above.
    refresh();
}

void StartingImageField::setSelection(std::optional<StartingImageSelection> selection) {
    selection_ = std::move(selection);
    refresh();
}

// Withdrawing the offer does not hide a field that has a selection, so the user can still see and
// remove it.
void StartingImageField::setOffered(bool offered) {
    offered_ = offered;
    refresh();
}

void StartingImageField::setSource(std::optional<ReusedSettingsSource> source) {
    source_ = std::move(source);
    refresh();
}

void StartingImageField::setMessage(std::optional<QString> message) {
    message_->setText(message.value_or(QString()));
    message_->setVisible(message.has_value());
}

std::optional<QString> StartingImageField::message() const {
    // isHidden() and not isVisible(): a message set while the form itself is off screen still
    // counts as set.
    if (message_->isHidden()) return std::nullopt;
    return message_->text();
}

void StartingImageField::refresh() {
    // Shown again only when this rule hid it: the owner decides whether the field is shown at all.
    const bool shown = offered_ || selection_.has_value();
    // The flag is set only when this code does the hiding. A field its owner hid leaves it false,
    // and is therefore not shown here when the rule is met again.
    if (!shown && !isHidden()) {
        hiddenByRule_ = true;
        hide();
    } else if (shown && hiddenByRule_) {
        hiddenByRule_ = false;
        show();
    }
    // The content is as tall as the page it shows (a stack is as tall as its tallest page).
    QWidget* shownPage = selection_ ? chosen_ : empty_;
    for (QWidget* page : {empty_, chosen_}) {
        const auto policy = page == shownPage ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        // Resizes lead back here, so the layout is invalidated only when the policy really changes
        // and not on every pass.
        if (page->sizePolicy().verticalPolicy() != policy) {
            page->setSizePolicy(QSizePolicy::Preferred, policy);
            content_->updateGeometry();
        }
    }
    stack_->setCurrentWidget(shownPage);
    useSource_->setVisible(source_.has_value());
    if (source_) {
        const QString full = QString::fromStdString(source_->fileName);
        // The cut applies to the whole caption, "Use " included. At a field width of 300 it gets
        // 276 pixels; at 90 it gets 80, the least allowed, instead of 66.
        useSource_->setText(fontMetrics().elidedText(QStringLiteral("Use ") + withoutExtension(source_->fileName),
                                                     Qt::ElideMiddle, std::max(80, width() - 24)));
        useSource_->setToolTip(QStringLiteral("Start from ") + full +
                               QStringLiteral("\u2019s pixels, the image these settings came from. Nothing is generated yet."));
    }
    if (selection_) {
        const QString name = QString::fromStdString(selection_->name);
        name_->setText(twoLinesCutInTheMiddle(name, name_->fontMetrics(), name_->contentsRect().width()));
        name_->setToolTip(name);
        thumbnail_->setAccessibleName(QStringLiteral("Starting image ") + name);
        const qreal ratio = devicePixelRatioF();
        if (selection_->thumbnail && !selection_->thumbnail->isNull()) {
            // Scaled in device pixels to stay sharp: at a ratio of 2 the box is 144 by 144, so a
            // 1200 by 800 image becomes 144 by 96 and is shown as 72 by 48. The corner radius is
            // multiplied by the ratio for the same reason.
            const QSize side(static_cast<int>(kThumbnailSide * ratio), static_cast<int>(kThumbnailSide * ratio));
            QImage scaled = selection_->thumbnail->scaled(side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            QPixmap rounded(scaled.size());
            rounded.fill(Qt::transparent);
            {
                QPainter painter(&rounded);
                painter.setRenderHint(QPainter::Antialiasing);
                QPainterPath clip;
                clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(scaled.size())), 8 * ratio, 8 * ratio);
                painter.setClipPath(clip);
                painter.drawImage(0, 0, scaled);
            }
            // Set only after painting, since a painter on a pixmap with a ratio works in logical
            // units and would draw the scaled image too large. The block above ends the painter
            // before the pixmap is used.
            rounded.setDevicePixelRatio(ratio);
            thumbnail_->setPixmap(rounded);
        } else {
            thumbnail_->setPixmap(SymbolIcons::pixmap("photo", 28, SharedColors::supportingCopy(palette()), ratio));
        }
    }
    QPalette p = message_->palette();
    p.setColor(QPalette::WindowText, systemColors(palette()).red);
    message_->setPalette(p);
    update();
}

void StartingImageField::openChooser() {
    if (chooser_) {
        chooser_->raise();
        return;
    }
    chooser_ = new QFileDialog(window(), QStringLiteral("Choose Starting Image"));
    chooser_->setAttribute(Qt::WA_DeleteOnClose);
    chooser_->setFileMode(QFileDialog::ExistingFile);
    chooser_->setAcceptMode(QFileDialog::AcceptOpen);
    chooser_->setNameFilter(QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.heic *.heif *.tif *.tiff *.gif *.bmp)"));
    chooser_->setLabelText(QFileDialog::Accept, QStringLiteral("Use as Starting Image"));
    chooser_->setWindowModality(Qt::NonModal);
    // The dialog does not block, so the choice arrives here later; cancelling it emits nothing and
    // leaves the selection as it is.
    connect(chooser_, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty()) emit selectRequested(std::filesystem::path(file.toStdString()));
    });
    chooser_->show();
}

void StartingImageField::setDropTargeted(bool on) {
    if (dropTargeted_ == on) return;
    dropTargeted_ = on;
    // Sized before it is shown, and raised afterwards so that it lies above whichever page is
    // current.
    highlight_->setGeometry(content_->rect());
    highlight_->setVisible(on);
    highlight_->raise();
}

bool StartingImageField::eventFilter(QObject* watched, QEvent* event) {
    // Keeps the outline fitted if the content changes size during a drag. The event is only
    // observed and goes on to content_ as usual.
    if (watched == content_ && event->type() == QEvent::Resize) highlight_->setGeometry(content_->rect());
    return QWidget::eventFilter(watched, event);
}

void StartingImageField::dragEnterEvent(QDragEnterEvent* event) {
    // Leaving the enter event unaccepted means this widget gets no move or drop events for that
    // drag.
    if (!offersFileOrImage(event->mimeData())) return;
    event->acceptProposedAction();
    setDropTargeted(true);
}

void StartingImageField::dragMoveEvent(QDragMoveEvent* event) {
    if (offersFileOrImage(event->mimeData())) event->acceptProposedAction();
}

void StartingImageField::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropTargeted(false);
    QWidget::dragLeaveEvent(event);
}

void StartingImageField::dropEvent(QDropEvent* event) {
    // A drop ends the drag without a leave event, so the highlight has to be cleared here as well.
    setDropTargeted(false);
    const auto file = event->mimeData() ? droppedStartingImageFile(*event->mimeData()) : std::nullopt;
    // Reached by drags that were accepted on entering but carry no local file. The current
    // selection stays; only the message changes.
    if (!file) {
        event->ignore();
        setMessage(refusedDropText());
        return;
    }
    event->acceptProposedAction();
    // Cleared before the signal goes out: an owner that refuses the file at once sets its reason
    // during the emit, and clearing afterwards would wipe it.
    setMessage(std::nullopt);
    emit selectRequested(*file);
}

void StartingImageField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The source button's name and the chosen image's name are cut to the width they have.
    if (source_ || selection_) refresh();
}

void StartingImageField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The placeholder symbol and the message's red are worked out from the palette and then
    // stored, so they would keep the old look without a refresh.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) refresh();
}

}  // namespace vardel

#include "moc_starting_image_field.cpp"
