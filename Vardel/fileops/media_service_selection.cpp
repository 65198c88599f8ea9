// Selection reads and batch metadata edits of the media service.

#include "Vardel/fileops/media_service.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/thread_handover.h"
#include "Vardel/support/pool_handover.h"

#include <QPromise>

#include <algorithm>
#include <iterator>
#include <memory>

#include <QtConcurrent>

namespace vardel {

namespace {

// Answers questions about a selection of media records and edits them in batches, while some of
// them may carry unsaved changes in the main context. Reads split the selection: changed records
// answer from memory, the other ids from the store, and the halves are merged. The asynchronous
// reads fetch the store half on a background context and start again if the split has moved
// meanwhile. Batch writes save the main context first, edit the records on a background context
// and hand back snapshots, which can later be applied again to undo the edit.
constexpr std::string_view batchLabel = "Batch metadata";

Predicate idsPredicate(const std::vector<QUuid>& ids) { return Predicate::idIn(ids); }

// Expects the 16 raw bytes of an id. A blob of another length makes fromRfc4122 return a null id,
// so it gives nullopt just as a null id or a value of another type does, and callers skip the
// row's id.
std::optional<QUuid> uuidOf(const Value& value) {
    if (const auto* blob = std::get_if<Blob>(&value)) {
        const QUuid id = QUuid::fromRfc4122(QByteArrayView(blob->bytes.data(), static_cast<qsizetype>(blob->bytes.size())));
        if (!id.isNull()) return id;
    }
    return std::nullopt;
}

// Accepts a number held as either integer or double; a double loses its fraction, so 3.7 becomes
// 3. Other values give nullopt, which leaves the choice of a default to the caller.
std::optional<std::int64_t> integerOf(const Value& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

}  // namespace

// Splits off the part of the selection that the store cannot answer correctly. With A unchanged, B
// edited and C deleted but not saved, ids holds B and C while records holds only B. Callers read
// the store for the ids outside ids, so C is neither read from its old row nor reported from
// memory.
MediaService::PendingMedia MediaService::pendingMedia(const std::set<QUuid>& selection) const {
    PendingMedia pending;
    ObjectContext& main = context();
    if (!main.hasChanges()) return pending;
    for (const QUuid& id : selection) {
        auto object = main.registeredObject(id);
        // An id that is not registered in the main context, or belongs to another entity, stays
        // out of the split and is left to the store read.
        if (!object || object->entity().name != MediaEntity::entityName) continue;
        if (!object->isDeleted() && !object->hasChanges() && !object->isInserted()) continue;
        pending.ids.insert(id);
        if (!object->isDeleted()) pending.records.push_back(std::static_pointer_cast<MediaEntity>(object));
    }
    return pending;
}

namespace {

std::vector<QUuid> remainingIds(const std::set<QUuid>& selection, const std::set<QUuid>& pending) {
    std::vector<QUuid> out;
    for (const QUuid& id : selection)
        if (pending.count(id) == 0) out.push_back(id);
    return out;
}

}  // namespace

namespace {

// One attribute of a selection: unsaved records of the main context answer for themselves, the
// rest is read from the store in one fetch of `key` and "id".
template <typename Attribute, typename OfRecord, typename OfValue>
std::pair<std::set<Attribute>, std::set<QUuid>> selectionAttribute(ObjectContext& context,
                                                                   const std::set<QUuid>& selection,
                                                                   const MediaService::PendingMedia& pending,
                                                                   const char* key, const char* what,
                                                                   OfRecord ofRecord, OfValue ofValue) {
    // The first set gathers the distinct values, the second the ids that were really found. An id
    // with no row in the store is therefore missing from the second set. If the fetch fails, the
    // error is logged and the part from unsaved records is still returned.
    std::pair<std::set<Attribute>, std::set<QUuid>> answer;
    for (const auto& media : pending.records) {
        answer.first.insert(ofRecord(*media));
        answer.second.insert(media->id());
    }
    const auto remaining = remainingIds(selection, pending.ids);
    if (remaining.empty()) return answer;
    try {
        FetchRequest request;
        request.entityName = std::string(MediaEntity::entityName);
        request.predicate = idsPredicate(remaining);
        for (const auto& row : context.fetchValues(request, {key, "id"})) {
            // The columns follow the order of the keys passed to fetchValues. Value and id are
            // judged separately: a row whose value ofValue rejects adds nothing to the first set
            // but still counts as found.
            if (const std::optional<Attribute> value = ofValue(row[0])) answer.first.insert(*value);
            if (const auto id = uuidOf(row[1])) answer.second.insert(*id);
        }
    } catch (const StoreError& error) {
        AppLogger::coreData().error("Failed to fetch {}: {}", what, error.localizedDescription());
    }
    return answer;
}

}  // namespace

std::pair<std::set<std::int16_t>, std::set<QUuid>> MediaService::ratings(const std::set<QUuid>& selection) {
    if (selection.empty()) return {};
    return selectionAttribute<std::int16_t>(
        context(), selection, pendingMedia(selection), "rating", "ratings",
        [](const MediaEntity& media) { return media.rating(); },
        [](const Value& value) -> std::optional<std::int16_t> {
            if (const auto rating = integerOf(value)) return static_cast<std::int16_t>(*rating);
            return std::nullopt;
        });
}

std::pair<std::set<std::optional<std::string>>, std::set<QUuid>> MediaService::colorLabels(
    const std::set<QUuid>& selection) {
    if (selection.empty()) return {};
    return selectionAttribute<std::optional<std::string>>(
        context(), selection, pendingMedia(selection), "colorLabel", "color labels",
        [](const MediaEntity& media) { return media.colorLabel(); },
        [](const Value& value) -> std::optional<std::optional<std::string>> {
            const auto* label = std::get_if<std::string>(&value);
            // Both branches have the type std::optional<std::string>, so the return wraps even
            // nullopt in an outer optional that holds a value. A record without a label thus adds
            // an empty entry instead of being dropped: one record labelled red and one without a
            // label give a set of two, nullopt and red.
            return label ? std::optional<std::string>(*label) : std::nullopt;
        });
}

// Finds out whether at least one record of the selection was edited, and which of its ids exist.
// The store half takes up to two fetches: one for the ids, and one for the flag when memory has
// not settled it.
std::pair<bool, std::set<QUuid>> MediaService::editedState(const std::set<QUuid>& selection) {
    std::pair<bool, std::set<QUuid>> answer{false, {}};
    if (selection.empty()) return answer;
    const auto pending = pendingMedia(selection);
    for (const auto& media : pending.records) {
        answer.second.insert(media->id());
        if (!answer.first &&
            (media->hasUserEdits() || (media->editedFields() & metadata_field::allFieldsMask) != 0))
            answer.first = true;
    }
    const auto remaining = remainingIds(selection, pending.ids);
    if (remaining.empty()) return answer;
    try {
        FetchRequest request;
        request.entityName = std::string(MediaEntity::entityName);
        request.predicate = idsPredicate(remaining);
        for (const auto& row : context().fetchValues(request, {"id"}))
            if (const auto id = uuidOf(row[0])) answer.second.insert(*id);
        // The ids had to be read in full, but the flag is already true from an unsaved record, so
        // the second fetch could not change the answer.
        if (answer.first) return answer;
        request.predicate = Predicate::andOf(
            {idsPredicate(remaining), Predicate::orOf({Predicate::compare("hasUserEdits", CompareOp::equal, std::int64_t{1}),
                                                       Predicate::compare("editedFields", CompareOp::notEqual, std::int64_t{0})})});
        // One matching row proves that the selection holds an edited record, so the fetch need not
        // go through the others.
        request.fetchLimit = 1;
        answer.first = !context().fetchValues(request, {"id"}).empty();
    } catch (const StoreError& error) {
        AppLogger::coreData().error("Failed to fetch edited state: {}", error.localizedDescription());
    }
    return answer;
}

MediaService::BatchFieldValues::BatchFieldValues(const MediaEntity& media)
    : rating(media.rating()), colorLabel(media.colorLabel()) {
    readGenerationFields(media, *this);
}

std::vector<MediaService::BatchFieldValues> MediaService::fetchBatchFieldValues(const std::vector<QUuid>& ids,
                                                                               ObjectContext& context) {
    // The position of a key here is the index used on the row below: "seed" is text(4) and
    // "rating" is row[9]. A key inserted in the middle shifts all later indexes, so both places
    // must change together.
    static const std::vector<std::string> keys = {"prompt", "negativePrompt", "sampler", "scheduler", "seed",
                                                  "model", "steps", "guidanceScale", "denoise", "rating",
                                                  "colorLabel", "editedFields", "hasUserEdits"};
    std::vector<BatchFieldValues> rows;
    try {
        FetchRequest request;
        request.entityName = std::string(MediaEntity::entityName);
        request.predicate = idsPredicate(ids);
        for (const auto& row : context.fetchValues(request, keys)) {
            BatchFieldValues values;
            auto text = [&](int i) {
                const auto* t = std::get_if<std::string>(&row[static_cast<std::size_t>(i)]);
                return t ? std::optional<std::string>(*t) : std::nullopt;
            };
            // A whole number may arrive as an integer, so 7 is read as 7.0 instead of being lost.
            // A null or text value gives 0.
            auto number = [&](int i) -> double {
                const Value& v = row[static_cast<std::size_t>(i)];
                if (const auto* d = std::get_if<double>(&v)) return *d;
                if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
                return 0;
            };
            values.prompt = text(0);
            values.negativePrompt = text(1);
            values.sampler = text(2);
            values.scheduler = text(3);
            values.seed = text(4);
            values.model = text(5);
            values.steps = static_cast<std::int32_t>(integerOf(row[6]).value_or(0));
            values.guidanceScale = number(7);
            values.denoise = number(8);
            values.rating = static_cast<std::int16_t>(integerOf(row[9]).value_or(0));
            values.colorLabel = text(10);
            values.editedFields = static_cast<std::int32_t>(integerOf(row[11]).value_or(0));
            values.hasUserEdits = integerOf(row[12]).value_or(0) != 0;
            rows.push_back(std::move(values));
        }
    } catch (const StoreError& error) {
        AppLogger::coreData().error("Failed to fetch batch fields: {}", error.localizedDescription());
    }
    return rows;
}

// Reads on the calling thread, with no return to the event loop between the split and the merge,
// so the split needs no second check. Rows of unsaved records come first and stored ones after
// them, so a row's position does not tell which of the ids it belongs to. Records deleted but not
// yet saved give no row.
std::vector<MediaService::BatchFieldValues> MediaService::batchFieldValuesNow(const std::vector<QUuid>& ids) {
    std::vector<BatchFieldValues> rows;
    if (ids.empty()) return rows;
    // Counts the ids asked for, duplicates included, before it is known how many rows exist.
    batchValueRowsRead_ += static_cast<std::int64_t>(ids.size());
    const std::set<QUuid> selection(ids.begin(), ids.end());
    const auto pending = pendingMedia(selection);
    for (const auto& media : pending.records) rows.emplace_back(*media);
    std::vector<QUuid> stored;
    for (const QUuid& id : ids)
        if (pending.ids.count(id) == 0) stored.push_back(id);
    if (stored.empty()) return rows;
    auto fetched = fetchBatchFieldValues(stored, context());
    rows.insert(rows.end(), std::make_move_iterator(fetched.begin()), std::make_move_iterator(fetched.end()));
    return rows;
}

namespace {

// One round of a read that combines unsaved records of the view context with store rows read on a
// background context: the store half runs for the ids outside the pending split, and the answer is
// given only when the split is the same afterwards; otherwise the round starts again. Every check
// of the promise's cancellation answers the empty result. Split and combine are copied into every
// step: they hold large selections through shared pointers, so that no step copies one on the GUI
// thread.
template <typename Answer, typename Split, typename Fetch, typename Combine>
void readAroundPending(MediaService* service, std::shared_ptr<LibraryStore> store,
                       std::shared_ptr<QPromise<Answer>> promise, Split split, Fetch fetch, Combine combine) {
    using Fetched = std::invoke_result_t<Fetch, const std::vector<QUuid>&, ObjectContext&>;
    const auto answer = [promise](Answer value) {
        promise->addResult(std::move(value));
        promise->finish();
    };
    if (promise->isCanceled()) return answer(Answer{});
    // The pending ids of this moment are kept as the reference for the comparison after the read;
    // the store ids are those the background fetch is limited to.
    const auto [pendingIds, storeIds] = split();
    // Nothing to read from the store: the split cannot change before the answer.
    if (storeIds.empty()) return answer(combine(Fetched{}));
    // The read and its continuation run on pool threads, reached through Qt's own locks: what this
    // thread made for them (the promise, the split's selections) is handed over with them.
    handOver(promise.get());
    handingOver([&] {
        // The task opens its own background context and uses only that. Split and combine read the
        // view context, so they are carried along here but not called until control is back with
        // the service.
        QtConcurrent::run([store, storeIds = storeIds, fetch, token = promise.get()] {
            takeOver(token);
            auto background = store->newBackgroundContext();
            return fetch(storeIds, *background);
        }).then([service, store, promise, split, fetch, combine, answer, pendingIds = pendingIds](Fetched fetched) {
            takeOver(promise.get());
            // Always back through the event loop: a read that finished before this continuation was
            // attached would otherwise be answered inside the call, before the caller's next edit.
            postQueued(
                service,
                [service, store, promise, split, fetch, combine, answer, pendingIds, fetched = std::move(fetched)]() mutable {
                    // The caller may have cancelled while the read was running, so this is tested
                    // again before the view context is consulted.
                    if (promise->isCanceled()) return answer(Answer{});
                    // Take A and B with only A unsaved, so that B is read from the store. If B is
                    // edited meanwhile, its row is out of date and combine would report B twice;
                    // if A is saved meanwhile, A is in neither half. Both cases change the pending
                    // ids and force a new round. A further edit to A does not, because combine
                    // reads A's values afresh.
                    if (split().first == pendingIds) return answer(combine(std::move(fetched)));
                    readAroundPending(service, store, promise, split, fetch, combine);
                });
        });
    });
}

}  // namespace

QFuture<std::vector<MediaService::BatchFieldValues>> MediaService::batchFieldValues(const std::vector<QUuid>& ids) {
    using Rows = std::vector<BatchFieldValues>;
    if (ids.empty()) return QtFuture::makeReadyFuture(Rows{});
    batchValueRowsRead_ += static_cast<std::int64_t>(ids.size());
    auto promise = std::make_shared<QPromise<Rows>>();
    promise->start();
    QFuture<Rows> future = promise->future();
    // Two shared copies of the ids: the vector keeps the caller's order for the store read, the
    // set is what pendingMedia takes. The caller's own vector may be gone by the time a later
    // round runs.
    const auto order = std::make_shared<const std::vector<QUuid>>(ids);
    const auto selection = std::make_shared<const std::set<QUuid>>(ids.begin(), ids.end());
    auto split = [this, order, selection] {
        std::pair<std::set<QUuid>, std::vector<QUuid>> out;
        out.first = pendingMedia(*selection).ids;
        // Three ids with one pending reserve room for two. The sizes are unsigned, and the min
        // keeps the subtraction from wrapping around.
        out.second.reserve(order->size() - std::min(order->size(), out.first.size()));
        for (const QUuid& id : *order)
            if (out.first.count(id) == 0) out.second.push_back(id);
        return out;
    };
    auto combine = [this, selection](Rows fetched) {
        // The records are looked up again at answer time, so their rows show the values held now
        // and not those from the start of the read.
        const auto pending = pendingMedia(*selection).records;
        if (pending.empty()) return fetched;
        Rows rows;
        rows.reserve(pending.size() + fetched.size());
        for (const auto& media : pending) rows.emplace_back(*media);
        rows.insert(rows.end(), std::make_move_iterator(fetched.begin()), std::make_move_iterator(fetched.end()));
        return rows;
    };
    readAroundPending<Rows>(this, store_, promise, split, &MediaService::fetchBatchFieldValues, combine);
    return future;
}

// Runs on whichever context it is given and returns tag ids with counts, not tag objects, so the
// result can cross to another thread. The total is the number of records found, which is lower
// than the number of ids when some have no row.
MediaService::StoredTagCounts MediaService::fetchStoredTagCounts(const std::vector<QUuid>& ids, ObjectContext& context) {
    StoredTagCounts stored;
    if (ids.empty()) return stored;
    try {
        FetchRequest request;
        request.entityName = std::string(MediaEntity::entityName);
        request.predicate = idsPredicate(ids);
        stored.total = context.count(request);
        // One grouped read over the join rows of the records found; no record is materialised.
        const SqlFragment found = idsPredicate(ids).toSql(MediaEntity::description());
        // The join gives one row for each pair of record and tag, so COUNT(*) is the number of
        // selected records that carry the tag. The ids enter through the fragment's bound
        // parameters. Records without tags add no row here and show up only in the total.
        auto statement = context.connection().prepare(
            "SELECT mt.tag, COUNT(*) FROM media_tags mt JOIN media e ON e.id = mt.media WHERE " + found.sql +
            " GROUP BY mt.tag");
        statement.bindAll(found.parameters);
        while (statement.step())
            if (const auto tag = uuidOf(statement.column(0))) stored.counts[*tag] += statement.columnInt(1);
    } catch (const StoreError& error) {
        AppLogger::coreData().error("Failed to fetch tags of selection: {}", error.localizedDescription());
        // The total may already be set when the grouped read fails. An empty result is returned in
        // its place, so that a total never goes out beside missing or partial counts.
        return {};
    } catch (const SqliteError& error) {
        AppLogger::coreData().error("Failed to fetch tags of selection: {}", std::string(error.what()));
        return {};
    }
    return stored;
}

namespace {

// Goes through QString because its lower-casing covers letters outside ASCII, which take several
// bytes in UTF-8: É becomes é.
std::string lowerCased(const std::string& name) { return QString::fromStdString(name).toLower().toStdString(); }

}  // namespace

// Joins both halves by lower-cased name rather than by tag id. If one unsaved record carries Sky
// and two stored records carry a separate tag sky, the answer has a single tag with count 3 under
// the key sky, and a total of 1 plus the stored total.
MediaService::SelectionTags MediaService::mergeTagCounts(const std::map<QUuid, std::int64_t>& counts,
                                                         std::int64_t total,
                                                         const std::vector<std::shared_ptr<MediaEntity>>& pending) {
    std::map<std::string, std::shared_ptr<TagEntity>> byName;
    SelectionTags answer;
    for (const auto& media : pending)
        for (const auto& tag : media->tags()) {
            const std::string key = lowerCased(tag->name());
            // The first tag seen for a name is kept, so a tag reached through an unsaved record
            // wins over a stored one that differs only in case.
            byName.try_emplace(key, tag);
            ++answer.counts[key];
        }
    for (const auto& [id, n] : counts) {
        // The counts were read on a background context, so each id is resolved here to an object
        // of the main context. An id that no longer leads to a tag is skipped along with its
        // count.
        const auto object = context().objectWithId(TagEntity::entityName, id);
        if (!object || object->entity().name != TagEntity::entityName) continue;
        auto tag = std::static_pointer_cast<TagEntity>(object);
        const std::string key = lowerCased(tag->name());
        byName.try_emplace(key, tag);
        answer.counts[key] += n;
    }
    // The map is ordered by the lower-cased names already.
    for (auto& [key, tag] : byName) answer.tags.push_back(std::move(tag));
    answer.total = static_cast<std::int64_t>(pending.size()) + total;
    return answer;
}

// The blocking counterpart of selectionTags. Although it uses a background context, the read
// happens on the calling thread, so the pending records cannot change under it by way of the event
// loop and one pass is enough.
MediaService::SelectionTags MediaService::selectionTagsNow(const std::set<QUuid>& selection) {
    const auto pending = pendingMedia(selection);
    const auto storeIds = remainingIds(selection, pending.ids);
    StoredTagCounts stored;
    if (!storeIds.empty()) {
        auto background = store_->newBackgroundContext();
        stored = fetchStoredTagCounts(storeIds, *background);
    }
    return mergeTagCounts(stored.counts, stored.total, pending.records);
}

QFuture<MediaService::SelectionTags> MediaService::selectionTags(const std::set<QUuid>& selection) {
    auto promise = std::make_shared<QPromise<SelectionTags>>();
    promise->start();
    QFuture<SelectionTags> future = promise->future();
    const auto shared = std::make_shared<const std::set<QUuid>>(selection);
    auto split = [this, shared] {
        std::pair<std::set<QUuid>, std::vector<QUuid>> out;
        out.first = pendingMedia(*shared).ids;
        out.second = remainingIds(*shared, out.first);
        return out;
    };
    // An empty selection needs no case of its own: its split has no store ids, so this runs at
    // once with empty counts and gives no tags and a total of 0.
    auto combine = [this, shared](const StoredTagCounts& stored) {
        return mergeTagCounts(stored.counts, stored.total, pendingMedia(*shared).records);
    };
    readAroundPending<SelectionTags>(this, store_, promise, split, &MediaService::fetchStoredTagCounts, combine);
    return future;
}

// The shared path of applying and restoring. The edit runs off the calling thread on records of a
// background context, so it may use only the record it is given and what it captured by value. A
// nullopt result means that the fetch or the save failed; an empty map means that no record was
// edited.
QFuture<std::optional<MediaService::SnapshotMap>> MediaService::performBatchWrite(const std::vector<QUuid>& ids,
                                                                                 BatchEdit edit) {
    auto store = store_;
    auto write = runHandedOver([store, ids, edit = std::move(edit)]()
                                       -> std::optional<std::pair<SnapshotMap, std::vector<QUuid>>> {
        auto background = store->newBackgroundContext();
        std::vector<std::shared_ptr<MediaEntity>> records;
        try {
            // The user's edit of many records at once: on the disk before it is reported saved.
            background->setSavesSynced(true);
            FetchRequest request;
            request.predicate = Predicate::idIn(ids);
            records = background->fetch<MediaEntity>(request);
        } catch (const StoreError&) {
            return std::nullopt;
        }
        SnapshotMap snapshots;
        std::vector<QUuid> changed;
        for (const auto& media : records) {
            // The edit returns nullopt to leave a record alone. Only records it reports as edited
            // get a snapshot, so a later undo does not reach the others.
            if (auto snapshot = edit(*media)) {
                snapshots.insert(media->id(), *snapshot);
                changed.push_back(media->id());
            }
        }
        // One save covers the edits of all records. If it fails, the snapshots are dropped with
        // it, so no undo data goes out for values that did not reach the store.
        if (!saveIfChanged(*background, batchLabel)) return std::nullopt;
        return std::make_pair(std::move(snapshots), std::move(changed));
    });
    return thenQueued(write, this, [this](const std::optional<std::pair<SnapshotMap, std::vector<QUuid>>>& result)
                                -> std::optional<SnapshotMap> {
        // The store's notification of the save, queued before this continuation, has already
        // refreshed the view context.
        if (!result) return std::nullopt;
        return result->first;
    });
}

QFuture<std::optional<MediaService::SnapshotMap>> MediaService::applyBatchMetadata(const MetadataSnapshot& values,
                                                                                  const std::vector<QUuid>& ids,
                                                                                  const QUuid& projectID) {
    // An empty map inside the optional reports success with nothing to undo, distinct from the
    // nullopt of a failed write.
    if (ids.empty()) return QtFuture::makeReadyFuture(std::optional<SnapshotMap>(SnapshotMap{}));
    // The background context reads from the store, so edits still held in the main context have to
    // be written first; otherwise the undo snapshots would be taken from the older stored values.
    saveIfChanged(context(), batchLabel);
    const MetadataFieldSet carried = values.presentFields();
    return performBatchWrite(ids, [values, carried, projectID](MediaEntity& media) -> std::optional<MetadataSnapshot> {
        // A record without a project, or one that belongs to another project by the time the write
        // runs, is left untouched and gets no snapshot.
        const auto project = media.project();
        if (!project || project->id() != projectID) return std::nullopt;
        // Has to come before apply, which overwrites the record; taken afterwards, the snapshot
        // would hold the new values and undo nothing. The set carried names the fields present in
        // values and is worked out once for all records.
        MetadataSnapshot undo = MetadataSnapshot(media).restoring(carried);
        values.apply(media);
        return undo;
    });
}

// Takes the map that applyBatchMetadata returned, and uses its keys as the ids to fetch. Ids that
// no longer have a record are passed over without failing the restore.
QFuture<bool> MediaService::restoreBatchMetadata(const SnapshotMap& snapshots) {
    if (snapshots.isEmpty()) return QtFuture::makeReadyFuture(true);
    saveIfChanged(context(), batchLabel);
    const std::vector<QUuid> ids(snapshots.keyBegin(), snapshots.keyEnd());
    return performBatchWrite(ids, [snapshots](MediaEntity& media) -> std::optional<MetadataSnapshot> {
               const auto found = snapshots.constFind(media.id());
               if (found == snapshots.cend()) return std::nullopt;
               found->apply(media);
               // A value must be returned for the record to count as edited. The snapshots
               // themselves are not needed after a restore, so the last step reduces the result to
               // whether the write succeeded.
               return *found;
           })
        .then([](const std::optional<SnapshotMap>& result) { return result.has_value(); });
}

}  // namespace vardel
