#pragma once

// The panel's jobs popover: the waiting and running jobs of every project and backend, then the
// failures not yet dismissed, with the time the live jobs still need, "Cancel All", a remove
// control per row (cancel a live job, dismiss a failure). The rows are one list view over an item
// model, so hundreds of jobs cost one widget. "Cancel All" asks first when it would reach the jobs
// of other projects.

#include "Vardel/generation/generation_job.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <string>
#include <vector>

class QLabel;
class QListView;
class QPushButton;

namespace vardel {

class GenerationPanelViewModel;
class GenerationService;
class ShellDialogs;

class GenerationJobListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { titleRole = Qt::UserRole + 1, statusRole, destinationRole, failedRole, jobIDRole };

    void set(std::vector<GenerationJob> rows, const QUuid& projectID, const std::string& projectName);
    const std::vector<GenerationJob>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<GenerationJob> rows_;
    QUuid projectID_;
    std::string projectName_;
};

class GenerationJobsPopover : public QWidget {
    Q_OBJECT
public:
    // dialogs asks before "Cancel All" reaches other projects; without it that press does nothing
    // beyond this project's jobs.
    GenerationJobsPopover(GenerationService& service, GenerationPanelViewModel& viewModel, QUuid projectID,
                          std::string projectName, ShellDialogs* dialogs, QWidget* parent = nullptr);

    void refresh();

    QLabel* timeLabel() const { return time_; }
    QPushButton* cancelAllButton() const { return cancelAll_; }
    QListView* list() const { return list_; }
    QWidget* emptyState() const { return empty_; }
    GenerationJobListModel& rows() { return model_; }

    // What a row's remove control does.
    void removeRow(int row);
    void pressCancelAll();

private:
    QPointer<GenerationService> service_;
    QPointer<GenerationPanelViewModel> viewModel_;
    QUuid projectID_;
    std::string projectName_;
    ShellDialogs* dialogs_;
    GenerationJobListModel model_;
    QLabel* time_ = nullptr;
    QPushButton* cancelAll_ = nullptr;
    QListView* list_ = nullptr;
    QWidget* empty_ = nullptr;
    bool refreshPending_ = false;
};

}  // namespace vardel
