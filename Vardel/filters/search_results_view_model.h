#pragma once

// How many media of a project the window's query selects out of how many the project holds, kept
// current: recounted for every query the window delivers and for every library change that can
// alter the count (insertions, deletions, unknown keys, or a changed attribute the count's request
// reads, folder and collection scope included). Counts run on a background context, at most one
// at a time with the newest request waiting. A new query is published at once with its search
// text and filter marked as counting, its counts shown only when they arrive. GUI thread only.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/browsing/latest_only_loader.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/browsing/search_result_summary.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace vardel {

class ProjectEntity;
class ProjectWindowState;

class SearchResultsViewModel : public QObject {
    Q_OBJECT
public:
    // Counts one query on a pool thread.
    using CountQuery = std::function<SearchResultSummary(const BrowsingQuery& query, const QUuid& projectID)>;

    explicit SearchResultsViewModel(std::shared_ptr<FeedClock> clock = FeedClock::system(), QObject* parent = nullptr);
    ~SearchResultsViewModel() override;

    // Binds once to a live window: follows its query (counting the present one at once) and the
    // project's library changes.
    void attach(ProjectWindowState& window, std::shared_ptr<ProjectEntity> project);
    bool isAttached() const { return !window_.isNull(); }

    // The default counts the store of the project.
    void setCountQuery(CountQuery query) { countQuery_ = std::move(query); }

    const SearchResultSummary& summary() const { return summary_; }
    const BrowsingQuery& query() const { return query_; }
    // The attribute names the count depends on, "relativePath" always among them.
    const std::set<std::string>& queryKeys() const { return queryKeys_; }
    int publishedCounts() const { return publishedCounts_; }
    bool isCounting() const { return loader_.isRunning(); }

    void queryDidChange(const BrowsingQuery& query);
    bool needsRecount(const MediaChange& change) const;
    void recount();

Q_SIGNALS:
    void summaryChanged(const vardel::SearchResultSummary& summary);

private:
    bool canCount() const;
    void applySummary(SearchResultSummary summary);

    std::shared_ptr<FeedClock> clock_;
    SearchResultSummary summary_;
    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ProjectEntity> project_;
    BrowsingQuery query_;
    LatestOnlyLoader<SearchResultSummary> loader_;
    std::set<std::string> queryKeys_{"relativePath"};
    CountQuery countQuery_;
    std::unique_ptr<MediaChangeSubscription> changes_;
    QMetaObject::Connection querySubscription_;
    int publishedCounts_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
