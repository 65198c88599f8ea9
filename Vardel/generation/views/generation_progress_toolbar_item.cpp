#include "Vardel/generation/views/generation_progress_toolbar_item.h"

#include "Vardel/generation/generate_canvas_model.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/generation/views/activity_look.h"
#include "Vardel/generation/views/activity_widgets.h"
#include "Vardel/generation/views/generation_progress_popover.h"
#include "Vardel/generation/views/job_run_popover.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyleOptionButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {
constexpr int padding = 8;
constexpr int indicatorSide = 16;
constexpr int pillHeight = 24;  // no taller than the toolbar's buttons, so the toolbar keeps its height
}  // namespace

// ---- pill ----

JobRunPillButton::JobRunPillButton(QWidget* parent) : QAbstractButton(parent) {
    setAccessibleName(tr("Task Progress"));
    setToolTip(tr("Show the running tasks"));
    setFocusPolicy(Qt::TabFocus);
    spinner_ = new BusyIndicator(this);
    spinner_->move(padding, (pillHeight - indicatorSide) / 2);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void JobRunPillButton::setPill(std::optional<JobRunPill> pill) {
    if (pill == pill_) return;
    pill_ = std::move(pill);
    spinner_->setVisible(!(pill_ && pill_->isDone));
    setAccessibleDescription(pill_ ? QString::fromStdString(pill_->text) : QString());
    updateGeometry();
    update();
}

QSize JobRunPillButton::sizeHint() const {
    int width = padding + indicatorSide + padding;
    if (pill_) {
        const QFontMetrics metrics(font());
        const QString text = QString::fromStdString(pill_->text);
        const QString widthTemplate = QString::fromStdString(digitWidthTemplate(pill_->text));
        width += 8 + std::max(metrics.horizontalAdvance(text), metrics.horizontalAdvance(widthTemplate));
    }
    return {width, pillHeight};
}

void JobRunPillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& p = palette();
    // A flat toolbar button: a shape only while hovered, pressed or open.
    if (isDown() || isChecked() || underMouse()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        painter.fillPath(shape, activity_look::quaternaryFill(p));
    }
    if (hasFocus()) {
        painter.setPen(QPen(p.color(QPalette::Highlight), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }
    if (pill_ && pill_->isDone)
        painter.drawPixmap(padding, (height() - indicatorSide) / 2,
                           SymbolIcons::pixmap("checkmark.circle", indicatorSide, activity_look::doneGreen(p),
                                               devicePixelRatioF()));
    if (!pill_) return;
    painter.setPen(p.color(QPalette::ButtonText));
    painter.setFont(font());
    const int left = padding + indicatorSide + 8;
    painter.drawText(QRect(left, 0, width() - left - padding, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromStdString(pill_->text));
}

// ---- item ----

GenerationProgressToolbarItem::GenerationProgressToolbarItem(GenerationService& service, GenerateCanvasModel& canvas,
                                                             JobRunModel& run, std::string projectName,
                                                             std::optional<std::filesystem::path> projectFolder,
                                                             Actions actions, QWidget* parent)
    : QWidget(parent), service_(service), canvas_(canvas), run_(run), actions_(std::move(actions)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    button_ = new JobRunPillButton(this);
    button_->setCheckable(true);
    layout->addWidget(button_);

    popup_ = new QFrame(this, Qt::Popup);
    popup_->setFrameShape(QFrame::StyledPanel);
    popup_->setAttribute(Qt::WA_DeleteOnClose, false);
    popupLayout_ = new QVBoxLayout(popup_);
    popupLayout_->setContentsMargins(0, 0, 0, 0);
    generationPopover_ = new GenerationProgressPopover(service_, canvas_, projectName, [this] {
        setPopoverShown(false);
        if (actions_.onShowInGenerate) actions_.onShowInGenerate();
    }, popup_);
    runPopover_ = new JobRunPopover(
        service_, run_, projectName, std::move(projectFolder),
        [this](const std::string& path) {
            setPopoverShown(false);
            if (actions_.onShowInLibrary) actions_.onShowInLibrary(path);
        },
        [this] {
            setPopoverShown(false);
            if (actions_.onShowInGenerate) actions_.onShowInGenerate();
        },
        popup_);
    popupLayout_->addWidget(generationPopover_);
    popupLayout_->addWidget(runPopover_);
    popup_->installEventFilter(this);

    connect(button_, &QAbstractButton::clicked, this, [this] { setPopoverShown(!isPopoverShown_); });
    connect(&service_, &GenerationService::jobsChanged, this, [this] { refresh_.schedule(); });
    connect(&run_, &JobRunModel::runChanged, this, [this] { refresh_.schedule(); });
    connect(&canvas_, &GenerateCanvasModel::pickedJobIDChanged, this, [this] { refresh_.schedule(); });
    refresh();
    lastHasContent_ = hasPopoverContent();
}

GenerationProgressToolbarItem::~GenerationProgressToolbarItem() { popup_->removeEventFilter(this); }

void GenerationProgressToolbarItem::setShown(bool shown) {
    if (shown == isShown_) return;
    isShown_ = shown;
    refresh();
}

bool GenerationProgressToolbarItem::hasPopoverContent() const {
    return isShown_ && (canvas_.currentJob(service_.jobs()).has_value() || jobRunSummary(run_.run()).has_value());
}

GenerationProgressToolbarItem::Content GenerationProgressToolbarItem::popoverContent() const {
    if (!hasPopoverContent()) return Content::none;
    const auto job = canvas_.currentJob(service_.jobs());
    if (job && job->backend != GenerationBackendID::localUpscale && run_.run().size() < 2) return Content::generation;
    return Content::run;
}

void GenerationProgressToolbarItem::refresh() {
    button_->setPill(jobRunSummary(run_.run()));
    button_->setChecked(isPopoverShown_);
    const bool has = hasPopoverContent();
    if (!has && lastHasContent_ && isPopoverShown_) setPopoverShown(false);
    lastHasContent_ = has;
    const Content content = popoverContent();
    generationPopover_->setVisible(content == Content::generation);
    runPopover_->setVisible(content == Content::run);
    if (content == Content::generation) generationPopover_->refresh();
    if (content == Content::run) runPopover_->refresh();
    if (popup_->isVisible()) {
        activity_look::relayout(*popup_);
        placePopup(true);
    }
}

void GenerationProgressToolbarItem::setPopoverShown(bool shown) {
    if (shown == isPopoverShown_) return;
    if (shown && !hasPopoverContent()) return;
    isPopoverShown_ = shown;
    button_->setChecked(shown);
    if (shown) {
        refresh();
        activity_look::relayout(*popup_);
        placePopup(false);
        popup_->show();
    } else if (popup_->isVisible()) {
        popup_->hide();
    }
    run_.isPopoverOpen = shown;
    run_.updateToolbarPresence();
}

void GenerationProgressToolbarItem::placePopup(bool keepsItsPlace) {
    // Below the item, its middle under the item's middle, kept on the screen.
    const QPoint below = mapToGlobal(QPoint(width() / 2, height()));
    QPoint origin(below.x() - popup_->width() / 2, below.y() + 4);
    if (keepsItsPlace && popup_->isVisible()) origin.setX(popup_->pos().x());
    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - popup_->width())));
    }
    if (origin != popup_->pos()) popup_->move(origin);
}

bool GenerationProgressToolbarItem::eventFilter(QObject* watched, QEvent* event) {
    // A popup closes itself on a click elsewhere or Escape: the item follows.
    if (watched == popup_ && event->type() == QEvent::Hide && isPopoverShown_) setPopoverShown(false);
    return QWidget::eventFilter(watched, event);
}

}  // namespace vardel

#include "moc_generation_progress_toolbar_item.cpp"
