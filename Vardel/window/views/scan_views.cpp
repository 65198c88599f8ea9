/*
 * Builds and paints the scan widgets of a project window: two progress views that follow a running
 * scan and three banners that show fixed values. The progress views keep no copy of the scan: the
 * observer's changed signal leads to refresh(), which reads progress and stopping state anew from
 * the view model, and a click on their button goes back to it as stopScan(). The banners take
 * their texts at construction and report a click through the callback they were given, without
 * hiding or deleting themselves. They share one backing painter, which reads the palette at each
 * paint.
 */
#include "Vardel/window/views/scan_views.h"

#include "Vardel/components/appearance.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/status_toast.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/window/views/project_view_model.h"
#include "Vardel/window/views/scan_texts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace vardel {

namespace {

// The muted look comes from a palette role, not a fixed colour, so the label follows a palette
// change by itself.
QLabel* secondaryLabel(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(style));
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The desktop's interface fonts draw digits of one width already; the counts keep their place.
void monospacedDigits(QLabel* label) { label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("00,000 of 00,000 files"))); }

}  // namespace

// Call it only from the widget's own paintEvent, since it opens a painter on that widget.
void paintBannerBacking(QWidget& widget, qreal radius) {
    QPainter p(&widget);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side keeps the antialiased edge inside the widget: at 100 by 40 the
    // shape runs from 0.5 to 99.5 across and from 0.5 to 39.5 down.
    const QRectF r = QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const Appearance a = appearanceOf(widget.palette());
    QColor fill = widget.palette().color(QPalette::Window);
    // 242 of 255 is about 95 percent opaque; with reduced transparency the window colour stays as
    // the palette gives it.
    if (!accessibilityPreferences().reduceTransparency()) fill.setAlpha(242);
    // The shadow goes down first so that the fill covers its inner part, and the hairline comes
    // last so that nothing covers it.
    ShapeCache::shared().drawShadow(p, r, radius, 6, QPointF(0, 1), QColor(0, 0, 0, isDark(a) ? 80 : 30));
    p.fillPath(roundedRectPath(r, radius), fill);
    strokeInside(p, r, radius, SharedColors::hairline(a), 1);
}

// The large status.

ScanProgressStatus::ScanProgressStatus(ProjectViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model), bar_(new QProgressBar(this)),
      title_(secondaryLabel(QStringLiteral("Scanning folder…"), TextStyle::body, this)),
      count_(secondaryLabel(QString(), TextStyle::callout, this)), stop_(new QPushButton(QStringLiteral("Cancel"), this)) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->setAlignment(Qt::AlignCenter);
    bar_->setTextVisible(false);
    // Needs the font that secondaryLabel() has set, as the width is measured in it. It is only a
    // minimum: a count longer than the sample still widens the label.
    monospacedDigits(count_);
    column->addWidget(bar_, 0, Qt::AlignHCenter);
    column->addWidget(title_, 0, Qt::AlignHCenter);
    column->addWidget(count_, 0, Qt::AlignHCenter);
    column->addWidget(stop_, 0, Qt::AlignHCenter);
    // Passing this as context ends the connection with the widget, so the lambda never runs on a
    // deleted one. The model is held by reference and has to outlive the view.
    connect(stop_, &QPushButton::clicked, this, [this] { model_.stopScan(); });
    connect(&model_.scan(), &ScanProgressObserver::changed, this, &ScanProgressStatus::refresh);
    // The signal tells only of later changes, so the state at construction is read here.
    refresh();
}

