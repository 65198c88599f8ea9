/*
 * Shows the current generation on one of several stacked pages: live progress, a finished picture,
 * an unfinished job, or a placeholder that a setup card can replace. Signals from the canvas
 * model, the service and the history are gathered into one deferred refresh, which reads the
 * model's state, fills the matching page and then updates the step buttons and the action bar. The
 * pages hold no decisions about jobs; they report clicks and finished loads, and the canvas view
 * acts on them. When a job turns into a result, the live page stays in front until the result's
 * picture has loaded, so the order of filling and switching pages matters.
 */
#include "Vardel/workspace/views/generate_canvas_view.h"

#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/focus_ring_overlay.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/generation/task_activity_texts.h"
#include "Vardel/workspace/history_panel_view_model.h"
#include "Vardel/workspace/section_title.h"
#include "Vardel/workspace/views/generate_job_actions.h"
#include "Vardel/workspace/views/workspace_accessibility.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace vardel {

namespace {

constexpr int kPadding = 24;
const QColor kOrange(255, 149, 0);

QPen dashedPen(const QColor& color) {
    QPen pen(color, 1.0, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // Qt measures dashes in pen widths; with a width of 1 this gives 5 units drawn and 4 left
    // open.
    pen.setDashPattern({5.0, 4.0});
    pen.setMiterLimit(10);
    return pen;
}

QColor tertiary(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

void paintDashedFrame(QPainter& p, const QRectF& frame, const QColor& color) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(dashedPen(color));
    p.setBrush(Qt::NoBrush);
    // The half-unit inset keeps the 1-wide stroke, which is centred on its path, inside the frame
    // instead of half outside it.
    p.drawPath(roundedRectPath(frame.adjusted(0.5, 0.5, -0.5, -0.5), 12));
}

QLabel* textLabel(const QString& text, TextStyle style, QWidget* parent, bool secondary = false) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(style));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // A palette role instead of a fixed colour lets the text follow a palette change.
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* symbolLabel(const std::string& symbol, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    // Drawn at the parent's pixel ratio so that the 40-unit symbol stays sharp on dense screens.
    label->setPixmap(SymbolIcons::pixmap(symbol, 40, color, parent->devicePixelRatioF()));
    return label;
}

// A round chevron button laid over the canvas's edge.
class StepButton : public QAbstractButton {
public:
    StepButton(std::string symbol, QString help, QString name, QWidget* parent)
        : QAbstractButton(parent), symbol_(std::move(symbol)) {
        setToolTip(help);
        setAccessibleName(name);
        setFixedSize(36, 36);
        setCursor(Qt::PointingHandCursor);
        // The button must not take the keyboard focus, because the arrow keys are handled by the
        // canvas behind it.
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(isEnabled() ? 1.0 : 0.4);
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        // The radius is half of the 34-unit height, which makes the control a circle.
        paintOverlayControl(p, r, r.height() / 2, palette(), accessibilityPreferences().reduceTransparency());
        SymbolIcons::paint(p, r.adjusted(10, 10, -10, -10), symbol_, palette().color(QPalette::WindowText));
    }
    // Accepts clicks inside the circle of radius 18 and not in the square's corners. At (5, 5) the
    // offsets are 13 and 13, and 169 + 169 = 338 is above 324, so the click misses.
    bool hitButton(const QPoint& pos) const override {
        const QPointF c = QRectF(rect()).center();
        const QPointF d = QPointF(pos) - c;
        return d.x() * d.x() + d.y() * d.y() <= 18.0 * 18.0;
    }

private:
    std::string symbol_;
};

}  // namespace

// Gives the largest rectangle of the wanted ratio centred in the bounds. For 800 by 600 and ratio
// 1, the full width would need a height of 800, so the height is cut to 600 and the width follows,
// leaving 100 free on each side. Empty bounds or a ratio that is not positive return the bounds
// unchanged, which also avoids a division by zero.
QRectF fittedFrame(const QRectF& bounds, double aspectRatio) {
    if (bounds.width() <= 0 || bounds.height() <= 0 || aspectRatio <= 0) return bounds;
    double w = bounds.width(), h = w / aspectRatio;
    if (h > bounds.height()) {
        h = bounds.height();
        w = h * aspectRatio;
    }
    return QRectF(bounds.center().x() - w / 2, bounds.center().y() - h / 2, w, h);
}

// The pages share this rule, so a picture, a dashed frame and the next page's picture of the same
// ratio cover the same area. A page of 848 by 648 leaves 800 by 600 to fit into.
QRectF canvasPictureFrame(const QRectF& page, double aspectRatio) {
    return fittedFrame(page.adjusted(kPadding, kPadding, -kPadding, -kPadding), aspectRatio);
}

// ---- live canvas ----

