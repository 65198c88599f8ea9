#pragma once

// A browsing query of a project window (folder or scope, search text, sort and filter), the store
// fetches built from it, and the small counting and existence questions the browsers ask. Rows carry
// ids and paths only, so they may cross from a background context to the GUI thread.
//
// Reads that fail throw StoreError, so that callers can report a failed load instead of an empty
// result; loadRows() and StoreRead turn that into a value.

#include "Vardel/store/schema/media_changes.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/browsing/library_scope.h"
#include "Vardel/browsing/media_filter_state.h"
#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/store_error.h"

#include <QSet>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class LibraryStore;
class MediaEntity;
struct ChangeSet;

struct BrowsingQuery {
    std::string searchText;  // empty: no search
    std::optional<std::string> subfolder;  // folder relative to the project; absent: the root
    std::optional<LibraryScope> scope;     // absent: the folder view
    MediaSortField sortField = MediaSortField::dateModified;
    bool sortAscending = false;
    MediaFilterState filterState;

    friend bool operator==(const BrowsingQuery&, const BrowsingQuery&) = default;

    // The fetch on "MediaEntity": project, folder or scope, search and filter predicates (ANDed in
    // that order) and the sort descriptors of the sort field. rootOnly limits the folder view of the
    // project root to files directly in it.
    FetchRequest fetchRequest(const QUuid& projectID, bool rootOnly,
                              const FilterClock& clock = FilterClock::current()) const;
    FetchRequest fetchRequest(const ProjectEntity& project, bool rootOnly) const {
        return fetchRequest(project.id(), rootOnly);
    }

    // The record evaluated in memory against its own project, the search text and the filter
    // (scope and subfolder are not considered); false without a project.
    bool matches(MediaEntity& media) const;

    // True when a change cannot alter the shown result: no insertions, deletions or unknown keys;
    // no changed key among the sort keys and "relativePath" (and "collections" under a collection
    // scope, whose membership matches() does not test); 1 to 8 media, each registered in the
    // context (no fetch), not deleted, still in a context, and matching the query exactly when it
    // is shown.
    bool canAbsorb(const QSet<QUuid>& mediaIDs, const std::set<std::string>& changedKeys, bool hasUnknownKeys,
                   bool hasInsertionsOrDeletions, const std::function<bool(const QUuid&)>& isLoaded,
                   ObjectContext& context) const;
};

// The text before the first "."; the whole text when it has none.
std::string prefixBeforeFirstDot(const std::string& keyPath);
// The keys of the request's sort descriptors and of every comparison of its predicate, each cut
// before its first ".".
std::set<std::string> queryKeys(const FetchRequest& request);

// A read of the store that either gave a value or failed with the store's description.
template <typename T>
struct StoreRead {
    std::optional<T> value;
    std::string failure;

    bool ok() const { return value.has_value(); }
    static StoreRead success(T v) { return StoreRead{std::move(v), {}}; }
    static StoreRead failed(std::string text) { return StoreRead{std::nullopt, std::move(text)}; }
};

namespace BrowsingQueries {

struct MediaRow {
    QUuid id;
    std::string relativePath;
    friend bool operator==(const MediaRow&, const MediaRow&) = default;
};

struct FolderCounts {
    // Folder (no trailing "/") to the number of matching media directly in it; the root is left out.
    std::map<std::string, std::int64_t> directCounts;
    std::int64_t total = 0;  // all matching media, root included
    friend bool operator==(const FolderCounts&, const FolderCounts&) = default;
};

std::vector<MediaRow> mediaRows(const std::optional<Predicate>& predicate,
                                const std::vector<SortDescriptor>& sortDescriptors, ObjectContext& context);
// Media of the selected folder and all folders below it (the whole project without one).
std::vector<MediaRow> gridRows(const BrowsingQuery& query, const ProjectEntity& project, ObjectContext& context);
// Media directly in the selected folder (the root's own files without one); a search or a scope
// lists everything they select.
std::vector<MediaRow> listRows(const BrowsingQuery& query, const ProjectEntity& project, ObjectContext& context);
std::vector<MediaRow> directChildRows(const std::string& subfolder, const std::optional<Predicate>& predicate,
                                      const std::vector<SortDescriptor>& sortDescriptors, ObjectContext& context);

// Runs body on a new background context of the store, on the calling thread, with the project
// looked up there. A project that no longer exists gives an empty T; a failed read gives the failure.
template <typename T>
StoreRead<T> loadRows(LibraryStore& store, const QUuid& projectID,
                      const std::function<T(ProjectEntity&, ObjectContext&)>& body);

FolderCounts folderCounts(const QUuid& projectID, const std::string& searchText, const MediaFilterState& filterState,
                          ObjectContext& context);
// A tag on a project's media and the number of them that carry it.
struct TagUsage {
    QUuid tagID;
    std::string name;
    std::int64_t count = 0;
    friend bool operator==(const TagUsage&, const TagUsage&) = default;
};
// The tags on the project's saved media with their counts, as the store keeps them beside the
// join rows (one row per tag, not one per tagged record); in no particular order.
std::vector<TagUsage> tagUsage(const QUuid& projectID, ObjectContext& context);
// The number of the project's saved media that carry at least one of the tags.
std::int64_t mediaWithAnyTag(const QUuid& projectID, const std::vector<QUuid>& tagIDs, ObjectContext& context);
// First components of the folders holding media, leaving out the given records.
std::set<std::string> topLevelFolderNames(const QUuid& projectID, const QSet<QUuid>& excluding, ObjectContext& context);
std::int64_t mediaCount(const QUuid& projectID, ObjectContext& context);
bool projectHasNestedMedia(const QUuid& projectID, ObjectContext& context);
bool folderHasMedia(const QUuid& projectID, const std::string& folder, ObjectContext& context);

bool sortsByRelativePath(const std::vector<SortDescriptor>& sortDescriptors);
// The file-manager name order made in memory when the first sort key is "relativePath".
void applyNameOrder(std::vector<MediaRow>& rows, const std::vector<SortDescriptor>& sortDescriptors);

// Implementation of loadRows, with the body type-erased.
bool withProjectContext(LibraryStore& store, const QUuid& projectID,
                        const std::function<void(ProjectEntity&, ObjectContext&)>& body, std::string& failure);

template <typename T>
StoreRead<T> loadRows(LibraryStore& store, const QUuid& projectID,
                      const std::function<T(ProjectEntity&, ObjectContext&)>& body) {
    std::optional<T> result;
    std::string failure;
    if (!withProjectContext(store, projectID, [&](ProjectEntity& p, ObjectContext& c) { result = body(p, c); },
                            failure))
        return StoreRead<T>::failed(std::move(failure));
    return StoreRead<T>::success(result ? std::move(*result) : T{});
}

}  // namespace BrowsingQueries

}  // namespace vardel
