#pragma once

// The inspector column of a project window's library section: the tab strip, a divider and the
// one panel the window shows there (the Filters panel, the duplicates panel, or the metadata
// editor; "No Selection" while nothing is selected). The panel choice is the window's: the strip
// shows the visible panel, else the project's last one, and a click asks the window to show it.

#include "Vardel/window/side_panel.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QStackedWidget;
class QUndoStack;

namespace vardel {

class DuplicatesPanelView;
class DuplicatesPanelViewModel;
class FilterPanelView;
class InspectorTabBar;
class MediaMetadataView;
class ProjectEntity;
class ProjectWindowState;
class ServiceContainer;
class ShellDialogs;

class ProjectInspectorView : public QWidget {
    Q_OBJECT
public:
    ProjectInspectorView(ProjectWindowState& window, ServiceContainer& container, ShellDialogs* dialogs,
                         QUndoStack* undoStack, QWidget* parent = nullptr);
    ~ProjectInspectorView() override;

    // The panel whose tab is selected and whose content shows.
    SidePanel shownPanel() const;
    QWidget* shownContent() const;
    void refresh();

    InspectorTabBar& tabBar() const { return *tabs_; }
    FilterPanelView* filters() const { return filters_; }
    DuplicatesPanelView* duplicates() const { return duplicates_; }
    MediaMetadataView* metadata() const { return metadata_; }
    QWidget* noSelection() const { return noSelection_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void scheduleRefresh();
    // The hairline under the tabs, in the look's colour.
    void paintDivider();

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ProjectEntity> project_;
    InspectorTabBar* tabs_ = nullptr;
    QWidget* divider_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    FilterPanelView* filters_ = nullptr;
    DuplicatesPanelViewModel* duplicatesModel_ = nullptr;
    DuplicatesPanelView* duplicates_ = nullptr;
    MediaMetadataView* metadata_ = nullptr;
    QWidget* noSelection_ = nullptr;
    bool refreshPosted_ = false;
};

}  // namespace vardel
