#pragma once

// The project-wide numbers of the filter panel: how many media of a project carry each media type,
// rating, colour label, platform, model, sampler and tag. They are never narrowed by the window's
// search, filter, folder or collection. The counting functions read one context and touch nothing
// else, so they run on any thread that owns that context.

#include <QUuid>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vardel {

class LibraryStore;
class ObjectContext;

using TagCounts = std::map<std::string, std::int64_t>;

struct FilterOptionCounts {
    std::map<std::string, std::int64_t> mediaTypes;  // any stored type counts under its own text
    std::map<int, std::int64_t> ratings;             // exact rating 1 to 5 (above 5 counts as 5)
    std::map<int, std::int64_t> atLeast;             // rating at least the key, 1 to 5
    std::int64_t unrated = 0;                        // 0 or less, or not a number
    std::int64_t noLabel = 0;                        // none, empty, or not text
    std::map<std::string, std::int64_t> colorLabels;
    std::map<std::string, std::int64_t> platforms;  // "" is a key of its own
    std::map<std::string, std::int64_t> models;
    std::map<std::string, std::int64_t> samplers;
    TagCounts tags;

    friend bool operator==(const FilterOptionCounts&, const FilterOptionCounts&) = default;
};

namespace filter_counts {

// Every facet but the tags in one grouped pass over the project's media (no records are made). A
// project that does not exist, or a read that fails, gives the empty counts.
FilterOptionCounts countOptions(ObjectContext& context, const QUuid& projectID);

// Items per tag name. Tags whose names differ only in case (by Unicode case folding) each map to
// the number of items that carry any of the spellings; the others to the number that carry them.
// When the grouped read fails every name is counted by itself. Failures are logged on the
// "CoreData" logger; a tag whose count fails counts 0.
TagCounts countTags(ObjectContext& context, const QUuid& projectID);

// The counts on a new background context of the store, on the calling thread. A project that does
// not exist, or a read that fails, counts nothing.
FilterOptionCounts countOptionsInStore(LibraryStore& store, const QUuid& projectID);
TagCounts countTagsInStore(LibraryStore& store, const QUuid& projectID);

// The same, in the two ways countTags chooses between.
TagCounts groupedTagCounts(ObjectContext& context, const QUuid& projectID);
TagCounts countTagsOneByOne(const std::vector<std::string>& names, ObjectContext& context, const QUuid& projectID);
std::vector<std::string> tagNames(ObjectContext& context, const QUuid& projectID);

}  // namespace filter_counts

}  // namespace vardel
