#pragma once

// The start window's content: the home view inside a window-wide drop target for folders (with a
// highlight while one is dragged over), the window's open-folder action, the opening of the
// projects that the application asks for, and the window's five alerts.

#include "Vardel/picker/views/picker_dialogs.h"
#include "Vardel/picker/project_picker_view_model.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vardel {

class AppSettings;
class AppState;
class FolderProber;
class HomeView;
class LaunchRestore;
class MountActivationEvents;
class RecentProjectsViewModel;
class ThumbnailTileSource;

// What the window needs of the application around it.
struct PickerWindowEnvironment {
    ProjectPickerViewModel::Services window;
    FolderProber& prober;
    MountActivationEvents* mountEvents = nullptr;
    PickerDialogs& dialogs;
    std::shared_ptr<ThumbnailTileSource> thumbnails;
    // Asks for a folder over the window; done gets none when cancelled.
    std::function<void(QWidget*, std::function<void(std::optional<std::filesystem::path>)>)> chooseFolder;
    // Asks for a project's new folder over the window.
    std::function<void(QWidget*, const QString& projectName, std::function<void(std::optional<std::filesystem::path>)>)>
        chooseRelinkLocation;
    std::function<void(const QUuid&)> openProjectWindow;
    std::function<void()> dismissPicker;
    // The application's launch decision: it prepares the model when the window shows (through the
    // hooks the window installs) and is cancelled when the window goes. None: the window prepares
    // its model itself.
    LaunchRestore* launchRestore = nullptr;
};

// Draws the accent frame over the window while a folder is dragged over it; takes no clicks.
class DropHighlight : public QWidget {
    Q_OBJECT
public:
    explicit DropHighlight(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ProjectPickerWindowView : public QWidget {
    Q_OBJECT
public:
    explicit ProjectPickerWindowView(PickerWindowEnvironment environment, QWidget* parent = nullptr);
    ~ProjectPickerWindowView() override;

    ProjectPickerViewModel& model() const { return *model_; }
    RecentProjectsViewModel& recentProjects() const { return *recent_; }
    HomeView* home() const { return home_; }
    bool isDropTargeted() const { return dropTargeted_; }
    QWidget* dropHighlight() const { return highlight_; }
    // The open-folder action: the chooser, then the folder's project as the pending request.
    void openFolder();
    void refresh();

private:
    void applyBackground();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setDropTargeted(bool targeted);
    void showAlerts();

    PickerWindowEnvironment env_;
    ProjectPickerViewModel* model_ = nullptr;
    RecentProjectsViewModel* recent_ = nullptr;
    HomeView* home_ = nullptr;
    DropHighlight* highlight_ = nullptr;
    bool dropTargeted_ = false;
    bool shown_ = false;
    bool scanAlertShown_ = false;
    bool removeAlertShown_ = false;
    bool removalFailedShown_ = false;
    bool creationAlertShown_ = false;
    bool relinkAlertShown_ = false;
};

}  // namespace vardel