GenerateLiveCanvas::GenerateLiveCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("generateLiveCanvas"));
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("generationProgressPanel"));
    markAccessibleGroup(*panel_);
    panel_->setAccessibleName(QStringLiteral("Generation progress"));
    panel_->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    status_ = new QLabel(panel_);
    status_->setFont(textFont(TextStyle::callout, QFont::DemiBold));
    detail_ = new QLabel(panel_);
    detail_->setFont(textFont(TextStyle::callout));
    detail_->setForegroundRole(QPalette::PlaceholderText);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), panel_);
    cancel_->setToolTip(QStringLiteral("Cancel this generation"));
    row->addWidget(status_);
    // The detail text takes the spare width, which pushes Cancel to the right edge.
    row->addWidget(detail_, 1);
    row->addSpacing(8);
    row->addWidget(cancel_);
    column->addLayout(row);
    bar_ = new QProgressBar(panel_);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    column->addWidget(bar_);
    // The page just passes the click on; the canvas view knows which job is shown and cancels it.
    connect(cancel_, &QPushButton::clicked, this, &GenerateLiveCanvas::cancelRequested);
    panel_->installEventFilter(this);
    spin_.setInterval(80);
    connect(&spin_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 80 ms make one turn in 960 ms.
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

// Builds the text beside the status from two optional parts. The job's own remaining time is
// preferred over the estimate, and a time that cannot be described is left out. A position of (2,
// 4) reads as image 2 of 4.
QString GenerateLiveCanvas::progressDetail(const GenerationJob& job, const std::optional<std::pair<int, int>>& position) {
    std::optional<QString> time;
    // While the job waits for its server no time passes for it.
    if (job.status.isRunning() && !job.waitingText) {
        const auto seconds = job.secondsLeft ? job.secondsLeft : job.estimatedSeconds;
        if (seconds)
            if (auto text = TaskTimeLeft::describe(*seconds))
                time = QString::fromStdString(*text) + QStringLiteral(" left");
    }
    std::optional<QString> place;
    if (position) place = QStringLiteral("image %1 of %2").arg(position->first).arg(position->second);
    return joinedParts({time, place});
}

// Called on each refresh, so it has to give the same picture when nothing has changed. The new id
// is compared with the stored one before that is replaced, which tells a further update of one job
// from the start of another.
void GenerateLiveCanvas::setJob(const GenerationJob& job, const std::optional<QImage>& preview,
                                const std::optional<std::pair<int, int>>& position, bool carriesOver) {
    // No blank canvas between two pictures: a job that ended has no preview any more (its backend
    // and the service let go of it) while its result is saved and indexed, so its last picture
    // stays until the result's own is shown; and the next image of a batch starts under the last
    // picture of the one before until its own first preview.
    const bool sameJob = job.id == jobID_;
    if (preview) {
        // A preview of the job's own replaces whatever was shown and ends any borrowing.
        preview_ = preview;
        carried_ = false;
    } else if (sameJob && (!job.status.isLive() || carried_)) {
        // kept
    } else if (!sameJob && carriesOver && preview_) {
        // Marks the picture as borrowed from the previous job. Without the mark, the next refresh
        // would find the same live job without a preview and clear the picture.
        carried_ = true;
    } else {
        // Reached by another job that may not borrow, or by a live job that no longer has a
        // preview of its own.
        preview_.reset();
        carried_ = false;
    }
    jobID_ = job.id;
    status_->setText(jobProgressLabel(job));
    detail_->setText(progressDetail(job, position));
    cancel_->setVisible(job.status.isLive());
    const auto& s = job.status;
    const bool waiting = job.waitingText && s.isLive();
    waiting_ = waiting;
    if (waiting) {
        // The last step stays on a still bar: nothing moves while the backend is away.
        bar_->setRange(0, std::max(1, s.total()));
        // The total is raised to at least 1 because a progress bar with the range 0 to 0 shows
        // Qt's busy animation, which would move. The step is clamped since it may lie outside the
        // range.
        bar_->setValue(std::clamp(s.step(), 0, std::max(1, s.total())));
    } else if (s.isRunning() && s.total() >= 1) {
        bar_->setRange(0, s.total());
        bar_->setValue(std::clamp(s.step(), 0, s.total()));
    } else if (s.kind() == GenerationJobStatus::Kind::completed) {
        // A completed job keeps a full bar while its result is still on the way.
        bar_->setRange(0, 1);
        bar_->setValue(1);
    } else {
        // The range 0 to 0 is Qt's busy indicator, used while no step count is known.
        bar_->setRange(0, 0);
    }
    // The spinner is drawn when there is neither a preview nor a waiting symbol, so the timer
    // rests otherwise. With reduced motion it is not started here.
    if (preview_ || waiting)
        spin_.stop();
    else if (!accessibilityPreferences().reduceMotion())
        spin_.start();
    // Placed after the texts and the button are set, because the panel's height comes from its
    // size hint.
    placePanel();
    update();
}

// Forgets the picture and also the job, so the next setJob counts as a new job with nothing to
// borrow.
void GenerateLiveCanvas::releasePicture() {
    preview_.reset();
    carried_ = false;
    jobID_ = QUuid();
}

QString GenerateLiveCanvas::statusText() const { return status_->text(); }
QString GenerateLiveCanvas::detailText() const { return detail_->text(); }

void GenerateLiveCanvas::placePanel() {
    // At most 520 wide with 12 free on each side: a page 400 wide gives a panel of 376, and a page
    // 1000 wide gives 520 starting at 240. The inner maximum keeps a very narrow page from
    // producing a negative width.
    const int width = std::min(520, std::max(0, this->width() - 24));
    const int height = panel_->sizeHint().height();
    panel_->setGeometry((this->width() - width) / 2, this->height() - 12 - height, width, height);
}

void GenerateLiveCanvas::resizeEvent(QResizeEvent*) { placePanel(); }

QRectF GenerateLiveCanvas::pictureRect() const {
    // An empty rectangle means that there is no picture to place.
    if (!preview_ || preview_->isNull()) return {};
    return canvasPictureFrame(QRectF(rect()), double(preview_->width()) / std::max(1, preview_->height()));
}

void GenerateLiveCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    if (preview_ && !preview_->isNull()) {
        p.drawImage(pictureRect(), *preview_);
    } else if (waiting_) {
        const QPointF c = QRectF(rect()).center() - QPointF(0, 30);
        SymbolIcons::paint(p, QRectF(c.x() - 16, c.y() - 16, 32, 32), "clock.arrow.circlepath",
                           palette().color(QPalette::PlaceholderText));
    } else {
        const QPointF c = QRectF(rect()).center() - QPointF(0, 30);
        QPen pen(palette().color(QPalette::PlaceholderText), 3, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        // Qt counts arc angles in sixteenths of a degree, counterclockwise. The minus sign turns
        // the arc clockwise as the angle grows, and the 270-degree span leaves a quarter open so
        // the turning is visible.
        p.drawArc(QRectF(c.x() - 14, c.y() - 14, 28, 28), -angle_ * 16, 270 * 16);
    }
    // The panel's glass backing.
    const QRectF panel = QRectF(panel_->geometry());
    // Painted last and by the page itself: the glass covers the picture, and the panel's labels,
    // being child widgets, are drawn above the glass.
    paintGlassBackground(p, roundedRectPath(panel, 12), palette(), accessibilityPreferences().reduceTransparency());
}

// ---- result canvas ----

GenerateResultCanvas::GenerateResultCanvas(QWidget* parent) : QWidget(parent) {
    markAccessibleGroup(*this);
    setObjectName(QStringLiteral("generateResultCanvas"));
    missingBox_ = new QWidget(this);
    auto* column = new QVBoxLayout(missingBox_);
    column->setSpacing(8);
    column->addStretch(1);
    column->addWidget(symbolLabel("questionmark.square.dashed", palette().color(QPalette::PlaceholderText), missingBox_));
    auto* title = textLabel(QStringLiteral("File moved or deleted"), TextStyle::headline, missingBox_);
    column->addWidget(title);
    missingText_ = textLabel({}, TextStyle::callout, missingBox_, true);
    column->addWidget(missingText_);
    column->addStretch(1);
    missingBox_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(missingBox_);
}

// A load may still be running; setting its shared flag makes a late answer drop itself.
GenerateResultCanvas::~GenerateResultCanvas() {
    if (cancel_) cancel_->store(true);
}

// Refreshes repeat the same result often, and the early return keeps the loaded picture instead of
// starting the load again. A change of folder alone does reload, since the same relative output
// then names another file.
void GenerateResultCanvas::setResult(const GenerateResult& result, const std::optional<std::filesystem::path>& folder) {
    if (result_ && *result_ == result && folder_ == folder) return;
    result_ = result;
    folder_ = folder;
    setAccessibleName(result.fileName());
    // The earlier load is cancelled before the picture is cleared, so its answer cannot fill the
    // page for the wrong result.
    if (cancel_) cancel_->store(true);
    image_ = QImage();
    missing_ = false;
    missingBox_->hide();
    update();
    // Without a folder there is nothing to load, yet loaded is still sent so that a view waiting
    // on an earlier, now cancelled load does not wait for ever.
    if (!folder) {
        emit loaded();
        return;
    }
    // Each load gets a flag of its own. Reusing one flag would either revive the cancelled load or
    // cancel the new one.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    // The callback keeps its own flag, because by the time it runs cancel_ may belong to a later
    // load.
    const LoadCancel mine = cancel_;
    QPointer<GenerateResultCanvas> self(this);
    const QString name = result.fileName();
    // The first output is the picture shown, so the result must have at least one output path.
    loadWorkspaceImage(*folder, result.outputPaths.front(), screenPixelBound(), mine)
        .then(this, [self, mine, name](const WorkspaceImage& loaded) {
            // A later result (or the canvas going) cancelled this load: its answer is dropped.
            if (!self || mine->load()) return;
            // Both fields are set before loaded is sent, since listeners may ask for the picture
            // or the missing state straight away.
            self->missing_ = loaded.missing;
            self->image_ = loaded.image;
            self->missingText_->setText(name + QStringLiteral(" is no longer in the project folder."));
            self->missingBox_->setVisible(loaded.missing);
            self->update();
            // Sent for a missing file too; otherwise the live page would stay in front with no
            // picture to come.
            emit self->loaded();
        });
}

QRectF GenerateResultCanvas::pictureRect() const {
    if (image_.isNull()) return {};
    return canvasPictureFrame(QRectF(rect()), double(image_.width()) / std::max(1, image_.height()));
}

void GenerateResultCanvas::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(pictureRect(), image_);
}

