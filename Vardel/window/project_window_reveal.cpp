// Bringing media into view in a project window's library, and library images to its generation
// panel.

#include "Vardel/fileops/media_service.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/new_media_badges.h"
#include "Vardel/window/live_media_record.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

namespace {

// An empty folder path becomes absent, so it compares equal to a selectedSubfolder_ that is not
// set.
std::optional<std::string> folderOf(const MediaEntity& media) {
    auto folder = media.folderRelativePath();
    if (folder && folder->empty()) return std::nullopt;
    return folder;
}

bool ofProject(MediaEntity& media, const QUuid& projectID) {
    auto project = media.project();
    return project && project->id() == projectID;
}

}  // namespace

// Selects exactly these ids in the library. If even one of them is not displayed, the whole
// request goes to revealMedia, which may change folder or select only part of them.
void ProjectWindowState::selectMedia(const std::vector<QUuid>& ids) {
    showSection(AppSection::library);
    const QSet<QUuid> wanted(ids.begin(), ids.end());
    // An empty request, or one equal to the present selection, changes nothing beyond the section.
    if (wanted.isEmpty() || wanted == selection_->selectedMediaIDs()) return;
    const auto& order = selection_->displayOrder();
    const bool allShown = std::all_of(wanted.begin(), wanted.end(),
                                      [&](const QUuid& id) { return selection_->displayPosition(id).has_value(); });
    if (!allShown) {
        revealMedia(services_.mediaService.fetchMedia(ids), false);
        return;
    }
    // The anchor is kept while it is among the wanted ids; otherwise the first wanted id in
    // display order takes its place.
    std::optional<QUuid> anchor = selection_->selectionAnchorID();
    if (!anchor || !wanted.contains(*anchor)) {
        anchor.reset();
        for (const QUuid& id : order)
            if (wanted.contains(id)) {
                anchor = id;
                break;
            }
    }
    // Two levels of absence: no outer value leaves the open media alone, while an outer value
    // holding null closes it.
    std::optional<std::shared_ptr<MediaEntity>> replacement;
    if (const auto& open = selection_->selectedMedia(); open && !wanted.contains(open->id()))
        replacement = anchor ? liveMediaRecord(services_.mediaService.context(), *anchor) : nullptr;
    selection_->performBatch(false, [&] {
        selection_->setSelectionAnchorID(anchor);
        if (replacement) selection_->setSelectedMedia(*replacement);
        selection_->setSelectedMediaIDs(wanted);
    });
}

// The outer optional says whether to change folder, the inner one which folder, where absent means
// none. A search text, media from several folders, or a folder already being browsed all give no
// change.
std::optional<std::optional<std::string>> ProjectWindowState::revealFolder(
    const std::vector<std::shared_ptr<MediaEntity>>& media) const {
    std::set<std::optional<std::string>> folders;
    for (const auto& item : media) folders.insert(folderOf(*item));
    if (!searchText_.empty() || folders.size() != 1) return std::nullopt;
    const auto& folder = *folders.begin();
    if (folder == selectedSubfolder_) return std::nullopt;
    return folder;
}

// Selects those of the given media that are in view. If none is, it moves to their common folder
// and selects them all there; with no such folder the selection stays as it was.
void ProjectWindowState::revealMedia(const std::vector<std::shared_ptr<MediaEntity>>& media, bool afterMove) {
    showSection(AppSection::library);
    std::vector<std::shared_ptr<MediaEntity>> candidates;
    const BrowsingQuery query = currentQuery();
    for (const auto& item : media) {
        if (!item || !isLive(item.get()) || !ofProject(*item, activeProjectID_)) continue;
        // After a move, media the current query does not match are left out, since they would not
        // appear even in the right folder.
        if (afterMove && !query.matches(*item)) continue;
        candidates.push_back(item);
    }
    if (candidates.empty()) return;

    const std::string search = searchText_;
    const auto browsed = selectedSubfolder_;
    std::vector<std::shared_ptr<MediaEntity>> visible;
    for (const auto& item : candidates) {
        // After a move the folder of the record decides and not its display position. While
        // searching, every remaining candidate counts as shown. With "b" browsed and no search, a
        // file moved into "a" is not shown, so the folder step below takes over.
        const bool shown = afterMove ? (!search.empty() || folderOf(*item) == browsed)
                                     : selection_->displayPosition(item->id()).has_value();
        if (shown) visible.push_back(item);
    }
    std::vector<std::shared_ptr<MediaEntity>> targets;
    std::optional<std::optional<std::string>> folderChange;
    if (!visible.empty()) {
        targets = visible;
    } else {
        folderChange = revealFolder(candidates);
        if (!folderChange) return;
        targets = candidates;
    }

    QSet<QUuid> ids;
    for (const auto& item : targets) ids.insert(item->id());
    std::optional<QUuid> anchor = selection_->selectionAnchorID();
    if (!anchor || !ids.contains(*anchor)) {
        anchor.reset();
        for (const QUuid& id : selection_->displayOrder())
            if (ids.contains(id)) {
                anchor = id;
                break;
            }
        // When the folder is about to change, none of the targets need be displayed yet, so the
        // first one serves as anchor.
        if (!anchor) anchor = targets.front()->id();
    }
    const auto open = selection_->selectedMedia();
    std::optional<std::shared_ptr<MediaEntity>> replacement;
    // Open media outside the targets gives way to the anchor's record. The anchor is one of the
    // target ids by now, so the search finds it.
    if (open && !ids.contains(open->id())) {
        std::shared_ptr<MediaEntity> found;
        for (const auto& item : targets)
            if (item->id() == *anchor) {
                found = item;
                break;
            }
        replacement = found;
    }
    // Set before the folder changes, and only if media is open: it names the media meant to be
    // open afterwards, either the same one or the anchor.
    if (folderChange && open) pendingSelectedMediaID_ = ids.contains(open->id()) ? open->id() : *anchor;
    selection_->performBatch(false, [&] {
        selection_->setSelectionAnchorID(anchor);
        if (replacement) selection_->setSelectedMedia(*replacement);
        selection_->setSelectedMediaIDs(ids);
    });
    if (folderChange) setSelectedSubfolder(*folderChange);
}

