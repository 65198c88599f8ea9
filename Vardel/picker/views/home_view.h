#pragma once

// The start window's content: nothing until the projects are loaded, the welcome page with its
// drop zone for an empty library, otherwise the header with the search field and "Open Folder…",
// the section row with the count, the sort menu and the grid/list switch, the list's column header,
// the projects and the footer with "Reopen last project at launch".

#include "Vardel/picker/views/picker_dialogs.h"
#include "Vardel/picker/picker_preferences.h"

#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QStackedLayout;
class QToolButton;

namespace vardel {

class AppSettings;
class AppState;
class RecentProjectsView;
class RecentProjectsViewModel;
class ThumbnailTileSource;

// The rounded search field: Escape clears it, Down moves into the projects.
class ProjectSearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit ProjectSearchField(QWidget* parent = nullptr);
    std::function<void()> clear;
    std::function<void()> moveToProjects;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// The welcome page's drop zone: a dashed rounded area that fills with the accent colour while a
// folder is dragged over the window, with "Choose Folder…".
class WelcomeDropZone : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeDropZone(std::function<void()> chooseFolder, QWidget* parent = nullptr);
    void setDropTargeted(bool targeted);
    bool isDropTargeted() const { return targeted_; }
    QPushButton* chooseButton() const { return choose_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool targeted_ = false;
    QLabel* icon_ = nullptr;
    QPushButton* choose_ = nullptr;
};

class HomeView : public QWidget {
    Q_OBJECT
public:
    HomeView(RecentProjectsViewModel& model, AppState& state, AppSettings& defaults, PickerDialogs& dialogs,
             std::shared_ptr<ThumbnailTileSource> thumbnails, std::function<void()> openFolder,
             bool showRecentImagePreviews = true, QWidget* parent = nullptr);

    void refresh();
    // The folder drag over the window, as the window sees it.
    void setDropTargeted(bool targeted);
    void setFocusTarget(PickerFocus focus);

    RecentProjectsViewModel& model() const { return model_; }
    RecentProjectsView* recentProjects() const { return recent_; }
    ProjectSearchField* searchField() const { return search_; }
    QWidget* welcome() const { return welcome_; }
    WelcomeDropZone* dropZone() const { return dropZone_; }
    QWidget* recentLayout() const { return recentLayout_; }
    QWidget* listHeader() const { return listHeader_; }
    QLabel* countLabel() const { return count_; }
    QToolButton* sortButton() const { return sort_; }
    QToolButton* gridButton() const { return grid_; }
    QToolButton* listButton() const { return list_; }
    QCheckBox* reopenCheckBox() const { return reopen_; }
    QPushButton* openFolderButton() const { return openFolder_; }
    QWidget* currentContent() const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The symbols in the colours of the current look.
    void updateIcons();
    QWidget* makeWelcome(std::function<void()> chooseFolder);
    QWidget* makeHeader(std::function<void()> openFolder);
    QWidget* makeSectionRow();
    QWidget* makeFooter(AppSettings& defaults);
    void scheduleRefresh();

    RecentProjectsViewModel& model_;
    QStackedLayout* stack_ = nullptr;
    QWidget* loading_ = nullptr;
    QWidget* welcome_ = nullptr;
    WelcomeDropZone* dropZone_ = nullptr;
    QWidget* recentLayout_ = nullptr;
    RecentProjectsView* recent_ = nullptr;
    ProjectSearchField* search_ = nullptr;
    QPushButton* openFolder_ = nullptr;
    QLabel* count_ = nullptr;
    QToolButton* sort_ = nullptr;
    QToolButton* grid_ = nullptr;
    QToolButton* list_ = nullptr;
    QWidget* listHeader_ = nullptr;
    QLabel* openedHeader_ = nullptr;
    QCheckBox* reopen_ = nullptr;
    QWidget* lastContent_ = nullptr;
    bool refreshQueued_ = false;
};

}  // namespace vardel