void GenerateResultCanvas::contextMenuEvent(QContextMenuEvent* event) {
    if (!fillMenu) return;
    QMenu menu(this);
    fillMenu(menu);
    // An empty menu is not opened. The call blocks until the menu closes, so the menu can live on
    // the stack.
    if (!menu.isEmpty()) menu.exec(event->globalPos());
}

// ---- unfinished canvas ----

GenerateUnfinishedCanvas::GenerateUnfinishedCanvas(QWidget* parent) : QWidget(parent) {
    markAccessibleGroup(*this);
    setObjectName(QStringLiteral("generateUnfinishedCanvas"));
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setSpacing(8);
    column->addStretch(1);
    symbol_ = new QLabel(content_);
    symbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol_);
    headline_ = textLabel({}, TextStyle::headline, content_);
    column->addWidget(headline_);
    explanation_ = textLabel({}, TextStyle::body, content_);
    column->addWidget(explanation_);
    subtitle_ = textLabel({}, TextStyle::callout, content_, true);
    column->addWidget(subtitle_);
    note_ = textLabel({}, TextStyle::callout, content_, true);
    column->addWidget(note_);
    tryAgain_ = new QPushButton(QStringLiteral("Try Again"), content_);
    tryAgain_->setDefault(true);
    tryAgain_->setToolTip(QStringLiteral("Run this job again with the same settings"));
    column->addWidget(tryAgain_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    connect(tryAgain_, &QPushButton::clicked, this, &GenerateUnfinishedCanvas::tryAgainRequested);
}

