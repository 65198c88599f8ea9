// Sections, side panels, tile size, zoom, sorting, action targets and command gates of the project
// window state.

#include "Vardel/app/base/component_settings.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QMouseEvent>
#include <QTimer>

namespace vardel {

// Read from the stored defaults on each call, so the other methods here do not depend on a copy
// that could go stale.
bool ProjectWindowState::isGenerationVisible() const { return window_settings::isGenerationVisible(services_.defaults); }

bool ProjectWindowState::isGenerateSectionActive() const {
    return isGenerationVisible() && section_ == AppSection::generate;
}

// Hidden generation makes the library active whatever section_ holds, so a stored generate section
// has no effect while generation is hidden.
bool ProjectWindowState::isLibrarySectionActive() const {
    return !isGenerationVisible() || section_ == AppSection::library;
}

void ProjectWindowState::showSection(AppSection section) {
    if (section_ == section) return;
    setSection(section);
}

bool ProjectWindowState::panelAnimation() const { return !accessibilityPreferences().reduceMotion(); }

// Sets the section and the tab first, then opens the form if it is closed. A form already open
// changes tab without touching the animation flag.
void ProjectWindowState::showGeneratePanel(GeneratePanelTab tab) {
    showSection(AppSection::generate);
    setGeneratePanel(tab);
    if (!isGenerationFormShown_) {
        animatesLastPanelChange_ = panelAnimation();
        setGenerationFormShown(true);
    }
}

// While the generate section is active no side panel is reported, but activePanel_ keeps its value
// and shows again on return to the library.
std::optional<SidePanel> ProjectWindowState::visibleSidePanel() const {
    if (isGenerateSectionActive()) return std::nullopt;
    return activePanel_;
}

// The question depends on the section: in the generate section it is about the generation form,
// elsewhere about activePanel_.
bool ProjectWindowState::isSidePanelShown() const {
    if (isGenerateSectionActive()) return isGenerationFormShown_;
    return activePanel_.has_value();
}

// Animation needs both the caller's wish and a system that does not ask for reduced motion. The
// flag is set before the panel, so code reacting to the panel change reads the matching value.
void ProjectWindowState::setPanel(const std::optional<SidePanel>& panel, bool animated) {
    animatesLastPanelChange_ = animated && panelAnimation();
    setActivePanel(panel);
}

// The section is changed before isSidePanelShown is asked; the other way round, the answer could
// describe the generation form instead of the side panel.
void ProjectWindowState::showSidePanel(SidePanel panel) {
    // Tests section_ itself and not isGenerateSectionActive, so a generate section left over while
    // generation is hidden is also replaced.
    if (section_ == AppSection::generate) showSection(AppSection::library);
    // One panel taking the place of another switches without animation.
    setPanel(panel, !isSidePanelShown());
}

// Toggles whatever the active section shows at its side: the generation form in the generate
// section, otherwise the side panel, which reopens on the last panel held in the preferences.
void ProjectWindowState::toggleSidePanel() {
    if (isGenerationVisible() && section_ == AppSection::generate) {
        animatesLastPanelChange_ = panelAnimation();
        setGenerationFormShown(!isGenerationFormShown_);
        return;
    }
    if (!activePanel_) {
        showSidePanel(preferences().lastPanel());
        return;
    }
    setPanel(std::nullopt, true);
}

void ProjectWindowState::toggleSidePanel(SidePanel panel) {
    // In the generate section visibleSidePanel is absent and so differs from every panel. The call
    // then goes to the library and shows the panel, even if activePanel_ already held it.
    if (visibleSidePanel() != panel) {
        showSidePanel(panel);
        return;
    }
    setPanel(std::nullopt, true);
}

// Does not go through setPanel, so the animation flag keeps the value of the previous change.
void ProjectWindowState::hideSidePanel() { setActivePanel(std::nullopt); }

// Snaps the size before storing it, so the window and the saved default hold the same value and
// callers may pass any raw sum.
void ProjectWindowState::setGridTileSize(double size) {
    Q_EMIT changed();
    gridTileSize_ = window_rules::snappedTileSize(size);
    services_.defaults.setValue(window_settings::gridTileSizeKey, gridTileSize_);
}

// With no media open, zooming resizes the grid tiles by one step; with media open it changes the
// viewer zoom and leaves the tiles alone.
void ProjectWindowState::zoomIn() {
    if (!selection_->selectedMedia())
        setGridTileSize(gridTileSize_ + window_rules::tileSizeStep);
    else
        setViewerZoom(window_rules::zoomedIn(viewerZoom_));
}

void ProjectWindowState::zoomOut() {
    if (!selection_->selectedMedia())
        setGridTileSize(gridTileSize_ - window_rules::tileSizeStep);
    else
        setViewerZoom(window_rules::zoomedOut(viewerZoom_));
}

// Any mode other than fit returns to fit. The zoom goes back to 1.0 in both directions, so a
// factor chosen for one mode is not carried into the other.
void ProjectWindowState::toggleOriginalSize() {
    setMediaScalingMode(mediaScalingMode_ == MediaScalingMode::fit ? MediaScalingMode::originalSize
                                                                    : MediaScalingMode::fit);
    setViewerZoom(1.0);
}

// On leaving select mode with media open, the selection shrinks to that media. Without open media
// the selected ids stay as they are.
void ProjectWindowState::toggleListSelectMode() {
    setListSelectMode(!isListSelectMode_);
    if (isListSelectMode_) return;
    if (const auto& open = selection_->selectedMedia()) selection_->select(open->id());
}

void ProjectWindowState::toggleFilmstrip() {
    Q_EMIT changed();
    isFilmstripVisible_ = !isFilmstripVisible_;
    services_.defaults.setBool(window_settings::filmstripVisibleKey, isFilmstripVisible_);
}

// Choosing the current field again reverses the direction; a new field starts in its own default
// direction, whatever the previous one used.
void ProjectWindowState::sortBy(MediaSortField field) {
    if (field == sortField_) {
        setSortAscending(!sortAscending_);
        return;
    }
    setSortField(field);
    setSortAscending(window_rules::defaultSortAscending(field));
}

bool ProjectWindowState::hasSelection() const {
    return selection_->selectedMedia() || !selection_->selectedMediaIDs().isEmpty();
}

// The focused compare tile is passed along with the selection, so the targets can be fewer than
// the selected ids. Commands should ask here and not read the selection themselves.
QSet<QUuid> ProjectWindowState::actionTargetIDs() const {
    return window_rules::actionTargetIDs(focusedCompareTileID_, selection_->selectedMedia() != nullptr,
                                         selection_->selectedMediaIDs());
}

// A single target is looked up in memory first, and the store is asked only if that finds nothing
// or there are several targets.
std::vector<std::shared_ptr<MediaEntity>> ProjectWindowState::actionTargetEntities() const {
    const QSet<QUuid> ids = actionTargetIDs();
    if (ids.size() == 1) {
        const QUuid id = *ids.begin();
        std::shared_ptr<MediaEntity> found;
        // The browser's lookup has precedence. If it is set but finds nothing, the resolver is not
        // tried and the fetch below takes over.
        if (browserMediaLookup_)
            found = browserMediaLookup_(id);
        else if (selection_->mediaResolver())
            found = selection_->mediaResolver()(id);
        if (found) return {found};
    }
    return services_.mediaService.fetchMedia(std::vector<QUuid>(ids.begin(), ids.end()));
}

// Asks for focus only in answer to a left button press or release; a null event or any other kind
// is ignored.
void ProjectWindowState::requestBrowserFocus(const QEvent* currentEvent) {
    if (!currentEvent) return;
    const auto type = currentEvent->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease) return;
    // The type check above is what makes this cast valid, so it must stay ahead of it.
    if (static_cast<const QMouseEvent*>(currentEvent)->button() != Qt::LeftButton) return;
    // The zero delay lets the current event finish before focus is requested. Passing this as the
    // context drops the call if the window state is destroyed first, and the counter is read when
    // the timer fires.
    QTimer::singleShot(0, this, [this] { setBrowserFocusRequest(browserFocusRequest_ + 1); });
}

