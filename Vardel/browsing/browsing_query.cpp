/*
 * Turns a browsing query into store predicates and sort keys, reads the matching rows, and judges
 * in memory whether a change leaves the shown rows as they are. The grid and list reads build
 * their request with fetchRequest and end in mediaRows, which leaves an order by path to
 * applyNameOrder instead of the store. Folder counts stream paths through a hash tally, while the
 * tag questions run SQL on the context's connection and rethrow its errors as StoreError.
 * withProjectContext supplies a background context for such reads and turns exceptions into a
 * failure text.
 */
#include "Vardel/browsing/browsing_query.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/support/text_folding.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vardel {

namespace {

Predicate projectPredicate(const QUuid& projectID) {
    return Predicate::compare("project", CompareOp::equal, uuidBlob(projectID));
}

// "a/b/c.jpg" gives "a/b"; a path without a slash gives an empty text, which stands for the root.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Media per folder, tallied over one pass of paths read in place. The folders' texts go into one
// buffer and an open-addressing table of their indexes finds them, so that a new folder costs no
// allocation of its own; rows of one folder mostly come together (the store's indexes hold paths
// in order within each run of equal facets), so a folder is looked up only where it changes.
class FolderTally {
public:
    // Counts one medium for the folder. A repeat of the previous folder is settled by one text
    // comparison, without hashing. The text is copied when the folder is new, so the caller's view
    // need not outlive the call.
    void add(std::string_view folder) {
        if (last_ != none && folder == text(last_)) {
            ++entries_[last_].count;
            return;
        }
        // The mask works as a remainder because the table size is a power of two: 1024 at first,
        // then doubled.
        const std::uint64_t hash = hashOf(folder);
        std::size_t slot = hash & mask_;
        // Linear probing from the home slot. It ends because at least half of the slots are empty
        // whenever add begins.
        while (slots_[slot] != none) {
            const std::uint32_t i = slots_[slot];
            // The stored hash is compared first, so texts are read only when the hashes agree; the
            // text still decides, as two folders can share a hash.
            if (entries_[i].hash == hash && text(i) == folder) {
                ++entries_[i].count;
                last_ = i;
                return;
            }
            slot = (slot + 1) & mask_;
        }
        // Taken before the push, so it is the index the new entry is about to get.
        last_ = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back({hash, texts_.size(), folder.size(), 1});
        texts_.append(folder);
        slots_[slot] = last_;
        // Keeps the table at most half full: the 513th folder makes 1026 > 1024 and doubles it to
        // 2048 slots.
        if (2 * entries_.size() > slots_.size()) grow();
    }

    // Folders were met mostly in order, so each goes in just after the one before it, where the
    // map need not search.
    void writeInto(std::map<std::string, std::int64_t>& into) const {
        // emplace_hint leaves the count of a key already present unchanged, so the map should hold
        // none of these folders beforehand; folderCounts passes an empty one.
        auto hint = into.end();
        for (std::uint32_t i = 0; i < entries_.size(); ++i)
            hint = std::next(into.emplace_hint(hint, std::string(text(i)), entries_[i].count));
    }

private:
    struct Entry {
        std::uint64_t hash;
        // An offset and not a view, because texts_ may move its buffer as it grows.
        std::size_t offset;
        std::size_t size;
        std::int64_t count;
    };
    // Marks an empty slot and, in last_, that no folder has been met; it can never serve as an
    // entry index.
    static constexpr std::uint32_t none = ~std::uint32_t{0};

    static std::uint64_t hashOf(std::string_view text) {
        const std::uint64_t h = std::hash<std::string_view>{}(text);
        // Entries keep this mixed value, so grow can place them again without reading their texts.
        return h ^ (h >> 29);  // the low bits pick the slot
    }
    std::string_view text(std::uint32_t i) const {
        const Entry& e = entries_[i];
        return std::string_view(texts_).substr(e.offset, e.size);
    }
    // Rebuilds only the slots. Entries keep their indexes, so last_ stays valid, and since their
    // texts are all different, finding a free slot is enough.
    void grow() {
        slots_.assign(slots_.size() * 2, none);
        mask_ = slots_.size() - 1;
        for (std::uint32_t i = 0; i < entries_.size(); ++i) {
            std::size_t slot = entries_[i].hash & mask_;
            while (slots_[slot] != none) slot = (slot + 1) & mask_;
            slots_[slot] = i;
        }
    }

