/*
 * Mirrors the job list of the GenerationService in a column of rows and fits the popover's height
 * to them. A jobsChanged signal leads to one delayed refresh(), which reuses the rows of jobs
 * still listed, makes rows for new ones and drops the rest. rows_ holds the order on show and
 * byID_ finds a row by its job's id; refresh() replaces both together. Row removal and "Cancel
 * All" only send requests on: the list changes when the service reports it.
 */
#include "Vardel/genpanel/views/generation_jobs_popover.h"

#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/genfields/views/job_row.h"
#include "Vardel/genpanel/generation_panel_view_model.h"
#include "Vardel/genpanel/job_list_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vardel {

namespace {

constexpr int kWidth = 300;
// Bounds the whole popover, header and padding included, not just the list.
constexpr int kMaximumHeight = 360;
constexpr int kPadding = 16;
constexpr int kSpacing = 8;

}  // namespace

// The service and the view model are held through QPointers, which turn null when their objects
// are destroyed; refresh, removeRow and pressCancelAll test them before use.
GenerationJobsPopover::GenerationJobsPopover(GenerationService& service, GenerationPanelViewModel& viewModel,
                                             QUuid projectID, std::string projectName,
                                             std::function<bool()> hasLoadedModel, QWidget* parent)
    : QWidget(parent), service_(&service), viewModel_(&viewModel), projectID_(projectID),
      projectName_(std::move(projectName)), hasLoadedModel_(std::move(hasLoadedModel)) {
    setFixedWidth(kWidth);
    setMaximumHeight(kMaximumHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kSpacing);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("JOBS"));
    title->setFont(textFont(TextStyle::subheadline, QFont::Medium));
    title->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(title);
    time_ = new QLabel;
    time_->setFont(textFont(TextStyle::caption));
    time_->setForegroundRole(QPalette::PlaceholderText);
    time_->setToolTip(QStringLiteral("Time until every job here has finished, from this computer's earlier runs"));
    header->addWidget(time_);
    header->addStretch();
    cancelAll_ = new QPushButton(QStringLiteral("Cancel All"));
    cancelAll_->setFlat(true);
    cancelAll_->setCursor(Qt::PointingHandCursor);
    cancelAll_->setFont(textFont(TextStyle::caption));
    cancelAll_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); }"));
    cancelAll_->setToolTip(QStringLiteral("Cancel the running generation and everything waiting"));
    connect(cancelAll_, &QPushButton::clicked, this, &GenerationJobsPopover::pressCancelAll);
    header->addWidget(cancelAll_);
    column->addLayout(header);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    rowsHost_ = new QWidget;
    rowsHost_->setAutoFillBackground(false);
    rowsColumn_ = new QVBoxLayout(rowsHost_);
    rowsColumn_->setContentsMargins(0, 0, 0, 0);
    rowsColumn_->setSpacing(kSpacing);
    // The stretch stays last and pushes the rows to the top; refresh() inserts rows from index 0,
    // so they land before it.
    rowsColumn_->addStretch();
    scroll_->setWidget(rowsHost_);
    column->addWidget(scroll_, 1);

    empty_ = new QWidget;
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(new SymbolView("tray", SymbolTint::secondary, 28), 0, Qt::AlignHCenter);
    auto* emptyTitle = new QLabel(QStringLiteral("No active jobs"));
    emptyTitle->setFont(textFont(TextStyle::headline));
    emptyColumn->addWidget(emptyTitle, 0, Qt::AlignHCenter);
    column->addWidget(empty_, 1);

    connect(&service, &GenerationService::jobsChanged, this, [this] {
        // Several changes in one turn of the event loop share a single refresh. The flag is
        // cleared before refresh() runs, so a change that arrives during it schedules another.
        if (refreshPending_) return;
        refreshPending_ = true;
        QTimer::singleShot(0, this, [this] {
            refreshPending_ = false;
            refresh();
        });
    });
    refresh();
}