window_rules::Gates ProjectWindowState::gates() const {
    window_rules::GateInputs in;
    in.librarySectionActive = isLibrarySectionActive();
    const auto& open = selection_->selectedMedia();
    in.hasOpenMedia = open != nullptr;
    // No open media counts as an image, so this input is false only for open media of another
    // kind.
    in.openMediaIsImage = !open || open->mediaKind() == MediaKind::image;
    in.selectedCount = static_cast<int>(selection_->selectedMediaIDs().size());
    in.layout = browsingLayout_;
    in.gridTileSize = gridTileSize_;
    in.hasSelectedFolderPath = selectedFolderPath_.has_value();
    return window_rules::gates(in);
}

std::set<ToolbarItemID> ProjectWindowState::unavailableToolbarItems() const {
    window_rules::ToolbarInputs in;
    in.generationVisible = isGenerationVisible();
    in.section = section_;
    in.hasSelection = hasSelection();
    in.hasOpenMedia = selection_->selectedMedia() != nullptr;
    return window_rules::unavailableToolbarItems(in);
}

bool ProjectWindowState::isTaskItemShown() const {
    // The task item follows upscales as well as generations, so it does not need generation to
    // be visible: it shows with work in the library section, or whenever generation is hidden.
    return hasTaskWork_ && isLibrarySectionActive();
}

// Returns early on an unchanged value, so changed() is emitted only when the task state really
// turns.
void ProjectWindowState::setHasTaskWork(bool has) {
    if (has == hasTaskWork_) return;
    hasTaskWork_ = has;
    Q_EMIT changed();
}

// Uses the hasWork given by the caller, not the hasTaskWork_ kept for the task item.
bool ProjectWindowState::isGenerationProgressAvailable(bool hasWork) const {
    return window_rules::isGenerationProgressAvailable(hasWork, isGenerationVisible(), section_);
}

}  // namespace vardel
