/*
 * Finds content hashes shared within a project, groups the media that carry them, and chooses and
 * completes the record to keep. The set from duplicateHashes is the input of groups, whose members
 * can go to keeper; mergeUserValues then carries values from a losing record to the chosen one.
 * The counting by store and by memory shares candidatePredicate, so both apply one rule for which
 * records take part. Errors thrown while counting or fetching end in empty results. Nothing here
 * saves or deletes, so merged values stay in memory until the caller saves them.
 */
#include "Vardel/library/duplicate_service.h"

#include "Vardel/support/color_label.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <map>

namespace vardel {

namespace {

FetchRequest mediaRequest(Predicate predicate) {
    FetchRequest request;
    // Named explicitly because count, countsGroupedBy and fetchValues are called without an entity
    // type, unlike fetch<MediaEntity>.
    request.entityName = std::string(MediaEntity::entityName);
    request.predicate = std::move(predicate);
    return request;
}

// A stored label that colorLabelFromRaw does not recognise counts as none: it wins nothing in
// preferredKeeper() and may be replaced in mergeUserValues().
bool hasKnownLabel(const MediaEntity& media) {
    const auto label = media.colorLabel();
    return label && colorLabelFromRaw(*label).has_value();
}

}  // namespace

Predicate DuplicateService::candidatePredicate(const QUuid& projectId) {
    // Null and the empty string are different values and both must be excluded, or all files not
    // yet hashed would look like copies of each other.
    return Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(projectId)),
                             Predicate::compare("fileHash", CompareOp::notEqual, std::monostate{}),
                             Predicate::compare("fileHash", CompareOp::notEqual, std::string())});
}

// For "a", none, "b", "a" the result is just "a". Empty strings are not filtered here; the callers
// leave them out through candidatePredicate().
std::set<std::string> DuplicateService::hashesSharedByTwoOrMore(const std::vector<std::optional<std::string>>& hashes) {
    std::map<std::string, int> counts;
    for (const auto& h : hashes)
        if (h) ++counts[*h];
    std::set<std::string> shared;
    for (const auto& [hash, count] : counts)
        if (count >= 2) shared.insert(hash);
    return shared;
}

std::set<std::string> DuplicateService::duplicateHashes(const QUuid& projectId) {
    if (!context_.hasChanges()) return storeDuplicateHashes(context_, projectId);
    // A fetch matches on stored values; the records then carry their unsaved ones, so the project's
    // media are fetched and the candidate rule is applied to what the records hold now.
    std::vector<std::optional<std::string>> hashes;
    try {
        // This also tests the project again, so a record moved to another project but not yet
        // saved is left out.
        const Predicate candidate = candidatePredicate(projectId);
        for (const auto& media : context_.fetch<MediaEntity>(
                 mediaRequest(Predicate::compare("project", CompareOp::equal, uuidBlob(projectId)))))
            if (candidate.evaluate(*media)) hashes.push_back(media->fileHash());
    } catch (const std::exception&) {
        return {};
    }
    return hashesSharedByTwoOrMore(hashes);
}

QFuture<std::set<std::string>> DuplicateService::duplicateHashes(const QUuid& projectId,
                                                                 std::shared_ptr<LibraryStore> store) {
    // The store is captured by value, so the task shares its ownership and the caller may let go
    // of its own pointer before the task runs.
    return runHandedOver([projectId, store]() -> std::set<std::string> {
        try {
            auto context = store->newBackgroundContext();
            const auto project = context->objectWithId(ProjectEntity::entityName, projectId);
            if (!project || project->entity().name != ProjectEntity::entityName) return {};
            return storeDuplicateHashes(*context, projectId);
        } catch (const std::exception&) {
            // Caught inside the task, so the future delivers an empty set in place of an
            // exception.
            return {};
        }
    });
}

std::set<std::string> DuplicateService::storeDuplicateHashes(ObjectContext& context, const QUuid& projectId) {
    std::set<std::string> shared;
    try {
        // The grouped value is a variant, and only text is accepted as a hash. An exception here
        // does not end the method; it leads on to the second way of counting below.
        for (const auto& [value, count] : context.countsGroupedBy(mediaRequest(candidatePredicate(projectId)), "fileHash"))
            if (count > 1)
                if (const auto* hash = std::get_if<std::string>(&value)) shared.insert(*hash);
        return shared;
    } catch (const std::exception&) {
    }
    // Fall back to reading the hash values alone.
    std::vector<std::optional<std::string>> hashes;
    try {
        for (const auto& row : context.fetchValues(mediaRequest(candidatePredicate(projectId)), {"fileHash"})) {
            const auto* hash = std::get_if<std::string>(&row.front());
            hashes.push_back(hash ? std::optional<std::string>(*hash) : std::nullopt);
        }
    } catch (const std::exception&) {
        return {};
    }
    return hashesSharedByTwoOrMore(hashes);
}