    std::vector<Entry> entries_;
    std::string texts_;
    std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(1024, none);
    // Must stay one less than the number of slots.
    std::size_t mask_ = 1023;
    std::uint32_t last_ = none;
};

FetchRequest mediaRequest(const std::optional<Predicate>& predicate) {
    FetchRequest request;
    request.entityName = std::string(MediaEntity::entityName);
    request.predicate = predicate;
    return request;
}

}  // namespace

FetchRequest BrowsingQuery::fetchRequest(const QUuid& projectID, bool rootOnly, const FilterClock& clock) const {
    std::vector<Predicate> parts;
    parts.push_back(projectPredicate(projectID));
    // The folder limits hold only without a scope and without search text: a search covers the
    // whole project, and a collection scope is met by membership instead.
    if (!scope) {
        if (searchText.empty()) {
            // The added slash keeps "trip" from taking in "trip2/a.jpg". Files in deeper folders
            // still match; directChildRows drops them where they are not wanted.
            if (subfolder && !subfolder->empty())
                parts.push_back(Predicate::compare("relativePath", CompareOp::beginsWith, *subfolder + "/"));
            else if (rootOnly)
                parts.push_back(Predicate::notOf(Predicate::compare("relativePath", CompareOp::contains, std::string("/"))));
        }
    } else if (scope->isCollection()) {
        parts.push_back(Predicate::anyRelatedId("collections", scope->collectionID));
    }
    if (!searchText.empty())
        parts.push_back(Predicate::compare("searchableText", CompareOp::contains, lowercased(searchText)));
    for (auto& p : filterState.predicates(clock)) parts.push_back(std::move(p));

    FetchRequest request = mediaRequest(Predicate::andOf(std::move(parts)));
    request.sortDescriptors = sortDescriptors(sortField, sortAscending);
    return request;
}

bool BrowsingQuery::matches(MediaEntity& media) const {
    if (isNull(media.value(MediaEntity::aProject))) return false;
    std::vector<Predicate> parts;
    parts.push_back(Predicate::compare("project", CompareOp::equal, media.value(MediaEntity::aProject)));
    if (!searchText.empty())
        parts.push_back(Predicate::compare("searchableText", CompareOp::contains, lowercased(searchText)));
    for (auto& p : filterState.predicates()) parts.push_back(std::move(p));
    return Predicate::andOf(std::move(parts)).evaluate(media);
}

bool BrowsingQuery::canAbsorb(const QSet<QUuid>& mediaIDs, const std::set<std::string>& changedKeys,
                              bool hasUnknownKeys, bool hasInsertionsOrDeletions,
                              const std::function<bool(const QUuid&)>& isLoaded, ObjectContext& context) const {
    if (hasUnknownKeys || hasInsertionsOrDeletions) return false;
    // The path is included under every sort because it decides folder membership, which matches()
    // does not test.
    std::set<std::string> orderKeys{"relativePath"};
    // The tie-breaking keys count as well, so a changed fileDate forces a reload even when sorting
    // by rating.
    for (const auto& d : sortDescriptors(sortField, sortAscending)) orderKeys.insert(d.key);
    // Membership is not part of matches(): under a collection scope a change of it must reload.
    if (scope && scope->isCollection()) orderKeys.insert("collections");
    for (const auto& key : changedKeys)
        if (orderKeys.count(key) != 0) return false;
    // With no media named there is nothing to test against the query, so the change cannot be
    // ruled harmless.
    if (mediaIDs.isEmpty() || mediaIDs.size() > 8) return false;
    for (const QUuid& id : mediaIDs) {
        auto object = context.registeredObject(id);
        // Must come before the static_cast below, which does not check the type itself.
        if (!object || object->entity().name != MediaEntity::entityName) return false;
        if (object->isDeleted() || object->managedObjectContext() == nullptr) return false;
        auto& media = static_cast<MediaEntity&>(*object);
        // Either mismatch needs a reload: a shown record that no longer matches, or a matching one
        // that is not shown.
        if (matches(media) != isLoaded(id)) return false;
    }
    return true;
}

std::string prefixBeforeFirstDot(const std::string& keyPath) {
    const auto dot = keyPath.find('.');
    return dot == std::string::npos ? keyPath : keyPath.substr(0, dot);
}

