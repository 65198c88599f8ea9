/*
 * Counts a project's media per folder and builds the folder tree from the result whenever the
 * search, the filter or relevant media change. Starting hooks the trigger to the query model and
 * to the store's change feed; both lead to a refresh, which copies its inputs, hands the work to
 * the loader and emits the finished delivery. The search text, the filter and the set of relevant
 * keys describe one query and are replaced together.
 */
#include "Vardel/sidebar/folder_counts_trigger.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/browsing_query_model.h"

namespace vardel {

FolderCountReader::FolderCountReader(std::shared_ptr<LibraryStore> store) : store_(std::move(store)) {}

FolderCountReader::~FolderCountReader() = default;

BrowsingQueries::FolderCounts FolderCountReader::count(const QUuid& projectID, const std::string& searchText,
                                                       const MediaFilterState& filter) {
    using FolderCounts = BrowsingQueries::FolderCounts;
    if (!store_) return {};
    // One count at a time: overlapping callers share the context, which is opened on first use and
    // then kept.
    std::lock_guard lock(mutex_);
    try {
        if (!context_) context_ = store_->newBackgroundContext();
        FetchRequest request;
        request.entityName = std::string(ProjectEntity::entityName);
        request.predicate = Predicate::compare("id", CompareOp::equal, uuidBlob(projectID));
        // A project that is no longer in the store gives empty counts without the costlier query.
        if (context_->count(request) == 0) return {};
        return BrowsingQueries::folderCounts(projectID, searchText, filter, *context_);
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Failed to count media per folder: {}", priv(std::string(e.what())));
        // A failed read may have left the connection unusable: the next count opens another.
        context_.reset();
        // Callers get the same empty result as for a project without media; only the log tells a
        // failure apart.
        return FolderCounts{};
    }
}

FolderCountsTrigger::FolderCountsTrigger(std::shared_ptr<LibraryStore> store, const QUuid& projectID, QObject* parent)
    : QObject(parent), store_(std::move(store)), projectID_(projectID) {
    // Shared with the running count, which may outlive the trigger.
    auto reader = std::make_shared<FolderCountReader>(store_);
    countsQuery_ = [reader](const QUuid& id, const std::string& text, const MediaFilterState& filter) {
        return reader->count(id, text, filter);
    };
    // Gives the relevance check its keys for an unfiltered query even before start is called.
    update({}, {});
}

FolderCountsTrigger::~FolderCountsTrigger() { *alive_ = false; }

void FolderCountsTrigger::start(BrowsingQueryModel& queryModel) {
    if (started_ || !store_) return;
    started_ = true;
    const BrowsingQuery& current = queryModel.current();
    // Taken over before connecting, so that the first change is compared with the query now in
    // force. No refresh is called here; the first count comes from a caller or a later change.
    update(current.searchText, current.filterState);
    // Only the narrowing matters: a change of folder, scope or sort alone counts nothing.
    connect(&queryModel, &BrowsingQueryModel::changes, this, [this](const BrowsingQuery& query) {
        if (query.searchText == searchText_ && query.filterState == filterState_) return;
        update(query.searchText, query.filterState);
        refresh();
    });
    std::weak_ptr<bool> alive = alive_;
    subscription_ = MediaChangeFeed::of(*store_).reloadTriggers(projectID_, [this, alive](const MediaChange& change) {
        // The lifetime check comes first, so that a trigger already gone is not asked.
        return !alive.expired() && isRelevant(change);
    });
    connect(subscription_.get(), &MediaChangeSubscription::triggered, this, &FolderCountsTrigger::refresh);
}

void FolderCountsTrigger::update(const std::string& searchText, const MediaFilterState& filter) {
    searchText_ = searchText;
    filterState_ = filter;
    BrowsingQuery query;
    query.searchText = searchText;
    query.filterState = filter;
    // The names the count's request reads, each cut to its first component, as changes name them.
    keys_ = queryKeys(query.fetchRequest(projectID_, false));
    // Counts are grouped by folder, so a changed path matters even when no filter reads it.
    keys_.insert("relativePath");
}

bool FolderCountsTrigger::isRelevant(const MediaChange& change) const {
    // Without a full list of changed keys, or when records came or went, a count is needed
    // whatever the filter.
    if (change.hasUnknownKeys || change.hasInsertionsOrDeletions) return true;
    // Keys are compared by their first component: "project.name" counts as a change if the set
    // holds "project".
    for (const auto& key : change.changedKeys)
        if (keys_.count(prefixBeforeFirstDot(key))) return true;
    return false;
}

void FolderCountsTrigger::refresh() {
    if (!store_) return;
    TreeInputs inputs = treeInputs_ ? treeInputs_() : TreeInputs{};
    // The work gets copies, since the members may change, or the trigger may go, while it runs.
    auto query = countsQuery_;
    const QUuid id = projectID_;
    const std::string text = searchText_;
    const MediaFilterState filter = filterState_;
    std::weak_ptr<bool> alive = alive_;
    loader_.load(
        [query, id, text, filter, inputs] {
            FolderCountsDelivery delivery;
            delivery.counts = query(id, text, filter);
            // The delivery names the query it answers, which may no longer be the current one when
            // it arrives.
            delivery.searchText = text;
            delivery.filterState = filter;
            static const FolderList none;
            // While searching only the folders that hold matching media are shown.
            const auto& disk = (text.empty() && inputs.diskFolders) ? *inputs.diskFolders : none;
            // With an empty search, folders without media come in from the disk list; with a text
            // such as "cat" that list is empty and the counts alone supply folders.
            delivery.tree = std::make_shared<const SubfolderTree>(
                SubfolderTree::build(delivery.counts.directCounts, disk, inputs.pinnedPath));
            return delivery;
        },
        [this, alive](FolderCountsDelivery delivery) {
            // Checked before the object is touched, as the trigger may have gone while the count
            // ran.
            if (alive.expired()) return;
            Q_EMIT counted(delivery);
        });
}

}  // namespace vardel

#include "moc_folder_counts_trigger.cpp"
