/*
 * Counts a project's media per filter option, on a context the caller owns or, through inStore, on
 * one that loadRows supplies. The facets other than tags come from one grouped read, which
 * countOptions sorts into maps, star totals and the unrated and unlabelled numbers. Tags take
 * their own path: countTags tries groupedTagCounts and, if that throws, falls back on tagNames and
 * countTagsOneByOne. In both, a failed read ends as empty or zero counts, so an empty result does
 * not prove that the project has no media.
 */
#include "Vardel/filters/filter_option_counts.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/browsing/media_filter_state.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/support/text_folding.h"

#include <algorithm>
#include <exception>

namespace vardel::filter_counts {
namespace {

Predicate projectPredicate(const QUuid& projectID) {
    return Predicate::compare("project", CompareOp::equal, uuidBlob(projectID));
}

FetchRequest projectMedia(const QUuid& projectID) {
    FetchRequest request;
    request.entityName = std::string(MediaEntity::entityName);
    request.predicate = projectPredicate(projectID);
    return request;
}

bool projectExists(ObjectContext& context, const QUuid& projectID) {
    return context.objectWithId(ProjectEntity::entityName, projectID) != nullptr;
}

// Null and other values that are not text are left out, while empty text is kept under the key "".
void addText(std::map<std::string, std::int64_t>& into, const Value& value, std::int64_t count) {
    if (const auto* text = std::get_if<std::string>(&value)) into[*text] += count;
}

// One connection: a count opens no further ones, which costs more than it saves while other
// work keeps the cores busy.
template <typename T>
T inStore(LibraryStore& store, const QUuid& projectID, const std::function<T(ObjectContext&)>& count) {
    // When the load yields no value the caller gets an empty T, the same as for a project without
    // media.
    return BrowsingQueries::loadRows<T>(store, projectID,
                                        [&](ProjectEntity&, ObjectContext& context) { return count(context); })
        .value.value_or(T{});
}

}  // namespace

FilterOptionCounts countOptionsInStore(LibraryStore& store, const QUuid& projectID) {
    return inStore<FilterOptionCounts>(store, projectID,
                                       [&](ObjectContext& context) { return countOptions(context, projectID); });
}

TagCounts countTagsInStore(LibraryStore& store, const QUuid& projectID) {
    return inStore<TagCounts>(store, projectID, [&](ObjectContext& context) { return countTags(context, projectID); });
}

FilterOptionCounts countOptions(ObjectContext& context, const QUuid& projectID) {
    FilterOptionCounts counts;
    std::vector<std::vector<std::pair<Value, std::int64_t>>> facets;
    try {
        if (!projectExists(context, projectID)) return counts;
        // The code below picks the facets by position (facets[1] is the rating), so this list and
        // those indexes must change together.
        facets = context.countsGroupedBy(projectMedia(projectID),
                                         {"mediaType", "rating", "colorLabel", "sourcePlatform", "model", "sampler"});
    } catch (const std::exception&) {
        // An unreadable store counts no rows.
        return counts;
    }
    for (const auto& [value, n] : facets[0]) addText(counts.mediaTypes, value, n);
    for (const auto& [value, n] : facets[1]) {
        const auto* rating = std::get_if<std::int64_t>(&value);
        // A null rating is not an integer, so it lands here together with 0 and negative ones.
        if (rating == nullptr || *rating <= 0) {
            counts.unrated += n;
            continue;
        }
        const int stars = static_cast<int>(std::min<std::int64_t>(*rating, 5));
        counts.ratings[stars] += n;
        // A group of 10 items rated 4 adds 10 to ratings[4] and to atLeast[1] through atLeast[4].
        // Ratings 5 and 7 are separate groups that both end at 5 stars, hence adding and not
        // assigning.
        for (int k = 1; k <= stars; ++k) counts.atLeast[k] += n;
    }
    for (const auto& [value, n] : facets[2]) {
        const auto* label = std::get_if<std::string>(&value);
        // Null and "" are separate groups in the read but one number in the panel.
        if (label == nullptr || label->empty()) counts.noLabel += n;
        else counts.colorLabels[*label] += n;
    }
    for (const auto& [value, n] : facets[3]) addText(counts.platforms, value, n);
    for (const auto& [value, n] : facets[4]) addText(counts.models, value, n);
    for (const auto& [value, n] : facets[5]) addText(counts.samplers, value, n);
    return counts;
}

std::vector<std::string> tagNames(ObjectContext& context, const QUuid& projectID) {
    std::vector<std::string> names;
    try {
        FetchRequest request;
        request.entityName = std::string(TagEntity::entityName);
        request.predicate = Predicate::any("media", "project", CompareOp::equal, uuidBlob(projectID));
        for (const auto& row : context.fetchValues(request, {"name"}))
            if (const auto* name = std::get_if<std::string>(&row[0])) names.push_back(*name);
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Tag names query failed: {}", priv(std::string(e.what())));
        // A failure part way may leave some names in the list; they are dropped, so the result is
        // complete or empty.
        names.clear();
    }
    return names;
}

// Costs one query per name. The tag condition comes from MediaFilterState, so the number follows
// the same rule as a filter on that tag. The try is inside the loop: one failed count does not
// stop the others.
TagCounts countTagsOneByOne(const std::vector<std::string>& names, ObjectContext& context, const QUuid& projectID) {
    TagCounts counts;
    for (const auto& name : names) {
        MediaFilterState filter;
        filter.tagNames = {name};
        std::vector<Predicate> parts{projectPredicate(projectID)};
        for (auto& p : filter.predicates()) parts.push_back(std::move(p));
        FetchRequest request;
        request.entityName = std::string(MediaEntity::entityName);
        request.predicate = Predicate::andOf(std::move(parts));
        try {
            counts[name] = context.count(request);
        } catch (const std::exception& e) {
            AppLogger::coreData().error("Tag count failed for one tag: {}", priv(std::string(e.what())));
            counts[name] = 0;
        }
    }
    return counts;
}

// Lets exceptions through; countTags relies on that to switch to its fallback.
TagCounts groupedTagCounts(ObjectContext& context, const QUuid& projectID) {
    // The store keeps the number of the project's media per tag, so this reads one row per tag.
    const auto usage = BrowsingQueries::tagUsage(projectID, context);

    // Spellings of one name (by Unicode case folding) are counted again, once per name: the items
    // that carry any of its tags. Each spelling maps to that number.
    std::vector<std::string> folds;
    folds.reserve(usage.size());
    std::map<std::string, std::vector<QUuid>> idsByFold;
    for (const auto& tag : usage) {
        // folds[i] stays the folded name of usage[i], so the second loop need not fold again.
        folds.push_back(foldText(tag.name, foldCase));
        idsByFold[folds.back()].push_back(tag.tagID);
    }
    TagCounts counts;
    std::map<std::string, std::int64_t> groupCounts;
    for (std::size_t i = 0; i < usage.size(); ++i) {
        const auto& ids = idsByFold[folds[i]];
        if (ids.size() == 1) {
            counts[usage[i].name] = usage[i].count;
            continue;
        }
        // Adding up the spellings would count an item twice if it carries both. With "fox" on 6
        // items, "Fox" on 5 and 2 items carrying both, each spelling maps to 9, not 11.
        // groupCounts keeps the number, so the query runs once per folded name.
        auto found = groupCounts.find(folds[i]);
        if (found == groupCounts.end())
            found = groupCounts.emplace(folds[i], BrowsingQueries::mediaWithAnyTag(projectID, ids, context)).first;
        counts[usage[i].name] = found->second;
    }
    return counts;
}

TagCounts countTags(ObjectContext& context, const QUuid& projectID) {
    try {
        // Unlike the failures below, a failed lookup of the project is not logged.
        if (!projectExists(context, projectID)) return {};
    } catch (const std::exception&) {
        return {};
    }
    // The store's reads see what is saved, with or without unsaved edits in the context, so the
    // grouped read serves both; counting tag by tag is only the way around a failed one.
    try {
        return groupedTagCounts(context, projectID);
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Tag counts query failed, counting tag by tag: {}", priv(std::string(e.what())));
    }
    return countTagsOneByOne(tagNames(context, projectID), context, projectID);
}

}  // namespace vardel::filter_counts
