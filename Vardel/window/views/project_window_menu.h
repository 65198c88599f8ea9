#pragma once

// The menu bar's side of a project window: what the window's menus show, read from the window's
// state (sections, panels, selection, sort, layout, collections, what can be revealed, reverted
// or reused), and what their items do, through the same operations of the window state that the
// toolbar and the browser call. The menus are computed again whenever the state, its collections
// or the undo stack change. An item checks its condition again when it acts, and an item that
// asks first (the file chooser of "Add Images…") acts only when the window and its project are
// still there when the answer comes.

#include "Vardel/app/app_menus.h"

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <vector>

class QUndoStack;
class QWidget;

namespace vardel {

class ProjectWindowState;
class WindowCommandContext;

class ProjectWindowMenu : public QObject {
    Q_OBJECT
public:
    // Asks for existing files over parent; done gets them only when some were chosen.
    // Asks for files over parent, starting in startIn.
    using FileChooser = std::function<void(QWidget* parent, const std::filesystem::path& startIn,
                                           std::function<void(std::vector<std::filesystem::path>)> done)>;

    struct Setup {
        ProjectWindowState& state;
        // The window's undo stack: the rating and label steps go there.
        QUndoStack* undoStack = nullptr;
        // The window the file chooser opens over.
        QWidget* window = nullptr;
        // Empty: the program's file chooser.
        FileChooser chooseFiles;
        // "Rescan Folder"; empty: a manual refresh of the whole folder through the project's
        // refresh coordinator.
        std::function<void()> rescan;
    };

    explicit ProjectWindowMenu(Setup setup, QObject* parent = nullptr);

    // The menus' view of the window now.
    ProjectMenuState menuState() const;
    // Acts for an item of the window's menus; items that need no project window are not here.
    void perform(const MenuItem& item);
    // Offers the menus to the window's context and keeps them current with the window's changes.
    void publish(WindowCommandContext& context);

private:
    bool isLibrary() const;
    bool canAddToProject() const;
    void addImages();
    void newFolder();
    void rescan();

    ProjectWindowState& state_;
    QPointer<QUndoStack> undoStack_;
    QPointer<QWidget> window_;
    FileChooser chooseFiles_;
    std::function<void()> rescan_;
};

}  // namespace vardel
