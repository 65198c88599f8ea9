// Files and media dropped on a project window: media of this project move to the folder they were
// dropped on, media of another project and outside files are copied in, and the copies are
// scanned. A file is never copied onto its own project, and a file given twice is copied once.

#include "Vardel/fileops/media_service.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/scanning/scan_records.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/browsing/folder_drag_provider.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/project_window_steps.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/support/queued_continuation.h"

#include <QMimeData>
#include <QPointer>
#include <QUndoStack>

#include <set>

namespace vardel {

namespace fs = std::filesystem;

namespace {

using project_window_steps::doneFuture;
using project_window_steps::lastComponent;

bool isMediaFile(const fs::path& url) {
    std::string extension = url.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    return mediaKindForPathExtension(extension).has_value();
}

// What one drop found inside the project folder.
struct DropScan {
    ProjectWindowState::InsidePairs pairs;
    std::string rootPrefix;  // the project folder's canonical path and "/"
};

}  // namespace

bool ProjectWindowState::handleDrop(const QMimeData& data, const std::optional<std::string>& folder,
                                    const std::shared_ptr<ProjectEntity>& project, bool allowsMove,
                                    QUndoStack* undoStack, QFuture<void>* done) {
    if (done) *done = doneFuture();
    if (!project) return false;
    const auto fileURLs = MediaDragProvider::readFileURLs(data);
    const bool ownDrag = data.hasFormat(MediaDragProvider::tokenMimeType);
    if (fileURLs.empty() && !ownDrag) return false;
    std::vector<fs::path> media;
    for (const auto& url : fileURLs)
        if (isMediaFile(url)) media.push_back(url);
    std::vector<QUuid> dragged;
    if (auto drag = MediaDragProvider::takeActiveDrag(data, fileURLs)) dragged = drag->ids;
    if (dragged.empty() && media.empty()) return true;
    QFuture<void> running = handleDroppedFiles(media, dragged, folder, project, allowsMove, undoStack);
    if (done) *done = running;
    return true;
}

std::optional<std::string> ProjectWindowState::draggedFolderPath(const QMimeData& data, const QUuid& projectID) {
    if (!data.hasFormat(FolderDragProvider::mimeType)) return std::nullopt;
    return FolderDragProvider::folderPath(data.data(FolderDragProvider::mimeType), projectID);
}

ProjectWindowState::InsidePairs ProjectWindowState::droppedMediaInProject(const std::vector<fs::path>& urls,
                                                                         const fs::path& folderURL,
                                                                         ProjectEntity& project) {
    const auto root = canonicalPath(folderURL);
    if (!root) return {};
    const std::string prefix = *root + "/";
    std::map<std::string, fs::path> inside;
    for (const auto& url : urls) {
        const auto path = canonicalPath(url);
        if (path && path->starts_with(prefix)) inside[path->substr(prefix.size())] = url;
    }
    if (inside.empty()) return {};
    std::vector<std::string> paths;
    for (const auto& [relative, url] : inside) paths.push_back(relative);
    InsidePairs pairs;
    for (const auto& media : services_.mediaService.fetchMedia(paths, project)) {
        if (!isLive(media.get())) continue;
        const auto it = inside.find(media->relativePath());
        if (it != inside.end()) pairs.emplace_back(media->id(), it->second);
    }
    return pairs;
}

QFuture<void> ProjectWindowState::handleDroppedFiles(const std::vector<fs::path>& urls,
                                                     const std::vector<QUuid>& draggedMediaIDs,
                                                     const std::optional<std::string>& folder,
                                                     const std::shared_ptr<ProjectEntity>& project, bool allowsMove,
                                                     QUndoStack* undoStack) {
    QPointer<QUndoStack> stack(undoStack);
    return thenQueued(withProjectFolder<DropScan>(project,
                                       [this, urls, project](const fs::path& folderURL) {
                                           DropScan scan;
                                           scan.pairs = droppedMediaInProject(urls, folderURL, *project);
                                           if (auto root = canonicalPath(folderURL)) scan.rootPrefix = *root + "/";
                                           return QtFuture::makeReadyFuture(std::move(scan));
                                       }), this,
              [this, urls, draggedMediaIDs, folder, project, allowsMove, stack](
                  const std::optional<DropScan>& found) -> QFuture<void> {
                  // An unreachable folder only empties what was found inside it; the import that
                  // follows shows the alert.
                  const DropScan scan = found.value_or(DropScan{});
                  std::vector<QUuid> moving;
                  if (allowsMove)
                      for (const auto& [id, url] : scan.pairs) moving.push_back(id);
                  auto dragged = services_.mediaService.fetchMedia(draggedMediaIDs);
                  std::erase_if(dragged, [](const auto& item) { return !isLive(item.get()); });

                  auto candidates = std::make_shared<std::vector<fs::path>>(urls);
                  QFuture<void> collected = doneFuture();
                  if (!scan.pairs.empty()) {
                      if (allowsMove)
                          for (const auto& item : dragged) {
                              auto owner = item->project();
                              if (owner && owner->id() == project->id()) moving.push_back(item->id());
                          }
                  } else {
                      // Media of another project are copied from their own project's folder.
                      for (const auto& item : dragged) {
                          auto owner = item->project();
                          if (!owner || owner->id() == project->id()) continue;
                          collected = thenQueued(collected, this,
                                                [this, item, candidates]() {
                                                    return fileURL(item).then(
                                                        this, [candidates](const std::optional<fs::path>& url) {
                                                            if (url) candidates->push_back(*url);
                                                        });
                                                })
                                          .unwrap();
                      }
                  }
                  return thenQueued(collected, this,
                            [this, scan, moving, candidates, folder, project, stack]() -> QFuture<void> {
                                std::set<std::string> seen;
                                for (const auto& [id, url] : scan.pairs)
                                    if (auto path = canonicalPath(url)) seen.insert(*path);
                                std::vector<fs::path> importing;
                                std::set<std::string> unknownInside;
                                for (const auto& url : *candidates) {
                                    const auto path = canonicalPath(url);
                                    if (!path || !seen.insert(*path).second) continue;
                                    // A file of the project without a record is not copied onto its
                                    // own project; a scan brings it into the library instead.
                                    if (!scan.rootPrefix.empty() && path->starts_with(scan.rootPrefix)) {
                                        unknownInside.insert(path->substr(scan.rootPrefix.size()));
                                        continue;
                                    }
                                    importing.push_back(url);
                                }
                                if (!unknownInside.empty())
                                    services_.projectRefreshService.coordinator(project->id())
                                        ->refresh(RefreshReason::fileOperation,
                                                  ScanScope::normalizedPartial(unknownInside, {}));
                                std::vector<QUuid> unique;
                                std::set<QUuid> once;
                                for (const QUuid& id : moving)
                                    if (once.insert(id).second) unique.push_back(id);
                                QFuture<void> moved =
                                    unique.empty() ? doneFuture() : moveDroppedMedia(unique, folder, project, stack);
                                if (importing.empty()) return moved;
                                return thenQueued(moved, this, [this, importing, folder, project] {
                                                return importFiles(importing, folder, project);
                                            })
                                    .unwrap();
                            })
                      .unwrap();
              })
        .unwrap();
}

QFuture<void> ProjectWindowState::importFiles(const std::vector<fs::path>& urls, const std::optional<std::string>& folder,
                                              const std::shared_ptr<ProjectEntity>& project) {
    return performImport(urls, folder, project);
}

QFuture<void> ProjectWindowState::performImport(const std::vector<fs::path>& urls,
                                                const std::optional<std::string>& folder,
                                                const std::shared_ptr<ProjectEntity>& project) {
    return thenQueued(copyFiles(urls, folder, project), this, [this, project](const std::optional<MediaService::MoveResult>& result) {
        if (!result) {
            presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
            return;
        }
        if (!result->failures.empty()) presentAlert(AppAlert{AppAlert::ImportImagesFailed{result->failures}});
        if (result->movedCount > 0) {
            std::set<std::string> files;
            for (const auto& destination : result->destinations) files.insert(destination.relativePath);
            services_.projectRefreshService.coordinator(project->id())
                ->refresh(RefreshReason::fileOperation, ScanScope::normalizedPartial(files, {}));
        }
    });
}

QFuture<void> ProjectWindowState::moveDroppedMedia(const std::vector<QUuid>& ids,
                                                   const std::optional<std::string>& folder,
                                                   const std::shared_ptr<ProjectEntity>& project,
                                                   QUndoStack* undoStack) {
    std::map<QUuid, std::string> originalPaths;
    for (const auto& media : services_.mediaService.fetchMedia(ids))
        originalPaths.emplace(media->id(), media->relativePath());
    return performMediaMove(ids, folder, project, originalPaths, undoStack);
}

QFuture<void> ProjectWindowState::performMediaMove(const std::vector<QUuid>& ids,
                                                   const std::optional<std::string>& folder,
                                                   const std::shared_ptr<ProjectEntity>& project,
                                                   const std::map<QUuid, std::string>& originalPaths,
                                                   QUndoStack* undoStack) {
    QPointer<QUndoStack> stack(undoStack);
    return thenQueued(moveMedia(ids, folder, project), this, [this, folder, project, originalPaths, stack](const std::optional<MediaService::MoveResult>& result) {
            if (!result) {
                presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
                return;
            }
            if (!result->failures.empty()) presentAlert(AppAlert{AppAlert::MoveFailed{result->failures}});
            if (result->movedCount <= 0) return;
            setMediaMoveGeneration(mediaMoveGeneration_ + 1);
            registerMoveUndo(result->destinations, originalPaths, stack);
            const std::string name = folder ? lastComponent(*folder) : project->name();
            setStatusToast(StatusToast::moved(static_cast<int>(result->movedCount), QString::fromStdString(name)));
        });
}

}  // namespace vardel
