#pragma once

// The per-folder media counts of the sidebar's tree, narrowed by the window's search text and
// filter, and the tree built from them. Each refresh counts on a background context of the store
// and builds the tree on the same pool thread; at most one runs and one waits, and a result is
// published only when nothing newer waits. A recount follows every change of the narrowing and
// every library change that touches an attribute the count reads. GUI thread only.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/browsing/latest_only_loader.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/sidebar/subfolder_tree.h"

#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class BrowsingQueryModel;
class LibraryStore;
class ObjectContext;

// The store reads of the counts of one project window: a background context of its own that
// every count reuses, so that its connection and page cache stay warm from one count to the next
// instead of being opened cold for each. Counts may run on any thread, one at a time.
class FolderCountReader {
public:
    explicit FolderCountReader(std::shared_ptr<LibraryStore> store);
    ~FolderCountReader();

    // The counts of the narrowing; a project that is gone or a failing read counts nothing.
    BrowsingQueries::FolderCounts count(const QUuid& projectID, const std::string& searchText,
                                        const MediaFilterState& filter);

private:
    std::shared_ptr<LibraryStore> store_;
    std::mutex mutex_;
    std::unique_ptr<ObjectContext> context_;  // made by the first count
};

// One finished count with its tree and the narrowing both were made for.
struct FolderCountsDelivery {
    BrowsingQueries::FolderCounts counts;
    std::shared_ptr<const SubfolderTree> tree;
    std::string searchText;
    MediaFilterState filterState;
};

class FolderCountsTrigger : public QObject {
    Q_OBJECT
public:
    using FolderCounts = BrowsingQueries::FolderCounts;
    // Counts one narrowing; runs on a pool thread.
    using CountsQuery = std::function<FolderCounts(const QUuid& projectID, const std::string& searchText,
                                                   const MediaFilterState& filter)>;
    // What the tree is built from besides the counts, read on the GUI thread at each refresh.
    struct TreeInputs {
        std::shared_ptr<const FolderList> diskFolders;
        std::optional<std::string> pinnedPath;
    };

    FolderCountsTrigger(std::shared_ptr<LibraryStore> store, const QUuid& projectID, QObject* parent = nullptr);
    ~FolderCountsTrigger() override;

    // The default count reads the store through a FolderCountReader; tests may count otherwise.
    void setCountsQuery(CountsQuery query) { countsQuery_ = std::move(query); }
    const CountsQuery& countsQuery() const { return countsQuery_; }
    void setTreeInputs(std::function<TreeInputs()> inputs) { treeInputs_ = std::move(inputs); }

    // Follows the window's query and the library's changes; only the first call has an effect. It
    // does not count by itself.
    void start(BrowsingQueryModel& queryModel);
    bool isStarted() const { return started_; }
    // Starts a count of the stored narrowing; its result arrives on counted(), or never when a
    // newer count supersedes it.
    void refresh();
    // Stores a narrowing and the attribute names its count reads; does not count.
    void update(const std::string& searchText, const MediaFilterState& filter);
    // Whether a library change can alter the counts.
    bool isRelevant(const MediaChange& change) const;

    const std::set<std::string>& keys() const { return keys_; }
    const std::string& searchText() const { return searchText_; }
    const MediaFilterState& filterState() const { return filterState_; }
    bool isCounting() const { return loader_.isRunning(); }

Q_SIGNALS:
    void counted(const vardel::FolderCountsDelivery& delivery);

private:
    std::shared_ptr<LibraryStore> store_;
    QUuid projectID_;
    CountsQuery countsQuery_;
    std::function<TreeInputs()> treeInputs_;
    LatestOnlyLoader<FolderCountsDelivery> loader_;
    std::string searchText_;
    MediaFilterState filterState_;
    std::set<std::string> keys_{"relativePath"};
    bool started_ = false;
    std::unique_ptr<MediaChangeSubscription> subscription_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel

Q_DECLARE_METATYPE(vardel::FolderCountsDelivery)
