/*
 * Finds, creates, edits and removes projects in one main object context. Folders are compared as
 * the text that canonicalFolderPath gives, so lookup, creation and relinking all go through it.
 * Edits set the new values, save, and put the old ones back when the save fails. Path tests and
 * bookmark resolution go to the lookup queue and the deletion of stored rows to a background
 * context; their continuations return to the service's thread, which owns the main context and the
 * set of running removals. A removal then merges the deleted IDs into the main context.
 */
#include "Vardel/library/project_service.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service_folder_resolution.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/support/trash_locations.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace vardel {

void ProjectServiceNeighbours::cancelRunningScan(const QUuid&) {}
void ProjectServiceNeighbours::cancelBackgroundPasses(const QUuid&) {}
// An already finished future lets a removal go on at once where no back-fill runs.
QFuture<void> ProjectServiceNeighbours::cancelThumbnailBackfillAndWait(const QUuid&, std::chrono::milliseconds) {
    return QtFuture::makeReadyFuture();
}
void ProjectServiceNeighbours::invalidateFolderListings(const QUuid&) {}
void ProjectServiceNeighbours::removeThumbnail(const QUuid&) {}
void ProjectServiceNeighbours::noteActiveDay() {}

namespace {

constexpr std::string_view saveLabel = "Core Data";

// Resolution for the folder lookup: no user interface, no mounting, with security scope.
constexpr BookmarkResolutionOptions lookupOptions{BookmarkResolutionOptions::withoutUI |
                                                  BookmarkResolutionOptions::withoutMounting |
                                                  BookmarkResolutionOptions::withSecurityScope};

Predicate idIs(const QUuid& id) { return Predicate::compare("id", CompareOp::equal, uuidBlob(id)); }
Predicate folderPathIs(const std::string& path) { return Predicate::compare("folderPath", CompareOp::equal, path); }

std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// Falls back to the whole path when there is no last component, so a project for "/" is named "/".
std::string lastComponent(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.empty() ? path : name;
}

bool isPermissionError(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

// A folder that does not exist still gets a path: the existing part is resolved and the rest only
// normalised. If "/data" is a link to "/mnt/d", then "/data/x/../y/" becomes "/mnt/d/y".
std::string canonicalFolderPath(const fs::path& folder) {
    std::error_code ec;
    fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder, ec);
    // fs::absolute can fail, for instance when the working directory is gone; the path then stays
    // relative.
    if (ec) absolute = folder;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    // A loop of links or an unreadable component: keep the standardized form.
    if (ec) canonical = absolute.lexically_normal();
    // Path normalisation can keep a trailing separator, which would make "/p/Cats/" and "/p/Cats"
    // two different folders in the text comparison. The root stays "/".
    std::string text = canonical.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

const char* toString(ProjectService::ProjectRemovalResult result) {
    // Without a default case the compiler can warn when a new result has no text here.
    switch (result) {
    case ProjectService::ProjectRemovalResult::removed: return "removed";
    case ProjectService::ProjectRemovalResult::alreadyRemoving: return "alreadyRemoving";
    case ProjectService::ProjectRemovalResult::notFound: return "notFound";
    case ProjectService::ProjectRemovalResult::failed: return "failed";
    }
    return "?";
}

// A null neighbours is replaced by the do-nothing base class, so the calls below need no null
// check.
ProjectService::ProjectService(ObjectContext& context, const BookmarkResolver& resolver,
                               BookmarkLookupQueue& openingLookups, std::shared_ptr<ProjectServiceNeighbours> neighbours,
                               QObject* parent)
    : QObject(parent), context_(context), resolver_(resolver), openingLookups_(openingLookups),
      neighbours_(neighbours ? std::move(neighbours) : std::make_shared<ProjectServiceNeighbours>()) {
    // The lambda refers to resolver itself and not to the service, so the resolver must outlive
    // both the service and any copy of this function.
    makeFolderBookmark = [&resolver](const fs::path& folder, std::error_code& ec) {
        return resolver.makeBookmark(folder, ec);
    };
    // The ID and the store are captured by value and the called function is static, so a running
    // deletion does not depend on the service still existing.
    backgroundDelete = [](const QUuid& projectId, std::shared_ptr<LibraryStore> store) {
        return runHandedOver([projectId, store] { return deleteProjectInBackground(projectId, store); });
    };
}

ProjectService::~ProjectService() = default;

std::vector<std::shared_ptr<ProjectEntity>> ProjectService::recentProjects() {
    FetchRequest request;
    // The flag means ascending, so false puts the latest opening first.
    request.sortDescriptors = {{"lastOpenedAt", false}};
    request.fetchLimit = 5;
    try {
        return context_.fetch<ProjectEntity>(request);
    } catch (const std::exception& e) {
        // A caller gets the same empty list as from a library without projects; only the log tells
        // the two apart.
        AppLogger::coreData().error("Failed to fetch recent projects: {}", e.what());
        return {};
    }
}

std::vector<std::shared_ptr<ProjectEntity>> ProjectService::pickerProjects() {
    FetchRequest request;
    // Later keys only break ties. Unpinned projects all lack a pinnedAt, so among them the last
    // opening decides, and then the name.
    request.sortDescriptors = {{"pinnedAt", false}, {"lastOpenedAt", false}, {"name", true}};
    try {
        return context_.fetch<ProjectEntity>(request);
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Failed to fetch picker projects: {}", e.what());
        return {};
    }
}

// One folder lookup: the stored paths are tested on the opening queue, then the bookmarks of the
// projects whose folders are gone are resolved one after the other, each continuation back on the
// service's thread.
class ProjectService::FolderLookup : public std::enable_shared_from_this<FolderLookup> {
public:
    FolderLookup(ProjectService& service, fs::path folder, bool createIfMissing)
        : service_(service), folder_(std::move(folder)), create_(createIfMissing),
          path_(canonicalFolderPath(folder_)) {}

    QFuture<std::shared_ptr<ProjectEntity>> start() {
        promise_.start();
        auto future = promise_.future();
        ObjectContext& context = service_.context_;
        // A stored path that matches answers at once, without testing any folder or resolving a
        // bookmark.
        if (auto known = context.fetchFirst<ProjectEntity>(folderPathIs(path_))) {
            finish(known);
            return future;
        }
        try {
            projects_ = context.fetch<ProjectEntity>(FetchRequest{});
        } catch (const std::exception& e) {
            AppLogger::coreData().error("Failed to fetch projects for folder lookup: {}", e.what());
            finish(nullptr);
            return future;
        }
        std::vector<std::optional<std::string>> paths;
        // Only copies of the path strings go to the queue, since the entities belong to the main
        // context and its thread. The order is kept, so an answer can be matched to its project by
        // index.
        for (const auto& p : projects_) paths.push_back(p->folderPath());
        // The continuations hold this pointer because nothing else owns the lookup once project()
        // has returned.
        auto self = shared_from_this();
        // The answer comes through the event loop, the service checked on its own thread (a
        // continuation with a context object checks it on the pool thread, and could post to a
        // service being destroyed).
        auto checking = service_.openingLookups_.run([paths] {
            std::vector<char> gone;
            for (const auto& path : paths) {
                std::error_code ec;
                // With an error code, exists() returns false for a path it cannot examine, for
                // instance below an unreadable parent. Such a path counts as gone, like a missing
                // or empty one, and its bookmark is tried.
                gone.push_back(!path || path->empty() || !fs::exists(*path, ec));
            }
            return gone;
        });
        thenQueued(std::move(checking), &service_, [self](const std::vector<char>& gone) {
            self->gone_ = gone;
            self->walk();
        });
        return future;
    }

private:
    // Starts at most one resolution and returns; its continuation calls walk() again. next_ has
    // already moved on by then: with gone_ {0, 1, 1}, the first call skips 0 and resolves 1, and
    // if that one does not match, the second call starts at 2.
    void walk() {
        while (next_ < projects_.size() && next_ < gone_.size()) {
            const std::size_t index = next_++;
            const auto& project = projects_[index];
            // Other work runs on this thread between two steps, so a project fetched at the start
            // may have been deleted since.
            if (!gone_[index] || project->isDeleted() || project->managedObjectContext() == nullptr) continue;
            auto self = shared_from_this();
            service_.openingLookups_.resolve(QByteArray::fromStdString(project->folderBookmark()), lookupOptions)
                .then(&service_, [self, project](const BookmarkResolution& resolution) {
                    if (self->tryResolved(project, resolution)) return;
                    self->walk();
                });
            return;
        }
        createOrGiveUp();
    }

    // True means the lookup is finished; false sends walk() on to the next project.
    bool tryResolved(const std::shared_ptr<ProjectEntity>& project, const BookmarkResolution& resolution) {
        if (!resolution.isResolved()) return false;
        const FolderResolutionResult result =
            applyFolderResolution(*project, resolution, true, service_.resolver_.access());
        if (result.kind != FolderResolutionResult::Kind::success) return false;
        // A successful resolution has started an access for its caller. The lookup needs only the
        // path, so it ends the access before the comparison, which balances it whether the folder
        // matches or not.
        service_.resolver_.access().stop(result.url);
        // The bookmark may lead to an existing folder that is not the one asked for.
        if (resolution.folder()->path != path_) return false;
        project->setFolderPath(path_);
        saveIfChanged(service_.context_, saveLabel);
        finish(project);
        return true;
    }

    void createOrGiveUp() {
        if (!create_) return finish(nullptr);
        // Looked up again because another call may have created or relinked a project to this path
        // while the bookmarks were being resolved. Without this the folder could end up with two
        // projects.
        if (auto known = service_.context_.fetchFirst<ProjectEntity>(folderPathIs(path_))) return finish(known);
        try {
            // The name comes from the canonical path: for a link "/home/pets" to "/data/Cats" the
            // project is named "Cats".
            finish(service_.createProject(lastComponent(path_), folder_));
        } catch (...) {
            // This can run in a continuation, where a thrown exception would not reach the caller;
            // the promise carries it to the future instead.
            promise_.setException(std::current_exception());
            promise_.finish();
        }
    }

    // A null project is an ordinary result and means that none was found. Must be called once per
    // lookup.
    void finish(std::shared_ptr<ProjectEntity> project) {
        promise_.addResult(std::move(project));
        promise_.finish();
    }

    ProjectService& service_;
    fs::path folder_;
    bool create_;
    // Computed from folder_ in the constructor, so it must stay declared after it.
    std::string path_;
    std::vector<std::shared_ptr<ProjectEntity>> projects_;
    // Parallel to projects_: gone_[i] is nonzero when the stored folder of projects_[i] was not
    // found.
    std::vector<char> gone_;
    std::size_t next_ = 0;
    QPromise<std::shared_ptr<ProjectEntity>> promise_;
};

QFuture<std::shared_ptr<ProjectEntity>> ProjectService::project(const fs::path& folder, bool createIfMissing) {
    return std::make_shared<FolderLookup>(*this, folder, createIfMissing)->start();
}

std::shared_ptr<ProjectEntity> ProjectService::createProject(std::string_view name, const fs::path& folder) {
    using Failure = ProjectCreationFailure;
    // The checks on the folder come before the insert, so a refused folder leaves the context
    // unchanged.
    const std::string path = canonicalFolderPath(folder);
    if (pathIsInTrash(path) || resolver_.trash().contains(path)) throw Failure(Failure::Case::folderInTrash);

    std::error_code ec;
    const std::optional<QByteArray> bookmark = makeFolderBookmark(folder, ec);
    if (!bookmark) {
        bool denied = isPermissionError(ec);
        // The bookmark can fail with an error that does not name a permission, so access() is
        // asked as well. errno is read only after it failed, as a successful call does not set it.
        if (!denied && ::access(folder.c_str(), R_OK | X_OK) != 0) denied = errno == EACCES || errno == EPERM;
        throw Failure(denied ? Failure::Case::permissionDenied : Failure::Case::bookmarkFailed);
    }
    // A folder that can be named but not read or searched (mode 000) still gets a bookmark; it could
    // never be scanned, so it is refused the same way.
    if (::access(path.c_str(), R_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM))
        throw Failure(Failure::Case::permissionDenied);

    auto project = context_.insert<ProjectEntity>();
    project->setName(name);
    project->setFolderBookmark(bookmark->toStdString());
    project->setFolderPath(path);
    if (!saveIfChanged(context_, saveLabel)) {
        // Takes the inserted object out again; otherwise a later save of the same context could
        // store a project whose creation was reported as failed.
        context_.deleteObject(project);
        throw Failure(Failure::Case::saveFailed);
    }
    neighbours_->noteActiveDay();
    return project;
}

bool ProjectService::setPinned(const std::shared_ptr<ProjectEntity>& project, bool pinned) {
    // Pinning a pinned project again keeps its old pin time, and with it its place in the picker.
    if (project->isPinned() == pinned) return true;
    const auto old = project->pinnedAt();
    project->setPinnedAt(pinned ? std::optional<QDateTime>(QDateTime::currentDateTimeUtc()) : std::nullopt);
    if (!saveIfChanged(context_, saveLabel)) {
        // Brings the object back in line with what is stored, so the change is not carried into a
        // later save.
        project->setPinnedAt(old);
        return false;
    }
    return true;
}

bool ProjectService::rename(const std::shared_ptr<ProjectEntity>& project, std::string_view name) {
    const std::string trimmed = trimmedWhitespace(name);
    if (trimmed.empty()) return false;
    const std::string old = project->name();
    // An unchanged name succeeds without a save: " Cats " for a project named "Cats" returns true
    // and writes nothing.
    if (trimmed == old) return true;
    project->setName(trimmed);
    if (!saveIfChanged(context_, saveLabel)) {
        project->setName(old);
        return false;
    }
    return true;
}

void ProjectService::relinkProject(const std::shared_ptr<ProjectEntity>& project, const fs::path& folder) {
    using Failure = RelinkFailure;
    const std::string path = canonicalFolderPath(folder);
    if (pathIsInTrash(path) || resolver_.trash().contains(path)) throw Failure(Failure::Case::folderInTrash);
    // The project itself is left out of the search, so relinking it to the path it already has is
    // allowed and renews its bookmark.
    const auto other = context_.fetchFirst<ProjectEntity>(Predicate::andOf(
        {folderPathIs(path), Predicate::compare("id", CompareOp::notEqual, uuidBlob(project->id()))}));
    if (other) throw Failure(Failure::Case::folderAlreadyLinked, other->name());

    std::error_code ec;
    // Asks the resolver directly, so replacing makeFolderBookmark does not affect relinking.
    const std::optional<QByteArray> bookmark = resolver_.makeBookmark(folder, ec);
    if (!bookmark) throw Failure(Failure::Case::bookmarkFailed);

    // Both old values are read before either is changed, so a failed save can restore path and
    // bookmark together.
    const std::string oldBookmark = project->folderBookmark();
    const std::optional<std::string> oldPath = project->folderPath();
    project->setFolderBookmark(bookmark->toStdString());
    project->setFolderPath(path);
    if (!saveIfChanged(context_, saveLabel)) {
        project->setFolderBookmark(oldBookmark);
        project->setFolderPath(oldPath);
        throw Failure(Failure::Case::saveFailed);
    }
}

QFuture<ProjectService::ProjectRemovalResult> ProjectService::removeProject(const QUuid& id) {
    if (removingProjectIDs_.contains(id)) return QtFuture::makeReadyFuture(ProjectRemovalResult::alreadyRemoving);
    // The ID stays in the set through the asynchronous steps until finishRemoval takes it out, so
    // a second call cannot start another deletion. The early return for an unknown project has to
    // take it out itself.
    removingProjectIDs_.insert(id);
    neighbours_->cancelRunningScan(id);

    const auto project = context_.fetchFirst<ProjectEntity>(idIs(id));
    if (!project) {
        AppLogger::coreData().error("Could not find project: {}", uuidText(id));
        removingProjectIDs_.remove(id);
        return QtFuture::makeReadyFuture(ProjectRemovalResult::notFound);
    }
    neighbours_->cancelBackgroundPasses(id);

    // Shared because a QPromise cannot be copied, while the nested continuations below each need
    // to hold it.
    auto promise = std::make_shared<QPromise<ProjectRemovalResult>>();
    promise->start();
    QFuture<ProjectRemovalResult> future = promise->future();
    // The deletion waits for the thumbnail back-fill to end, but no longer than the timeout, 5000
    // ms unless changed.
    thenQueued(neighbours_->cancelThumbnailBackfillAndWait(id, thumbnailCancelTimeout), this, [this, id, project, promise] {
        // Tested after the wait and not before, since a new project may have been saved in the
        // meantime. A saved one is deleted through the store.
        if (!project->isInserted() && project->managedObjectContext() != nullptr) {
            // The shared pointer keeps the store alive while the background deletion uses it.
            std::shared_ptr<LibraryStore> store = context_.store().shared_from_this();
            thenQueued(backgroundDelete(id, store), this, [this, id, promise](const std::optional<DeletionOutcome>& outcome) {
                if (!outcome) return finishRemoval(id, ProjectRemovalResult::failed, promise);
                ChangeSet deletion;
                // The rows were deleted through another context, so the main one has to be told
                // which objects are gone, by entity.
                deletion.entities[std::string(ProjectEntity::entityName)].deleted = {id};
                deletion.entities[std::string(MediaEntity::entityName)].deleted = outcome->mediaIDs;
                deletion.entities[std::string(GenerationHistoryEntity::entityName)].deleted = outcome->historyIDs;
                // Merged before the promise finishes, so code waiting for the result finds the
                // main context already up to date.
                context_.mergeChanges(deletion);
                neighbours_->invalidateFolderListings(id);
                // Captures the neighbours and not the service, so the thumbnails can still be
                // removed after the service is destroyed. The removal's result does not wait for
                // them.
                startHandedOver(QThreadPool::globalInstance(), [neighbours = neighbours_, media = outcome->mediaIDs] {
                    for (const QUuid& mediaId : media) neighbours->removeThumbnail(mediaId);
                });
                finishRemoval(id, ProjectRemovalResult::removed, promise);
            });
            return;
        }
        // Never saved: nothing is in the store yet.
        context_.deleteObject(project);
        const bool saved = saveIfChanged(context_, saveLabel);
        neighbours_->invalidateFolderListings(id);
        finishRemoval(id, saved ? ProjectRemovalResult::removed : ProjectRemovalResult::failed, promise);
    });
    return future;
}

void ProjectService::finishRemoval(const QUuid& id, ProjectRemovalResult result,
                                   const std::shared_ptr<QPromise<ProjectRemovalResult>>& promise) {
    // Taken out before the promise finishes, because a continuation may run at once and must not
    // find this removal still marked as running.
    removingProjectIDs_.remove(id);
    promise->addResult(result);
    promise->finish();
}

std::optional<ProjectService::DeletionOutcome> ProjectService::deleteProjectInBackground(
    const QUuid& projectId, const std::shared_ptr<LibraryStore>& store) {
    try {
        // The context is created here and objects are found by ID, so no entity of the main
        // context crosses threads.
        auto context = store->newBackgroundContext();
        auto project = context->objectWithId(ProjectEntity::entityName, projectId);
        // The entity name is compared too, so an object of another kind with this ID is not
        // deleted.
        if (!project || project->entity().name != ProjectEntity::entityName) return std::nullopt;

        // Reads just the id column of the rows that point at the project, without loading them as
        // objects.
        const auto ofProject = [&](std::string_view entity) {
            FetchRequest request;
            request.entityName = std::string(entity);
            request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(projectId));
            std::vector<QUuid> ids;
            try {
                for (const auto& row : context->fetchValues(request, {"id"}))
                    if (auto id = uuidFromValue(row.front())) ids.push_back(*id);
            } catch (const StoreError&) {
            }
            return ids;
        };
        DeletionOutcome outcome;
        // Collected before the deletion, after which the rows could no longer be found through
        // their project.
        outcome.mediaIDs = ofProject(MediaEntity::entityName);
        outcome.historyIDs = ofProject(GenerationHistoryEntity::entityName);
        // For project p with media m1 and m2 and history row h1 the order is p, m1, m2, h1.
        outcome.deletedObjectIDs.push_back(projectId);
        outcome.deletedObjectIDs.insert(outcome.deletedObjectIDs.end(), outcome.mediaIDs.begin(), outcome.mediaIDs.end());
        outcome.deletedObjectIDs.insert(outcome.deletedObjectIDs.end(), outcome.historyIDs.begin(),
                                        outcome.historyIDs.end());

        // Media records, history rows, collections and saved views go with the project.
        context->deleteObject(project);
        // The IDs are handed out only after a successful save, so the main context never merges a
        // deletion that did not happen.
        if (!saveIfChanged(*context, saveLabel)) return std::nullopt;
        return outcome;
    } catch (const std::exception& e) {
        // An exception ends here as an absent outcome, which removeProject turns into the result
        // failed.
        AppLogger::coreData().error("Failed to delete project in background: {}", priv(std::string(e.what())));
        return std::nullopt;
    }
}

}  // namespace vardel

#include "moc_project_service.cpp"
