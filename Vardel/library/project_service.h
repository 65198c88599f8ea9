#pragma once

// Projects: the single place that lists them, finds the project of a folder or creates it with a
// bookmark, pins, renames and relinks them, and removes a project with its media records and
// generation history. Runs on the GUI thread against the main context; a removal deletes the rows
// on a background context of its own.

#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/library/project_service_failures.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vardel {

class LibraryStore;
class ObjectContext;
class ProjectEntity;

// What a removal needs of folder indexing, thumbnails and telemetry. The defaults do nothing, for a
// process that runs none of them.
class ProjectServiceNeighbours {
public:
    virtual ~ProjectServiceNeighbours() = default;
    // Cancels the project's running folder scan without waiting for it.
    virtual void cancelRunningScan(const QUuid& projectId);
    // Removes the project's hash back-fill and metadata re-read passes and cancels their tasks.
    virtual void cancelBackgroundPasses(const QUuid& projectId);
    // Cancels the project's thumbnail back-fill; finishes once it ended or the timeout passed.
    virtual QFuture<void> cancelThumbnailBackfillAndWait(const QUuid& projectId, std::chrono::milliseconds timeout);
    // Drops the project's cached folder listings.
    virtual void invalidateFolderListings(const QUuid& projectId);
    // Deletes the thumbnail files of one media record; called off the GUI thread.
    virtual void removeThumbnail(const QUuid& mediaId);
    // Records today as a day the application was used.
    virtual void noteActiveDay();
};

// The canonical path of a folder: absolute, normalised, symbolic links resolved as far as the
// path exists, without a trailing separator. Folders are compared by this text.
std::string canonicalFolderPath(const std::filesystem::path& folder);

class ProjectService : public QObject {
    Q_OBJECT
public:
    struct DeletionOutcome {
        std::vector<QUuid> mediaIDs;           // the media records of the deleted project
        std::vector<QUuid> historyIDs;         // its generation-history rows
        std::vector<QUuid> deletedObjectIDs;   // the project, then its media, then its history
        friend bool operator==(const DeletionOutcome&, const DeletionOutcome&) = default;
    };

    enum class ProjectRemovalResult { removed, alreadyRemoving, notFound, failed };

    using MakeFolderBookmark = std::function<std::optional<QByteArray>(const std::filesystem::path&, std::error_code&)>;
    using BackgroundDelete =
        std::function<QFuture<std::optional<DeletionOutcome>>(const QUuid& projectId, std::shared_ptr<LibraryStore>)>;

    // resolver makes bookmarks and knows the trash; openingLookups resolves bookmarks and must use
    // the same access counters as resolver.
    explicit ProjectService(ObjectContext& context, const BookmarkResolver& resolver = BookmarkResolver::system(),
                            BookmarkLookupQueue& openingLookups = BookmarkLookupQueue::openingBookmarkLookups(),
                            std::shared_ptr<ProjectServiceNeighbours> neighbours = nullptr, QObject* parent = nullptr);
    ~ProjectService() override;

    ObjectContext& context() const { return context_; }

    // At most 5 projects, most recently opened first; empty on a fetch error.
    std::vector<std::shared_ptr<ProjectEntity>> recentProjects();
    // Every project: pinned first (latest pin first), then by last opening, then by name.
    std::vector<std::shared_ptr<ProjectEntity>> pickerProjects();

    // The project of the folder: the one storing its canonical path, else one whose stored folder is
    // gone and whose bookmark resolves to this folder, else (createIfMissing) a new project named
    // after the folder. Null when none is found and none is made. A failed creation finishes the
    // future with ProjectCreationFailure.
    QFuture<std::shared_ptr<ProjectEntity>> project(const std::filesystem::path& folder, bool createIfMissing);

    // True when the project ends pinned (or unpinned) and saved; a failed save restores the old state.
    bool setPinned(const std::shared_ptr<ProjectEntity>& project, bool pinned);
    // Trims the name; false for a blank name or a failed save (the old name is restored).
    bool rename(const std::shared_ptr<ProjectEntity>& project, std::string_view name);
    // Points the project at another folder. Throws RelinkFailure.
    void relinkProject(const std::shared_ptr<ProjectEntity>& project, const std::filesystem::path& folder);
    // Removes the project with its media records and history. A second removal of the same project
    // while one runs gives alreadyRemoving.
    QFuture<ProjectRemovalResult> removeProject(const QUuid& id);

    // Inserts and saves a project for the folder, named name; the name and the stored path keep the
    // folder's bytes as they are, valid UTF-8 or not. Throws ProjectCreationFailure: folderInTrash,
    // permissionDenied (also for a folder the process may not read and search), bookmarkFailed,
    // saveFailed.
    std::shared_ptr<ProjectEntity> createProject(std::string_view name, const std::filesystem::path& folder);

    // Deletes the project's rows on a new background context of the store; none when the project
    // is not there or the save fails. Runs on any thread.
    static std::optional<DeletionOutcome> deleteProjectInBackground(const QUuid& projectId,
                                                                    const std::shared_ptr<LibraryStore>& store);

    const QSet<QUuid>& removingProjectIDs() const { return removingProjectIDs_; }

    // Replaceable for tests; set by the constructor.
    MakeFolderBookmark makeFolderBookmark;
    BackgroundDelete backgroundDelete;
    std::chrono::milliseconds thumbnailCancelTimeout{5000};

private:
    class FolderLookup;
    void finishRemoval(const QUuid& id, ProjectRemovalResult result,
                       const std::shared_ptr<QPromise<ProjectRemovalResult>>& promise);

    ObjectContext& context_;
    const BookmarkResolver& resolver_;
    BookmarkLookupQueue& openingLookups_;
    std::shared_ptr<ProjectServiceNeighbours> neighbours_;
    QSet<QUuid> removingProjectIDs_;
};

const char* toString(ProjectService::ProjectRemovalResult result);

}  // namespace vardel