// Accepts a relative path, looked up within the active project, or an id. Both ways end in the
// same test, so a record that is not live or belongs to another project comes back as null.
std::shared_ptr<MediaEntity> ProjectWindowState::resolveLibraryFile(const LibraryFileReference& file) {
    std::shared_ptr<MediaEntity> record;
    if (const auto* path = std::get_if<std::string>(&file.value)) {
        if (auto project = activeProject()) {
            auto found = services_.mediaService.fetchMedia(std::vector<std::string>{*path}, *project);
            if (!found.empty()) record = found.front();
        }
    } else {
        record = liveMediaRecord(services_.mediaService.context(), std::get<QUuid>(file.value));
    }
    if (!record || !isLive(record.get()) || !ofProject(*record, activeProjectID_)) return nullptr;
    return record;
}

// Without a known folder the file cannot be checked and is taken as present. The error_code form
// of exists does not throw; a failed check counts as missing.
bool ProjectWindowState::isFileInProjectFolder(const MediaEntity& media, const std::optional<std::filesystem::path>& folder) {
    if (!folder) return true;
    const auto url = containedURLForRelativePath(*folder, media.relativePath());
    if (!url) return false;
    std::error_code ec;
    return std::filesystem::exists(*url, ec);
}

// Leads the library to one file and selects it. Failure is told by a toast and a false result,
// before the section, folder or selection has been touched.
bool ProjectWindowState::showInLibrary(const LibraryFileReference& file, const std::string& displayName,
                                       const std::optional<std::filesystem::path>& folderURL) {
    std::optional<std::filesystem::path> folder = folderURL;
    if (!folder && refreshCoordinator_) folder = refreshCoordinator_->resolvedFolderURL();
    auto record = resolveLibraryFile(file);
    if (!record || !isFileInProjectFolder(*record, folder)) {
        setStatusToast(StatusToast(QString::fromStdString(displayName) +
                                       QStringLiteral(" is no longer in the project folder, so it cannot be shown in Library."),
                                   false, std::nullopt, false, std::nullopt));
        return false;
    }
    showSection(AppSection::library);
    showSubfolder(folderOf(*record));
    // Judged after the folder change, because the query includes the folder. Search text and
    // filters are cleared only if they would still hide the record, and in one batch so that the
    // query runs once for both.
    if (!currentQuery().matches(*record)) {
        queryModel_->isBatching = true;
        setSearchText("");
        setFilterState(MediaFilterState{});
        queryModel_->isBatching = false;
        queryModel_->hostQueryDidChange();
    }
    // Keeps the badge only if this record is among the new media; otherwise any id kept earlier is
    // released.
    newBadges_->setKeptID(newBadges_->mediaIDs().contains(record->id()) ? std::optional<QUuid>(record->id())
                                                                         : std::nullopt);
    setLastBrowsedMediaID(record->id());
    // Must follow showSubfolder, which clears the selection.
    selection_->select(record->id());
    return true;
}

// True only for a live image of the active project; other media kinds cannot serve as a starting
// image.
bool ProjectWindowState::isInActiveProject(const MediaEntity& media) const {
    auto project = const_cast<MediaEntity&>(media).project();
    if (!project || project->id() != activeProjectID_) return false;
    if (media.isDeleted() || media.managedObjectContext() == nullptr) return false;
    return media.mediaKind() == MediaKind::image;
}

// Sets a request for the generation panel with a fresh id, so choosing the same image twice gives
// two requests. True means the request was set, not that a generation has begun.
bool ProjectWindowState::startGeneration(const std::shared_ptr<MediaEntity>& media) {
    if (!media || !isGenerationVisible()) return false;
    if (!isInActiveProject(*media)) return false;
    announceChange();
    startingImageRequest_ = StartingImageRequest{QUuid::createUuid(), media->id(), media->fileName()};
    return true;
}

}  // namespace vardel
