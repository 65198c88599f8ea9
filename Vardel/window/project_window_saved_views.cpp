// The saved-view members of the project window state.

#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

const std::optional<SavedViewPrompt>& ProjectWindowState::savedViewPrompt() const { return savedViews_->prompt(); }

bool ProjectWindowState::isQueryNarrowed() const {
    if (!isLibrarySectionActive() || selection_->selectedMedia()) return false;
    return !searchText_.empty() || !filterState_.isEmpty();
}

std::shared_ptr<SavedViewEntity> ProjectWindowState::openSavedViewEntity() const {
    const auto& id = savedViews_->openID();
    return id ? savedViews_->find(*id) : nullptr;
}

void ProjectWindowState::openSavedView(const QUuid& id) {
    if (!savedViews_->belongsToProject(id)) return;
    pendingSelectedMediaID_.reset();
    selection_->setSelectedMedia(nullptr);
    selection_->setSelectedMediaIDs({});
    queryModel_->isBatching = true;
    setLibraryScope(LibraryScope::all());
    savedViews_->open(id);
    queryModel_->isBatching = false;
    queryModel_->hostQueryDidChange();
}

void ProjectWindowState::applySavedViewQuery(const SavedViewQuery& query) {
    queryModel_->isRestoring = true;
    setSearchText(query.searchText);
    setFilterState(query.filterState);
    setSortField(query.sortField);
    setSortAscending(query.sortAscending);
    queryModel_->isRestoring = false;
}

void ProjectWindowState::closeSavedViewKeepingQuery() {
    if (!savedViews_->closeKeepingQuery()) return;
    // The view's query stays in the window and becomes the project's remembered sort and filter.
    const WindowPreferences prefs = preferences();
    const auto& stash = queryModel_->stashedQuery();
    prefs.setFilterState(stash ? stash->filterState : filterState_);
    prefs.setSortField(sortField_);
    prefs.setSortAscending(sortAscending_);
}

}  // namespace vardel