// Fills the page from the job and the size of the next image. The size shapes the dashed frame
// only, and the button is hidden when the caller cannot run the job again.
void GenerateUnfinishedCanvas::setJob(const GenerateUnfinishedJob& job, const std::optional<CanvasImageSize>& size,
                                      bool canTryAgain) {
    job_ = job;
    size_ = size;
    // Any outcome other than failed gets the stop symbol and the quiet colour.
    const bool failed = job.outcome.kind == GenerateJobOutcome::Kind::failed;
    symbol_->setPixmap(SymbolIcons::pixmap(failed ? "exclamationmark.triangle" : "stop.circle", 40,
                                           failed ? kOrange : palette().color(QPalette::PlaceholderText),
                                           devicePixelRatioF()));
    headline_->setText(job.headline());
    explanation_->setText(job.explanation());
    subtitle_->setText(job.subtitle());
    note_->setText(job.savedFilesNote());
    tryAgain_->setVisible(canTryAgain);
    setAccessibleName(job.headline());
    // The frame depends on the size just stored, so the content must be laid out again even though
    // the widget was not resized. The handler does not read its event, which is why null will do.
    resizeEvent(nullptr);
    update();
}

// Layout and painting both use this frame, which keeps the text inside the dashes.
QRectF GenerateUnfinishedCanvas::frame() const {
    return canvasPictureFrame(QRectF(rect()), canvasAspectRatio(size_));
}

void GenerateUnfinishedCanvas::resizeEvent(QResizeEvent*) {
    const QRectF f = frame().adjusted(16, 16, -16, -16);
    content_->setGeometry(f.toRect());
}

void GenerateUnfinishedCanvas::paintEvent(QPaintEvent*) {
    // Before the first setJob there is no outcome to choose a colour from.
    if (!job_) return;
    QPainter p(this);
    const bool failed = job_->outcome.kind == GenerateJobOutcome::Kind::failed;
    paintDashedFrame(p, frame(), failed ? kOrange : tertiary(palette()));
}

void GenerateUnfinishedCanvas::contextMenuEvent(QContextMenuEvent* event) {
    if (!fillMenu) return;
    QMenu menu(this);
    fillMenu(menu);
    if (!menu.isEmpty()) menu.exec(event->globalPos());
}

// ---- placeholder ----

