#pragma once

// The main view of a project window: a splitter with the sidebar, the content and the inspector;
// the content a stack whose page is contentKind() of the window's state (generate, empty project,
// viewer with filmstrip, library browser); the scan-result and file-monitoring banners and the
// status toast laid over the content's bottom edge (animated over 200 ms, at once with reduced
// motion); the "Folder Not Found" sheet while the folder is broken; the window's alerts and
// confirmations through the shell's dialogs; the toolbar with its scan indicator. It serves the
// requests other parts leave in the window's state (relink, toast) once each, announces result
// counts while the window is active, and keeps the window's title. One refresh() reads it all.
// Tab and Shift+Tab go through the window in reading order: the toolbar, the sidebar, the content
// (with the banners and the toast over it), the inspector.

#include "Vardel/browsing/search_result_summary.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/app/app_alert.h"
#include "Vardel/app/app_confirmation.h"
#include "Vardel/window/views/content_kind.h"
#include "Vardel/window/views/project_view_model.h"
#include "Vardel/window/views/project_window_parts.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSplitter;
class QStackedWidget;
class QUndoCommand;
class QUndoStack;
class QVBoxLayout;

namespace vardel {

class EmptyProjectView;
class FolderNotFoundSheet;
class ProjectEntity;
class ProjectToolbar;
class ScanBannerView;
class SearchResultsViewModel;
class ServiceContainer;
class ShellDialogs;
class StatusToastView;
class WatcherFailureBanner;
class UnwatchedFoldersBanner;
class WindowAnnouncer;
class WindowDialogPresenter;
struct StatusToast;

struct ProjectWindowViewSetup {
    ProjectWindowState& state;
    ServiceContainer& container;
    QUndoStack* undoStack = nullptr;
    ProjectViewModel::Dependencies model;
    ProjectWindowParts parts;
    // The window's dialogs; none: alerts and confirmations are not shown.
    ShellDialogs* dialogs = nullptr;
    // Asks for a folder over parent; done gets none when cancelled.
    std::function<void(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done)> chooseFolder;
    // Closes the project's windows ("Close Project").
    std::function<void()> closeProject;
};

class ProjectWindowView : public QWidget {
    Q_OBJECT
public:
    static constexpr int sidebarMinimumWidth = 220;
    static constexpr int sidebarMaximumWidth = 400;
    static constexpr int sidebarInitialWidth = 240;
    static constexpr int inspectorMinimumWidth = 280;
    static constexpr int inspectorMaximumWidth = 480;
    static constexpr int inspectorInitialWidth = 300;
    static constexpr int animationMilliseconds = 200;
    static constexpr int bannerDismissMilliseconds = 3000;
    // The scan banner's distance from the top of the Generate section, where it has a band of its
    // own above the canvas (which shrinks by it), so that it covers no picture of the canvas.
    static constexpr int bannerTopMargin = 12;
    static constexpr int toastMilliseconds = 5000;

    ProjectWindowView(ProjectWindowViewSetup setup, QWidget* parent = nullptr);
    ~ProjectWindowView() override;

    // The window came on screen: attach and start the opening scan once the folder is resolved.
    void appear();
    // The window goes: detach from the coordinator.
    void disappear();
    void refresh();
    // A refresh on the next turn of the event loop (once for any number of changes).
    void scheduleRefresh();

    ProjectViewModel& model() { return *model_; }
    ProjectWindowState& state() const { return setup_.state; }
    ProjectToolbar* toolbar() const;  // null once the shell window deleted it
    QSplitter* splitter() const { return splitter_; }
    QStackedWidget* contentStack() const { return content_; }
    ContentKind shownContent() const { return shownContent_; }
    QWidget* sidebar() const { return sidebar_; }
    QWidget* inspector() const { return inspector_; }
    // The Generate section's canvas page and inspector (placeholders without the part).
    QWidget* generatePage() const { return generatePage_; }
    QWidget* generateInspector() const { return generateInspector_; }
    QWidget* grid() const { return grid_; }
    QWidget* viewer() const { return viewer_; }
    QWidget* filmstrip() const { return filmstrip_; }
    EmptyProjectView* emptyView() const { return empty_; }
    ScanBannerView* scanBanner() const { return banner_; }
    WatcherFailureBanner* watcherBanner() const { return watcherBanner_; }
    UnwatchedFoldersBanner* unwatchedBanner() const { return unwatchedBanner_; }
    StatusToastView* toastView() const { return toast_; }
    FolderNotFoundSheet* folderSheet() const;
    // The window's link to the shared Quick Look preview; made when the window appears.
    QuickLookBridge* quickLookBridge() const { return quickLook_.data(); }
    bool isClosing() const { return isClosing_; }
    const std::optional<SearchResultSummary>& resultSummary() const { return summary_; }
    ProjectFolderObserver& folder() { return model_->folder(); }

