// Moving a project window between what it browses and what it shows.

#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/browsing_query_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

namespace {

// Turns an empty folder path into an absent one, so that two records without a folder compare
// equal however it was stored.
std::optional<std::string> folderOf(const MediaEntity& media) {
    auto folder = media.folderRelativePath();
    if (folder && folder->empty()) return std::nullopt;
    return folder;
}

}  // namespace

// Switches to a library scope with nothing selected or open. The pending media id is dropped as
// well, so that an earlier request to open something does not carry over into the new scope.
void ProjectWindowState::selectScope(const LibraryScope& scope) {
    pendingSelectedMediaID_.reset();
    selection_->setSelectedMedia(nullptr);
    selection_->setSelectedMediaIDs({});
    // Closing the saved views and setting the scope both happen while batching is on; the single
    // hostQueryDidChange call at the end then covers them together. It has to come after
    // isBatching is switched off.
    queryModel_->isBatching = true;
    savedViews_->close();
    setLibraryScope(scope);
    queryModel_->isBatching = false;
    queryModel_->hostQueryDidChange();
}

// The folder counterpart of selectScope: it also clears the selection and batches the query
// change, but removes the library scope before setting the subfolder. An absent path means that no
// subfolder is chosen.
void ProjectWindowState::showSubfolder(const std::optional<std::string>& path) {
    pendingSelectedMediaID_.reset();
    selection_->setSelectedMedia(nullptr);
    selection_->setSelectedMediaIDs({});
    queryModel_->isBatching = true;
    savedViews_->close();
    setLibraryScope(std::nullopt);
    setSelectedSubfolder(path);
    queryModel_->isBatching = false;
    queryModel_->hostQueryDidChange();
}

// Returns from the viewer to the list with the closed media as the selection. The shared pointer
// is copied, so the record stays alive while the selection lets go of it.
void ProjectWindowState::closeOpenMedia() {
    const auto open = selection_->selectedMedia();
    if (!open) return;
    const QUuid id = open->id();
    setLastBrowsedMediaID(id);
    pendingSelectedMediaID_.reset();
    selection_->setSelectedMedia(nullptr);
    // Comes after the open media is cleared, so the item just viewed is selected without being
    // open.
    selection_->select(id);
    setListSelectMode(false);
}

// A search still waiting for its typing delay is run at once, so that focus goes to results for
// the current text. Both counters rise on every call, which lets two calls in a row count as two
// requests.
void ProjectWindowState::focusResults() {
    if (queryModel_->isSearchDelayPending()) queryModel_->hostQueryDidChange();
    Q_EMIT changed();
    ++resultsFocusRequest_;
    ++browserFocusRequest_;
}

void ProjectWindowState::openFirstSelected() {
    const auto first = selection_->firstSelectedMedia();
    if (!first) return;
    pendingSelectedMediaID_ = first->id();
    selection_->select(first->id(), first);
    showFolder(*first);
}

// Follows the media to its folder only while browsing folders; within a library scope the
// subfolder stays as it was.
void ProjectWindowState::showFolder(const MediaEntity& media) {
    if (libraryScope_) return;
    setSelectedSubfolder(folderOf(media));
}

// Opens several selected media side by side. Outside a library scope only those in the folder of
// the first live one take part: folders a, a, b compare the first two and drop the third from the
// selection, while a, b, b leave one candidate and fall back to openFirstSelected.
void ProjectWindowState::compareSelection() {
    std::vector<std::shared_ptr<MediaEntity>> records;
    for (auto& media : selection_->selectedMediaInDisplayOrder())
        if (isLive(media.get())) records.push_back(std::move(media));
    if (records.empty()) return;
    const auto first = records.front();
    std::vector<std::shared_ptr<MediaEntity>> candidates;
    if (libraryScope_) {
        candidates = records;
    } else {
        const auto folder = folderOf(*first);
        for (const auto& media : records)
            if (folderOf(*media) == folder) candidates.push_back(media);
    }
    if (candidates.size() < 2) {
        openFirstSelected();
        return;
    }
    if (auto* t = telemetry()) t->recordFeatureUse(TelemetryFeature::compare);
    pendingSelectedMediaID_ = first->id();
    QSet<QUuid> ids;
    for (const auto& media : candidates) ids.insert(media->id());
    // Anchor, open media and selected ids change in one batch, so they are not announced as three
    // separate steps. The ids are moved out inside the body, which can therefore run only once.
    selection_->performBatch([&] {
        selection_->setSelectionAnchorID(first->id());
        selection_->setSelectedMedia(first);
        selection_->setSelectedMediaIDs(std::move(ids));
    });
    showFolder(*first);
}

