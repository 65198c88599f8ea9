#pragma once

// The scrolling body of the start window: the shown projects as a grid of cards or a list of rows
// in a centred column 400 to 1080 wide, with the keys that move the selection (arrows), open
// (Return) and ask to remove (Ctrl+Backspace); the no-match state; the project menus; the rename
// sheet and the removal, relink and folder alerts.

#include "Vardel/picker/views/picker_dialogs.h"
#include "Vardel/picker/project_card_menu.h"

#include "Vardel/components/item_view_accessibility.h"

#include <QListView>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;
class QStackedLayout;

namespace vardel {

class AppState;
class ProjectCardDelegate;
class ProjectItemModel;
class ProjectItemPainter;
class ProjectRowDelegate;
class RecentProjectsViewModel;
class RenameProjectSheet;
class ThumbnailTileSource;

// The width of the list's Last opened column for the shown projects now.
int listOpenedColumnWidth(const RecentProjectsViewModel& model);

class ProjectListView : public QListView, public AccessibleItemActions {
    Q_OBJECT
public:
    using QListView::QListView;
    std::function<bool(QKeyEvent*)> keyHandler;
    void setLeadingMargin(int margin) { setViewportMargins(margin, 0, 0, 0); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class RecentProjectsView : public QWidget {
    Q_OBJECT
public:
    RecentProjectsView(RecentProjectsViewModel& model, AppState& state, PickerDialogs& dialogs,
                       std::shared_ptr<ThumbnailTileSource> thumbnails, bool showImagePreviews, QWidget* parent = nullptr);
    ~RecentProjectsView() override;

    void refresh();
    ProjectListView* listView() const { return list_; }
    int columnCount() const { return columnCount_; }
    QPushButton* clearSearchButton() const { return clearSearch_; }
    QLabel* noMatchTitle() const { return noMatchTitle_; }
    RenameProjectSheet* renameSheet() const;
    // The menu of a project's actions, in groups with separators between them.
    QMenu* makeActionsMenu(const QUuid& id, QWidget* parent);
    // Asked when the no-match state's "Clear Search" is pressed (the search field takes the focus).
    std::function<void()> focusSearch;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool handleKey(QKeyEvent* event);
    void layoutColumns();
    void showAlerts();
    void scheduleRefresh();

    RecentProjectsViewModel& model_;
    AppState& state_;
    PickerDialogs& dialogs_;
    ProjectItemPainter* painter_ = nullptr;
    ProjectItemModel* items_ = nullptr;
    ProjectCardDelegate* cards_ = nullptr;
    ProjectRowDelegate* rows_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    ProjectListView* list_ = nullptr;
    QWidget* noMatches_ = nullptr;
    QLabel* noMatchTitle_ = nullptr;
    QPushButton* clearSearch_ = nullptr;
    QPointer<RenameProjectSheet> sheet_;
    int columnCount_ = 1;
    bool refreshQueued_ = false;
    bool removeAlertShown_ = false;
    bool relinkAlertShown_ = false;
    bool folderAlertShown_ = false;
    std::optional<QUuid> openingAnnounced_;
};

}  // namespace vardel
