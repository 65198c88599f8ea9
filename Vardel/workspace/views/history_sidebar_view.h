#pragma once

// The Generate section's sidebar: one list that starts with the queue (the project's queued,
// loading and running jobs matching the search; none: no "Queue" header) and goes on with the
// history, a section per date bucket and, in it, a header per prompt run followed by its rows
// (thumbnail or status symbol, and the detail line). The list's selection follows the canvas's
// highlighted row; choosing a row shows it on the canvas (a running job is followed), applied on
// the next turn. Rows have the job menu and "Clear History…", which asks before it deletes. With
// nothing to list an empty state says why. Thumbnails are found and decoded off the GUI thread.

#include "Vardel/workspace/history_grouping.h"
#include "Vardel/workspace/job_outcome.h"
#include "Vardel/workspace/views/workspace_images.h"

#include <QAbstractListModel>
#include <QHash>
#include <QSet>
#include <QStyledItemDelegate>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QListView;

namespace vardel {

class GenerateJobActions;
class GenerationService;
class HistoryPanelViewModel;
class WorkspaceCanvasModel;

// "Failed · reason · time", "Cancelled at step 7 · time", "No file saved · time", "File moved or
// deleted · time", or the model, size and time of a finished row.
QString historyDetailText(const GenerateJobOutcome& outcome, bool isFileMissing, const std::optional<QString>& model,
                          const std::optional<QString>& size, const std::optional<QString>& time);
// The model, the shared size and "n generation(s)".
QString runSummaryText(const std::optional<std::string>& model, const std::optional<std::string>& size, int count);

class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class RowKind { queueHeader, job, dateHeader, runHeader, entry };
    enum Role { kindRole = Qt::UserRole + 1, idRole, detailRole, titleRole, dividerRole, progressRole, symbolRole };

    struct Row {
        RowKind kind = RowKind::entry;
        QUuid id;               // of a job or an entry
        QString title;          // header, run or job title
        QString detail;         // run summary, queue status
        bool divider = false;   // a date header after the first
        bool selectable = false;
        HistoryEntry entry;
        std::optional<GenerateHistoryDateGroup> group;
        std::optional<std::string> sharedModel;
        std::optional<std::pair<int, int>> progress;  // step, total
        QString tooltip;
        std::vector<HistoryEntry> runEntries;  // of a run header: its entries, for its size
    };

    HistoryListModel(HistoryPanelViewModel& history, GenerationService& service, QUuid projectID,
                     std::function<std::optional<std::filesystem::path>()> folder, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Lists the rows again; with recheckFiles the rows' files are looked for and decoded anew
    // (a file moved back, or rewritten in place) when they are next drawn.
    void rebuild(bool recheckFiles = false);
    const std::vector<Row>& rows() const { return rows_; }
    std::optional<int> rowOf(const GenerateHistoryRowID& id) const;
    std::optional<GenerateHistoryRowID> rowID(int row) const;
    QImage thumbnail(int row) const;
    bool isFileMissing(int row) const;
    // "W × H" of the entry's file once it was read, else of the size the entry asked for.
    std::optional<std::string> sizeText(const HistoryEntry& entry) const;
    std::string symbolOf(int row) const;
    // Thumbnail loads still under way.
    int pendingLoads() const { return static_cast<int>(loading_.size()); }

signals:
    void thumbnailsChanged();

private:
    void requestThumbnail(const Row& row) const;

    HistoryPanelViewModel& history_;
    GenerationService& service_;
    QUuid projectID_;
    std::function<std::optional<std::filesystem::path>()> folder_;
    std::vector<Row> rows_;
    mutable QHash<QString, QImage> thumbnails_;
    mutable QSet<QString> missing_;
    mutable QHash<QString, QSize> fileSizes_;  // the pixel size each decoded file holds
    mutable QSet<QString> loading_;
};

class HistoryRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    HistoryRowDelegate(HistoryListModel& model, GenerationService& service, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    HistoryListModel& model_;
    GenerationService& service_;
};

class GenerateHistorySidebar : public QWidget {
    Q_OBJECT
public:
    GenerateHistorySidebar(HistoryPanelViewModel& history, WorkspaceCanvasModel& canvas, GenerationService& service,
                           GenerateJobActions& actions, QUuid projectID,
                           std::function<std::optional<std::filesystem::path>()> folder, QWidget* parent = nullptr);

    // Asks whether to clear (title, message); true: clear. A modal box unless replaced.
    std::function<bool(const QString& title, const QString& message)> confirmClear;

    QListView* list() const { return list_; }
    HistoryListModel& model() const { return *model_; }
    QWidget* emptyState() const { return empty_; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    QLabel* emptyDescription() const { return emptyDescription_; }
    // The row's menu as the user would get it (job actions, "Clear History…").
    void fillRowMenu(QMenu& menu, int row);
    // Chooses a row as a click would.
    void chooseRow(int row);

    static QString clearTitle(std::size_t count);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void scheduleRefresh(bool recheckFiles = false);
    void refresh();
    void updateEmptyState();
    void syncSelection();
    void presentClear();

    HistoryPanelViewModel& history_;
    WorkspaceCanvasModel& canvas_;
    GenerationService& service_;
    GenerateJobActions& actions_;
    QUuid projectID_;
    HistoryListModel* model_;
    QListView* list_;
    QWidget* empty_;
    QLabel* emptySymbol_;
    QLabel* emptyTitle_;
    QLabel* emptyDescription_;
    bool syncing_ = false;
    bool refreshScheduled_ = false;
    bool recheckFiles_ = false;
};

}  // namespace vardel