GeneratePlaceholderCanvas::GeneratePlaceholderCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("generatePlaceholder"));
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setSpacing(8);
    column->addStretch(1);
    column->addWidget(symbolLabel("photo", palette().color(QPalette::PlaceholderText), content_));
    title_ = textLabel(QStringLiteral("Your image appears here"), TextStyle::headline, content_);
    column->addWidget(title_);
    description_ = textLabel(QStringLiteral("Write a prompt and click Generate."), TextStyle::callout, content_, true);
    column->addWidget(description_);
    column->addStretch(1);
    // The note belongs to the page and not to the centred column, because resizeEvent places it at
    // the bottom of the frame.
    note_ = textLabel({}, TextStyle::callout, this, true);
    note_->setContentsMargins(12, 12, 12, 12);
    note_->setMaximumWidth(520);
    note_->hide();
}

// With a file name, the title names it and the note replaces the description. Without one, the
// note keeps its old text, which does no harm as it is hidden.
void GeneratePlaceholderCanvas::setSource(const std::optional<QString>& fileName) {
    if (fileName) {
        title_->setText(QStringLiteral("Ready to generate from ") + *fileName);
        note_->setText(QStringLiteral("Prompt and settings came from ") + *fileName +
                       QStringLiteral(". Nothing is generated until you press Generate."));
    } else {
        title_->setText(QStringLiteral("Your image appears here"));
    }
    description_->setVisible(!fileName);
    note_->setVisible(fileName.has_value());
    // Runs after the visibility changes, because the layout places the note only when it is meant
    // to be shown.
    resizeEvent(nullptr);
    update();
}

void GeneratePlaceholderCanvas::setSize(const std::optional<CanvasImageSize>& size) {
    size_ = size;
    resizeEvent(nullptr);
    update();
}

void GeneratePlaceholderCanvas::resizeEvent(QResizeEvent*) {
    const QRectF f = canvasPictureFrame(QRectF(rect()), canvasAspectRatio(size_));
    content_->setGeometry(f.adjusted(12, 12, -12, -12).toRect());
    // The source is set before this page is brought to the front, when isVisible would still be
    // false. Asking for visibility relative to the page gets the note placed in time.
    if (note_->isVisibleTo(this)) {
        const int w = std::min(520, std::max(0, int(f.width()) - 24));
        // A label whose height does not depend on its width reports no positive value here, so the
        // size hint steps in.
        const int h = note_->heightForWidth(w) > 0 ? note_->heightForWidth(w) : note_->sizeHint().height();
        note_->setGeometry(int(f.center().x()) - w / 2, int(f.bottom()) - 12 - h, w, h);
    }
}

void GeneratePlaceholderCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintDashedFrame(p, canvasPictureFrame(QRectF(rect()), canvasAspectRatio(size_)), tertiary(palette()));
    if (note_->isVisible())
        paintGlassBackground(p, roundedRectPath(QRectF(note_->geometry()), 12), palette(),
                             accessibilityPreferences().reduceTransparency());
}

// ---- the canvas ----

