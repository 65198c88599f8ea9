#pragma once

// The panel's jobs popover: the waiting and running jobs of every project and backend, then the
// failures not yet dismissed, with the time the live jobs still need, "Cancel All", and one job
// row per job (spinner, progress bar, status symbols, the destination cut at its head) whose
// remove control cancels a live job or dismisses a failure. A row is kept while its job stays in
// the list, so its spinner and progress run on across updates.

#include "Vardel/generation/generation_job.h"

#include <QHash>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vardel {

class GenerationPanelViewModel;
class GenerationService;
class JobRowView;

class GenerationJobsPopover : public QWidget {
    Q_OBJECT
public:
    // hasLoadedModel reads the stored flag that a local worker has loaded a model once; without
    // it the first-run hint shows under every loading job.
    GenerationJobsPopover(GenerationService& service, GenerationPanelViewModel& viewModel, QUuid projectID,
                          std::string projectName, std::function<bool()> hasLoadedModel, QWidget* parent = nullptr);

    void refresh();

    QLabel* timeLabel() const { return time_; }
    QPushButton* cancelAllButton() const { return cancelAll_; }
    QScrollArea* list() const { return scroll_; }
    QWidget* emptyState() const { return empty_; }
    // The rows in the order shown: live jobs first, then failures.
    const std::vector<JobRowView*>& rows() const { return rows_; }

    // What a row's remove control does.
    void removeRow(int row);
    void pressCancelAll();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fitHeight();

    QPointer<GenerationService> service_;
    QPointer<GenerationPanelViewModel> viewModel_;
    QUuid projectID_;
    std::string projectName_;
    std::function<bool()> hasLoadedModel_;
    QLabel* time_ = nullptr;
    QPushButton* cancelAll_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* rowsHost_ = nullptr;
    QVBoxLayout* rowsColumn_ = nullptr;
    QWidget* empty_ = nullptr;
    std::vector<JobRowView*> rows_;
    QHash<QUuid, JobRowView*> byID_;
    bool refreshPending_ = false;
};

}  // namespace vardel
