#pragma once

// The inspector column of a project window: the panel the window shows there (metadata or
// duplicates), and a plain note for the filters panel, which this build does not have.

#include <QWidget>

class QStackedLayout;
class QUndoStack;

namespace vardel {

class DuplicatesPanelView;
class DuplicatesPanelViewModel;
class MediaMetadataView;
class ProjectWindowState;
class ServiceContainer;
class ShellDialogs;

class InspectorPanelsView : public QWidget {
    Q_OBJECT
public:
    InspectorPanelsView(ProjectWindowState& window, ServiceContainer& container, ShellDialogs* dialogs,
                        QUndoStack* undoStack, QWidget* parent = nullptr);

    MediaMetadataView& metadata() const { return *metadata_; }
    DuplicatesPanelView* duplicates() const { return duplicates_; }

    void refresh();

private:
    ProjectWindowState& window_;
    QStackedLayout* stack_ = nullptr;
    MediaMetadataView* metadata_ = nullptr;
    DuplicatesPanelViewModel* duplicatesModel_ = nullptr;
    DuplicatesPanelView* duplicates_ = nullptr;
    QWidget* filters_ = nullptr;
};

}  // namespace vardel