DuplicateService::HashProgress DuplicateService::storeHashProgress(ObjectContext& context, const QUuid& projectId) {
    try {
        HashProgress progress;
        progress.total =
            context.count(mediaRequest(Predicate::compare("project", CompareOp::equal, uuidBlob(projectId))));
        // With 10 records of which 7 have a hash, pending is 3. The two counts are separate
        // queries, so records hashed in between could make the second larger than the first; the
        // lower bound keeps pending from going negative.
        progress.pending =
            std::max<std::int64_t>(0, progress.total - context.count(mediaRequest(candidatePredicate(projectId))));
        return progress;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<DuplicateService::DuplicateGroup> DuplicateService::groups(const QUuid& projectId,
                                                                       const std::set<std::string>& hashes) {
    if (hashes.empty()) return {};
    std::vector<Value> values(hashes.begin(), hashes.end());
    FetchRequest request =
        mediaRequest(Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(projectId)),
                                       Predicate::in("fileHash", std::move(values))}));
    // This order decides both the order of members within a group and the order in which groups
    // are first made.
    request.sortDescriptors = {{"relativePath", true}};
    std::vector<std::shared_ptr<MediaEntity>> media;
    try {
        media = context_.fetch<MediaEntity>(request);
    } catch (const std::exception&) {
        return {};
    }
    std::vector<DuplicateGroup> groups;
    std::map<std::string, std::size_t> indexOfHash;
    for (const auto& m : media) {
        const auto hash = m->fileHash();
        // The hash may have changed since the hashes were counted.
        if (!hash || hash->empty() || !hashes.count(*hash)) continue;
        // A new hash gets the index its group is about to take; a known one keeps its old index.
        // For x, y, x the groups are x at 0 and y at 1, and the third record joins group 0.
        // Indexes stay valid when the vector grows, which references would not.
        auto [it, inserted] = indexOfHash.emplace(*hash, groups.size());
        if (inserted) groups.push_back(DuplicateGroup{*hash, {}});
        groups[it->second].members.push_back(DuplicateMember{m->id(), m});
    }
    // Has to wait until every record is placed, since a group starts with one member. Erasing
    // shifts the groups, so indexOfHash must not be used after this.
    groups.erase(std::remove_if(groups.begin(), groups.end(), [](const DuplicateGroup& g) { return g.members.size() < 2; }),
                 groups.end());
    // Groups were made in the order of their first member's relativePath, which the stable sort keeps
    // among groups of one size.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.members.size() > b.members.size(); });
    return groups;
}

std::shared_ptr<MediaEntity> DuplicateService::preferredKeeper(const std::shared_ptr<MediaEntity>& a,
                                                               const std::shared_ptr<MediaEntity>& b) {
    if (a->rating() != b->rating()) return a->rating() > b->rating() ? a : b;
    const bool aLabel = hasKnownLabel(*a), bLabel = hasKnownLabel(*b);
    if (aLabel != bLabel) return aLabel ? a : b;
    const std::size_t aTags = a->relatedCount("tags"), bTags = b->relatedCount("tags");
    if (aTags != bTags) return aTags > bTags ? a : b;
    // A missing date is the distant past.
    const auto aDate = a->createdAt(), bDate = b->createdAt();
    // Two missing dates compare equal, so at most one is missing here and both are present once
    // the next two checks have passed.
    if (aDate != bDate) {
        if (!aDate) return b;
        if (!bDate) return a;
        return *aDate > *bDate ? a : b;
    }
    // The last tie-break: with different ids the choice does not depend on which record is passed
    // first.
    const QString aId = a->id().toString(QUuid::WithoutBraces).toUpper();
    const QString bId = b->id().toString(QUuid::WithoutBraces).toUpper();
    return aId < bId ? a : b;
}

std::shared_ptr<MediaEntity> DuplicateService::keeper(const std::vector<std::shared_ptr<MediaEntity>>& media) {
    if (media.empty()) return nullptr;
    std::shared_ptr<MediaEntity> choice = media.front();
    // The winner so far meets each further record in turn. Entries must not be null, as
    // preferredKeeper() dereferences both.
    for (std::size_t i = 1; i < media.size(); ++i) choice = preferredKeeper(choice, media[i]);
    return choice;
}

void DuplicateService::mergeUserValues(MediaEntity& keeper, MediaEntity& loser) {
    if (&keeper == &loser) return;
    // Ratings only go up: keeper 2 and loser 4 gives 4, keeper 5 and loser 3 stays 5.
    if (loser.rating() > keeper.rating()) keeper.setRating(loser.rating());
    if (!hasKnownLabel(keeper) && hasKnownLabel(loser)) keeper.setColorLabel(loser.colorLabel());
    bool tagsAdded = false;
    for (const char* relationship : {"tags", "collections"}) {
        // Holds the ids the keeper already has; the insert below both tests and records an id, so
        // no object is added twice.
        std::set<QUuid> have;
        for (const auto& o : keeper.related(relationship)) have.insert(o->id());
        for (const auto& o : loser.related(relationship))
            if (have.insert(o->id()).second) {
                keeper.addRelated(relationship, o);
                if (std::string_view(relationship) == "tags") tagsAdded = true;
            }
    }
    // Done once after the loop, when all tags are in place; added collections alone do not cause
    // it.
    if (tagsAdded) keeper.updateSearchableText();
}

}  // namespace vardel
