/*
 * Selects, from plain record rows, the media that need a thumbnail made, and finds the ids whose
 * thumbnail files no record owns any more. Ids are queried in chunks; for a back-fill each row
 * yields a content key that is weighed against the store and the disk listing, and the rows left
 * over become items. The caller takes that listing beforehand, so it can be older than the rows. A
 * failed row query costs a back-fill that query's items, while the orphan search keeps the files
 * it could not check.
 */
#include "Vardel/thumbnails/thumbnail_backfill.h"

#include "Vardel/support/contained_path.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/schema/thumbnail_content_key.h"

#include <cmath>
#include <map>

namespace vardel {

namespace {

// Ids per query: requested ids go 500 at a time, sweeps and orphan checks 2000.
constexpr std::size_t kIdChunk = 500;
constexpr std::size_t kSweepChunk = 2000;

// The order is a contract: consider reads these columns by position, row[0] for the id up to
// row[5] for the media type.
const std::vector<std::string>& rowKeys() {
    static const std::vector<std::string> keys{"id", "relativePath", "fileHash", "fileDate", "fileSize", "mediaType"};
    return keys;
}

std::optional<std::string> textValue(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::nullopt;
}

// A fraction is cut off, so 12.9 gives 12. Null, text, NaN and infinity give 0, and a row that
// also lacks hash and date then gets the key "s:0".
std::int64_t integerValue(const Value& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value); d && std::isfinite(*d)) return static_cast<std::int64_t>(*d);
    return 0;
}

// A failure looks the same as no rows, which suits picking items but not finding orphans; that
// search does its own fetch.
std::vector<std::vector<Value>> fetchRows(ObjectContext& context, Predicate predicate,
                                          const std::vector<std::string>& keys) {
    FetchRequest request;
    request.entityName = "MediaEntity";
    request.predicate = std::move(predicate);
    try {
        return context.fetchValues(request, keys);
    } catch (const StoreError&) {
        return {};  // this chunk contributes nothing
    }
}

// Calls consider on consecutive slices, the last one possibly shorter: 4500 ids in chunks of 2000
// give 2000, 2000 and 500. An empty list makes no call; chunk must not be zero, or the loop would
// not advance.
template <typename Consider>
void forChunks(const std::vector<QUuid>& ids, std::size_t chunk, const Consider& consider) {
    for (std::size_t start = 0; start < ids.size(); start += chunk) {
        const auto end = std::min(ids.size(), start + chunk);
        consider(std::vector<QUuid>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                    ids.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

}  // namespace

std::optional<std::vector<ThumbnailBackfillItem>> collectBackfillItems(ObjectContext& context, const QUuid& project,
                                                                       const std::filesystem::path& folder,
                                                                       const ThumbnailPendingBackfill& batch,
                                                                       const std::set<QUuid>& onDisk,
                                                                       ThumbnailStore& store) {
    std::shared_ptr<ManagedObject> record;
    try {
        // Fetched only to see that the project exists, so that a missing project gives none and
        // not an empty list.
        record = context.objectWithId(ProjectEntity::entityName, project);
    } catch (const StoreError&) {
        return std::nullopt;
    }
    if (!record) return std::nullopt;

    const Predicate inProject = Predicate::compare("project", CompareOp::equal, uuidBlob(project));
    // Keyed by id, so a record that is both requested and swept gives one item; the result comes
    // out in id order.
    std::map<QUuid, ThumbnailBackfillItem> items;
    const auto consider = [&](const std::vector<Value>& row, bool requested) {
        const auto id = uuidFromValue(row[0]);
        if (!id || items.count(*id)) return;
        const std::string key = thumbnailContentKey(textValue(row[2]), dateFromValue(row[3]), integerValue(row[4]));
        // A requested id is judged by its key, a swept one first by having files at all. If a key
        // went from s:1 to s:2 and the old picture is on disk, a request picks the record and a
        // sweep passes it over.
        if (requested ? store.hasCurrentThumbnailFile(*id, key) : onDisk.count(*id) != 0) return;
        // Missing from the listing, which was taken before these rows were read: a thumbnail made
        // since (for a tile on screen) is current and verified, and stays so.
        if (!requested && store.hasCurrentThumbnailFile(*id, key)) return;
        const auto relativePath = textValue(row[1]);
        if (!relativePath) return;
        const auto path = containedURLAppendingComponent(folder, *relativePath);
        if (!path) return;
        // Reached only by rows that become items, so skipped rows keep their remembered key.
        store.verifiedThumbnailKeys().remove(*id);
        // A missing or unknown media type is handled as an image.
        const auto kind = mediaKindFromRaw(textValue(row[5]).value_or("")).value_or(MediaKind::image);
        items.emplace(*id, ThumbnailBackfillItem{*id, *path, kind, key});
    };

    const std::vector<QUuid> requested(batch.ids.begin(), batch.ids.end());
    // The project condition drops requested ids that belong to another project.
    forChunks(requested, kIdChunk, [&](const std::vector<QUuid>& chunk) {
        for (const auto& row : fetchRows(context, Predicate::andOf({inProject, Predicate::idIn(chunk)}), rowKeys()))
            consider(row, true);
    });
    if (batch.sweep) {
        std::vector<QUuid> all;
        // Reads the bare ids first, so that the full rows are fetched one chunk at a time.
        for (const auto& row : fetchRows(context, inProject, {"id"}))
            if (const auto id = uuidFromValue(row[0])) all.push_back(*id);
        forChunks(all, kSweepChunk, [&](const std::vector<QUuid>& chunk) {
            for (const auto& row : fetchRows(context, Predicate::idIn(chunk), rowKeys())) consider(row, false);
        });
    }
    std::vector<ThumbnailBackfillItem> out;
    out.reserve(items.size());
    for (auto& [id, item] : items) out.push_back(std::move(item));
    return out;
}

std::vector<QUuid> orphanedThumbnailIDs(ObjectContext& context, const std::set<QUuid>& onDisk) {
    std::vector<QUuid> orphans;
    const std::vector<QUuid> ids(onDisk.begin(), onDisk.end());
    forChunks(ids, kSweepChunk, [&](const std::vector<QUuid>& chunk) {
        FetchRequest request;
        request.entityName = "MediaEntity";
        // No project condition here: a file is kept if a record of any project has its id.
        request.predicate = Predicate::idIn(chunk);
        std::set<QUuid> present;
        try {
            for (const auto& row : context.fetchValues(request, {"id"}))
                if (const auto id = uuidFromValue(row[0])) present.insert(*id);
        } catch (const StoreError&) {
            return;  // unknown: keep every file of this chunk
        }
        for (const auto& id : chunk)
            if (!present.count(id)) orphans.push_back(id);
    });
    return orphans;
}

}  // namespace vardel
