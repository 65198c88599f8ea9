#include "Vardel/sidebar/folder_counts_trigger.h"

#include "Vardel/library/library_store.h"
#include "Vardel/window/browsing_query_model.h"

namespace vardel {

FolderCountsTrigger::FolderCountsTrigger(std::shared_ptr<LibraryStore> store, const QUuid& projectID, QObject* parent)
    : QObject(parent), store_(std::move(store)), projectID_(projectID) {
    // The count runs on a pool thread and may outlive this trigger and the library's own hold on
    // the store: a count that starts after the store went counts nothing, a running one keeps it.
    std::weak_ptr<LibraryStore> weakStore = store_;
    countsQuery_ = [weakStore](const QUuid& id, const std::string& text, const MediaFilterState& filter) {
        const std::shared_ptr<LibraryStore> store = weakStore.lock();
        return store ? storeCount(*store, id, text, filter) : FolderCounts{};
    };
    update({}, {});
}

FolderCountsTrigger::~FolderCountsTrigger() { *alive_ = false; }

FolderCountsTrigger::FolderCounts FolderCountsTrigger::storeCount(LibraryStore& store, const QUuid& projectID,
                                                                  const std::string& searchText,
                                                                  const MediaFilterState& filter) {
    // A project that is gone or a failing read counts nothing.
    const auto read = BrowsingQueries::loadRows<FolderCounts>(
        store, projectID, [&](ProjectEntity&, ObjectContext& context) {
            return BrowsingQueries::folderCounts(projectID, searchText, filter, context);
        });
    return read.value.value_or(FolderCounts{});
}

void FolderCountsTrigger::start(BrowsingQueryModel& queryModel) {
    if (started_ || !store_) return;
    started_ = true;
    const BrowsingQuery& current = queryModel.current();
    update(current.searchText, current.filterState);
    // Only the narrowing matters: a change of folder, scope or sort alone counts nothing.
    connect(&queryModel, &BrowsingQueryModel::changes, this, [this](const BrowsingQuery& query) {
        if (query.searchText == searchText_ && query.filterState == filterState_) return;
        update(query.searchText, query.filterState);
        refresh();
    });
    std::weak_ptr<bool> alive = alive_;
    subscription_ = MediaChangeFeed::of(*store_).reloadTriggers(projectID_, [this, alive](const MediaChange& change) {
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
    keys_.insert("relativePath");
}

bool FolderCountsTrigger::isRelevant(const MediaChange& change) const {
    if (change.hasUnknownKeys || change.hasInsertionsOrDeletions) return true;
    for (const auto& key : change.changedKeys)
        if (keys_.count(prefixBeforeFirstDot(key))) return true;
    return false;
}

void FolderCountsTrigger::refresh() {
    if (!store_) return;
    TreeInputs inputs = treeInputs_ ? treeInputs_() : TreeInputs{};
    auto query = countsQuery_;
    const QUuid id = projectID_;
    const std::string text = searchText_;
    const MediaFilterState filter = filterState_;
    std::weak_ptr<bool> alive = alive_;
    loader_.load(
        [query, id, text, filter, inputs] {
            FolderCountsDelivery delivery;
            delivery.counts = query(id, text, filter);
            delivery.searchText = text;
            delivery.filterState = filter;
            static const std::vector<std::string> none;
            // While searching only the folders that hold matching media are shown.
            const auto& disk = (text.empty() && inputs.diskFolders) ? *inputs.diskFolders : none;
            delivery.tree = std::make_shared<const SubfolderTree>(
                SubfolderTree::build(delivery.counts.directCounts, disk, inputs.pinnedPath));
            return delivery;
        },
        [this, alive](FolderCountsDelivery delivery) {
            if (alive.expired()) return;
            Q_EMIT counted(delivery);
        });
}

}  // namespace vardel