void ScanProgressStatus::refresh() {
    const auto progress = model_.scan().progress();
    // Missing progress and a total of 0 both give no ratio to draw. The order matters: progress is
    // tested before it is dereferenced.
    const bool determinate = progress && progress->total > 0;
    if (determinate) {
        bar_->setFixedSize(240, 8);
        // Range before value: QProgressBar ignores a value outside its range, so if the total grew
        // from 100 to 200, a completed count of 150 set first would be lost.
        bar_->setRange(0, progress->total);
        bar_->setValue(progress->completed);
        count_->setText(scan_texts::countText(*progress));
    } else {
        // A busy bar stands for the platform's large indeterminate indicator.
        bar_->setFixedSize(160, 8);
        bar_->setRange(0, 0);
    }
    // The label keeps its last text when progress is gone, so hiding it keeps a stale count off
    // the screen.
    count_->setVisible(determinate);
    // A stop request does not end the scan at once; until it does, the button says so and takes no
    // second click.
    const bool stopping = model_.scan().isStopping();
    stop_->setText(stopping ? QStringLiteral("Stopping…") : QStringLiteral("Cancel"));
    // Before the opening scan has started there is nothing to cancel yet.
    stop_->setEnabled(!stopping && model_.isScanning());
}

// The toolbar indicator.

ScanToolbarIndicator::ScanToolbarIndicator(ProjectViewModel& model, QWidget* parent)
    : QWidget(parent), model_(model), spinner_(new QProgressBar(this)),
      count_(secondaryLabel(QString(), TextStyle::caption, this)), stop_(new QToolButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(8);
    // This bar stays busy for good: refresh() gives it no other range, and the numbers go to the
    // label and the tooltip.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(40, 6);
    stop_->setAutoRaise(true);
    // The button shows only an icon, so assistive tools depend on this name.
    stop_->setAccessibleName(QStringLiteral("Stop Scanning"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(spinner_);
    row->addWidget(count_);
    row->addWidget(stop_);
    connect(stop_, &QToolButton::clicked, this, [this] { model_.stopScan(); });
    connect(&model_.scan(), &ScanProgressObserver::changed, this, &ScanToolbarIndicator::refresh);
    // active_ is still false, so this first call puts the item into its zero-width state until
    // setActive(true).
    refresh();
}

void ScanToolbarIndicator::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    refresh();
}

void ScanToolbarIndicator::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) refresh();  // the stop symbol in the new look's colour
}

// Even with its children hidden, the row's side margins would ask for 8 pixels, hence the explicit
// zero. minimumSizeHint() returns the same, so a layout may shrink the item fully.
QSize ScanToolbarIndicator::sizeHint() const {
    if (!active_) return QSize(0, 0);
    return QWidget::sizeHint();
}

void ScanToolbarIndicator::refresh() {
    const auto progress = model_.scan().progress();
    const bool stopping = model_.scan().isStopping();
    stop_->setIcon(SymbolIcons::icon("stop.circle", palette().color(QPalette::WindowText)));
    stop_->setEnabled(active_ && !stopping);
    stop_->setToolTip(stopping ? QStringLiteral("Stopping…") : QStringLiteral("Stop Scanning"));
    // Shown only while work is left: 40 of 200 shows, 200 of 200 and 0 of 0 do not.
    count_->setVisible(active_ && progress && progress->completed < progress->total);
    if (progress) count_->setText(scan_texts::countText(*progress));
    spinner_->setVisible(active_);
    stop_->setVisible(active_);
    // Between scans the item stays in the toolbar with no width, no clicks and nothing to announce.
    setEnabled(active_);
    setAttribute(Qt::WA_TransparentForMouseEvents, !active_);
    setMaximumWidth(active_ ? QWIDGETSIZE_MAX : 0);
    setAccessibleName(active_ ? QStringLiteral("Scanning folder…") : QString());
    if (!active_)
        setToolTip(QString());
    else if (progress)
        setToolTip(QStringLiteral("Scanning folder… ") + scan_texts::countText(*progress));
    else
        setToolTip(QStringLiteral("Scanning folder…"));
    // The size hint depends on active_, and the surrounding layout asks for it again only when
    // told.
    updateGeometry();
}

// The result banner.

