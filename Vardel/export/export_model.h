#pragma once

// The export controller of one project window: the selection turned into a request for the export
// sheet, the recipe kept between launches, the target folder asked for, name conflicts found before
// anything is written, the job run off the GUI thread with its progress counted, and a report or a
// status message at the end. Four optional values say what is shown: request (the sheet), conflict
// (the alert), progress and report; changed() announces every change. GUI thread only.
//
// An export whose window closes runs to its end; its report then goes to the desktop's notification
// server. Quitting cancels the runs that are left and waits for their copies in flight.

#include "Vardel/export/export_job.h"
#include "Vardel/export/export_recipe.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

class AppSettings;

struct ExportRequest {
    QUuid id;
    std::vector<ExportItem> items;  // in display order, each without a crop
    int skippedCount = 0;           // selected media of the project that are not still images
    friend bool operator==(const ExportRequest&, const ExportRequest&) = default;
};

struct ExportConflict {
    QUuid id;
    std::vector<ExportItem> items;
    std::vector<QString> names;          // planned, one per item
    std::filesystem::path folder;
    std::vector<QString> takenNames;     // existing names, then originals not among them
    std::vector<QString> originalNames;  // names whose destination is one of the sources
    // The recipe the names were planned with, so that the copies follow the same one.
    ExportRecipe recipe;
    friend bool operator==(const ExportConflict&, const ExportConflict&) = default;
};

struct ExportProgress {
    int done = 0;
    int total = 0;
    QString folderName;
    friend bool operator==(const ExportProgress&, const ExportProgress&) = default;
};

struct ExportReport {
    QUuid id;
    int exported = 0;
    std::vector<ExportFailure> failures;
    bool cancelled = false;
    QString folderName;
    // The copies took their names but the folder's flush failed (ExportOutcome::folderFlushFailed).
    bool folderFlushFailed = false;
    friend bool operator==(const ExportReport&, const ExportReport&) = default;
};

// What the model reads of one media record.
struct ExportCandidate {
    QUuid id;
    std::string relativePath;
    std::optional<std::string> mediaType;
    std::optional<QUuid> projectID;
    bool live = true;
    bool isImage() const { return mediaType != "video" && mediaType != "audio"; }
};

// The window the model exports from; every function is called on the GUI thread.
struct ExportWindowLink {
    std::function<bool()> hasSelection;
    std::function<QSet<QUuid>()> actionTargetIDs;
    // One record as the selection knows it (open record, first selected, resolver), else the store.
    std::function<std::optional<ExportCandidate>(const QUuid&)> lookup;
    std::function<std::vector<ExportCandidate>(const std::vector<QUuid>&)> fetch;
    std::function<std::vector<QUuid>()> displayOrder;
    std::function<std::optional<QUuid>()> activeProjectID;
    std::function<std::optional<std::filesystem::path>()> projectFolder;
    std::function<void(const QString&)> showStatus;
};

class ExportModel : public QObject {
    Q_OBJECT
public:
    ExportModel(AppSettings& defaults, int permits, QObject* parent = nullptr);
    ~ExportModel() override;

    void setWindow(ExportWindowLink link) { window_ = std::move(link); }
    void clearWindow() { window_.reset(); }

    // Asks for the target folder for count copies and answers through done; none when the user
    // cancels.
    using FolderAnswer = std::function<void(std::optional<std::filesystem::path>)>;
    std::function<void(int count, FolderAnswer done)> chooseFolder;
    // Shows the report of an export whose window is gone (a desktop notification).
    std::function<void(const ExportReport&)> reportWithoutWindow;
    // Handed to the job's runs: calls between its steps, where tests bring about faults.
    ExportJob::RunHooks runHooks;

    const std::optional<ExportRequest>& request() const { return request_; }
    const std::optional<ExportConflict>& conflict() const { return conflict_; }
    const std::optional<ExportProgress>& progress() const { return progress_; }
    const std::optional<ExportReport>& report() const { return report_; }
    void clearRequest();
    void clearConflict();
    void clearReport();
    // Asks the running export to stop: the copies in flight finish, no other starts.
    void cancelExport();
    bool isRunning() const { return run_ != nullptr; }

    bool canExportSelection() const;
    // For ids, or the window's action targets when none are given.
    void exportSelection(const std::optional<QSet<QUuid>>& ids = std::nullopt);
    static bool isExportable(const ExportCandidate& media, bool actsOnSeveral);

    // The sheet's confirmation: saves the recipe, closes the sheet and asks for the folder on the
    // next turn of the event loop.
    void exportItems(std::vector<ExportItem> items, ExportRecipe recipe);
    // false for Keep Both, true for Replace, none to drop the conflict.
    void resolve(ExportConflict conflict, std::optional<bool> replace);

    ExportRecipe loadRecipe() const;
    void saveRecipe(const ExportRecipe& recipe);

    // "Exported 12 items to “Exports”" (no full stop).
    static QString summary(int count, const QString& folderName);
    // The report's title: "Export Cancelled", "Some Images Were Not Exported", or "The Copies May
    // Not Be Saved" when only the folder's flush failed.
    static QString reportTitle(const ExportReport& report);
    // What the report adds when the folder's flush failed.
    static QString folderFlushFailedNote(const QString& folderName);
    // "Choose a folder for the copy." or "Choose a folder for the 12 copies."
    static QString folderPanelMessage(int count);
    static QString folderDisplayName(const std::filesystem::path& folder);
    // The conflict alert's texts and whether it offers Replace.
    static QString conflictTitle(const ExportConflict& conflict);
    static QString conflictMessage(const ExportConflict& conflict);
    static bool conflictOffersReplace(const ExportConflict& conflict);

    // Cancels every export of the process and waits for its copies in flight (when quitting).
    static void finishAllRuns();

Q_SIGNALS:
    void changed();

private:
    struct Run;
    void prepare(const std::vector<ExportItem>& items, const std::filesystem::path& folder, const ExportRecipe& recipe);
    void start(const std::vector<ExportEntry>& entries, const std::filesystem::path& folder, const ExportRecipe& recipe);
    void advanceProgress();
    void finish(const ExportOutcome& outcome, bool cancelled, const QString& folderName);
    std::vector<ExportEntry> resolveAll(const std::vector<ExportItem>& items, const std::vector<QString>& names,
                                        const std::filesystem::path& folder, bool replace) const;

    AppSettings& defaults_;
    int permits_;
    std::optional<ExportWindowLink> window_;
    std::optional<ExportRequest> request_;
    std::optional<ExportConflict> conflict_;
    std::optional<ExportProgress> progress_;
    std::optional<ExportReport> report_;
    std::shared_ptr<Run> run_;
};

}  // namespace vardel
