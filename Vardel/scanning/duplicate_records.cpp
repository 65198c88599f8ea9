#include "Vardel/scanning/duplicate_records.h"

#include "Vardel/support/pool_handover.h"

#include <algorithm>

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/library/duplicate_service.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"

#include <QThreadPool>

#include <unordered_set>

namespace vardel {

bool containsDuplicatePaths(const std::vector<ExistingImageSnapshot>& records) {
    const auto byPath = [](const ExistingImageSnapshot& a, const ExistingImageSnapshot& b) {
        return a.relativePath < b.relativePath;
    };
    // Records in path order (as a snapshot comes) hold their duplicates side by side.
    if (std::is_sorted(records.begin(), records.end(), byPath))
        return std::adjacent_find(records.begin(), records.end(), [](const auto& a, const auto& b) {
                   return a.relativePath == b.relativePath;
               }) != records.end();
    std::unordered_set<std::string> paths;
    paths.reserve(records.size());
    for (const auto& r : records) paths.insert(r.relativePath);
    return paths.size() != records.size();
}

std::unordered_map<std::string, std::shared_ptr<MediaEntity>> deduplicatedRecords(
    const QUuid& projectId, ObjectContext& context, const std::shared_ptr<ThumbnailHooks>& thumbnails) {
    FetchRequest request;
    request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(projectId));
    const auto records = context.fetch<MediaEntity>(request);
    // The records of each path in the order they were met. The keeper of a path is chosen over the
    // records as they are stored, before anything is merged into it, so the same record survives
    // whatever order the records come in.
    std::unordered_map<std::string, std::vector<std::shared_ptr<MediaEntity>>> byPath;
    std::vector<const std::string*> pathOrder;
    for (const auto& record : records) {
        auto [it, inserted] = byPath.try_emplace(record->relativePath());
        if (inserted) pathOrder.push_back(&it->first);
        it->second.push_back(record);
    }
    std::unordered_map<std::string, std::shared_ptr<MediaEntity>> map;
    map.reserve(byPath.size());
    std::vector<QUuid> removed;
    for (const std::string* path : pathOrder) {
        auto& group = byPath.at(*path);
        const std::shared_ptr<MediaEntity> keeper = DuplicateService::keeper(group);
        for (const auto& loser : group) {
            if (loser == keeper) continue;
            DuplicateService::mergeUserValues(*keeper, *loser);
            removed.push_back(loser->id());
            context.deleteObject(loser);
        }
        map.emplace(*path, keeper);
    }
    if (!removed.empty()) {
        if (saveIfChanged(context, "Core Data")) {
            if (thumbnails)
                (void)runHandedOver([thumbnails, removed] {
                    for (const auto& id : removed) thumbnails->removeThumbnail(id);
                });
        } else {
            AppLogger::coreData().error("Dedup save failed; skipping thumbnail cleanup to avoid stale state");
        }
    }
    return map;
}

}  // namespace vardel