void GenerationJobsPopover::refresh() {
    if (!service_) return;
    const std::vector<GenerationJob>& jobs = service_->jobs();
    std::vector<GenerationJob> shown = activeJobs(jobs);
    // The time and "Cancel All" are worked out before the failures are appended, so they cover
    // active jobs alone. With no active job and two failures, the button is hidden while two rows
    // show.
    const auto time = timeLeftText(shown);
    time_->setVisible(time.has_value());
    time_->setText(time ? QString::fromStdString(*time) : QString());
    cancelAll_->setVisible(!shown.empty());
    const std::vector<GenerationJob> failures = GenerationJob::failures(jobs);
    shown.insert(shown.end(), failures.begin(), failures.end());

    // Rows of jobs that stay are updated in place; the others go.
    QHash<QUuid, JobRowView*> kept;
    std::vector<JobRowView*> ordered;
    ordered.reserve(shown.size());
    for (const GenerationJob& job : shown) {
        // take() also removes the entry, so after the loop byID_ holds just the rows whose jobs
        // are no longer shown.
        JobRowView* row = byID_.take(job.id);
        if (row) {
            row->setJob(job);
        } else {
            row = new JobRowView(job, QString::fromStdString(destinationLine(job, projectID_, projectName_)), true,
                                 hasLoadedModel_, rowsHost_);
            // The id is captured rather than a row number, since positions shift as jobs come and
            // go.
            const QUuid id = job.id;
            connect(row, &JobRowView::removeRequested, this, [this, id] {
                // The list changes under the click: act after it has been delivered.
                QTimer::singleShot(0, this, [this, id] {
                    // The row is looked up when the delayed call runs; if its job has left the
                    // list by then, nothing happens.
                    const auto it = std::find_if(rows_.begin(), rows_.end(),
                                                 [&](const JobRowView* r) { return r->job().id == id; });
                    if (it != rows_.end()) removeRow(int(it - rows_.begin()));
                });
            });
        }
        kept.insert(job.id, row);
        ordered.push_back(row);
    }
    for (JobRowView* gone : std::as_const(byID_)) {
        // deleteLater() waits for the event loop, so the row is hidden first to vanish from the
        // layout at once.
        gone->hide();
        gone->deleteLater();
    }
    byID_ = std::move(kept);
    // The layout is touched only when rows were added, dropped or reordered; a mere progress
    // update leaves it alone.
    if (ordered != rows_) {
        // All rows are taken out before the first goes back in, so that index i is the final
        // place. For a new row, not yet in the layout, removeWidget does nothing.
        for (JobRowView* row : ordered) rowsColumn_->removeWidget(row);
        for (int i = 0; i < int(ordered.size()); ++i) rowsColumn_->insertWidget(i, ordered[std::size_t(i)]);
    }
    rows_ = std::move(ordered);
    // A child added to a parent that is already visible stays hidden until it is shown.
    for (JobRowView* row : rows_) row->show();

    const bool none = rows_.empty();
    scroll_->setVisible(!none);
    empty_->setVisible(none);
    fitHeight();
}

void GenerationJobsPopover::fitHeight() {
    // As tall as its rows at the popover's width (their prompts may wrap to two lines), up to the
    // bound; only a longer list scrolls.
    const int width = kWidth - 2 * kPadding;
    // The room given to the empty state when there are no rows.
    int content = 120;
    if (!rows_.empty()) {
        content = 0;
        for (JobRowView* row : rows_) {
            // A row whose height does not depend on its width gives -1, so its size hint wins
            // below.
            const int forWidth = row->hasHeightForWidth() ? row->heightForWidth(width) : -1;
            content += std::max(forWidth, row->sizeHint().height());
        }
        // Three rows of 50 make 150 plus two gaps of 8, so 166. With a header of 20 the popover is
        // 16 + 20 + 8 + 166 + 16 = 226 tall.
        content += kSpacing * int(rows_.size() - 1);
    }
    // Size hints count for hidden widgets too, so the header's share does not depend on whether
    // "Cancel All" is visible.
    const int header = std::max(cancelAll_->sizeHint().height(), time_->sizeHint().height());
    setFixedHeight(std::min(kMaximumHeight, kPadding + header + kSpacing + content + kPadding));
}

void GenerationJobsPopover::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Once shown, the rows know their fonts and widths.
    QTimer::singleShot(0, this, &GenerationJobsPopover::fitHeight);
}

void GenerationJobsPopover::removeRow(int row) {
    if (!service_ || row < 0 || row >= int(rows_.size())) return;
    // A copy, so the id stays valid even if the service's answer changes the rows.
    const GenerationJob job = rows_[std::size_t(row)]->job();
    // A live job is cancelled; one that has ended is taken off the list. An index out of range was
    // turned away above.
    if (job.status.isLive()) {
        service_->cancel(job.id);
    } else {
        service_->removeJob(job.id);
    }
}

void GenerationJobsPopover::pressCancelAll() {
    if (viewModel_) viewModel_->cancelAll();
}

}  // namespace vardel

#include "moc_generation_jobs_popover.cpp"
