#include "Vardel/generation/views/generation_progress_popover.h"

#include "Vardel/generation/generate_canvas_model.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/generation/task_activity_texts.h"
#include "Vardel/generation/views/activity_look.h"
#include "Vardel/generation/views/activity_text.h"
#include "Vardel/generation/views/activity_widgets.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

GenerationProgressPopover::GenerationProgressPopover(GenerationService& service, GenerateCanvasModel& canvas,
                                                     std::string projectName, std::function<void()> onShowInGenerate,
                                                     QWidget* parent)
    : QWidget(parent), service_(service), canvas_(canvas), projectName_(std::move(projectName)),
      onShowInGenerate_(std::move(onShowInGenerate)) {
    setAccessibleName(tr("Running generation"));
    setFixedWidth(320);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget(this);
    outer->addWidget(content_);

    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    thumbnail_ = new ThumbnailFrame(56, 8, content_);
    header->addWidget(thumbnail_, 0, Qt::AlignTop);
    auto* details = new QVBoxLayout;
    details->setSpacing(4);
    title_ = new ActivityText(content_);
    title_->setFont(activity_look::headlineFont(font()));
    prompt_ = new ActivityText(content_);
    prompt_->setTone(ActivityText::Tone::secondary);
    progress_ = new ActivityBar(content_);
    detail_ = new ActivityText(content_);
    detail_->setFont(activity_look::captionFont(font()));
    detail_->setTone(ActivityText::Tone::secondary);
    // The card is 320 wide: margins of 16, the 56-point thumbnail and 12 between.
    detail_->setMaximumLines(2, 320 - 2 * 16 - 56 - 12);
    for (QWidget* w : std::initializer_list<QWidget*>{title_, prompt_, progress_, detail_}) details->addWidget(w);
    header->addLayout(details, 1);
    stack->addLayout(header);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    cancel_ = new QPushButton(tr("Cancel"), content_);
    cancel_->setToolTip(tr("Cancel this generation"));
    show_ = new QPushButton(tr("Show in Generate"), content_);
    show_->setToolTip(tr("Show this generation in Generate"));
    show_->setDefault(true);
    for (QPushButton* b : {cancel_, show_}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setMinimumHeight(30);
        buttons->addWidget(b);
    }
    stack->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, [this] {
        // The job shown when the button was pressed; the service ends it at once.
        if (const auto job = canvas_.currentJob(service_.jobs())) service_.cancel(job->id);
    });
    connect(show_, &QPushButton::clicked, this, [this] {
        if (onShowInGenerate_) onShowInGenerate_();
    });
    connect(&service_, &GenerationService::jobsChanged, this, [this] { refresh_.schedule(); });
    connect(&service_, &GenerationService::previewsChanged, this, [this] { refresh_.schedule(); });
    connect(&canvas_, &GenerateCanvasModel::pickedJobIDChanged, this, [this] { refresh_.schedule(); });
    refresh();
}

bool GenerationProgressPopover::hasJob() const { return canvas_.currentJob(service_.jobs()).has_value(); }

void GenerationProgressPopover::refresh() {
    const auto job = canvas_.currentJob(service_.jobs());
    content_->setVisible(job.has_value());
    if (!job) {
        setFixedHeight(0);
        return;
    }
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    title_->setText(QString::fromStdString(GenerationProgressTexts::titleText(*job, canvas_.run)));
    prompt_->setText(QString::fromStdString(job->prompt));
    detail_->setText(QString::fromStdString(GenerationProgressTexts::detailText(*job, projectName_)));
    if (job->status.isRunning() && job->status.total() > 0)
        progress_->setFraction(std::clamp(double(job->status.step()) / job->status.total(), 0.0, 1.0));
    else
        progress_->setFraction(std::nullopt);
    thumbnail_->setImage(service_.preview(job->id));
    activity_look::relayout(*this);
}

QString GenerationProgressPopover::titleText() const { return content_->isVisibleTo(this) ? title_->text() : QString(); }
QString GenerationProgressPopover::promptText() const { return content_->isVisibleTo(this) ? prompt_->text() : QString(); }
QString GenerationProgressPopover::detailText() const { return content_->isVisibleTo(this) ? detail_->text() : QString(); }

void GenerationProgressPopover::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && hasJob()) {
        show_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace vardel

#include "moc_generation_progress_popover.cpp"