std::set<std::string> queryKeys(const FetchRequest& request) {
    std::set<std::string> keys;
    for (const auto& d : request.sortDescriptors) keys.insert(prefixBeforeFirstDot(d.key));
    if (request.predicate) {
        std::set<std::string> read;
        request.predicate->collectKeys(read);
        // The loader looks up changed attribute names in this set exactly, so a path such as
        // "tags.name" has to count as "tags".
        for (const auto& k : read) keys.insert(prefixBeforeFirstDot(k));
    }
    return keys;
}

namespace BrowsingQueries {

bool sortsByRelativePath(const std::vector<SortDescriptor>& sortDescriptors) {
    return !sortDescriptors.empty() && sortDescriptors.front().key == "relativePath";
}

// Rows sorted first by another key are left as they came. Otherwise only the first descriptor's
// direction is used, and the keys after it play no part.
void applyNameOrder(std::vector<MediaRow>& rows, const std::vector<SortDescriptor>& sortDescriptors) {
    if (!sortsByRelativePath(sortDescriptors) || rows.size() < 2) return;
    const bool ascending = sortDescriptors.front().ascending;
    const std::string firstFolder = folderOf(rows.front().relativePath);
    const bool oneFolder = std::all_of(rows.begin(), rows.end(),
                                       [&](const MediaRow& r) { return folderOf(r.relativePath) == firstFolder; });
    // Flips the localized comparison only. Paths it finds equal fall back to plain string order,
    // which is ascending in both directions.
    const auto directed = [ascending](int c) { return ascending ? c : -c; };
    // With one shared folder the paths differ only in their file names, so whole paths can be
    // compared without cutting names out.
    if (oneFolder) {
        std::stable_sort(rows.begin(), rows.end(), [&](const MediaRow& a, const MediaRow& b) {
            const int c = directed(localizedStandardCompare(a.relativePath, b.relativePath));
            if (c != 0) return c < 0;
            return a.relativePath < b.relativePath;
        });
        return;
    }
    // Names are compared first; keep them beside the rows so that each is cut only once.
    std::vector<std::pair<std::string, MediaRow>> named;
    named.reserve(rows.size());
    // The name is cut before the row is moved: std::move is only a cast, and the move happens when
    // the pair is built. Until the last loop puts them back, the elements of rows are moved-from.
    for (auto& r : rows) named.emplace_back(fileNameOf(r.relativePath), std::move(r));
    // Across folders the file name leads and the path only breaks ties, so ascending "b/1.jpg"
    // comes before "a/2.jpg".
    std::stable_sort(named.begin(), named.end(), [&](const auto& a, const auto& b) {
        int c = directed(localizedStandardCompare(a.first, b.first));
        if (c == 0) c = directed(localizedStandardCompare(a.second.relativePath, b.second.relativePath));
        if (c != 0) return c < 0;
        return a.second.relativePath < b.second.relativePath;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(named[i].second);
}

std::vector<MediaRow> mediaRows(const std::optional<Predicate>& predicate,
                                const std::vector<SortDescriptor>& sortDescriptors, ObjectContext& context) {
    FetchRequest request = mediaRequest(predicate);
    // When the path leads, the request carries no sort at all, since applyNameOrder below orders
    // the rows itself.
    if (!sortsByRelativePath(sortDescriptors)) request.sortDescriptors = sortDescriptors;
    std::vector<MediaRow> rows;
    if (hasUnsavedMediaChanges(context)) {
        for (const auto& media : context.fetch<MediaEntity>(request))
            rows.push_back({media->id(), media->relativePath()});
    } else {
        const auto values = context.fetchValues(request, {"id", "relativePath"});
        rows.reserve(values.size());
        for (const auto& v : values) {
            // A row whose id is not a UUID or whose path is not text is skipped, so there can be
            // fewer rows than values.
            auto id = uuidFromValue(v[0]);
            const auto* path = std::get_if<std::string>(&v[1]);
            if (!id || path == nullptr) continue;
            rows.push_back({*id, *path});
        }
    }
    applyNameOrder(rows, sortDescriptors);
    return rows;
}

std::vector<MediaRow> gridRows(const BrowsingQuery& query, const ProjectEntity& project, ObjectContext& context) {
    const FetchRequest request = query.fetchRequest(project, false);
    return mediaRows(request.predicate, request.sortDescriptors, context);
}

std::vector<MediaRow> listRows(const BrowsingQuery& query, const ProjectEntity& project, ObjectContext& context) {
    // Only the plain view of a folder is cut down to direct children; a search or scope takes the
    // path below.
    if (!query.scope && query.searchText.empty() && query.subfolder) {
        const FetchRequest request = query.fetchRequest(project, false);
        return directChildRows(*query.subfolder, request.predicate, request.sortDescriptors, context);
    }
    // rootOnly matters just for the root view, as fetchRequest ignores it under a scope or a
    // search.
    const FetchRequest request = query.fetchRequest(project, !query.subfolder.has_value());
    return mediaRows(request.predicate, request.sortDescriptors, context);
}

std::vector<MediaRow> directChildRows(const std::string& subfolder, const std::optional<Predicate>& predicate,
                                      const std::vector<SortDescriptor>& sortDescriptors, ObjectContext& context) {
    const std::string prefix = subfolder + "/";
    const auto isDirectChild = [&](const MediaRow& r) {
        // For "a" the prefix is "a/": "a/x.jpg" stays, while "a/b/x.jpg" goes because another
        // slash follows the prefix.
        return r.relativePath.size() > prefix.size() && r.relativePath.compare(0, prefix.size(), prefix) == 0 &&
               r.relativePath.find('/', prefix.size()) == std::string::npos;
    };
    // One sorted read, then filtered; erasing keeps the order of the rows that remain.
    if (hasUnsavedMediaChanges(context)) {
        auto rows = mediaRows(predicate, sortDescriptors, context);
        std::erase_if(rows, [&](const MediaRow& r) { return !isDirectChild(r); });
        return rows;
    }
    // Otherwise the first read is unsorted and serves only to find the direct children, so that
    // the second sorts just those.
    auto unsorted = mediaRows(predicate, {}, context);
    std::vector<QUuid> kept;
    for (const auto& r : unsorted)
        if (isDirectChild(r)) kept.push_back(r.id);
    if (kept.empty()) return {};
    // The ids already passed the predicate, so it is not applied again.
    return mediaRows(Predicate::idIn(std::move(kept)), sortDescriptors, context);
}

// Runs body on the calling thread and returns false, with failure set, when an exception derived
// from std::exception escapes. The project and context belong to this call, so body must carry out
// plain values and keep no reference to either.
bool withProjectContext(LibraryStore& store, const QUuid& projectID,
                        const std::function<void(ProjectEntity&, ObjectContext&)>& body, std::string& failure) {
    try {
        auto context = store.newBackgroundContext();
        FetchRequest request;
        request.predicate = Predicate::compare("id", CompareOp::equal, uuidBlob(projectID));
        request.fetchLimit = 1;
        const auto projects = context->fetch<ProjectEntity>(request);
        // True without running body: loadRows then returns a default T as a success, not a
        // failure.
        if (projects.empty()) return true;  // gone: nothing to show
        body(*projects.front(), *context);
        return true;
    } catch (const StoreError& e) {
        AppLogger::coreData().error("Failed to load media rows: {}", priv(e.localizedDescription()));
        failure = e.localizedDescription();
        return false;
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Failed to load media rows: {}", priv(std::string(e.what())));
        failure = e.what();
        return false;
    }
}

// Covers the whole project, as the query has neither scope nor subfolder. Paths "a/x.jpg",
// "a/b/y.jpg" and "z.jpg" give a total of 3, with 1 for "a" and 1 for "a/b"; a folder's count
// leaves out its subfolders.
FolderCounts folderCounts(const QUuid& projectID, const std::string& searchText, const MediaFilterState& filterState,
                          ObjectContext& context) {
    BrowsingQuery query;
    query.searchText = searchText;
    query.filterState = filterState;
    FetchRequest request = query.fetchRequest(projectID, false);
    // The tally does not depend on the order of the paths, so the store is spared the sort.
    request.sortDescriptors.clear();
    FolderCounts counts;
    FolderTally tally;
    context.forEachText(request, "relativePath", [&](std::string_view path) {
        ++counts.total;
        const auto slash = path.rfind('/');
        // Files at the root have been added to the total by now but belong to no folder entry.
        if (slash == std::string_view::npos || slash == 0) return;
        tally.add(path.substr(0, slash));
    });
    tally.writeInto(counts.directCounts);
    return counts;
}

namespace {

// Lets callers handle a single error type; both the extended and the primary SQLite code are
// carried over.
StoreError storeErrorOf(const SqliteError& e) {
    return StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code());
}

}  // namespace

std::vector<TagUsage> tagUsage(const QUuid& projectID, ObjectContext& context) {
    std::vector<TagUsage> out;
    try {
        auto& s = context.connection().cached(
            "SELECT t.id, t.name, u.count FROM tag_usage u JOIN tag t ON t.id = u.tag "
            "WHERE u.project = ? AND u.count > 0");
        // The cached statement outlives this call, so it has to be reset on every way out, a throw
        // from bind or step included. In SQLite, a SELECT left unfinished keeps its read
        // transaction open.
        struct Reset {
            SqliteStatement& s;
            ~Reset() { s.reset(); }
        } reset{s};
        s.bind(1, uuidBlob(projectID));
        while (s.step()) {
            const auto id = uuidFromValue(s.column(0));
            if (!id) continue;
            out.push_back({*id, s.columnText(1), s.columnInt(2)});
        }
    } catch (const SqliteError& e) {
        throw storeErrorOf(e);
    }
    return out;
}

std::int64_t mediaWithAnyTag(const QUuid& projectID, const std::vector<QUuid>& tagIDs, ObjectContext& context) {
    // Also keeps the SQL below from getting an empty IN list.
    if (tagIDs.empty()) return 0;
    // From the few tags' join rows to their records, never from every record of the project.
    std::string marks;
    // Three tags give "?, ?, ?", one placeholder for each id bound below.
    for (std::size_t i = 0; i < tagIDs.size(); ++i) marks += i == 0 ? "?" : ", ?";
    try {
        // DISTINCT counts a medium carrying two of the tags once. The text changes with the number
        // of tags, so the statement is prepared for each call.
        auto s = context.connection().prepare(
            "SELECT COUNT(DISTINCT j.media) FROM media_tags j JOIN media m ON m.id = j.media "
            "WHERE j.tag IN (" + marks + ") AND m.project = ?");
        int i = 1;
        for (const auto& id : tagIDs) s.bind(i++, uuidBlob(id));
        // After the loop i is one past the last tag, which is the project's placeholder: with
        // three tags, parameter 4.
        s.bind(i, uuidBlob(projectID));
        return s.step() ? s.columnInt(0) : 0;
    } catch (const SqliteError& e) {
        throw storeErrorOf(e);
    }
}

std::set<std::string> topLevelFolderNames(const QUuid& projectID, const QSet<QUuid>& excluding,
                                          ObjectContext& context) {
    std::vector<Predicate> parts{projectPredicate(projectID),
                                 Predicate::compare("relativePath", CompareOp::contains, std::string("/"))};
    if (!excluding.isEmpty())
        parts.push_back(Predicate::notOf(Predicate::idIn(std::vector<QUuid>(excluding.begin(), excluding.end()))));
    std::set<std::string> names;
    for (const auto& v : context.fetchValues(mediaRequest(Predicate::andOf(std::move(parts))), {"relativePath"})) {
        const auto* path = std::get_if<std::string>(&v[0]);
        if (path == nullptr) continue;
        const std::string folder = folderOf(*path);
        if (folder.empty()) continue;
        // "a/b/c.jpg" has the folder "a/b" and adds "a"; a folder without a slash is added whole,
        // since substr then runs to the end.
        names.insert(folder.substr(0, folder.find('/')));
    }
    return names;
}

std::int64_t mediaCount(const QUuid& projectID, ObjectContext& context) {
    return context.count(mediaRequest(projectPredicate(projectID)));
}

bool projectHasNestedMedia(const QUuid& projectID, ObjectContext& context) {
    FetchRequest request = mediaRequest(Predicate::andOf(
        {projectPredicate(projectID), Predicate::compare("relativePath", CompareOp::contains, std::string("/"))}));
    // One match answers the question, so no full count is asked for.
    request.fetchLimit = 1;
    return context.count(request) > 0;
}

bool folderHasMedia(const QUuid& projectID, const std::string& folder, ObjectContext& context) {
    // Media in deeper folders count too. The slash keeps "trip" from being answered by
    // "trip2/a.jpg".
    FetchRequest request = mediaRequest(Predicate::andOf(
        {projectPredicate(projectID), Predicate::compare("relativePath", CompareOp::beginsWith, folder + "/")}));
    request.fetchLimit = 1;
    return context.count(request) > 0;
}

}  // namespace BrowsingQueries

}  // namespace vardel
