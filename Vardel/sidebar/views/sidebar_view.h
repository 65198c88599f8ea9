#pragma once

// The left column of a project window: the search field, the switch between Library and
// Generate, and one tree over the sidebar's rows ("Library": All Files, saved views,
// collections; "Location": the project folder and its folder tree). The highlighted row always
// comes from the window; a row the user chooses goes to the window on the next turn. Rows have
// their context menus, folders their inline rename, drags and drops. Thin: the sidebar's view
// model does the work, refresh() shows it.

#include "Vardel/sidebar/search_bar_view_model.h"
#include "Vardel/sidebar/sidebar_item_model.h"
#include "Vardel/sidebar/sidebar_view_model.h"

#include "Vardel/components/item_view_accessibility.h"

#include <QTimer>
#include <QTreeView>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QStackedWidget;

namespace vardel {

class IconSegmentedSwitch;
class NamePromptPresenter;
class SidebarRowDelegate;

// The tree of the sidebar: drops onto the row under the pointer, the focus hand-off of clicks, and
// the rows' accessibility actions (a collection's "Rename").
class SidebarTreeView : public QTreeView, public AccessibleItemActions {
    Q_OBJECT
public:
    SidebarTreeView(SidebarViewModel& sidebar, QWidget* parent = nullptr);
    SidebarItemModel* items() const { return static_cast<SidebarItemModel*>(model()); }
    // Lays the rows out now (not on the next turn), so that the scroll bar has its new range.
    void layOutNow() { executeDelayedItemsLayout(); }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;

private:
    void setDropTarget(const QModelIndex& index);
    bool accepts(const QModelIndex& index, const QMimeData* data) const;
    SidebarViewModel& sidebar_;
};

class SidebarView : public QWidget {
    Q_OBJECT
public:
    SidebarView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent = nullptr);
    SidebarView(ProjectWindowState& window, FolderListingCache& listings, FolderOperationTracker& operations,
                AppSettings& defaults, QWidget* parent = nullptr);
    ~SidebarView() override;

    SidebarViewModel& sidebar() { return *sidebar_; }
    SearchBarViewModel& search() { return search_; }
    SidebarTreeView* tree() const { return tree_; }
    SidebarItemModel* items() const { return items_; }
    QLineEdit* searchField() const { return searchField_; }
    IconSegmentedSwitch* sectionSwitch() const { return sectionSwitch_; }
    QWidget* historyLayer() const { return historyLayer_; }
    // The generate section's history list takes the layer's place; the view keeps it.
    void setHistoryLayer(QWidget* layer);
    // What the search field filters while the generate section is shown.
    const QString& historySearchText() const { return historySearchText_; }
    QLineEdit* renameEditor() const;

    // Asks the user for files to add; done gets them (none when cancelled). A window-modal file
    // dialog unless replaced.
    // Asks for files over parent, starting in startIn.
    using FileChooser = std::function<void(QWidget* parent, const std::filesystem::path& startIn,
                                           std::function<void(std::vector<std::filesystem::path>)> done)>;
    void setFileChooser(FileChooser chooser) { chooseFiles_ = std::move(chooser); }

    // The sheets of the window's collection and saved-view name prompts; on unless the window
    // presents them itself.
    NamePromptPresenter* namePrompts() const { return prompts_; }
    void setPresentsNamePrompts(bool presents);

    // The context menu of a row (null for none), built when asked for; it deletes itself once closed.
    QMenu* menuFor(const QModelIndex& index);

    // Shows what the view model holds: selection, expansion, search field, section, editor.
    void refresh();

Q_SIGNALS:
    void historySearchTextChanged(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void construct();
    void scheduleRefresh();
    void syncExpansion();
    // Gives whether it brought a newly highlighted row into view.
    bool syncSelection();
    void syncEditor();
    void userSelectionChanged();
    void userExpanded(const QModelIndex& index, bool expanded);
    void contextMenuRequested(const QPoint& position);

    std::unique_ptr<SidebarViewModel> sidebar_;
    SearchBarViewModel search_;
    SidebarItemModel* items_ = nullptr;
    SidebarTreeView* tree_ = nullptr;
    SidebarRowDelegate* delegate_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    IconSegmentedSwitch* sectionSwitch_ = nullptr;
    QStackedWidget* layers_ = nullptr;
    QWidget* historyLayer_ = nullptr;
    QTimer refreshTimer_;
    QTimer spinner_;
    int spinnerPhase_ = 0;
    bool syncing_ = false;
    // The window's row last brought into view: only a new one scrolls the list to it.
    std::optional<SidebarSelection> revealed_;
    // The list's scroll position before a reset, put back once the new rows are laid out.
    std::optional<int> scrollBeforeReset_;
    int syncedExpansion_ = -1;
    bool syncedLocation_ = true;
    bool monitoring_ = false;
    std::optional<std::string> editing_;
    QString historySearchText_;
    FileChooser chooseFiles_;
    NamePromptPresenter* prompts_ = nullptr;
    bool wasGenerateShown_ = false;
};

}  // namespace vardel
