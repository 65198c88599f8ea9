#include "Vardel/genpanel/views/generation_jobs_popover.h"

#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/genfields/job_row_status.h"
#include "Vardel/genpanel/generation_panel_view_model.h"
#include "Vardel/genpanel/job_list_rules.h"
#include "Vardel/shell/shell_dialogs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {

constexpr int kRowHeight = 54;
constexpr int kRemoveSide = 16;

QRect removeRect(const QRect& row) {
    return QRect(row.right() - kRemoveSide - 4, row.top() + 6, kRemoveSide, kRemoveSide);
}

// Paints one job: its title, its status line and where its images go, with the remove control.
class JobRowDelegate : public QStyledItemDelegate {
public:
    JobRowDelegate(GenerationJobsPopover* popover) : QStyledItemDelegate(popover), popover_(popover) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return QSize(option.rect.width(), kRowHeight);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        p->save();
        const QRect r = option.rect.adjusted(0, 2, 0, -2);
        const QPalette& palette = option.palette;
        const bool failed = index.data(GenerationJobListModel::failedRole).toBool();
        QColor fill = palette.color(QPalette::Base);
        fill.setAlpha(failed ? 60 : 40);
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(Qt::NoPen);
        p->setBrush(fill);
        p->drawRoundedRect(r, 6, 6);
        const int textWidth = r.width() - kRemoveSide - 20;
        QFont title = textFont(TextStyle::subheadline, QFont::Medium);
        p->setFont(title);
        p->setPen(palette.color(QPalette::WindowText));
        const QFontMetrics tm(title);
        p->drawText(QRect(r.left() + 8, r.top() + 4, textWidth, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    tm.elidedText(index.data(GenerationJobListModel::titleRole).toString(), Qt::ElideRight, textWidth));
        QFont caption = textFont(TextStyle::caption);
        p->setFont(caption);
        const QFontMetrics cm(caption);
        QColor status = failed ? symbolTintColor(SymbolTint::red, palette) : palette.color(QPalette::PlaceholderText);
        p->setPen(status);
        const int line2 = r.top() + 4 + tm.height() + 1;
        p->drawText(QRect(r.left() + 8, line2, textWidth, cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    cm.elidedText(index.data(GenerationJobListModel::statusRole).toString(), Qt::ElideRight, textWidth));
        p->setPen(palette.color(QPalette::PlaceholderText));
        p->drawText(QRect(r.left() + 8, line2 + cm.height(), textWidth, cm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    cm.elidedText(index.data(GenerationJobListModel::destinationRole).toString(), Qt::ElideRight, textWidth));
        const QPixmap x = SymbolIcons::pixmap("xmark", 10, palette.color(QPalette::PlaceholderText), p->device()->devicePixelRatioF());
        const QRect xr = removeRect(r);
        p->drawPixmap(xr.center() - QPoint(5, 5), x);
        p->restore();
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option, const QModelIndex& index) override {
        if (event->type() != QEvent::MouseButtonRelease) return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (!removeRect(option.rect.adjusted(0, 2, 0, -2)).adjusted(-4, -4, 4, 4).contains(mouse->position().toPoint()))
            return false;
        const int row = index.row();
        QPointer<GenerationJobsPopover> popover(popover_);
        // The list changes under the click: act after it has been delivered.
        QTimer::singleShot(0, popover_, [popover, row] {
            if (popover) popover->removeRow(row);
        });
        return true;
    }

private:
    GenerationJobsPopover* popover_;
};

}  // namespace

void GenerationJobListModel::set(std::vector<GenerationJob> rows, const QUuid& projectID, const std::string& projectName) {
    beginResetModel();
    rows_ = std::move(rows);
    projectID_ = projectID;
    projectName_ = projectName;
    endResetModel();
}

int GenerationJobListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant GenerationJobListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const GenerationJob& job = rows_[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case titleRole: {
        const std::string title = !job.prompt.empty() ? job.prompt : job.templateName;
        return QString::fromStdString(title.empty() ? std::string("Generation") : title);
    }
    case statusRole: return QString::fromStdString(jobStatusLine(job, true).text);
    case destinationRole: return QString::fromStdString(destinationLine(job, projectID_, projectName_));
    case failedRole: return job.status.kind() == GenerationJobStatus::Kind::failed;
    case jobIDRole: return job.id;
    case Qt::AccessibleTextRole:
        return data(index, titleRole).toString() + QStringLiteral(", ") + data(index, statusRole).toString();
    default: return {};
    }
}

