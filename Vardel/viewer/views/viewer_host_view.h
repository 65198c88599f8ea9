#pragma once

// The viewer page of a project window: the single-item viewer while one item (or none) is
// selected, the compare mosaic of the selection while two or more are.

#include <QWidget>

class QStackedLayout;
class QUndoStack;

namespace vardel {

class CompareMosaicView;
class ProjectWindowState;
class ServiceContainer;
class SingleItemViewer;

class ViewerHostView : public QWidget {
    Q_OBJECT
public:
    ViewerHostView(ProjectWindowState& window, ServiceContainer& container, QUndoStack* undoStack,
                   QWidget* parent = nullptr);

    SingleItemViewer& single() const { return *single_; }
    CompareMosaicView& compare() const { return *compare_; }
    bool isComparing() const;

    void refresh();

private:
    ProjectWindowState& window_;
    QStackedLayout* stack_ = nullptr;
    SingleItemViewer* single_ = nullptr;
    CompareMosaicView* compare_ = nullptr;
};

}  // namespace vardel
