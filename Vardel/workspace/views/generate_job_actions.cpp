/*
 * Carries out what the user picks for a result or a history row, and builds the menu that offers
 * those picks. A menu item's trigger goes to perform, which works out the row's result again and
 * hands over to the matching method, to the canvas, to the history, or to a callback supplied from
 * outside. The actions that need the file on disk go through one asynchronous check and continue
 * on this object's thread only once the file is found.
 */
#include "Vardel/workspace/views/generate_job_actions.h"

#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/app/app_state.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/workspace/workspace_canvas_model.h"
#include "Vardel/workspace/history_panel_view_model.h"
#include "Vardel/workspace/views/workspace_images.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>

namespace vardel {

GenerateJobActions::GenerateJobActions(ProjectWindowState& state, WorkspaceCanvasModel& canvas,
                                       HistoryPanelViewModel& history,
                                       std::function<std::optional<std::filesystem::path>()> folder, QObject* parent)
    : QObject(parent), state_(state), canvas_(canvas), history_(history), folder_(std::move(folder)) {
    beep = [] { QApplication::beep(); };
}

std::optional<std::filesystem::path> GenerateJobActions::fileURL(const GenerateResult& result) const {
    return result.fileURL(folder());
}

// The canvas's selection is tried first because it need not be among the loaded entries. A row
// that has been deleted is skipped in both places, so a null answer means there is nothing alive
// to act on.
HistoryEntry GenerateJobActions::entry(const QUuid& id) const {
    if (const auto& selected = canvas_.selectedEntry(); isAlive(selected) && selected->id() == id) return selected;
    for (const auto& e : history_.entries())
        if (isAlive(e) && e->id() == id) return e;
    return nullptr;
}

// Runs then with the file's location, or beeps when there is none. Without a project folder the
// answer comes before this returns; otherwise it comes later, from the finished search. Either way
// fileChecked is emitted once, after the beep or after then, unless this object is gone by that
// time.
void GenerateJobActions::withExistingFile(const GenerateResult& result,
                                          std::function<void(const std::filesystem::path&)> then) {
    const auto base = folder();
    if (!base) {
        if (beep) beep();
        emit fileChecked(false);
        return;
    }
    QPointer<GenerateJobActions> self(this);
    findWorkspaceFile(*base, result.outputPaths.front()).then(this, [self, then](std::optional<std::filesystem::path> file) {
        if (!self) return;
        if (!file) {
            if (self->beep) self->beep();
        } else {
            then(*file);
        }
        emit self->fileChecked(file.has_value());
    });
}

void GenerateJobActions::showInLibrary(const GenerateResult& result) {
    state_.showInLibrary(LibraryFileReference::path(result.outputPaths.front()), result.fileName().toStdString(),
                         folder());
}

void GenerateJobActions::showInFileManager(const GenerateResult& result) {
    if (!folder()) return;  // an unreachable project folder: nothing, not even the beep
    // The path is copied because the result belongs to the caller, in perform a local variable,
    // and is gone by the time the search answers.
    const std::string relative = result.outputPaths.front();
    withExistingFile(result, [this, relative](const std::filesystem::path&) {
        state_.revealInFileManager(relative, fetchProject(state_.services().projectService, state_.activeProjectID()));
    });
}

void GenerateJobActions::useAsStartingImage(const GenerateResult& result) {
    const std::string relative = result.outputPaths.front();
    withExistingFile(result, [this, relative](const std::filesystem::path&) {
        // The file on disk is not enough: it must also resolve to a library record that
        // startGeneration accepts. The form is brought forward only after that, so a refusal
        // leaves the panel as it was and just beeps.
        auto media = state_.resolveLibraryFile(LibraryFileReference::path(relative));
        if (!media || !state_.startGeneration(media)) {
            if (beep) beep();
            return;
        }
        state_.showGeneratePanel(GeneratePanelTab::form);
    });
}

void GenerateJobActions::perform(GenerateJobAction action, const HistoryEntry& entry) {
    if (!isAlive(entry)) return;
    const auto result = GenerateResult::of(*entry);
    switch (action) {
    case GenerateJobAction::showInLibrary:
        if (result) showInLibrary(*result);
        break;
    case GenerateJobAction::showInFileManager:
        if (result) showInFileManager(*result);
        break;
    case GenerateJobAction::useAsStartingImage:
        if (result) useAsStartingImage(*result);
        break;
    case GenerateJobAction::tryAgain:
        // The callback is tested as well as the settings because calling an empty std::function
        // throws. The form is filled before it is shown.
        if (hasReusableSettings(*entry) && tryAgain) {
            tryAgain(entry);
            state_.showGeneratePanel(GeneratePanelTab::form);
        }
        break;
    case GenerateJobAction::reuseSettings:
        if (hasReusableSettings(*entry) && reuseSettings) {
            reuseSettings(entry);
            state_.showGeneratePanel(GeneratePanelTab::form);
        }
        break;
    case GenerateJobAction::copyPrompt: {
        const QString text = QString::fromStdString(entry->promptSummary().value_or(std::string()));
        if (copyText)
            copyText(text);
        else if (auto* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(text);
        }
        break;
    }
    case GenerateJobAction::showDetails:
        canvas_.select(entry);
        state_.showGeneratePanel(GeneratePanelTab::details);
        break;
    case GenerateJobAction::removeFromHistory: history_.remove(entry); break;
    case GenerateJobAction::divider: break;
    }
}

void GenerateJobActions::fillMenu(QMenu& menu, const HistoryEntry& entry) {
    menu.clear();
    if (!isAlive(entry)) return;
    QPointer<GenerateJobActions> self(this);
    for (const auto& item : generateJobMenuItems(*entry)) {
        if (item.action == GenerateJobAction::divider) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(item.title);
        // Try Again and Reuse Settings stay in the menu but are disabled while their callbacks are
        // not supplied; the other items are enabled.
        const bool offered = (item.action != GenerateJobAction::tryAgain || tryAgain) &&
                             (item.action != GenerateJobAction::reuseSettings || reuseSettings);
        action->setEnabled(offered);
        // The entry is captured by value, not by reference to the caller's variable. It may be
        // deleted while the menu is open, which is why perform asks isAlive again.
        connect(action, &QAction::triggered, this, [self, kind = item.action, entry] {
            if (self) self->perform(kind, entry);
        });
    }
}

}  // namespace vardel

#include "moc_generate_job_actions.cpp"