GenerateCanvasView::GenerateCanvasView(WorkspaceCanvasModel& canvas, HistoryPanelViewModel& history,
                                       GenerationService& service, GenerateJobActions& actions, QWidget* parent)
    : QWidget(parent), canvas_(canvas), history_(history), service_(service), actions_(actions) {
    setObjectName(QStringLiteral("generateCanvas"));
    markAccessibleGroup(*this);
    setAccessibleName(QStringLiteral("Canvas"));
    // The canvas must be able to hold the focus for the arrow keys to reach keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    new FocusRingOverlay(*this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);
    live_ = new GenerateLiveCanvas(pages_);
    result_ = new GenerateResultCanvas(pages_);
    unfinished_ = new GenerateUnfinishedCanvas(pages_);
    placeholder_ = new GeneratePlaceholderCanvas(pages_);
    for (QWidget* page : {static_cast<QWidget*>(live_), static_cast<QWidget*>(result_),
                          static_cast<QWidget*>(unfinished_), static_cast<QWidget*>(placeholder_)})
        pages_->addWidget(page);
    pages_->setCurrentWidget(placeholder_);
    // The live canvas keeps a finished job's last picture only while it is the page shown.
    connect(pages_, &QStackedWidget::currentChanged, this, [this] {
        if (pages_->currentWidget() != live_) live_->releasePicture();
    });
    previous_ = new StepButton("chevron.left", QStringLiteral("Newer (\u2190)"), QStringLiteral("Newer Generation"), this);
    next_ = new StepButton("chevron.right", QStringLiteral("Older (\u2192)"), QStringLiteral("Older Generation"), this);
    connect(previous_, &QAbstractButton::clicked, this, [this] { step(false); });
    connect(next_, &QAbstractButton::clicked, this, [this] { step(true); });
    barMenu_ = new QMenu(this);

    connect(live_, &GenerateLiveCanvas::cancelRequested, this, [this] {
        // A click can arrive when the canvas has already moved on from the running job, and shown_
        // then has no job to read.
        if (shown_.kind != GenerateCanvasState::Kind::running) return;
        // The id is copied now because shown_ may hold another job by the time the deferred call
        // runs. The service is held by a guarded pointer for the same reason.
        const QUuid id = shown_.job->id;
        QPointer<GenerationService> service(&service_);
        QTimer::singleShot(0, this, [service, id] {
            if (service) service->cancel(id);
        });
    });
    connect(unfinished_, &GenerateUnfinishedCanvas::tryAgainRequested, this, [this] {
        if (shown_.kind != GenerateCanvasState::Kind::unfinished) return;
        actions_.perform(GenerateJobAction::tryAgain, actions_.entry(shown_.unfinished->id));
    });
    // The entry is looked up when the menu opens, so one function serves both pages and follows
    // whatever is shown at that moment.
    const auto menuOf = [this](QMenu& menu) {
        if (const auto id = canvas_.shownEntryID()) actions_.fillMenu(menu, actions_.entry(*id));
    };
    result_->fillMenu = menuOf;
    unfinished_->fillMenu = menuOf;
    connect(result_, &GenerateResultCanvas::loaded, this, [this] {
        // Completes the hand-over begun in refresh. Loads that nobody waits for change nothing
        // here, as refresh has already chosen the page.
        if (!awaitingResultPicture_) return;
        awaitingResultPicture_ = false;
        if (shown_.kind == GenerateCanvasState::Kind::finished && pages_->currentWidget() != result_) {
            pages_->setCurrentWidget(result_);
            emit shownKindChanged();
        }
    });

    // One change in the service can reach this view through several of these signals; they all end
    // in the same deferred refresh.
    connect(&canvas_, &WorkspaceCanvasModel::changed, this, &GenerateCanvasView::scheduleRefresh);
    connect(&service_, &GenerationService::jobsChanged, this, &GenerateCanvasView::scheduleRefresh);
    connect(&service_, &GenerationService::previewsChanged, this, &GenerateCanvasView::scheduleRefresh);
    connect(&history_, &HistoryPanelViewModel::entriesChanged, this, &GenerateCanvasView::scheduleRefresh);
    connect(&history_, &HistoryPanelViewModel::groupsChanged, this, &GenerateCanvasView::scheduleRefresh);
    // Called directly so that the canvas has its content before the event loop runs.
    refresh();
}

GenerateCanvasView::~GenerateCanvasView() = default;

// Collapses a burst of signals into one refresh on the next turn of the event loop, by which time
// the senders have finished their own updates.
void GenerateCanvasView::scheduleRefresh() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before refreshing, so a signal sent during the refresh schedules another one
        // instead of being lost.
        refreshScheduled_ = false;
        refresh();
    });
}

bool GenerateCanvasView::showsSetupCard() const { return setupPage_ && pages_->currentWidget() == setupPage_; }

