/*
 * Builds the start window's content and ties two view models to the callbacks of its environment.
 * A chosen folder reaches the window's model through requestFolderOpen, a dropped one through
 * openFolder, and a project the application asks for through the pending id in the app state,
 * which waits there until the first show. Changed alert values lead to showAlerts one event loop
 * pass later. It opens at most one dialog per call and keeps a flag per kind, so a dialog on
 * screen is not opened twice.
 */
#include "Vardel/picker/views/project_picker_window_view.h"

#include <QApplication>

#include "Vardel/components/shared_colors.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/picker/folder_probe.h"
#include "Vardel/picker/views/home_view.h"
#include "Vardel/picker/picker_preferences.h"
#include "Vardel/picker/picker_texts.h"
#include "Vardel/picker/recent_projects_view_model.h"
#include "Vardel/app/app_state.h"
#include "Vardel/shell/launch_restore.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

DropHighlight::DropHighlight(QWidget* parent) : QWidget(parent) {
    // The overlay covers the whole window, so without this it would take the clicks meant for the
    // home view while it shows.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setObjectName("dropHighlight");
    hide();
}

void DropHighlight::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor fill = accent;
    fill.setAlphaF(0.08);
    // The inset is 4 plus half the 3 wide pen, 5.5 on each side, so the stroke's outer edge stays
    // 4 inside the window. At 760 x 520 the rectangle is 749 x 509.
    const QRectF r = QRectF(rect()).adjusted(4 + 1.5, 4 + 1.5, -4 - 1.5, -4 - 1.5);
    p.setBrush(fill);
    p.setPen(QPen(accent, 3));
    p.drawRoundedRect(r, 12, 12);
}

// The window's background in the look the application shows, set again when the look changes
// while the window is open (a new palette reaches the view as its own PaletteChange).
void ProjectPickerWindowView::applyBackground() {
    const QColor background = SharedColors::appBackground(appearanceOf(QApplication::palette()));
    // setPalette sends a PaletteChange, and changeEvent calls this method again; the second pass
    // ends here. A matching colour that is merely inherited does not count, so the view still gets
    // a palette of its own.
    if (palette().color(QPalette::Window) == background && testAttribute(Qt::WA_SetPalette)) return;
    QPalette p = palette();
    p.setColor(QPalette::Window, background);
    setPalette(p);
}

void ProjectPickerWindowView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) applyBackground();
}

ProjectPickerWindowView::ProjectPickerWindowView(PickerWindowEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
    setObjectName("projectPickerWindowView");
    setMinimumSize(760, 520);
    setAcceptDrops(true);
    // As a child widget the view would not paint its Window colour without this.
    setAutoFillBackground(true);
    applyBackground();

    model_ = new ProjectPickerViewModel(env_.window, this);
    model_->openProjectWindow = env_.openProjectWindow;
    model_->dismissPicker = env_.dismissPicker;
    QPointer<ProjectPickerWindowView> self(this);
    // The name is passed as text and done is moved on to the chooser. With the view gone or no
    // chooser set, done is not called.
    model_->chooseRelinkLocation = [self](const ProjectEntity& project,
                                          std::function<void(std::optional<std::filesystem::path>)> done) {
        if (self && self->env_.chooseRelinkLocation)
            self->env_.chooseRelinkLocation(self, QString::fromStdString(project.name()), std::move(done));
    };

    // The values go in by position, so they have to keep the order in which Services declares
    // them. Both view models share the same app state, project service and defaults.
    RecentProjectsViewModel::Services services{env_.window.appState, env_.window.projectService,
                                               env_.window.refreshService, env_.window.defaults, env_.prober,
                                               env_.window.openingLookups, env_.mountEvents};
    recent_ = new RecentProjectsViewModel(services, this);
    // Has to follow the assignment above, which gives the function that both models use.
    recent_->chooseRelinkLocation = model_->chooseRelinkLocation;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    home_ = new HomeView(*recent_, env_.window.appState, env_.window.defaults, env_.dialogs, env_.thumbnails,
                         [this] { openFolder(); }, true, this);
    column->addWidget(home_);
    // Made after the home view, so it stacks above it, and kept out of the layout, so resizeEvent
    // and setDropTargeted size it by hand.
    highlight_ = new DropHighlight(this);

    // Before the first show the request stays in the app state, and showEvent picks it up.
    connect(&env_.window.appState, &AppState::pendingProjectToOpenChanged, this, [this] {
        if (!shown_) return;
        if (const auto pending = env_.window.appState.pendingProjectToOpen()) model_->openProject(*pending, true);
    });
    // The zero timer lets the model finish its change before a dialog opens. With this as context,
    // a call still waiting is dropped when the view is destroyed.
    connect(model_, &ProjectPickerViewModel::alertsChanged, this, [this] { QTimer::singleShot(0, this, [this] { showAlerts(); }); });
    connect(&env_.window.appState, &AppState::removalFailedProjectNameChanged, this,
            [this] { QTimer::singleShot(0, this, [this] { showAlerts(); }); });
}

