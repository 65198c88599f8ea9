#pragma once

// The single source of the query a project window's readers see. The window sends its query after
// every change of a query input; a change of the search text alone is delivered 200 ms after the
// last one (a newer value replaces a waiting one), any other change at once. The window can batch
// several changes into one delivery, and put search text and filter aside and back (the
// duplicates panel does, to show a file the query hides). GUI thread only.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/schema/media_change_feed_clock.h"

#include <QObject>

#include <memory>
#include <optional>

namespace vardel {

// How the model reads and writes its window. Writing applies only the query's search text and
// then its filter; folder, scope and sort stay as they are.
class BrowsingQueryHost {
public:
    virtual ~BrowsingQueryHost() = default;
    virtual BrowsingQuery currentQuery() const = 0;
    virtual void setCurrentQuery(const BrowsingQuery& query) = 0;
};

class BrowsingQueryModel : public QObject {
    Q_OBJECT
public:
    static constexpr FeedClock::Duration searchDelay{200};

    explicit BrowsingQueryModel(std::shared_ptr<FeedClock> clock = FeedClock::system(), QObject* parent = nullptr);
    ~BrowsingQueryModel() override;

    // The delivered query (the empty query before attach()).
    const BrowsingQuery& current() const { return current_; }
    const std::optional<BrowsingQuery>& stashedQuery() const { return stashedQuery_; }

    bool isRestoring = false;
    bool isBatching = false;
    bool isDelivering() const { return isDelivering_; }
    bool restoreAfterDelivery = false;

    // Binds the host (which must outlive the model or detach()) and delivers its query at once.
    void attach(BrowsingQueryHost* host);
    void detach();
    // The host's query after a change of one of its inputs.
    void input(const BrowsingQuery& query);
    // Delivers the host's query now (nothing while batching).
    void hostQueryDidChange();
    // Puts the query aside (the first one put aside is kept) and clears search text and filter.
    void clearSearchAndFilters();
    // Brings back the search text and filter put aside, unless the user has searched or filtered
    // since; the stash is gone either way.
    void restoreStashedQuery();

    bool isSearchDelayPending() const { return delayTimer_ != 0; }

Q_SIGNALS:
    // A new query was delivered.
    void changes(const vardel::BrowsingQuery& query);

private:
    void emitFromChain(const BrowsingQuery& query);
    void deliver(const BrowsingQuery& query);
    void cancelDelay();

    std::shared_ptr<FeedClock> clock_;
    BrowsingQuery current_;
    std::optional<BrowsingQuery> stashedQuery_;
    BrowsingQueryHost* host_ = nullptr;
    bool isDelivering_ = false;
    bool attached_ = false;
    // The delivery chain: the last value it took in and the last it let out.
    std::optional<BrowsingQuery> lastInput_;
    std::optional<BrowsingQuery> lastEmitted_;
    FeedClock::TimerId delayTimer_ = 0;
};

}  // namespace vardel

Q_DECLARE_METATYPE(vardel::BrowsingQuery)
