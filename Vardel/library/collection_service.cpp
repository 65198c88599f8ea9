/*
 * Edits collections and answers questions about them through one object context. An edit checks
 * its input, changes the entities in memory and then calls saveIfChanged. When that save fails,
 * create, rename, addMedia and removeMedia take their change back, so a later save cannot store
 * something the caller was told had failed. Snapshot::of and restore are a pair: the snapshot has
 * to be taken while the collection still has its project and members, and restore feeds it back
 * through create. Requested media ids are resolved by media(), which confines them to one project.
 */
#include "Vardel/library/collection_service.h"

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/support/text_folding.h"

#include <nlohmann/json.hpp>

namespace vardel {

namespace {

constexpr std::string_view saveLabel = "Collection";
constexpr std::string_view mediaRelationship = "media";

// Used for collections and media alike, since both are matched on a relationship of the same name.
Predicate projectIs(const QUuid& projectId) {
    return Predicate::compare("project", CompareOp::equal, uuidBlob(projectId));
}

}  // namespace

// The project is required because restore() passes projectID to create(), which makes nothing
// without one. The member ids go into a set, so snapshots compare equal whatever order the
// relationship lists its media in.
std::optional<CollectionService::Snapshot> CollectionService::Snapshot::of(CollectionEntity& collection) {
    const auto project = collection.relatedObject("project");
    if (!project) return std::nullopt;
    Snapshot snapshot;
    snapshot.id = collection.id();
    snapshot.name = collection.name();
    snapshot.createdAt = collection.createdAt();
    snapshot.projectID = project->id();
    for (const auto& m : collection.related(mediaRelationship)) snapshot.mediaIDs.insert(m->id());
    return snapshot;
}

CollectionService::CollectionService(ObjectContext& context, QObject* parent) : QObject(parent), context_(context) {}

std::vector<SortDescriptor> CollectionService::defaultSortDescriptors() {
    // The date matters only between equal names, which can occur: neither create() nor rename()
    // checks whether a name is already in use.
    return {{"name", true, true}, {"createdAt", true, false}};
}

std::vector<std::shared_ptr<CollectionEntity>> CollectionService::collections(const QUuid& projectId) {
    // Counted before the fetch, so a read that fails is counted too.
    ++readCount_;
    FetchRequest request;
    request.predicate = projectIs(projectId);
    request.sortDescriptors = defaultSortDescriptors();
    try {
        return context_.fetch<CollectionEntity>(request);
    } catch (const std::exception&) {
        return {};
    }
}

QSet<QUuid> CollectionService::collectionsContainingAll(const QSet<QUuid>& mediaIds, const QUuid& projectId) {
    // For an empty set the query would compare 0 with 0 and match every collection of the project;
    // the answer here is none.
    if (mediaIds.isEmpty()) return {};
    ++readCount_;
    // The store counts, per collection of the project, how many of the media it holds; the ids go
    // in as one JSON array, so any number of them binds as a single parameter.
    nlohmann::json ids = nlohmann::json::array();
    for (const QUuid& id : mediaIds) ids.push_back(id.toString(QUuid::WithoutBraces).toStdString());
    QSet<QUuid> found;
    try {
        // With three ids, ?3 is 3: a collection holding two of them and one other medium counts 2
        // and is left out, while one holding all three and more counts 3 and is found. This relies
        // on mediaIds being a set, as a repeated id would raise ?3 above any count that can be
        // reached. The statement reads stored rows, so unsaved membership changes do not take
        // part.
        SqliteStatement statement = context_.connection().prepare(
            "SELECT c.id FROM collection c WHERE c.project = ?1 AND "
            "(SELECT COUNT(*) FROM collection_media cm WHERE cm.collection = c.id AND "
            "cm.media IN (SELECT vardel_uuid(value) FROM json_each(?2))) = ?3");
        statement.bind(1, uuidBlob(projectId))
            .bind(2, ids.dump())
            .bind(3, static_cast<std::int64_t>(mediaIds.size()));
        while (statement.step())
            if (auto id = uuidFromValue(statement.column(0))) found.insert(*id);
    } catch (const std::exception&) {
        // Ids found before the failure are dropped, so a partial answer is never returned.
        return {};
    }
    return found;
}

std::shared_ptr<CollectionEntity> CollectionService::collection(const QUuid& id) {
    ++readCount_;
    return context_.fetchFirst<CollectionEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(id)));
}

std::vector<std::shared_ptr<MediaEntity>> CollectionService::media(const std::vector<QUuid>& ids,
                                                                   const QUuid& projectId) {
    if (ids.empty()) return {};
    FetchRequest request;
    // Ids without a match are left out silently and no sort order is requested, so callers must
    // not pair the result with ids by position.
    request.predicate = Predicate::andOf({projectIs(projectId), Predicate::idIn(ids)});
    try {
        return context_.fetch<MediaEntity>(request);
    } catch (const std::exception&) {
        return {};
    }
}

