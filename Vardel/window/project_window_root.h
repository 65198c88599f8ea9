#pragma once

// The model side of a project window's root: it makes the window's state once, for the window's
// life, with the window's one undo stack; restores the section the window showed last and reports
// every later change of it; publishes the state and the undo stack to the window's command context
// for its menus; and opens a folder dropped on the window as a project. Which windows may show a
// project (a removed project's window closes itself) is the window manager's job.

#include "Vardel/window/project_window_state.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <filesystem>
#include <memory>

class QMimeData;
class QUndoStack;

namespace vardel {

class AppState;
class ServiceContainer;
class WindowCommandContext;

class ProjectWindowRoot : public QObject {
    Q_OBJECT
public:
    // The per-window key of the stored section ("library" or "generate").
    static constexpr auto sectionKey = "project.section";

    // savedSection: what the window stored under sectionKey ("library" when it stored nothing).
    ProjectWindowRoot(ServiceContainer& container, const QUuid& projectID, QString savedSection = QStringLiteral("library"),
                      ProjectWindowState::Options options = {}, QObject* parent = nullptr);
    ~ProjectWindowRoot() override;

    ProjectWindowState& state() const { return *state_; }
    QUndoStack& undoStack() const { return *undoStack_; }
    const QString& savedSection() const { return savedSection_; }

    // The window came on screen: the stored section is shown ("generate" exactly, else library).
    void appeared();
    // The window became the active one: its undo stack becomes the application undo group's
    // active stack (the stack joined the group when the window was made).
    void activated();
    // Hands the state, the undo stack and the project to the window's menus.
    void publish(WindowCommandContext& context) const;

    // A drop on the window: false without a file URL; otherwise accepted at once, and when the
    // first URL names a folder its project opens (made when the folder has none). A folder that
    // cannot become a project shows the window's "projectCreationFailed" alert.
    bool handleDrop(const QMimeData& data);
    // The same for one dropped folder, with the opening's future (for callers that wait).
    QFuture<void> openDroppedFolder(const std::filesystem::path& folder);

Q_SIGNALS:
    // The window shows another section; the window stores the text under sectionKey.
    void savedSectionChanged(const QString& section);

private:
    void sectionMayHaveChanged();

    ServiceContainer& container_;
    std::unique_ptr<QUndoStack> undoStack_;
    std::unique_ptr<ProjectWindowState> state_;
    QString savedSection_;
    AppSection lastSection_ = AppSection::library;
    bool hasAppeared_ = false;
};

}  // namespace vardel
