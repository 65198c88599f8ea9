#include "Vardel/scanning/scan_library.h"

#include "Vardel/scanning/duplicate_records.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/pool_handover.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/sqlite_database.h"

#include <QThreadPool>

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

namespace vardel {

ApplyHooks ApplyHooks::standard() {
    ApplyHooks h;
    h.fetch = [](const FetchRequest& request, ObjectContext& context) { return context.fetch<MediaEntity>(request); };
    h.beforeSave = [](ObjectContext&) {};
    return h;
}

namespace {
Predicate projectPredicate(const QUuid& projectId) {
    return Predicate::compare("project", CompareOp::equal, uuidBlob(projectId));
}
}  // namespace

namespace {
// The record of one row of relativePath, fileDate, fileSize, fileHash, id, metadataVersion and
// fileDateNanoseconds; none for a row without a path, size or id. Takes the row's strings.
std::optional<ExistingImageSnapshot> snapshotFromRow(std::vector<Value>& row) {
    auto* path = std::get_if<std::string>(&row[0]);
    const auto* size = std::get_if<std::int64_t>(&row[2]);
    const auto id = uuidFromValue(row[4]);
    if (!path || !size || !id) return std::nullopt;
    ExistingImageSnapshot s;
    s.relativePath = std::move(*path);
    if (const auto* ns = std::get_if<std::int64_t>(&row[6])) {
        s.fileDate = *ns;
        s.fileDateIsExact = true;
    } else {
        s.fileDate = fileTimeFromStoredDate(dateFromValue(row[1]));
    }
    s.fileSize = *size;
    if (auto* hash = std::get_if<std::string>(&row[3])) s.fileHash = std::move(*hash);
    s.id = *id;
    if (const auto* v = std::get_if<std::int64_t>(&row[5])) s.metadataVersion = static_cast<std::int16_t>(*v);
    return s;
}
}  // namespace

std::optional<ExistingSnapshots> fetchSnapshots(const QUuid& projectId, const ScanScope& scope, ObjectContext& context) {
    static constexpr std::size_t columnCount = 7;
    ExistingSnapshots out;
    try {
        if (scope.isFull()) {
            // The whole project, row by row into records: the rows of a large project are never
            // held all at once beside its records. A project that holds most of the library is
            // read by one pass over the table (in the order its records were added, mostly that
            // of their paths); through the project's index its rows would be read one by one, in
            // the order of their dates, from all over the table.
            SqliteConnection& connection = context.connection();
            auto& counting = connection.cached("SELECT count(*) FROM media WHERE project = ?");
            counting.bind(1, uuidBlob(projectId));
            const std::int64_t projectRows = counting.step() ? counting.columnInt(0) : 0;
            counting.reset();
            // The largest row number is at least the number of rows, found without counting them.
            const std::int64_t tableRows = connection.scalarInt("SELECT coalesce(max(rowid), 0) FROM media");
            auto& s = connection.cached(
                projectRows * 2 >= tableRows
                    ? "SELECT relativePath, fileDate, fileSize, fileHash, id, metadataVersion, fileDateNanoseconds "
                      "FROM media NOT INDEXED WHERE project = ?"
                    : "SELECT relativePath, fileDate, fileSize, fileHash, id, metadataVersion, fileDateNanoseconds "
                      "FROM media WHERE project = ?");
            s.bind(1, uuidBlob(projectId));
            std::vector<Value> row(columnCount);
            while (s.step()) {
                for (std::size_t i = 0; i < columnCount; ++i) row[i] = s.column(static_cast<int>(i));
                if (auto record = snapshotFromRow(row)) out.records.push_back(std::move(*record));
            }
            s.reset();
        } else {
            FetchRequest request;
            request.entityName = std::string(MediaEntity::entityName);
            std::vector<Predicate> parts;
            for (const auto& tree : scope.trees())
                parts.push_back(Predicate::compare("relativePath", CompareOp::beginsWith, tree + "/"));
            if (!scope.files().empty()) {
                std::vector<Value> files(scope.files().begin(), scope.files().end());
                parts.push_back(Predicate::in("relativePath", std::move(files)));
            }
            request.predicate = Predicate::andOf({projectPredicate(projectId), Predicate::orOf(std::move(parts))});
            std::vector<std::vector<Value>> rows = context.fetchValues(
                request, {"relativePath", "fileDate", "fileSize", "fileHash", "id", "metadataVersion", "fileDateNanoseconds"});
            out.records.reserve(rows.size());
            // Each row is released as soon as its record is made.
            for (auto& row : rows) {
                std::vector<Value> taken;
                taken.swap(row);
                if (auto record = snapshotFromRow(taken)) out.records.push_back(std::move(*record));
            }
        }
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Scan could not read media records: {}", e.what());
        return std::nullopt;
    }
    // In path order, so that the scan's comparison with the listing need not sort them again; the
    // records of one path by id.
    const auto inOrder = [](const ExistingImageSnapshot& a, const ExistingImageSnapshot& b) {
        if (const int c = a.relativePath.compare(b.relativePath); c != 0) return c < 0;
        return a.id < b.id;
    };
    if (!std::is_sorted(out.records.begin(), out.records.end(), inOrder))
        std::sort(out.records.begin(), out.records.end(), inOrder);
    out.hasDuplicatePaths = containsDuplicatePaths(out.records);
    return out;
}

std::unordered_map<std::string, std::shared_ptr<MediaEntity>> fetchRecords(
    const QUuid& projectId, const std::set<std::string>& paths, ObjectContext& context, std::size_t chunkSize,
    const ApplyHooks& hooks) {
    std::unordered_map<std::string, std::shared_ptr<MediaEntity>> map;
    std::vector<Value> chunk;
    auto run = [&] {
        if (chunk.empty()) return;
        FetchRequest request;
        request.entityName = std::string(MediaEntity::entityName);
        request.predicate = Predicate::andOf({projectPredicate(projectId), Predicate::in("relativePath", chunk)});
        for (auto& record : hooks.fetch(request, context)) map[record->relativePath()] = record;
        chunk.clear();
    };
    for (const auto& p : paths) {
        chunk.push_back(p);
        if (chunk.size() >= chunkSize) run();
    }
    run();
    return map;
}

std::optional<QUuid> SnapshotIds::find(const std::string& path) const {
    if (!records_) return std::nullopt;
    const auto after = std::upper_bound(records_->begin(), records_->end(), path,
                                        [](const std::string& p, const ExistingImageSnapshot& r) { return p < r.relativePath; });
    if (after == records_->begin() || std::prev(after)->relativePath != path) return std::nullopt;
    return std::prev(after)->id;
}

namespace {
std::unordered_map<std::string, std::shared_ptr<MediaEntity>> fetchRecordsById(
    const QUuid& projectId, const std::set<std::string>& paths, const SnapshotIds& known, ObjectContext& context,
    std::size_t chunkSize, const ApplyHooks& hooks) {
    std::unordered_map<std::string, std::shared_ptr<MediaEntity>> map;
    std::vector<QUuid> chunk;
    auto run = [&] {
        if (chunk.empty()) return;
        FetchRequest request;
        request.entityName = std::string(MediaEntity::entityName);
        request.predicate = Predicate::andOf({projectPredicate(projectId), Predicate::idIn(chunk)});
        for (auto& record : hooks.fetch(request, context)) map[record->relativePath()] = record;
        chunk.clear();
    };
    for (const auto& p : paths) {
        const auto id = known.find(p);
        if (!id) continue;
        chunk.push_back(*id);
        if (chunk.size() >= chunkSize) run();
    }
    run();
    return map;
}
}  // namespace

void writeReadMetadata(MediaEntity& r, const MediaMetadata& m) {
    r.setMetadataVersion(currentMetadataVersion);
    r.setAspectRatio(m.aspectRatio);
    r.setWidth(m.width);
    r.setHeight(m.height);
    r.setUpscaleScale(m.upscaleScale);
    r.setFileDate(m.fileDate);
    r.setFileDateNanoseconds(m.fileDateNanoseconds);
    r.setFileSize(m.fileSize);
    r.setSourcePlatform(m.sourcePlatform);
    r.setMediaType(m.mediaType);
    r.setDuration(m.duration);
    r.setFrameRate(m.frameRate);
    r.setCodec(m.codec);
    r.setFileHash(m.fileHash);
    r.applyFileMetadata(m);
}

namespace {

// Whether two files hold the same content: by hash and size, or by date and size.
struct ContentIdentity {
    int kind = 0;  // 0 hashed, 1 dated
    std::string hash;
    std::int64_t date = 0;
    std::int64_t size = 0;
    auto operator<=>(const ContentIdentity&) const = default;
};

int recogniseMoves(const FileScanOutput& output, std::unordered_map<std::string, std::shared_ptr<MediaEntity>>& map) {
    if (output.removedPaths.empty() || output.newEntries.empty()) return 0;
    std::map<ContentIdentity, std::vector<std::string>> removed;
    for (const auto& path : output.removedPaths) {
        auto it = map.find(path);
        if (it == map.end()) continue;
        const auto& r = *it->second;
        const auto hash = r.fileHash();
        if (hash && !hash->empty()) removed[{0, *hash, 0, r.fileSize()}].push_back(path);
        else if (const auto date = r.fileDate()) removed[{1, {}, date->toMSecsSinceEpoch(), r.fileSize()}].push_back(path);
    }
    if (removed.empty()) return 0;
    std::map<ContentIdentity, std::vector<std::size_t>> fresh;
    for (std::size_t i = 0; i < output.newEntries.size(); ++i) {
        const auto& m = output.newEntries[i].first;
        if (map.count(m.relativePath)) continue;
        if (m.fileHash && !m.fileHash->empty()) fresh[{0, *m.fileHash, 0, m.fileSize}].push_back(i);
        if (m.fileDate) fresh[{1, {}, m.fileDate->toMSecsSinceEpoch(), m.fileSize}].push_back(i);
    }
    std::set<std::string> taken;
    int moved = 0;
    // std::map orders hashed identities (kind 0) before dated ones.
    for (const auto& [identity, paths] : removed) {
        auto f = fresh.find(identity);
        if (paths.size() != 1 || f == fresh.end() || f->second.size() != 1) continue;
        const std::string& oldPath = paths.front();
        auto record = map.find(oldPath);
        if (record == map.end()) continue;
        const auto& m = output.newEntries[f->second.front()].first;
        if (taken.count(m.relativePath) || map.count(m.relativePath)) continue;
        taken.insert(m.relativePath);
        std::shared_ptr<MediaEntity> r = record->second;
        r->setRelativePath(m.relativePath);
        if (!m.readFailed) writeReadMetadata(*r, m);
        r->updateSearchableText();
        map.erase(record);
        map[m.relativePath] = r;
        ++moved;
    }
    return moved;
}

}  // namespace

ApplyOutcome applyScanOutput(const FileScanOutput& output, ObjectContext& context, const QUuid& projectId,
                             const std::set<std::string>& paths, bool deduplicate, ApplyCancellation& cancellation,
                             const ApplyHooks& hooks, const std::shared_ptr<ThumbnailHooks>& thumbnails,
                             const SnapshotIds* knownIds) {
    if (cancellation.isCancelled()) return {0, 0, false, true};
    auto project = std::static_pointer_cast<ProjectEntity>(context.objectWithId(ProjectEntity::entityName, projectId));
    if (!project) return {};

    std::unordered_map<std::string, std::shared_ptr<MediaEntity>> map;
    try {
        if (deduplicate) map = deduplicatedRecords(projectId, context, thumbnails);
        else if (knownIds) map = fetchRecordsById(projectId, paths, *knownIds, context, 500, hooks);
        else map = fetchRecords(projectId, paths, context, 500, hooks);
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Scan could not read media records: {}", e.what());
        return {0, 0, true, false};
    }
    if (cancellation.isCancelled()) {
        context.rollback();
        return {0, 0, false, true};
    }

    const int moved = recogniseMoves(output, map);

    int inserted = 0;
    int rewritten = 0;
    // A path listed twice is inserted once. The new records are looked up again only by the
    // removed and changed paths of this output; without those they are not kept in the map.
    const bool newRecordsLookedUp = !output.removedPaths.empty() || !output.changedEntries.empty();
    std::unordered_set<std::string_view> newPaths;
    newPaths.reserve(output.newEntries.size());
    if (newRecordsLookedUp) map.reserve(map.size() + output.newEntries.size());
    for (const auto& [metadata, id] : output.newEntries) {
        if (map.count(metadata.relativePath) || !newPaths.insert(metadata.relativePath).second) continue;
        ++inserted;
        auto record = context.insert<MediaEntity>(id);
        record->apply(metadata);
        record->updateSearchableText();
        record->setProject(project);
        if (newRecordsLookedUp) map[metadata.relativePath] = std::move(record);
    }
    std::vector<QUuid> deleted;
    if (!output.stoppedEarly) {
        for (const auto& path : output.removedPaths) {
            auto it = map.find(path);
            if (it == map.end()) continue;
            deleted.push_back(it->second->id());
            context.deleteObject(it->second);
            map.erase(it);
        }
    }
    for (const auto& [path, metadata] : output.changedEntries) {
        auto it = map.find(path);
        if (it == map.end() || metadata.readFailed) continue;
        ++rewritten;
        writeReadMetadata(*it->second, metadata);
        // The file's hash is written even when this context read none: a back-fill may have
        // stored the old content's hash since.
        it->second->rewriteOnSave("fileHash");
        it->second->updateSearchableText();
    }

    // The context holds the changed records until they are saved; none is needed here after
    // that, so each goes as soon as the save is done with it.
    map.clear();

    int failedSaves = 0;
    SaveFailure::Kind failureKind = SaveFailure::Kind::other;
    if (hooks.beforeSaveLock && context.hasChanges()) hooks.beforeSaveLock();
    {
        std::lock_guard lock(cancellation.mutex);
        if (!cancellation.cancelled) {
            if (hooks.beforeSave) hooks.beforeSave(context);
            if (context.hasChanges()) {
                if (const auto failure = saveChanges(context, "Core Data")) {
                    failedSaves = 1;
                    failureKind = failure->kind;
                } else if (!deleted.empty() && thumbnails)
                    (void)runHandedOver([thumbnails, deleted] {
                        for (const auto& id : deleted) thumbnails->removeThumbnail(id);
                    });
            }
        }
    }
    if (cancellation.isCancelled() && failedSaves == 0 && context.hasChanges()) {
        context.rollback();
        return {0, 0, false, true};
    }
    ApplyOutcome outcome;
    outcome.failedSaves = failedSaves;
    outcome.movedCount = moved;
    if (failedSaves > 0) {
        // Moves are new entries matched to old records: they were not stored either.
        outcome.unsavedNew = inserted + moved;
        outcome.unsavedChanged = rewritten;
        outcome.failureKind = failureKind;
    }
    return outcome;
}

std::set<QUuid> thumbnailCandidates(const FileScanOutput& output, const std::vector<ExistingImageSnapshot>& records) {
    // The ids are gathered and sorted first: a set built from sorted ids adds each after the last
    // one, where ids added in any order would each be searched for in the tree.
    std::vector<QUuid> ids;
    ids.reserve(output.newEntries.size() + output.streamedNewIDs.size() + output.changedEntries.size() +
                output.streamedChangedPaths.size());
    for (const auto& [m, id] : output.newEntries) ids.push_back(id);
    ids.insert(ids.end(), output.streamedNewIDs.begin(), output.streamedNewIDs.end());
    // The records are in path order, those of one path by id: a path's first record, the one
    // with the lowest id, is found by a search instead of a map of every record.
    const auto idOf = [&](const std::string& path) {
        const auto it = std::lower_bound(records.begin(), records.end(), path,
                                         [](const ExistingImageSnapshot& r, const std::string& p) { return r.relativePath < p; });
        if (it != records.end() && it->relativePath == path) ids.push_back(it->id);
    };
    for (const auto& [p, m] : output.changedEntries) idOf(p);
    for (const auto& p : output.streamedChangedPaths) idOf(p);
    std::sort(ids.begin(), ids.end());
    return std::set<QUuid>(ids.begin(), ids.end());
}

}  // namespace vardel