std::shared_ptr<CollectionEntity> CollectionService::create(std::string_view name, const QUuid& projectId,
                                                            const std::vector<QUuid>& mediaIds,
                                                            const std::optional<QUuid>& id,
                                                            const std::optional<QDateTime>& createdAt) {
    const std::string trimmed = trimmedWhitespace(name);
    if (trimmed.empty()) return nullptr;
    // Looked up before the insert, so an unknown project leaves nothing in the context to clean
    // up.
    const auto project =
        context_.fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(projectId)));
    if (!project) return nullptr;

    auto collection = context_.insert<CollectionEntity>();
    if (id) collection->setId(*id);
    if (createdAt) collection->setCreatedAt(createdAt);
    collection->setName(trimmed);
    collection->setRelatedObject("project", project);
    for (const auto& m : media(mediaIds, projectId)) collection->addRelated(mediaRelationship, m);
    if (!saveIfChanged(context_, saveLabel)) {
        // Without this the inserted collection would stay in the context, and the next successful
        // save could store it although the caller received null.
        context_.deleteObject(collection);
        return nullptr;
    }
    return collection;
}

bool CollectionService::rename(const std::shared_ptr<CollectionEntity>& collection, std::string_view name) {
    const std::string trimmed = trimmedWhitespace(name);
    if (trimmed.empty()) return false;
    const std::string old = collection->name();
    // Compared after trimming: " Trip " for a collection named "Trip" succeeds without a save.
    if (trimmed == old) return true;
    collection->setName(trimmed);
    if (!saveIfChanged(context_, saveLabel)) {
        collection->setName(old);
        return false;
    }
    return true;
}

bool CollectionService::remove(const std::shared_ptr<CollectionEntity>& collection) {
    // Read before the deletion, because the signal needs the id afterwards.
    const QUuid id = collection->id();
    context_.deleteObject(collection);
    if (!saveIfChanged(context_, saveLabel)) return false;
    emit deleted(id);
    return true;
}

CollectionService::AddMediaResult CollectionService::addMedia(const std::vector<QUuid>& mediaIds,
                                                              const std::shared_ptr<CollectionEntity>& collection) {
    AddMediaResult result;
    const auto project = collection->relatedObject("project");
    if (!project) return result;

    QSet<QUuid> members;
    for (const auto& m : collection->related(mediaRelationship)) members.insert(m->id());
    const auto found = media(mediaIds, project->id());
    // Taken before existing members are filtered out. For A, B and C, with A already a member and
    // C in another project, matchedCount is 2 and only B is added. So an empty added list with a
    // positive count means the media were already there.
    result.matchedCount = static_cast<int>(found.size());

    std::vector<std::shared_ptr<MediaEntity>> toAdd;
    for (const auto& m : found)
        if (!members.contains(m->id())) toAdd.push_back(m);
    if (toAdd.empty()) return result;

    for (const auto& m : toAdd) collection->addRelated(mediaRelationship, m);
    if (!saveIfChanged(context_, saveLabel)) {
        // Only the media added by this call are taken out again; earlier members stay.
        for (const auto& m : toAdd) collection->removeRelated(mediaRelationship, m);
        result.saveFailed = true;
        return result;
    }
    for (const auto& m : toAdd) result.added.push_back(m->id());
    return result;
}

std::vector<QUuid> CollectionService::removeMedia(const std::vector<QUuid>& mediaIds,
                                                  const std::shared_ptr<CollectionEntity>& collection) {
    const QSet<QUuid> requested(mediaIds.begin(), mediaIds.end());
    std::vector<std::shared_ptr<ManagedObject>> toRemove;
    // Walks the members rather than the request, so ids that are not members are ignored and
    // repeated ids have no effect.
    for (const auto& m : collection->related(mediaRelationship))
        if (requested.contains(m->id())) toRemove.push_back(m);
    if (toRemove.empty()) return {};

    for (const auto& m : toRemove) collection->removeRelated(mediaRelationship, m);
    if (!saveIfChanged(context_, saveLabel)) {
        for (const auto& m : toRemove) collection->addRelated(mediaRelationship, m);
        // An empty result therefore stands for a failed save as well as for nothing to remove.
        return {};
    }
    std::vector<QUuid> removed;
    for (const auto& m : toRemove) removed.push_back(m->id());
    return removed;
}

std::shared_ptr<CollectionEntity> CollectionService::restore(const Snapshot& snapshot) {
    // A collection that still exists is returned as it is; its name and members are not set back
    // to the snapshot's.
    if (collection(snapshot.id)) return collection(snapshot.id);
    return create(snapshot.name, snapshot.projectID, std::vector<QUuid>(snapshot.mediaIDs.begin(), snapshot.mediaIDs.end()),
                  snapshot.id, snapshot.createdAt);
}

}  // namespace vardel

#include "moc_collection_service.cpp"
