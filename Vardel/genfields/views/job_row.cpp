/*
 * Shows one generation job as a rounded row and redoes its look whenever the job, the width or the
 * palette changes. setJob(), resizeEvent() and changeEvent() lead to refresh(), which asks
 * jobStatusLine() for the state and picks the status widgets to show. refresh() ends in
 * elideTexts(), which the event filter also runs when the destination or status label is resized.
 * The cuts start from the full texts in job_, line_ and destinationText_, not from what a label
 * shows, so a wider row gets its text back.
 */
#include "Vardel/genfields/views/job_row.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

namespace vardel {

namespace {

// A small indeterminate spinner: a progress bar with no range, as narrow as a symbol.
QProgressBar* smallSpinner() {
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(28, 6);
    return bar;
}

}  // namespace

// The destination text is fixed here, while setJob() can replace the job later. Without removable
// no button is made and removeButton() stays null, so callers must check it.
JobRowView::JobRowView(GenerationJob job, std::optional<QString> destination, bool removable,
                       std::function<bool()> hasLoadedModel, QWidget* parent)
    : QWidget(parent), job_(std::move(job)), destinationText_(std::move(destination)),
      hasLoadedModel_(std::move(hasLoadedModel)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    prompt_ = new QLabel;
    prompt_->setFont(textFont(TextStyle::caption));
    prompt_->setWordWrap(true);
    prompt_->setTextFormat(Qt::PlainText);
    // Ignored takes the text's width out of the layout, so a long prompt cannot force the row
    // wider; the destination and status labels use it for the same reason.
    prompt_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(prompt_);

    destinationRow_ = new QWidget;
    auto* destinationLine = new QHBoxLayout(destinationRow_);
    destinationLine->setContentsMargins(0, 0, 0, 0);
    destinationLine->setSpacing(4);
    destinationLine->addWidget(new SymbolView("folder", SymbolTint::secondary, 11));
    destination_ = new QLabel;
    destination_->setFont(textFont(TextStyle::caption2));
    destination_->setTextFormat(Qt::PlainText);
    destination_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    destinationLine->addWidget(destination_, 1);
    column->addWidget(destinationRow_);

    auto* statusLine = new QHBoxLayout;
    statusLine->setContentsMargins(0, 0, 0, 0);
    statusLine->setSpacing(4);
    statusSymbol_ = new QLabel;
    statusSymbol_->setFixedSize(12, 12);
    statusLine->addWidget(statusSymbol_);
    spinner_ = smallSpinner();
    statusLine->addWidget(spinner_);
    progress_ = new QProgressBar;
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->setMinimumWidth(40);
    statusLine->addWidget(progress_, 1);
    status_ = new QLabel;
    status_->setFont(textFont(TextStyle::caption2));
    status_->setTextFormat(Qt::PlainText);
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusLine->addWidget(status_, 2);
    column->addLayout(statusLine);
    hint_ = new QLabel;
    hint_->setFont(textFont(TextStyle::caption2));
    hint_->setWordWrap(true);
    column->addWidget(hint_);
    row->addLayout(column, 1);

    destination_->installEventFilter(this);
    status_->installEventFilter(this);
    if (removable) {
        remove_ = new SymbolButton("xmark", QStringLiteral("Remove job"), 16, 10);
        remove_->setTint(SymbolTint::secondary);
        connect(remove_, &SymbolButton::clicked, this, [this] { emit removeRequested(); });
        row->addWidget(remove_, 0, Qt::AlignTop);
    }
    refresh();
}

void JobRowView::setJob(GenerationJob job) {
    job_ = std::move(job);
    refresh();
}

void JobRowView::refresh() {
    // hasLoadedModel_ is called anew on each refresh, so a changed flag shows at the next one; an
    // empty function counts as false.
    line_ = jobStatusLine(job_, hasLoadedModel_ ? hasLoadedModel_() : false);
    const QColor secondary = SharedColors::supportingCopy(palette());
    // At most two lines of the prompt.
    const QString prompt = QString::fromStdString(job_.prompt);
    const QFontMetrics prompts(prompt_->font());
    const int width = std::max(60, prompt_->width());
    QString shown = prompt;
    // The extra pixel is slack for rounding: with a line spacing of 14 the limit is 29, which two
    // lines meet and three, about 42, do not.
    if (prompts.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, prompt).height() > 2 * prompts.lineSpacing() + 1) {
        // Cut at the point where two lines are full, then mark the cut.
        int low = 0, high = static_cast<int>(prompt.size());
        // low is a length known to fit (or 0) and high the largest still possible. mid rounds up
        // so that low = mid makes progress: with low 4 and high 5 it tries 5 and ends, while
        // rounding down would try 4 forever. The ellipsis is measured too, since it can itself
        // start a third line.
        while (low < high) {
            const int mid = (low + high + 1) / 2;
            const QString candidate = prompt.left(mid) + QStringLiteral("\u2026");
            if (prompts.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, candidate).height() <= 2 * prompts.lineSpacing() + 1)
                low = mid;
            else
                high = mid - 1;
        }
        shown = prompt.left(low) + QStringLiteral("\u2026");
    }
    prompt_->setText(shown);
    prompt_->setToolTip(prompt);

    destinationRow_->setVisible(destinationText_.has_value());
    if (destinationText_) destination_->setToolTip(*destinationText_);

    using Look = JobStatusLine::Look;
    statusSymbol_->setVisible(!line_.symbol.empty());
    if (!line_.symbol.empty()) {
        // The tint is painted into the pixmap, so a palette change needs a new one. Looks other
        // than completed and failed keep the secondary colour.
        QColor tint = secondary;
        if (line_.look == Look::completed) tint = systemColors(palette()).green;
        else if (line_.look == Look::failed) tint = systemColors(palette()).red;
        statusSymbol_->setPixmap(SymbolIcons::pixmap(line_.symbol, 12, tint, devicePixelRatioF()));
    }
    spinner_->setVisible(line_.look == Look::loading || line_.look == Look::indeterminate);
    progress_->setVisible(line_.look == Look::progress);
    if (line_.look == Look::progress) {
        // A total of 0 would give the range 0 to 0, which QProgressBar shows as busy, so the
        // maximum is at least 1. It also ignores values outside its range, hence the clamp: step
        // 25 of 20 shows a full bar instead of leaving the previous value.
        progress_->setRange(0, std::max(1, line_.total));
        progress_->setValue(std::clamp(line_.step, 0, std::max(1, line_.total)));
    }
    status_->setToolTip(QString::fromStdString(line_.text));
    // The font must be set before elideTexts() runs, because the cut is measured with the label's
    // own font.
    QFont statusFont = textFont(TextStyle::caption2);
    if (line_.look == Look::progress) statusFont.setStyleHint(QFont::Monospace);
    status_->setFont(statusFont);
    QPalette p = status_->palette();
    const bool plainColour = line_.look == Look::completed || line_.look == Look::failed;
    p.setColor(QPalette::WindowText, plainColour ? palette().color(QPalette::WindowText) : secondary);
    status_->setPalette(p);
    hint_->setVisible(line_.hint.has_value());
    if (line_.hint) hint_->setText(QString::fromStdString(*line_.hint));
    QPalette hp = hint_->palette();
    hp.setColor(QPalette::WindowText, secondary);
    hint_->setPalette(hp);
    destination_->setPalette(hp);
    elideTexts();
    update();
}

