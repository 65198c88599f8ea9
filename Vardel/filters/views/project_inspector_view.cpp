/*
 * Stacks a tab bar, a hairline and a set of pages, and keeps the visible page in line with the
 * window's panel choice and selection. The view stores no choice of its own: a tab click calls
 * showSidePanel on the window, and the resulting change signal comes back through scheduleRefresh.
 * refresh then asks shownPanel which panel applies, updates the tabs and switches the page. The
 * pages are created once in the constructor and stay in the stack, so switching does not rebuild
 * them.
 */
#include "Vardel/filters/views/project_inspector_view.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/filters/views/filter_panel_view.h"
#include "Vardel/filters/views/inspector_tab_bar.h"
#include "Vardel/inspector/views/duplicates_panel_view.h"
#include "Vardel/inspector/duplicates_panel_view_model.h"
#include "Vardel/inspector/views/media_metadata_view.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/duplicate_service.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {
namespace {

// The content-unavailable state of the metadata tab.
QWidget* makeNoSelection(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->setSpacing(8);
    column->addStretch();
    auto* symbol = new QLabel(page);
    symbol->setPixmap(SymbolIcons::pixmap("info.circle", 40, symbolTintColor(SymbolTint::secondary, parent->palette()),
                                          parent->devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);
    auto* title = new QLabel(QStringLiteral("No Selection"), page);
    title->setFont(textFont(TextStyle::headline, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* description = new QLabel(QStringLiteral("Open an item to see and edit its metadata."), page);
    description->setFont(textFont(TextStyle::callout));
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    QPalette p = description->palette();
    p.setColor(QPalette::WindowText, symbolTintColor(SymbolTint::secondary, parent->palette()));
    description->setPalette(p);
    column->addWidget(description);
    column->addStretch();
    page->setAccessibleName(QStringLiteral("No Selection"));
    return page;
}

}  // namespace

ProjectInspectorView::ProjectInspectorView(ProjectWindowState& window, ServiceContainer& container,
                                           ShellDialogs* dialogs, QUndoStack* undoStack, QWidget* parent)
    : QWidget(parent), window_(&window) {
    namespace names = services;
    // The result can be null, which is why the duplicates set-up below tests project_ before it
    // attaches the model or reads the folder path.
    project_ = fetchProject(window.services().projectService, window.activeProjectID());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // shownPanel reads window_, which the initializer list has already set, so the right tab is
    // highlighted from the start.
    tabs_ = new InspectorTabBar(window, {SidePanel::filters, SidePanel::duplicates, SidePanel::metadata},
                                shownPanel(), [this](SidePanel panel) {
                                    // Asks the window and leaves the tabs alone; they follow when
                                    // the window reports its change.
                                    if (window_) window_->showSidePanel(panel);
                                },
                                this);
    column->addWidget(tabs_);
    divider_ = new QWidget(this);
    divider_->setFixedHeight(1);
    // The hairline is just the widget's background. Without auto-fill, the Window colour set by
    // paintDivider would not be painted.
    divider_->setAutoFillBackground(true);
    paintDivider();
    column->addWidget(divider_);
    pages_ = new QStackedWidget(this);
    column->addWidget(pages_, 1);

    filters_ = new FilterPanelView(window, project_, window.services().defaults, FeedClock::system(), pages_);
    pages_->addWidget(filters_);
    // A failure to make the duplicates panel must not take the whole inspector down. It is logged,
    // duplicates_ stays null, and refresh shows the placeholder page for that tab.
    try {
        duplicatesModel_ = new DuplicatesPanelViewModel(container.resolve<DuplicateService>(names::duplicateService),
                                                        container.resolve<LibraryAccess>(names::library).store,
                                                        FeedClock::system(), this);
        // Attached before the panel is built on the model, so the panel's constructor meets a
        // model that already has its project, if there is one.
        if (project_) duplicatesModel_->attach(window, project_);
        duplicates_ = new DuplicatesPanelView(*duplicatesModel_, pages_);
        pages_->addWidget(duplicates_);
        std::optional<std::filesystem::path> folder;
        if (project_ && project_->folderPath()) folder = std::filesystem::path(*project_->folderPath());
        // The inner try keeps a thumbnail failure apart from the outer one: the panel is already
        // in the stack at this point and goes on working without thumbnails.
        try {
            duplicates_->setThumbnails(std::make_shared<ServiceThumbnailTileSource>(
                                           container.resolve<ThumbnailService>(names::thumbnailService)),
                                       std::move(folder));
        } catch (const std::exception& e) {
            AppLogger::ui().error("The duplicates panel shows no thumbnails: {}", e.what());
        }
    } catch (const std::exception& e) {
        AppLogger::ui().error("The duplicates panel could not be made: {}", e.what());
    }
    metadata_ = new MediaMetadataView(window, container, dialogs, undoStack, pages_);
    pages_->addWidget(metadata_);
    // Serves two cases: the metadata tab with nothing selected, and the duplicates tab when its
    // panel could not be made.
    noSelection_ = makeNoSelection(pages_);
    pages_->addWidget(noSelection_);

    // The window announces a change before it stores it: the panel is chosen on the next turn.
    connect(&window, &ProjectWindowState::changed, this, &ProjectInspectorView::scheduleRefresh);
    // What the metadata tab shows depends on the selection as well, so a selection change has to
    // lead to a refresh too.
    connect(&window.selection(), &SelectionModel::shownChange, this, &ProjectInspectorView::scheduleRefresh);
    // The first page is chosen at once instead of waiting for a signal.
    refresh();
}

ProjectInspectorView::~ProjectInspectorView() = default;

void ProjectInspectorView::paintDivider() {
    QPalette p = divider_->palette();
    p.setColor(QPalette::Window, SharedColors::hairline(palette()));
    divider_->setPalette(p);
}

void ProjectInspectorView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // divider_ is null until the constructor has made it, and a palette change may come before
    // that.
    if (event->type() == QEvent::PaletteChange && divider_) paintDivider();
}

// Falls back in steps: the panel the window shows now, then the last one from its preferences, and
// metadata once the window state is gone.
SidePanel ProjectInspectorView::shownPanel() const {
    if (!window_) return SidePanel::metadata;
    if (const auto panel = window_->visibleSidePanel()) return *panel;
    return window_->preferences().lastPanel();
}

QWidget* ProjectInspectorView::shownContent() const { return pages_->currentWidget(); }

// Merges a burst of signals into one update: if three arrive in the same turn, the first posts the
// timer and the other two return here.
void ProjectInspectorView::scheduleRefresh() {
    if (refreshPosted_) return;
    refreshPosted_ = true;
    // Passing this as the context cancels the call if the view is destroyed before the timer
    // fires.
    QTimer::singleShot(0, this, [this] {
        // Cleared before refresh runs, so that a change announced during the refresh can post
        // another one instead of being dropped.
        refreshPosted_ = false;
        refresh();
    });
}

void ProjectInspectorView::refresh() {
    if (!window_) return;
    const SidePanel panel = shownPanel();
    tabs_->setSelection(panel);
    // setSelection moved the highlight only; this also brings badges and spoken labels up to date.
    tabs_->refresh();
    QWidget* page = metadata_;
    switch (panel) {
    case SidePanel::filters: page = filters_; break;
    case SidePanel::duplicates: page = duplicates_ ? static_cast<QWidget*>(duplicates_) : noSelection_; break;
    case SidePanel::metadata: {
        // The metadata editor follows the selection, one record or a batch.
        const SelectionModel& selection = window_->selection();
        // Either a single selected record or a non-empty set of IDs is enough to show the editor.
        const bool anything = selection.selectedMedia() || !selection.selectedMediaIDs().isEmpty();
        page = anything ? static_cast<QWidget*>(metadata_) : noSelection_;
        break;
    }
    }
    if (pages_->currentWidget() != page) pages_->setCurrentWidget(page);
}

}  // namespace vardel

#include "moc_project_inspector_view.cpp"