// Brings the whole canvas in line with the model. The page is filled before it is shown, and the
// step buttons, action bar and overlay positions follow once the page is settled.
void GenerateCanvasView::refresh() {
    const GenerateCanvasState state = canvas_.state();
    const bool changedKind = !hasShown_ || state.kind != shown_.kind;
    const bool changedResult = !hasShown_ || !(state == shown_);
    // Remembered before any page is switched: it decides whether a live picture may stay on, and
    // it shows at the end whether the page changed.
    QWidget* const before = pages_->currentWidget();
    shown_ = state;
    hasShown_ = true;
    const auto size = nextImageSize ? nextImageSize() : std::nullopt;
    // Leaving the finished state ends the wait, so a late load cannot bring the result page back.
    if (state.kind != GenerateCanvasState::Kind::finished) awaitingResultPicture_ = false;
    switch (state.kind) {
    case GenerateCanvasState::Kind::running: {
        std::optional<std::pair<int, int>> position;
        const auto& job = *state.job;
        // The position is given for jobs of the run alone. The size is raised to the index if it
        // is smaller: index 3 with size 2 reads as 3 of 3.
        if (std::find(canvas_.run.begin(), canvas_.run.end(), job.id) != canvas_.run.end())
            position = std::make_pair(job.batchIndex, std::max(job.batchIndex, job.batchSize));
        // The next image of the run the canvas showed takes over its picture until it has one.
        const bool carriesOver = position && before == live_ && liveJobInRun_;
        live_->setJob(job, service_.preview(job.id), position, carriesOver);
        // Updated after carriesOver has been worked out, which needs the value of the job shown
        // before.
        liveJobInRun_ = position.has_value();
        pages_->setCurrentWidget(live_);
        break;
    }
    case GenerateCanvasState::Kind::finished:
        // Must come before the checks below, because a new result clears the old picture and
        // starts the load they ask about.
        result_->setResult(*state.result, actions_.folder());
        // From the live canvas, its last picture stays until the result's is ready.
        if (before == live_ && !result_->hasImage() && !result_->isFileMissing() && actions_.folder()) {
            // The live page stays in front and no page change is reported here; the loaded handler
            // switches and reports later.
            awaitingResultPicture_ = true;
        } else if (!awaitingResultPicture_) {
            // Reached directly when the canvas did not come from the live page, or when the
            // picture is there, the file is missing or there is no folder to load from.
            pages_->setCurrentWidget(result_);
        }
        break;
    case GenerateCanvasState::Kind::unfinished:
        // Trying again takes settings that can be reused and a handler to run them; lacking either
        // hides the button.
        unfinished_->setJob(*state.unfinished, size, state.unfinished->canReuseSettings && actions_.tryAgain);
        pages_->setCurrentWidget(unfinished_);
        break;
    case GenerateCanvasState::Kind::placeholder:
        // Both callbacks are optional and are checked before needsSetup is called, so a canvas
        // without them falls through to the placeholder.
        if (needsSetup && makeSetupCard && needsSetup()) {
            // Built on first need and then kept, so coming back to it shows the same card.
            if (!setupPage_) {
                setupPage_ = new QWidget;
                setupPage_->setObjectName(QStringLiteral("canvasSetup"));
                // Centred, as wide as the card allows (it bounds its own width).
                auto* padding = new QHBoxLayout(setupPage_);
                padding->setContentsMargins(24, 24, 24, 24);
                padding->addStretch(1);
                // The large stretch gives the card nearly all the width up to its own maximum, and
                // the two side stretches share what is left.
                if (QWidget* card = makeSetupCard(setupPage_)) padding->addWidget(card, 100, Qt::AlignVCenter);
                padding->addStretch(1);
                pages_->addWidget(setupPage_);
            }
            pages_->setCurrentWidget(setupPage_);
            break;
        }
        placeholder_->setSource(sourceFileName ? sourceFileName() : std::nullopt);
        placeholder_->setSize(size);
        pages_->setCurrentWidget(placeholder_);
        break;
    }
    // Compares pages and not kinds, so a change between the placeholder and the setup card is
    // reported as well.
    if (pages_->currentWidget() != before) emit shownKindChanged();
    const auto shownID = canvas_.shownEntryID();
    const bool steps = shownID.has_value();
    previous_->setVisible(steps);
    next_->setVisible(steps);
    if (steps) {
        // False asks for the newer neighbour and true for the older one; at either end the button
        // stays visible but disabled.
        previous_->setEnabled(canvas_.neighbourEntry(*shownID, false) != nullptr);
        next_->setEnabled(canvas_.neighbourEntry(*shownID, true) != nullptr);
    }
    // Skipped when nothing changed, since rebuilding deletes the bar and would cut off a running
    // fade or a click on it.
    if (changedKind || changedResult) rebuildActionBar();
    // After the rebuild, because a new bar has no position yet and has to be raised above the
    // pages.
    placeOverlays();
    // What the canvas shows, for a screen reader that meets the group before its content.
    QString shows;
    switch (state.kind) {
    case GenerateCanvasState::Kind::running: shows = QStringLiteral("Generation in progress"); break;
    case GenerateCanvasState::Kind::finished: shows = state.result->fileName(); break;
    case GenerateCanvasState::Kind::unfinished: shows = state.unfinished->headline(); break;
    case GenerateCanvasState::Kind::placeholder: shows = QStringLiteral("No image shown"); break;
    }
    setAccessibleDescription(shows);
}

void GenerateCanvasView::rebuildActionBar() {
    // The guarded pointer becomes null with the deletion, so the early return below leaves no
    // stale bar. The bar's opacity effect and fade are its children and go with it.
    delete bar_.data();
    if (shown_.kind != GenerateCanvasState::Kind::finished) return;
    // The buttons keep a copy, so they act on the result they were built for even if shown_ has
    // changed since.
    const GenerateResult result = *shown_.result;
    QPointer<GenerateJobActions> actions(&actions_);
    std::vector<OverlayActionBarItem> items;
    if (result.canReuseSettings && actions_.reuseSettings)
        items.push_back({QStringLiteral("Reuse Settings"), "slider.horizontal.3",
                         QStringLiteral("Fill the form with this image's settings. Nothing is generated yet."),
                         [actions, result] {
                             // The entry is looked up by id at the click instead of being held
                             // from the time the bar was built.
                             if (actions) actions->perform(GenerateJobAction::reuseSettings, actions->entry(result.id));
                         }});
    items.push_back({QStringLiteral("Use as Starting Image"), "photo.badge.plus",
                     QStringLiteral("Start the next generation from this image's pixels. Nothing is generated yet."),
                     [actions, result] {
                         if (actions) actions->useAsStartingImage(result);
                     }});
    items.push_back({QStringLiteral("Show in Library"), "folder", QStringLiteral("Show this image's file in Library"),
                     [actions, result] {
                         if (actions) actions->showInLibrary(result);
                     }});
    // Filled before the bar is made, because an empty menu means that the bar gets none.
    actions_.fillMenu(*barMenu_, actions_.entry(result.id));
    bar_ = new OverlayActionBar(QStringLiteral("Result actions"), std::move(items),
                                barMenu_->isEmpty() ? nullptr : barMenu_, this);
    // A new bar takes on the current hover state at once; fading it in under a resting pointer
    // would flicker on each change of result.
    fadeActionBar(false);
}