// Widths under 40 count as 40, so a label that is still very narrow gets some text. The new text
// does not widen the label in turn, as its horizontal policy is Ignored, so the event filter does
// not set off a loop.
void JobRowView::elideTexts() {
    // The end of a long path stays visible; a long status line keeps its start.
    if (destinationText_)
        destination_->setText(QFontMetrics(destination_->font())
                                  .elidedText(*destinationText_, Qt::ElideLeft, std::max(40, destination_->width())));
    status_->setText(QFontMetrics(status_->font())
                         .elidedText(QString::fromStdString(line_.text), Qt::ElideRight, std::max(40, status_->width())));
}

bool JobRowView::eventFilter(QObject* watched, QEvent* event) {
    // The labels learn their width after the row's own resize: each cut is made again then.
    if (event->type() == QEvent::Resize && (watched == destination_ || watched == status_)) elideTexts();
    return QWidget::eventFilter(watched, event);
}

void JobRowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SharedColors::subtleFill(palette()));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

void JobRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The prompt's two-line cut depends on the width, so elideTexts() alone would not be enough
    // here.
    refresh();
}

void JobRowView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // refresh() sets palettes on the child labels and not on the row, so it does not cause another
    // palette change here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) refresh();
}

}  // namespace vardel

#include "moc_job_row.cpp"
