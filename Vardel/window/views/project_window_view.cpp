#include "Vardel/window/views/project_window_view.h"

#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/filters/search_results_view_model.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/status_toast.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/window_dialog_presenter.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/live_media_record.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/views/folder_problem_views.h"
#include "Vardel/window/views/project_toolbar.h"
#include "Vardel/window/views/scan_views.h"
#include "Vardel/window/views/window_announcer.h"
#include "Vardel/window/views/window_focus_order.h"
#include "Vardel/window/views/window_title.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSplitter>
#include <QStackedWidget>
#include <QUndoStack>
#include <QVBoxLayout>

#include <algorithm>

namespace vardel {

// What the window's dialogs do when the user answers them.
class ViewDialogActions : public WindowDialogActions {
public:
    ViewDialogActions(ProjectWindowState& state, QUndoStack* undoStack) : state_(state), undoStack_(undoStack) {}
    QUuid activeProjectID() const override { return state_.activeProjectID(); }
    std::optional<std::string> mediaPath(const QUuid& id) const override {
        auto media = liveMediaRecord(state_.services().mediaService.context(), id);
        if (!media) return std::nullopt;
        return media->relativePath();
    }
    void requestRelink() override { state_.setRelinkRequested(true); }
    void removeProject(const QUuid& projectID) override { state_.services().projectService.removeProject(projectID); }
    void moveMediaToTrash(const std::vector<QUuid>& ids, const std::optional<QUuid>& keeperID, bool resolvingDuplicates) override {
        state_.trashConfirmedMedia(ids, keeperID, resolvingDuplicates);
    }
    void moveFolderToTrash(const std::string& subfolderPath, const QUuid& projectID) override {
        state_.trashConfirmedFolder(subfolderPath, projectID);
    }
    void applyFileMetadataRevert(const std::vector<QUuid>& ids, const MetadataFieldSet& fields) override {
        state_.revertToFileMetadata(state_.actionTargetMedia(QSet<QUuid>(ids.begin(), ids.end())), fields, undoStack_);
    }
    void confirmationClosed() override { state_.setActiveConfirmation(std::nullopt); }
    void alertClosed() override { state_.setActiveAlert(std::nullopt); }

private:
    ProjectWindowState& state_;
    QUndoStack* undoStack_;
};

namespace {

// The columns are parted by the look's hairline, painted from the palette at every paint. A style
// sheet on the splitter would put every widget of the window under the style sheet style, which
// keeps the palettes the widgets were first polished with: after a change of look their text and
// fields stayed in the old look's colours.
class HairlineHandle : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), SharedColors::hairline(appearanceOf(QApplication::palette())));
    }
};

class HairlineSplitter : public QSplitter {
public:
    using QSplitter::QSplitter;

protected:
    QSplitterHandle* createHandle() override { return new HairlineHandle(orientation(), this); }
    void changeEvent(QEvent* event) override {
        QSplitter::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
            for (int i = 0; i < count(); ++i)
                if (QSplitterHandle* h = handle(i)) h->update();
    }
};

// A plain stand-in for a part of the window that this build does not have.
QWidget* placeholder(const QString& name, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("placeholder"));
    widget->setAccessibleName(name);
    auto* column = new QVBoxLayout(widget);
    auto* label = new QLabel(name, widget);
    label->setAlignment(Qt::AlignCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setFont(textFont(TextStyle::callout));
    column->addWidget(label);
    return widget;
}

bool reduceMotion() { return accessibilityPreferences().reduceMotion(); }

}  // namespace