    // The spoken announcements go here (an accessible announcer over the window by default).
    void setAnnouncer(std::shared_ptr<WindowAnnouncer> announcer) { announcer_ = std::move(announcer); }
    // Whether the window is the active one (the top-level window's state by default).
    std::function<bool()> isWindowActive;

    // The summary of the window's query changed: announces "Showing …" while the window is active
    // and a search or filter narrows the results.
    void resultSummaryChanged(const SearchResultSummary& summary);

    // "Close Project" and "Relink Folder…" of the sheet, and "Rescan Folder".
    void closeProject();
    void chooseRelinkFolder();

    // The window's tab stops in their order, and a step of the focus along them (false when the
    // focus lies in none of them).
    std::vector<QWidget*> tabStops() const;
    bool stepFocus(bool next);

Q_SIGNALS:
    // The window's title texts changed.
    void titleChanged(const QString& title);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QWidget* makePart(const ProjectWindowPartFactory& factory, const QString& name, QWidget* parent);
    void updateContent();
    void updateBanners();
    void updateSheet();
    void updateToast();
    void updateDialogs();
    void serveRequests();
    void updateTitle();
    void placeOverlays();
    void installQuickLook();
    void fadeIn(QWidget* widget);
    void undoFromToast();
    void undoStackMoved();
    std::shared_ptr<ProjectEntity> project() const;
    int64_t mediaCount();

    ProjectWindowViewSetup setup_;
    std::unique_ptr<ProjectViewModel> model_;
    std::shared_ptr<ProjectEntity> project_;
    QSplitter* splitter_ = nullptr;
    QWidget* sidebar_ = nullptr;
    // The band above the Generate canvas that the scan banner stands in (0: none).
    int generateBannerBand_ = 0;
    QWidget* contentColumn_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* generatePage_ = nullptr;
    EmptyProjectView* empty_ = nullptr;
    QWidget* viewerPage_ = nullptr;
    QWidget* viewer_ = nullptr;
    QWidget* filmstripDivider_ = nullptr;
    QWidget* filmstrip_ = nullptr;
    QWidget* grid_ = nullptr;
    QWidget* inspector_ = nullptr;
    QPointer<QWidget> generateInspector_;
    std::function<QString()> generateSubtitle_;
    QWidget* bannerArea_ = nullptr;
    QVBoxLayout* bannerColumn_ = nullptr;
    ScanBannerView* banner_ = nullptr;
    WatcherFailureBanner* watcherBanner_ = nullptr;
    std::optional<WatcherFailure> shownWatcherFailure_;
    UnwatchedFoldersBanner* unwatchedBanner_ = nullptr;
    std::optional<QString> shownUnwatched_;
    QTimer bannerTimer_;
    StatusToastView* toast_ = nullptr;
    QTimer toastTimer_;
    // The undo step the shown toast offers to undo: its command, at its index on the stack.
    const QUndoCommand* toastCommand_ = nullptr;
    int toastIndex_ = -1;
    QPointer<FolderNotFoundSheet> sheet_;
    // Undone and redone edits refresh the window; cut before the root that owns the stack goes,
    // whose last index change would otherwise reach a view being destroyed.
    QMetaObject::Connection undoStackMoves_;
    QPointer<QuickLookBridge> quickLook_;
    QPointer<QWidget> toolbar_;  // a ProjectToolbar, while it exists (it stands in the shell window)
    ContentKind shownContent_ = ContentKind::empty;
    bool isClosing_ = false;
    bool appeared_ = false;
    bool refreshing_ = false;
    bool refreshScheduled_ = false;
    std::unique_ptr<class ViewDialogActions> dialogActions_;
    std::unique_ptr<WindowDialogPresenter> presenter_;
    std::optional<AppAlert> presentedAlert_;
    std::optional<AppConfirmation> presentedConfirmation_;
    std::shared_ptr<WindowAnnouncer> announcer_;
    std::optional<SearchResultSummary> summary_;
    QString countedText_;  // the count text of the last summary a count gave
    std::unique_ptr<SearchResultsViewModel> results_;
    QString title_;
};

}  // namespace vardel