// Reports what is visible now: 0 for a hidden bar, the effect's value during a fade, and 1 when
// the effect is absent or switched off.
qreal GenerateCanvasView::actionBarOpacity() const {
    if (!bar_ || bar_->isHidden()) return 0;
    const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(bar_->graphicsEffect());
    return effect && effect->isEnabled() ? effect->opacity() : 1.0;
}

bool GenerateCanvasView::isActionBarFading() const {
    return barFade_ && barFade_->state() == QAbstractAnimation::Running;
}

// Moves the bar from its present opacity to the one the hover state asks for. A pointer that
// returns when the bar has faded to 0.4 starts the new fade at 0.4, with no jump.
void GenerateCanvasView::fadeActionBar(bool animated) {
    if (barFade_) barFade_->stop();  // deletes itself later
    // The stopped animation is deleted later, so the pointer is cleared by hand to keep it from
    // being taken for the current fade.
    barFade_.clear();
    if (!bar_) return;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(bar_->graphicsEffect());
    // Read before the effect is touched below, as that would change the answer.
    const qreal from = actionBarOpacity();
    const qreal to = hovered_ ? 1.0 : 0.0;
    if (!animated || accessibilityPreferences().reduceMotion() || from == to) {
        // Fully shown, the bar draws without the effect's offscreen pass.
        if (effect) effect->setEnabled(false);
        bar_->setVisible(hovered_);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(bar_);
        bar_->setGraphicsEffect(effect);
    }
    // Set before the bar is made visible, so that it does not flash at full strength.
    effect->setOpacity(from);
    effect->setEnabled(true);
    bar_->setVisible(true);
    auto* fade = new QPropertyAnimation(effect, "opacity", bar_);
    fade->setDuration(kBarFadeMs);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    fade->setStartValue(from);
    fade->setEndValue(to);
    QPointer<OverlayActionBar> bar(bar_);
    // Runs when a fade reaches its end, not when it is stopped halfway, so an interrupted fade-out
    // cannot hide a bar that is coming back. The effect belongs to the bar, and checking the bar
    // covers both.
    connect(fade, &QPropertyAnimation::finished, this, [bar, effect, to] {
        if (!bar) return;
        if (to == 0.0) bar->hide();
        else effect->setEnabled(false);
    });
    barFade_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void GenerateCanvasView::placeOverlays() {
    // Half of the 36-unit button, so that its middle meets the middle of the canvas.
    const int mid = height() / 2 - 18;
    previous_->move(12, mid);
    next_->move(width() - 12 - 36, mid);
    previous_->raise();
    next_->raise();
    if (bar_) {
        const QSize hint = bar_->sizeHint();
        // Keeps 12 free on both sides when the canvas is narrower than the bar would like.
        const int w = std::min(hint.width(), std::max(0, width() - 24));
        bar_->setGeometry(width() - 12 - w, 12, w, hint.height());
        bar_->raise();
    }
}

void GenerateCanvasView::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    // The bar is placed before it begins to appear.
    placeOverlays();
    fadeActionBar(true);
}

void GenerateCanvasView::enterEvent(QEnterEvent*) { setHovered(true); }
void GenerateCanvasView::leaveEvent(QEvent*) { setHovered(false); }

void GenerateCanvasView::resizeEvent(QResizeEvent*) { placeOverlays(); }

void GenerateCanvasView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), SharedColors::appBackground(palette()));
}

// Forward means older. The neighbour is looked up at the time of the step, and at an end of the
// list nothing happens.
void GenerateCanvasView::step(bool forward) {
    const auto id = canvas_.shownEntryID();
    if (!id) return;
    if (auto neighbour = canvas_.neighbourEntry(*id, forward)) canvas_.select(neighbour);
}

void GenerateCanvasView::keyPressEvent(QKeyEvent* event) {
    const bool left = event->key() == Qt::Key_Left;
    const bool right = event->key() == Qt::Key_Right;
    // Only these four modifiers count. The keypad flag, which arrow keys carry on macOS, is left
    // out so that they still pass as plain keys.
    const auto mods = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if ((!left && !right) || mods != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    const auto id = canvas_.shownEntryID();
    if (!id || !canvas_.neighbourEntry(*id, right)) {
        // With nothing to step to, the key is left to the parent widget.
        event->ignore();
        return;
    }
    event->accept();
    // Resolved again on the next turn: the row may be gone by then.
    QTimer::singleShot(0, this, [this, right] { step(right); });
}

}  // namespace vardel

#include "moc_generate_canvas_view.cpp"