// The first selected media is remembered before the layout changes; with nothing selected, the
// remembered id is cleared.
void ProjectWindowState::setBrowsingLayout(BrowsingLayout layout) {
    if (layout == browsingLayout_) return;
    const auto first = selection_->firstSelectedMedia();
    setLastBrowsedMediaID(first ? std::optional<QUuid>(first->id()) : std::nullopt);
    setBrowsingLayoutValue(layout);
}

bool ProjectWindowState::isBrowsingNarrowed() const {
    return selection_->selectedMedia() || libraryScope_ || (selectedSubfolder_ && !selectedSubfolder_->empty());
}

// Undoes one level of narrowing per call: first the open media, then the library scope, and last
// one folder level.
void ProjectWindowState::navigateBack() {
    if (selection_->selectedMedia()) {
        closeOpenMedia();
        return;
    }
    if (libraryScope_) {
        showSubfolder(selectedSubfolder_);
        return;
    }
    std::optional<std::string> parent;
    if (selectedSubfolder_) {
        const auto slash = selectedSubfolder_->rfind('/');
        // From "a/b/c" the last slash is at 3, which gives "a/b". From "a" there is no slash, so
        // the parent is absent and no subfolder remains chosen.
        if (slash != std::string::npos && slash > 0) parent = selectedSubfolder_->substr(0, slash);
    }
    showSubfolder(parent);
}

// Stepping needs a single open item that is itself displayed, and at least one other to go to. Two
// or more selected ids, as in a comparison, rule it out.
bool ProjectWindowState::canStepInViewer() const {
    const auto& open = selection_->selectedMedia();
    return open && selection_->selectedMediaIDs().size() <= 1 && selection_->displayOrder().size() >= 2 &&
           selection_->displayPosition(open->id()).has_value();
}

std::optional<std::filesystem::path> ProjectWindowState::fileURL(const MediaEntity& media,
                                                                 const std::filesystem::path& folder) const {
    if (!isLive(&media)) return std::nullopt;
    // A stored path that leads out of the project folder ("..", an absolute path, a link out of
    // it) names no file of this project.
    const std::string path = media.relativePath();
    if (path.empty()) return std::nullopt;
    return containedURLForRelativePath(folder, path);
}

// Open media stands alone: if it has no usable file the list is empty, and the selection is not
// tried in its place.
std::vector<std::filesystem::path> ProjectWindowState::selectionFileURLs(
    const std::optional<std::filesystem::path>& folder) const {
    std::vector<std::filesystem::path> urls;
    if (!folder) return urls;
    if (const auto& open = selection_->selectedMedia()) {
        if (auto url = fileURL(*open, *folder)) urls.push_back(std::move(*url));
        return urls;
    }
    for (const auto& media : selection_->selectedMediaInDisplayOrder())
        if (auto url = media ? fileURL(*media, *folder) : std::nullopt) urls.push_back(std::move(*url));
    return urls;
}

// Differs from selectionFileURLs only when media is open with two or more selected. The files are
// then those of the action targets.
std::vector<std::filesystem::path> ProjectWindowState::actionTargetFileURLs(
    const std::optional<std::filesystem::path>& folder) const {
    if (!folder) return {};
    if (!selection_->selectedMedia() || selection_->selectedMediaIDs().size() <= 1) return selectionFileURLs(folder);
    const QSet<QUuid> targets = actionTargetIDs();
    std::vector<std::filesystem::path> urls;
    // Walks the display order and tests membership, because a QSet has no order of its own to rely
    // on.
    for (const auto& media : selection_->selectedMediaInDisplayOrder())
        if (media && targets.contains(media->id()))
            if (auto url = fileURL(*media, *folder)) urls.push_back(std::move(*url));
    return urls;
}

}  // namespace vardel