GenerationJobsPopover::GenerationJobsPopover(GenerationService& service, GenerationPanelViewModel& viewModel,
                                             QUuid projectID, std::string projectName, ShellDialogs* dialogs,
                                             QWidget* parent)
    : QWidget(parent), service_(&service), viewModel_(&viewModel), projectID_(projectID),
      projectName_(std::move(projectName)), dialogs_(dialogs) {
    setFixedWidth(300);
    setMaximumHeight(360);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("JOBS"));
    title->setFont(textFont(TextStyle::subheadline, QFont::Medium));
    title->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(title);
    time_ = new QLabel;
    QFont digits = textFont(TextStyle::caption);
    time_->setFont(digits);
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

    list_ = new QListView;
    list_->setModel(&model_);
    list_->setItemDelegate(new JobRowDelegate(this));
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setSpacing(0);
    list_->viewport()->setAutoFillBackground(false);
    list_->setMouseTracking(true);
    column->addWidget(list_, 1);

    empty_ = new QWidget;
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(new SymbolView("tray", SymbolTint::secondary, 28), 0, Qt::AlignHCenter);
    auto* emptyTitle = new QLabel(QStringLiteral("No active jobs"));
    emptyTitle->setFont(textFont(TextStyle::headline));
    emptyColumn->addWidget(emptyTitle, 0, Qt::AlignHCenter);
    column->addWidget(empty_, 1);

    connect(&service, &GenerationService::jobsChanged, this, [this] {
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
    std::vector<GenerationJob> live = activeJobs(jobs);
    const std::vector<GenerationJob> failures = GenerationJob::failures(jobs);
    const auto time = timeLeftText(live);
    time_->setVisible(time.has_value());
    time_->setText(time ? QString::fromStdString(*time) : QString());
    cancelAll_->setVisible(!live.empty());
    std::vector<GenerationJob> rows = std::move(live);
    rows.insert(rows.end(), failures.begin(), failures.end());
    const bool none = rows.empty();
    model_.set(std::move(rows), projectID_, projectName_);
    list_->setVisible(!none);
    empty_->setVisible(none);
    const int wanted = 16 + 24 + 8 + (none ? 120 : std::min(model_.rowCount(), 5) * kRowHeight + 4) + 16;
    setFixedHeight(std::min(360, wanted));
}

void GenerationJobsPopover::removeRow(int row) {
    if (!service_ || row < 0 || row >= model_.rowCount()) return;
    const GenerationJob job = model_.rows()[std::size_t(row)];
    if (job.status.isLive()) {
        service_->cancel(job.id);
    } else {
        service_->removeJob(job.id);
    }
}

void GenerationJobsPopover::pressCancelAll() {
    if (!service_ || !viewModel_) return;
    QPointer<GenerationPanelViewModel> model(viewModel_);
    if (!cancelAllNeedsConfirmation(service_->jobs(), projectID_)) {
        model->cancelAll();
        return;
    }
    if (!dialogs_) return;
    const CancelAllQuestion q = cancelAllQuestion(service_->jobs(), projectID_);
    ConfirmationText text{QString::fromStdString(q.title), QString::fromStdString(q.message),
                          QString::fromStdString(q.confirmButton), QStringLiteral("Keep Them"), true};
    dialogs_->confirm(text, [model](bool confirmed) {
        if (confirmed && model) model->cancelAll();
    });
}

}  // namespace vardel