ProjectPickerWindowView::~ProjectPickerWindowView() {
    if (env_.launchRestore) env_.launchRestore->cancel();
}

void ProjectPickerWindowView::openFolder() {
    if (!env_.chooseFolder) return;
    QPointer<ProjectPickerWindowView> self(this);
    env_.chooseFolder(this, [self](std::optional<std::filesystem::path> folder) {
        // A cancelled chooser gives no folder, and nothing is opened.
        if (self && folder) self->model_->requestFolderOpen(*folder);
    });
}

void ProjectPickerWindowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later shows, such as after a restore from minimized, must not prepare the model or open the
    // pending project again.
    if (shown_) return;
    shown_ = true;
    // Preparation comes before the pending project is opened. With a launch decision present it is
    // left to that object.
    if (!env_.launchRestore) model_->prepareForDisplay();
    // A request already waiting reaches the model through the first value as well.
    if (const auto pending = env_.window.appState.pendingProjectToOpen()) model_->openProject(*pending, true);
    // An alert set before the view connected to the signals sent it nothing, so the first show
    // looks for one.
    showAlerts();
}

void ProjectPickerWindowView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimizing also sends a hide event, but the widget still counts as visible then, so the
    // launch decision goes on. It is cancelled when the window is really hidden.
    if (env_.launchRestore && !isVisible()) env_.launchRestore->cancel();
}

void ProjectPickerWindowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    highlight_->setGeometry(rect());
}

void ProjectPickerWindowView::setDropTargeted(bool targeted) {
    if (dropTargeted_ == targeted) return;
    dropTargeted_ = targeted;
    highlight_->setGeometry(rect());
    highlight_->setVisible(targeted);
    // Brings the frame above any sibling widget added since the constructor ran.
    highlight_->raise();
    home_->setDropTargeted(targeted);
}

void ProjectPickerWindowView::dragEnterEvent(QDragEnterEvent* event) {
    // Only drags that carry an existing folder are taken.
    if (!event->mimeData()->hasUrls() || existingFolderURLs(event->mimeData()->urls()).empty()) {
        // After an ignored enter Qt sends this widget no moves and no drop for the drag, which is
        // why dragMoveEvent accepts without checking again.
        event->ignore();
        return;
    }
    // Copy tells the drag's source that its folder stays where it is; a move could make the source
    // delete it.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    setDropTargeted(true);
}

void ProjectPickerWindowView::dragMoveEvent(QDragMoveEvent* event) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void ProjectPickerWindowView::dragLeaveEvent(QDragLeaveEvent* event) {
    QWidget::dragLeaveEvent(event);
    setDropTargeted(false);
}

void ProjectPickerWindowView::dropEvent(QDropEvent* event) {
    // A drop ends the drag without a leave event, so the highlight has to be taken away here.
    setDropTargeted(false);
    const auto folder = firstFolderURL(event->mimeData()->urls());
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // One drop opens at most one folder, even when several were dragged.
    if (folder) model_->openFolder(*folder);
}

