/*
 * Turns the host's query into changes() signals along two paths that meet in deliver(). input()
 * sends values through a chain that drops repeats and holds back a change of the search text
 * alone, while hostQueryDidChange() reads the host directly and leaves the chain's lastInput_ and
 * lastEmitted_ as they are. deliver() drops a query equal to current_, so a value that arrives by
 * one path right after the other is signalled once.
 */
#include "Vardel/window/browsing_query_model.h"

namespace vardel {

namespace {

// True for "ca" becoming "cat" with all else equal. False if the filter changed too, because the
// copies then still differ after the text is evened out, and false for two equal queries.
bool differsOnlyInSearchText(const BrowsingQuery& a, const BrowsingQuery& b) {
    BrowsingQuery same = b;
    same.searchText = a.searchText;
    return same == a && a.searchText != b.searchText;
}

}  // namespace

BrowsingQueryModel::BrowsingQueryModel(std::shared_ptr<FeedClock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

BrowsingQueryModel::~BrowsingQueryModel() { cancelDelay(); }

void BrowsingQueryModel::attach(BrowsingQueryHost* host) {
    host_ = host;
    attached_ = true;
    input(host->currentQuery());
}

void BrowsingQueryModel::detach() {
    cancelDelay();
    host_ = nullptr;
    attached_ = false;
}

void BrowsingQueryModel::cancelDelay() {
    if (delayTimer_ == 0) return;
    clock_->cancelTimer(delayTimer_);
    delayTimer_ = 0;
}

void BrowsingQueryModel::input(const BrowsingQuery& query) {
    if (!attached_) return;
    if (lastInput_ && *lastInput_ == query) return;
    const std::optional<BrowsingQuery> previous = std::move(lastInput_);
    lastInput_ = query;
    // The newest value replaces one that is still waiting.
    cancelDelay();
    if (previous && differsOnlyInSearchText(query, *previous)) {
        delayTimer_ = clock_->startTimer(searchDelay, [this, query] {
            // Zeroed before the emit: a slot that calls input() may start a new timer, and a reset
            // afterwards would wipe that timer's id.
            delayTimer_ = 0;
            emitFromChain(query);
        });
        return;
    }
    emitFromChain(query);
}

void BrowsingQueryModel::emitFromChain(const BrowsingQuery& query) {
    if (lastEmitted_ && *lastEmitted_ == query) return;
    lastEmitted_ = query;
    deliver(query);
}

void BrowsingQueryModel::deliver(const BrowsingQuery& query) {
    if (!host_ || isBatching) return;
    if (query == current_) return;
    // A slot of changes() may cause a nested delivery. The nested call finds true here and puts
    // true back, so a postponed restore waits for the outermost call, after its signal has
    // returned.
    const bool wasDelivering = isDelivering_;
    isDelivering_ = true;
    current_ = query;
    Q_EMIT changes(current_);
    isDelivering_ = wasDelivering;
    if (!wasDelivering && restoreAfterDelivery) {
        restoreAfterDelivery = false;
        restoreStashedQuery();
    }
}

void BrowsingQueryModel::hostQueryDidChange() {
    if (isBatching || !host_) return;
    deliver(host_->currentQuery());
}

void BrowsingQueryModel::clearSearchAndFilters() {
    if (!host_) return;
    if (!stashedQuery_) stashedQuery_ = host_->currentQuery();
    BrowsingQuery cleared = host_->currentQuery();
    cleared.searchText.clear();
    cleared.filterState = MediaFilterState{};
    host_->setCurrentQuery(cleared);
    hostQueryDidChange();
}

void BrowsingQueryModel::restoreStashedQuery() {
    if (!stashedQuery_ || !host_) return;
    const BrowsingQuery stashed = std::move(*stashedQuery_);
    stashedQuery_.reset();
    BrowsingQuery now = host_->currentQuery();
    if (now.searchText.empty() && now.filterState.isEmpty()) {
        isRestoring = true;
        now.searchText = stashed.searchText;
        now.filterState = stashed.filterState;
        host_->setCurrentQuery(now);
        hostQueryDidChange();
        isRestoring = false;
        return;
    }
    // The user has searched or filtered since: the present search and filter are recorded again.
    host_->setCurrentQuery(now);
}

}  // namespace vardel

#include "moc_browsing_query_model.cpp"