ProjectWindowView::ProjectWindowView(ProjectWindowViewSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)),
      model_(std::make_unique<ProjectViewModel>(setup_.state, setup_.model)) {
    setObjectName(QStringLiteral("projectWindowView"));
    setAutoFillBackground(true);
    project_ = fetchProject(setup_.state.services().projectService, setup_.state.activeProjectID());
    if (project_)
        if (auto* telemetry = setup_.state.services().telemetry ? setup_.state.services().telemetry() : nullptr)
            telemetry->projectOpened(setup_.state.activeProjectID());
    // The count of the window's query, kept current as the query and the library change.
    results_ = std::make_unique<SearchResultsViewModel>();
    connect(results_.get(), &SearchResultsViewModel::summaryChanged, this, &ProjectWindowView::resultSummaryChanged);
    results_->attach(setup_.state, project_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new HairlineSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    layout->addWidget(splitter_);

    sidebar_ = makePart(setup_.parts.sidebar, QStringLiteral("Sidebar"), splitter_);
    sidebar_->setMinimumWidth(sidebarMinimumWidth);
    sidebar_->setMaximumWidth(sidebarMaximumWidth);

    contentColumn_ = new QWidget(splitter_);
    contentColumn_->installEventFilter(this);
    auto* contentLayout = new QVBoxLayout(contentColumn_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    content_ = new QStackedWidget(contentColumn_);
    contentLayout->addWidget(content_);
    generatePage_ = placeholder(QStringLiteral("Generate"), content_);
    empty_ = new EmptyProjectView(*model_, content_);
    viewerPage_ = new QWidget(content_);
    auto* viewerColumn = new QVBoxLayout(viewerPage_);
    viewerColumn->setContentsMargins(0, 0, 0, 0);
    viewerColumn->setSpacing(0);
    viewer_ = makePart(setup_.parts.viewer, QStringLiteral("Viewer"), viewerPage_);
    auto* divider = new QFrame(viewerPage_);
    divider->setFrameShape(QFrame::HLine);
    filmstripDivider_ = divider;
    filmstrip_ = makePart(setup_.parts.filmstrip, QStringLiteral("Filmstrip"), viewerPage_);
    filmstrip_->setMinimumHeight(96);
    viewerColumn->addWidget(viewer_, 1);
    viewerColumn->addWidget(filmstripDivider_);
    viewerColumn->addWidget(filmstrip_);
    grid_ = makePart(setup_.parts.grid, QStringLiteral("Media Grid"), content_);
    for (QWidget* page : {generatePage_, static_cast<QWidget*>(empty_), viewerPage_, grid_}) content_->addWidget(page);

    inspector_ = makePart(setup_.parts.inspector, QStringLiteral("Inspector"), splitter_);
    if (setup_.parts.generateSection) {
        ProjectWindowPartContext context{setup_.state, setup_.container, model_->folder(), content_, setup_.undoStack,
                                         setup_.dialogs};
        context.sidebar = sidebar_;
        context.generateForm = &setup_.parts.generateForm;
        const GenerateSectionParts section = setup_.parts.generateSection(context);
        if (section.canvas) {
            content_->removeWidget(generatePage_);
            generatePage_->deleteLater();
            generatePage_ = section.canvas;
            content_->insertWidget(0, generatePage_);
        }
        generateSubtitle_ = section.subtitle;
        if (section.watchSubtitle) {
            QPointer<ProjectWindowView> self(this);
            section.watchSubtitle([self] {
                if (self) self->scheduleRefresh();
            });
        }
        // A history list that no sidebar took stays out of sight.
        if (section.history && section.history->parentWidget() == content_) section.history->hide();
        if (section.inspector) {
            generateInspector_ = section.inspector;
            generateInspector_->setParent(splitter_);
            generateInspector_->setMinimumWidth(inspectorMinimumWidth);
            generateInspector_->setMaximumWidth(inspectorMaximumWidth);
            generateInspector_->hide();
        }
    }
    if (setup_.parts.exporter) {
        ProjectWindowPartContext context{setup_.state, setup_.container, model_->folder(), this, setup_.undoStack,
                                         setup_.dialogs};
        setup_.parts.exporter(context);
    }
    if (setup_.parts.upscaler) {
        ProjectWindowPartContext context{setup_.state, setup_.container, model_->folder(), this, setup_.undoStack,
                                         setup_.dialogs};
        setup_.parts.upscaler(context);
    }
    inspector_->setMinimumWidth(inspectorMinimumWidth);
    inspector_->setMaximumWidth(inspectorMaximumWidth);
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(contentColumn_);
    splitter_->addWidget(inspector_);
    if (generateInspector_) splitter_->addWidget(generateInspector_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setStretchFactor(2, 0);
    if (generateInspector_) splitter_->setStretchFactor(3, 0);
    splitter_->setSizes({sidebarInitialWidth, 800, inspectorInitialWidth});

    bannerArea_ = new QWidget(contentColumn_);
    bannerArea_->setObjectName(QStringLiteral("bannerArea"));
    bannerArea_->setAttribute(Qt::WA_TranslucentBackground);
    bannerArea_->installEventFilter(this);
    bannerColumn_ = new QVBoxLayout(bannerArea_);
    bannerColumn_->setContentsMargins(16, 0, 16, 16);
    bannerColumn_->setSpacing(8);

    bannerTimer_.setSingleShot(true);
    connect(&bannerTimer_, &QTimer::timeout, this, [this] {
        if (banner_) model_->dismissScanResult(banner_->result());
    });
    toastTimer_.setSingleShot(true);
    connect(&toastTimer_, &QTimer::timeout, this, [this] {
        if (toast_) setup_.state.setStatusToast(std::nullopt);
    });
    if (setup_.undoStack)
        undoStackMoves_ = connect(setup_.undoStack, &QUndoStack::indexChanged, this, &ProjectWindowView::undoStackMoved);

    if (setup_.dialogs) {
        dialogActions_ = std::make_unique<ViewDialogActions>(setup_.state, setup_.undoStack);
        presenter_ = std::make_unique<WindowDialogPresenter>(*setup_.dialogs, *dialogActions_);
    }

    auto* toolbar = new ProjectToolbar(setup_.state, *model_, setup_.state.services().defaults, setup_.undoStack, this);
    toolbar_ = toolbar;
    // The toolbar stands in the shell window, outside this view: Tab from it goes on in the
    // window's order here.
    QPointer<ProjectWindowView> self(this);
    toolbar->focusStep = [self](bool next) { return self && self->stepFocus(next); };
    if (setup_.parts.taskItem) {
        ProjectWindowPartContext context{setup_.state, setup_.container, model_->folder(), toolbar, setup_.undoStack,
                                         setup_.dialogs};
        if (QWidget* item = setup_.parts.taskItem(context)) toolbar->setTaskItem(item);
    }
    announcer_ = std::make_shared<AccessibleAnnouncer>(this);
    isWindowActive = [this] { return window()->isActiveWindow(); };

    // The state announces a change before it makes it: the view looks on the next turn.
    connect(&setup_.state, &ProjectWindowState::changed, this, &ProjectWindowView::scheduleRefresh);
    connect(model_.get(), &ProjectViewModel::changed, this, &ProjectWindowView::scheduleRefresh);
    connect(&model_->scan(), &ScanProgressObserver::changed, this, &ProjectWindowView::scheduleRefresh);
    // A preview that shows this window's files follows its selection and its folder at once.
    const auto updatePreview = [this] {
        if (quickLook_) quickLook_->update();
    };
    connect(&setup_.state.selection(), &SelectionModel::shownChange, this, updatePreview);
    connect(&model_->folder(), &ProjectFolderObserver::changed, this, updatePreview);
    refresh();
}

ProjectWindowView::~ProjectWindowView() {
    disconnect(&setup_.state, nullptr, this, nullptr);
    // The preview never asks a window that is gone.
    delete quickLook_.data();
    // The window is going: nothing of it reacts to the detaching any more.
    model_->blockSignals(true);
    model_->scan().blockSignals(true);
    model_->folder().blockSignals(true);
    if (model_->isAppeared()) model_->disappear();
    if (sheet_) delete sheet_.data();
    disconnect(undoStackMoves_);
    // The toolbar shows this view's model but stands in the shell window, which would delete it
    // after the model is gone (its widgets, released, still asked the freed model for their state).
    if (toolbar_) delete toolbar_.data();
}

ProjectToolbar* ProjectWindowView::toolbar() const { return static_cast<ProjectToolbar*>(toolbar_.data()); }

QWidget* ProjectWindowView::makePart(const ProjectWindowPartFactory& factory, const QString& name, QWidget* parent) {
    if (factory) {
        ProjectWindowPartContext context{setup_.state, setup_.container, model_->folder(), parent, setup_.undoStack,
                                         setup_.dialogs};
        if (QWidget* part = factory(context)) return part;
    }
    return placeholder(name, parent);
}

FolderNotFoundSheet* ProjectWindowView::folderSheet() const { return sheet_.data(); }

std::shared_ptr<ProjectEntity> ProjectWindowView::project() const { return project_; }

int64_t ProjectWindowView::mediaCount() {
    if (!project_) return 0;
    return setup_.state.mediaCount(*project_);
}

void ProjectWindowView::appear() {
    if (appeared_) return;
    appeared_ = true;
    installQuickLook();
    const auto appearance = model_->appear(project_);
    model_->startInitialRefresh(appearance);
    refresh();
}

void ProjectWindowView::installQuickLook() {
    // The preview asks the window it serves (the top-level one) for the files of its selection,
    // resolved against the project folder; none while the folder is not resolved.
    QWidget* top = window();
    if (quickLook_ && quickLook_->window() == top) return;
    delete quickLook_.data();
    QPointer<ProjectWindowView> guard(this);
    quickLook_ = new QuickLookBridge(top, [guard]() -> std::vector<std::filesystem::path> {
        if (!guard) return {};
        return guard->setup_.state.selectionFileURLs(guard->model_->folder().folder());
    });
}

void ProjectWindowView::disappear() {
    if (!appeared_) return;
    appeared_ = false;
    model_->disappear();
}

void ProjectWindowView::scheduleRefresh() {
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshScheduled_ = false;
        refresh();
    });
}

void ProjectWindowView::refresh() {
    if (refreshing_) return;  // a change announced while refreshing is seen by this pass
    refreshing_ = true;
    serveRequests();
    updateContent();
    updateBanners();
    updateToast();
    updateSheet();
    updateDialogs();
    updateTitle();
    if (ProjectToolbar* bar = toolbar()) {
        bar->scanIndicator()->setActive(mediaCount() > 0 && model_->isScanning());
        bar->refresh();
    }
    refreshing_ = false;
}

void ProjectWindowView::serveRequests() {
    ProjectWindowState& state = setup_.state;
    if (state.relinkRequested()) {
        state.setRelinkRequested(false);  // served once: cleared before acting
        chooseRelinkFolder();
    }
}

void ProjectWindowView::updateContent() {
    ProjectWindowState& state = setup_.state;
    shownContent_ = contentKind(state, mediaCount());
    switch (shownContent_) {
    case ContentKind::generate: content_->setCurrentWidget(generatePage_); break;
    case ContentKind::empty: content_->setCurrentWidget(empty_); break;
    case ContentKind::viewer: content_->setCurrentWidget(viewerPage_); break;
    case ContentKind::library: content_->setCurrentWidget(grid_); break;
    }
    const bool filmstrip = state.isFilmstripVisible();
    filmstrip_->setVisible(filmstrip);
    filmstripDivider_->setVisible(filmstrip);
    const bool generate = shownContent_ == ContentKind::generate && generateInspector_;
    inspector_->setVisible(!generate && state.isSidePanelShown());
    if (generateInspector_) generateInspector_->setVisible(generate && state.isSidePanelShown());
}

void ProjectWindowView::fadeIn(QWidget* widget) {
    if (reduceMotion()) return;
    auto* effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(animationMilliseconds);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    connect(animation, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ProjectWindowView::updateBanners() {
    const auto& result = model_->lastScanResult();
    if (!result && banner_) {
        delete banner_;
        banner_ = nullptr;
        bannerTimer_.stop();
    } else if (result && (!banner_ || banner_->result().id != result->id)) {
        delete banner_;
        banner_ = new ScanBannerView(*result, [this] { model_->clearScanResult(); }, bannerArea_);
        bannerColumn_->insertWidget(0, banner_, 0, Qt::AlignHCenter);
        fadeIn(banner_);
        // A result with warnings stays until the user dismisses it.
        if (result->warnings.empty())
            bannerTimer_.start(bannerDismissMilliseconds);
        else
            bannerTimer_.stop();
    }
    const auto failure = model_->watcherFailure();
    if (failure != shownWatcherFailure_) {
        delete watcherBanner_;
        watcherBanner_ = nullptr;
        shownWatcherFailure_ = failure;
        if (failure) {
            watcherBanner_ = new WatcherFailureBanner(*failure, [this] { model_->retryWatching(); }, bannerArea_);
            bannerColumn_->addWidget(watcherBanner_, 0, Qt::AlignRight);
            fadeIn(watcherBanner_);
        }
    }
    const auto unwatched = model_->unwatchedFoldersNotice();
    if (unwatched != shownUnwatched_) {
        delete unwatchedBanner_;
        unwatchedBanner_ = nullptr;
        shownUnwatched_ = unwatched;
        if (unwatched) {
            unwatchedBanner_ = new UnwatchedFoldersBanner(*unwatched, [this] { model_->dismissUnwatchedFolders(); }, bannerArea_);
            bannerColumn_->addWidget(unwatchedBanner_, 0, Qt::AlignRight);
            fadeIn(unwatchedBanner_);
        }
    }
    bannerArea_->setVisible(banner_ || watcherBanner_ || unwatchedBanner_);
    placeOverlays();
}

void ProjectWindowView::updateToast() {
    const auto& toast = setup_.state.statusToast();
    if (!toast) {
        if (toast_) {
            delete toast_;
            toast_ = nullptr;
        }
        toastTimer_.stop();
        toastCommand_ = nullptr;
        return;
    }
    if (toast_ && toast_->toast().id == toast->id) return;
    delete toast_;
    toast_ = new StatusToastView(
        *toast, [this] { undoFromToast(); },
        [this](const StatusToast::ShownFile& file) {
            setup_.state.showInLibrary(LibraryFileReference::path(file.path.toStdString()), file.name.toStdString());
        },
        [this] { setup_.state.setStatusToast(std::nullopt); }, this);
    // The toast's undo belongs to the step that was on top when it appeared.
    toastCommand_ = nullptr;
    toastIndex_ = -1;
    if (toast->offersUndo && setup_.undoStack && setup_.undoStack->index() > 0) {
        toastIndex_ = setup_.undoStack->index();
        toastCommand_ = setup_.undoStack->command(toastIndex_ - 1);
    }
    toast_->show();
    fadeIn(toast_);
    placeOverlays();
    toastTimer_.start(toastMilliseconds);
}

void ProjectWindowView::undoFromToast() {
    QUndoStack* stack = setup_.undoStack;
    if (!stack || !toastCommand_) return;
    // Only the step this toast was made for: never another step that took its place.
    if (stack->index() != toastIndex_ || stack->command(toastIndex_ - 1) != toastCommand_) return;
    stack->undo();
}

void ProjectWindowView::undoStackMoved() {
    if (!toast_) return;
    QUndoStack* stack = setup_.undoStack;
    // The toast stays while its own step is the top one; an undo, a redo or a later step ends it.
    if (toastCommand_ && stack->index() == toastIndex_ && stack->command(toastIndex_ - 1) == toastCommand_) return;
    setup_.state.setStatusToast(std::nullopt);
}

void ProjectWindowView::updateSheet() {
    const bool shows = model_->isFolderBroken() && !isClosing_;
    if (shows && !sheet_) {
        sheet_ = new FolderNotFoundSheet([this] { closeProject(); }, [this] { chooseRelinkFolder(); }, window());
        if (window()->isVisible()) sheet_->open();
    } else if (!shows && sheet_) {
        sheet_->release();
        sheet_ = nullptr;
    } else if (shows && sheet_ && !sheet_->isVisible() && window()->isVisible()) {
        sheet_->open();
    }
}

void ProjectWindowView::closeProject() {
    isClosing_ = true;
    updateSheet();
    if (setup_.closeProject) setup_.closeProject();
}

void ProjectWindowView::chooseRelinkFolder() {
    if (!setup_.chooseFolder || !project_) return;
    QPointer<ProjectWindowView> guard(this);
    QWidget* over = sheet_ ? static_cast<QWidget*>(sheet_.data()) : window();
    setup_.chooseFolder(over, [guard](std::optional<std::filesystem::path> folder) {
        if (!guard || !folder) return;
        guard->model_->relink(guard->project_, *folder);
    });
}

void ProjectWindowView::updateDialogs() {
    if (!presenter_) return;
    ProjectWindowState& state = setup_.state;
    const auto& alert = state.activeAlert();
    if (alert && (!presentedAlert_ || *presentedAlert_ != *alert || presenter_->current() == 0)) {
        presentedAlert_ = alert;
        presenter_->showAlert(*alert);
    } else if (!alert) {
        presentedAlert_.reset();
    }
    const auto& confirmation = state.activeConfirmation();
    if (confirmation && (!presentedConfirmation_ || *presentedConfirmation_ != *confirmation)) {
        presentedConfirmation_ = confirmation;
        presenter_->showConfirmation(*confirmation);
    } else if (!confirmation) {
        presentedConfirmation_.reset();
    }
}

void ProjectWindowView::resultSummaryChanged(const SearchResultSummary& summary) {
    summary_ = summary;
    updateTitle();
    // A query still being counted shows no count, and a count is announced when it differs from
    // the last one a query gave.
    if (summary.counting) return;
    const QString text = countText(summary.matchCount, summary.totalCount);
    const bool changedText = text != countedText_;
    countedText_ = text;
    if (!changedText) return;
    if (summary.searchText.empty() && !summary.filtersActive) return;
    if (!isWindowActive || !isWindowActive()) return;
    if (announcer_) announcer_->announce(QStringLiteral("Showing ") + text);
}

void ProjectWindowView::updateTitle() {
    ProjectWindowState& state = setup_.state;
    const QString projectName = project_ ? QString::fromStdString(project_->name()) : QString();
    QString title;
    if (state.isGenerateSectionActive()) {
        const QStringList parts = window_title::folderComponents(state.selectedSubfolder());
        title = parts.isEmpty() ? projectName : parts.last();
        if (generateSubtitle_)
            if (const QString subtitle = generateSubtitle_(); !subtitle.isEmpty()) title += QStringLiteral(" — ") + subtitle;
    } else {
        std::optional<QString> name;
        if (auto view = state.openSavedViewEntity())
            name = QString::fromStdString(view->name());
        else if (auto collection = state.collections().activeCollection())
            name = QString::fromStdString(collection->name());
        const auto& scope = state.libraryScope();
        if (scope && name) {
            title = *name;
        } else if (!scope && !state.searchText().empty()) {
            title = QStringLiteral("Search Results");
        } else if (!scope) {
            const QStringList parts = window_title::folderComponents(state.selectedSubfolder());
            title = parts.isEmpty() ? projectName : parts.last();
        } else {
            title = !scope->isCollection() ? QStringLiteral("All Files") : QStringLiteral("Collection");
        }
        std::shared_ptr<MediaEntity> media = state.selection().selectedMedia();
        if (!media) media = state.selection().firstSelectedMedia();
        std::optional<QString> fallback;
        if (summary_ && !summary_->counting && (!summary_->searchText.empty() || summary_->filtersActive))
            fallback = countText(summary_->matchCount, summary_->totalCount);
        std::optional<QString> fileName;
        std::optional<std::pair<int, int>> position, size;
        if (media && !media->isDeleted()) {
            const std::string path = media->relativePath();
            fileName = QString::fromStdString(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
            if (const auto at = state.selection().displayPosition(media->id()))
                position = std::pair<int, int>(static_cast<int>(*at), static_cast<int>(state.selection().displayOrder().size()));
            size = std::pair<int, int>(static_cast<int>(media->width()), static_cast<int>(media->height()));
        }
        const QString subtitle = window_title::subtitle(static_cast<int>(state.selection().selectedMediaIDs().size()),
                                                        fileName, position, size, fallback);
        if (!subtitle.isEmpty()) title += QStringLiteral(" — ") + subtitle;
    }
    if (title == title_) return;
    title_ = title;
    if (window() != this) window()->setWindowTitle(title);
    Q_EMIT titleChanged(title);
}

bool ProjectWindowView::eventFilter(QObject* watched, QEvent* event) {
    // A banner that grew (its details shown) is placed again.
    if (watched == bannerArea_ && event->type() == QEvent::LayoutRequest) QTimer::singleShot(0, this, &ProjectWindowView::placeOverlays);
    // The banner's band above the Generate canvas has the canvas's own background.
    if (watched == contentColumn_ && event->type() == QEvent::Paint && generateBannerBand_ > 0) {
        QPainter painter(contentColumn_);
        painter.fillRect(QRect(0, 0, contentColumn_->width(), generateBannerBand_),
                         SharedColors::appBackground(contentColumn_->palette()));
    }
    return QWidget::eventFilter(watched, event);
}

void ProjectWindowView::changeEvent(QEvent* event) { QWidget::changeEvent(event); }

std::vector<QWidget*> ProjectWindowView::tabStops() const {
    return windowTabStops({toolbar(), sidebar_, contentColumn_, toast_, inspector_, generateInspector_.data()});
}

bool ProjectWindowView::stepFocus(bool next) {
    QWidget* target = neighbourStop(tabStops(), QApplication::focusWidget(), next);
    if (!target) return false;
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool ProjectWindowView::focusNextPrevChild(bool next) { return stepFocus(next) || QWidget::focusNextPrevChild(next); }

void ProjectWindowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlays();
}

void ProjectWindowView::placeOverlays() {
    // In Generate the banner stands in a band of its own above the canvas: the canvas keeps its
    // bottom edge for the running job's bar and Cancel, and the banner covers no result.
    int band = 0;
    if (!bannerArea_->isHidden() && shownContent_ == ContentKind::generate) {
        if (auto* layout = bannerArea_->layout()) layout->activate();
        const int width = std::min(contentColumn_->width(), std::max(bannerArea_->sizeHint().width(), 360));
        const int height = bannerArea_->heightForWidth(width) > 0 ? bannerArea_->heightForWidth(width)
                                                                  : bannerArea_->sizeHint().height();
        // The area's own bottom margin stands below the banner.
        band = bannerTopMargin + height;
    }
    if (band != generateBannerBand_) {
        generateBannerBand_ = band;
        contentColumn_->layout()->setContentsMargins(0, band, 0, 0);
        contentColumn_->update();
    }
    if (!bannerArea_->isHidden()) {
        if (auto* layout = bannerArea_->layout()) layout->activate();
        const QSize hint = bannerArea_->sizeHint();
        const int width = std::min(contentColumn_->width(), std::max(hint.width(), 360));
        const int height = bannerArea_->heightForWidth(width) > 0 ? bannerArea_->heightForWidth(width) : hint.height();
        // The Generate section's canvas keeps its bottom edge for the running job's bar and Cancel.
        const int top = shownContent_ == ContentKind::generate ? bannerTopMargin : contentColumn_->height() - height;
        bannerArea_->setGeometry((contentColumn_->width() - width) / 2, top, width, height);
        bannerArea_->raise();
    }
    if (toast_) {
        const QSize hint = toast_->sizeHint();
        const int width = std::min(hint.width(), std::max(this->width() - 32, 0));
        toast_->setGeometry((this->width() - width) / 2, this->height() - hint.height(), width, hint.height());
        toast_->raise();
    }
}

}  // namespace vardel

#include "moc_project_window_view.cpp"