ScanBannerView::ScanBannerView(ScanResult result, std::function<void()> onDismiss, QWidget* parent)
    : QFrame(parent), result_(std::move(result)), summary_(new QLabel(scan_texts::bannerSummary(result_), this)),
      dismiss_(new SymbolButton("xmark", QStringLiteral("Dismiss"), 22, 14, this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    summary_->setFont(textFont(TextStyle::callout));
    row->addWidget(summary_);
    // Without warnings both details_ and lines_ stay null. They are set together, and
    // toggleDetails() relies on that when it tests only the first.
    if (!result_.warnings.empty()) {
        details_ = new LinkButton(QStringLiteral("Show Details"), this);
        row->addWidget(details_);
        connect(details_, &QAbstractButton::clicked, this, &ScanBannerView::toggleDetails);
    }
    dismiss_->setToolTip(QStringLiteral("Dismiss"));
    row->addWidget(dismiss_);
    column->addLayout(row);
    // The callback moves into the lambda, so the connection owns it. An empty std::function is
    // skipped, as calling it would throw.
    connect(dismiss_, &QAbstractButton::clicked, this, [onDismiss = std::move(onDismiss)] {
        if (onDismiss) onDismiss();
    });
    if (details_) {
        lines_ = new QScrollArea(this);
        lines_->setFrameShape(QFrame::NoFrame);
        lines_->setWidgetResizable(true);
        lines_->setMaximumSize(520, 200);
        lines_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* body = new QWidget(lines_);
        auto* list = new QVBoxLayout(body);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(2);
        for (const QString& line : scan_texts::warningLines(result_)) {
            auto* label = secondaryLabel(line, TextStyle::caption, body);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            label->setWordWrap(true);
            list->addWidget(label);
        }
        // The stretch takes spare height, so a few lines stay at the top instead of spreading over
        // the area.
        list->addStretch();
        lines_->setWidget(body);
        // Starts hidden to match showingDetails_ and the "Show Details" text; toggleDetails()
        // changes all three together.
        lines_->setVisible(false);
        column->addWidget(lines_);
    }
}

// Does nothing on a banner without warnings, so callers need not check first.
void ScanBannerView::toggleDetails() {
    if (!details_) return;
    showingDetails_ = !showingDetails_;
    details_->setText(showingDetails_ ? QStringLiteral("Hide Details") : QStringLiteral("Show Details"));
    details_->updateGeometry();
    lines_->setVisible(showingDetails_);
    // Comes after the visibility change, because a hidden list does not count in the size hint.
    adjustSize();
}

void ScanBannerView::paintEvent(QPaintEvent*) { paintBannerBacking(*this, 12); }

// The monitoring banner.

WatcherFailureBanner::WatcherFailureBanner(WatcherFailure failure, std::function<void()> onRetry, QWidget* parent)
    : QFrame(parent), message_(secondaryLabel(scan_texts::watcherFailureMessage(failure), TextStyle::caption, this)),
      retry_(new QPushButton(QStringLiteral("Retry"), this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    message_->setWordWrap(true);
    retry_->setFont(textFont(TextStyle::caption));
    // The message takes all spare width and wraps within it, while the button keeps its own size.
    row->addWidget(message_, 1);
    row->addWidget(retry_);
    connect(retry_, &QPushButton::clicked, this, [onRetry = std::move(onRetry)] {
        if (onRetry) onRetry();
    });
}

void WatcherFailureBanner::paintEvent(QPaintEvent*) { paintBannerBacking(*this, 8); }

// Takes a finished text, whereas WatcherFailureBanner turns a failure value into its message
// itself.
UnwatchedFoldersBanner::UnwatchedFoldersBanner(const QString& message, std::function<void()> onDismiss, QWidget* parent)
    : QFrame(parent), message_(secondaryLabel(message, TextStyle::caption, this)),
      dismiss_(new QPushButton(QStringLiteral("OK"), this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    message_->setWordWrap(true);
    dismiss_->setFont(textFont(TextStyle::caption));
    row->addWidget(message_, 1);
    row->addWidget(dismiss_);
    connect(dismiss_, &QPushButton::clicked, this, [onDismiss = std::move(onDismiss)] {
        if (onDismiss) onDismiss();
    });
}

void UnwatchedFoldersBanner::paintEvent(QPaintEvent*) { paintBannerBacking(*this, 8); }

}  // namespace vardel

#include "moc_scan_views.cpp"