void ProjectPickerWindowView::refresh() { showAlerts(); }

// The order of the blocks is the priority of the alerts. A kind whose flag is set is passed over,
// so a further call while its dialog is open can show the next kind.
void ProjectPickerWindowView::showAlerts() {
    QPointer<ProjectPickerWindowView> self(this);
    PickerDialogs& dialogs = env_.dialogs;
    const auto ok = std::vector<PickerAlertButton>{{QStringLiteral("OK"), PickerAlertButton::Role::cancel}};
    if (const auto& scan = model_->scanFailedAlert(); scan && !scanAlertShown_) {
        // Set before showAlert, because the handler clears it and may run before showAlert
        // returns.
        scanAlertShown_ = true;
        PickerAlert alert{scanFailureTitle(scan->failure), scanFailureMessage(scan->failure),
                          {{QStringLiteral("Relink Folder…"), PickerAlertButton::Role::normal},
                           {QStringLiteral("Remove Project"), PickerAlertButton::Role::destructive},
                           {QStringLiteral("OK"), PickerAlertButton::Role::cancel}}};
        // The button number is the position in the list above: 0 relinks, 1 removes, and 2 just
        // clears the alert.
        dialogs.showAlert(window(), alert, [self](int button) {
            if (!self) return;
            self->scanAlertShown_ = false;
            // The button acts on the alert's values; then the alert goes.
            if (button == 0) self->model_->relinkFromScanFailure();
            if (button == 1) self->model_->removeFromScanFailure();
            self->model_->clearScanFailedAlert();
        });
        return;
    }
    if (const auto& confirm = model_->removeProjectConfirmation(); confirm && !removeAlertShown_) {
        removeAlertShown_ = true;
        PickerAlert alert{QStringLiteral("Remove Project"), removeProjectMessage(confirm->projectName),
                          {{QStringLiteral("Remove"), PickerAlertButton::Role::destructive},
                           {QStringLiteral("Cancel"), PickerAlertButton::Role::cancel}}};
        dialogs.showAlert(window(), alert, [self](int button) {
            if (!self) return;
            self->removeAlertShown_ = false;
            // Any answer other than 0 counts as Cancel and drops the confirmation.
            if (button == 0) self->model_->confirmRemoval();
            else self->model_->clearRemoveProjectConfirmation();
        });
        return;
    }
    // This value lives in the app state and not in the model, hence its own signal connection in
    // the constructor and its own clear call.
    if (const auto& failed = env_.window.appState.removalFailedProjectName(); failed && !removalFailedShown_) {
        removalFailedShown_ = true;
        dialogs.showAlert(window(), PickerAlert{QStringLiteral("Remove Failed"), removalFailedMessage(*failed), ok},
                          [self](int) {
                              if (!self) return;
                              self->removalFailedShown_ = false;
                              self->env_.window.appState.clearRemovalFailedProjectName();
                          });
        return;
    }
    if (const auto& creation = model_->creationFailedAlert(); creation && !creationAlertShown_) {
        creationAlertShown_ = true;
        dialogs.showAlert(window(),
                          PickerAlert{QStringLiteral("Project Creation Failed"), creationFailureMessage(creation->failure), ok},
                          [self](int) {
                              if (!self) return;
                              self->creationAlertShown_ = false;
                              self->model_->clearCreationFailedAlert();
                          });
        return;
    }
    if (const auto& relink = model_->relinkFailedAlert(); relink && !relinkAlertShown_) {
        relinkAlertShown_ = true;
        dialogs.showAlert(window(), PickerAlert{QStringLiteral("Relink Failed"), relinkFailureMessage(relink), ok},
                          [self](int) {
                              if (!self) return;
                              self->relinkAlertShown_ = false;
                              self->model_->clearRelinkFailedAlert();
                          });
    }
}

}  // namespace vardel

#include "moc_project_picker_window_view.cpp"
