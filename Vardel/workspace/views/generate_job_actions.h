#pragma once

// What the Generate section does with a result or a history row, bound to one project window:
// the file lookups (inside the project folder only), Show in Library, Show in File Manager and
// Use as Starting Image (each checking the file off the GUI thread, a missing file answered with
// the beep), Copy Prompt, Show Details, Remove from History, and the form's Reuse Settings and
// Try Again, which the generation panel supplies. Also the menu of a history row.

#include "Vardel/workspace/generate_result.h"
#include "Vardel/workspace/job_menu.h"

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <optional>

class QMenu;
class QWidget;

namespace vardel {

class HistoryPanelViewModel;
class ProjectWindowState;
class WorkspaceCanvasModel;

class GenerateJobActions : public QObject {
    Q_OBJECT
public:
    GenerateJobActions(ProjectWindowState& state, WorkspaceCanvasModel& canvas, HistoryPanelViewModel& history,
                       std::function<std::optional<std::filesystem::path>()> folder, QObject* parent = nullptr);

    // Filled by the generation panel: fill the form with a row's settings, or fill it and run again.
    std::function<void(const HistoryEntry&)> reuseSettings;
    std::function<void(const HistoryEntry&)> tryAgain;
    // The system beep (replaced by the tests).
    std::function<void()> beep;
    // Puts text on the clipboard (the application's clipboard when empty).
    std::function<void(const QString&)> copyText;

    std::optional<std::filesystem::path> folder() const { return folder_ ? folder_() : std::nullopt; }
    // Where the result's first file should be; by the path's text, no disk access.
    std::optional<std::filesystem::path> fileURL(const GenerateResult& result) const;
    // The selected row, else the first alive loaded row with that id.
    HistoryEntry entry(const QUuid& id) const;

    void showInLibrary(const GenerateResult& result);
    void showInFileManager(const GenerateResult& result);
    void useAsStartingImage(const GenerateResult& result);
    void perform(GenerateJobAction action, const HistoryEntry& entry);

    // The row's menu, filled into menu (cleared first).
    void fillMenu(QMenu& menu, const HistoryEntry& entry);

    ProjectWindowState& state() const { return state_; }
    WorkspaceCanvasModel& canvas() const { return canvas_; }
    HistoryPanelViewModel& history() const { return history_; }

signals:
    // A file check answered; for the tests.
    void fileChecked(bool found);

private:
    void withExistingFile(const GenerateResult& result, std::function<void(const std::filesystem::path&)> then);

    ProjectWindowState& state_;
    WorkspaceCanvasModel& canvas_;
    HistoryPanelViewModel& history_;
    std::function<std::optional<std::filesystem::path>()> folder_;
};

}  // namespace vardel
