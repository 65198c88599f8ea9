#include "Vardel/indexing/duplicate_records.h"

#include "Vardel/library/app_logger.h"
#include "Vardel/library/collection_entity.h"
#include "Vardel/library/color_label.h"
#include "Vardel/library/context_save.h"
#include "Vardel/library/media_entity.h"
#include "Vardel/library/object_context.h"
#include "Vardel/library/tag_entity.h"

#include <QThreadPool>

#include <set>
#include <unordered_set>

namespace vardel {

bool containsDuplicatePaths(const std::vector<ExistingImageSnapshot>& records) {
    std::unordered_set<std::string> paths;
    paths.reserve(records.size());
    for (const auto& r : records) paths.insert(r.relativePath);
    return paths.size() != records.size();
}

namespace {
bool hasValidLabel(const MediaEntity& m) {
    const auto label = m.colorLabel();
    return label && colorLabelFromRaw(*label).has_value();
}
}  // namespace

const std::shared_ptr<MediaEntity>& preferredKeeper(const std::shared_ptr<MediaEntity>& first,
                                                    const std::shared_ptr<MediaEntity>& second) {
    if (first->rating() != second->rating()) return first->rating() > second->rating() ? first : second;
    if (hasValidLabel(*first) != hasValidLabel(*second)) return hasValidLabel(*first) ? first : second;
    const auto tagsA = first->relatedCount("tags"), tagsB = second->relatedCount("tags");
    if (tagsA != tagsB) return tagsA > tagsB ? first : second;
    const qint64 a = first->createdAt() ? first->createdAt()->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    const qint64 b = second->createdAt() ? second->createdAt()->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    if (a != b) return a > b ? first : second;
    const QString idA = first->id().toString(QUuid::WithoutBraces).toUpper();
    const QString idB = second->id().toString(QUuid::WithoutBraces).toUpper();
    if (idA != idB) return idA < idB ? first : second;
    return second;
}

void mergeUserValues(MediaEntity& keeper, MediaEntity& loser) {
    if (loser.rating() > keeper.rating()) keeper.setRating(loser.rating());
    if (!hasValidLabel(keeper) && hasValidLabel(loser)) keeper.setColorLabel(loser.colorLabel());
    bool tagsChanged = false;
    for (const char* relationship : {"tags", "collections"}) {
        std::set<QUuid> have;
        for (const auto& o : keeper.related(relationship)) have.insert(o->id());
        for (const auto& o : loser.related(relationship))
            if (have.insert(o->id()).second) {
                keeper.addRelated(relationship, o);
                if (std::string_view(relationship) == "tags") tagsChanged = true;
            }
    }
    if (tagsChanged) keeper.updateSearchableText();
}

std::unordered_map<std::string, std::shared_ptr<MediaEntity>> deduplicatedRecords(
    const QUuid& projectId, ObjectContext& context, const std::shared_ptr<ThumbnailHooks>& thumbnails) {
    FetchRequest request;
    request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(projectId));
    const auto records = context.fetch<MediaEntity>(request);
    std::unordered_map<std::string, std::shared_ptr<MediaEntity>> map;
    std::vector<QUuid> removed;
    for (const auto& record : records) {
        const std::string path = record->relativePath();
        auto it = map.find(path);
        if (it == map.end()) {
            map.emplace(path, record);
            continue;
        }
        const std::shared_ptr<MediaEntity> keeper = preferredKeeper(it->second, record);
        const std::shared_ptr<MediaEntity> loser = keeper == record ? it->second : record;
        mergeUserValues(*keeper, *loser);
        it->second = keeper;
        removed.push_back(loser->id());
        context.deleteObject(loser);
    }
    if (!removed.empty()) {
        if (saveIfChanged(context, "Core Data")) {
            if (thumbnails)
                QThreadPool::globalInstance()->start([thumbnails, removed] {
                    for (const auto& id : removed) thumbnails->removeThumbnail(id);
                });
        } else {
            AppLogger::coreData().error("Dedup save failed; skipping thumbnail cleanup to avoid stale state");
        }
    }
    return map;
}

}  // namespace vardel
