#pragma once

// The generation history of one project window: the project's rows newest first, narrowed by the
// sidebar's search and grouped into date buckets and prompt runs. It reloads 300 ms after the
// last save that inserted or deleted a history row of its project (a deleted row's project comes
// with the change set, since the row is gone when the notice arrives), but only while the Generate
// section is shown; otherwise it remembers to reload. At midnight it regroups without reloading.
// Removing one row or clearing all (after the sidebar's confirmation) deletes library rows only;
// generated files stay. GUI thread only.

#include "Vardel/store/schema/media_change_feed_clock.h"
#include "Vardel/workspace/history_grouping.h"

#include <QDateTime>
#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

class GenerationHistoryService;
class ProjectEntity;
class StoreNotifier;
struct ChangeSet;

class HistoryPanelViewModel : public QObject {
    Q_OBJECT
public:
    static constexpr FeedClock::Duration reloadDelay{300};

    struct Dependencies {
        GenerationHistoryService* historyService = nullptr;
        // The store's notices of committed saves; none: no automatic reloads.
        StoreNotifier* notifier = nullptr;
        // Timers of the reload delay and of midnight.
        std::shared_ptr<FeedClock> timers = FeedClock::system();
        // Wall-clock time and the calendar of the buckets.
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
        HistoryCalendar calendar = HistoryCalendar::current();
    };

    // The rows a clear removes: every loaded row when it was asked for, whatever the search.
    struct ClearRequest {
        QUuid id;
        std::vector<HistoryEntry> entries;
    };

    explicit HistoryPanelViewModel(Dependencies dependencies, QObject* parent = nullptr);
    ~HistoryPanelViewModel() override;

    // Binds the model to its project (held weakly) and to the question whether the Generate
    // section is shown; once. Then startObserving() and refresh().
    void bind(const std::shared_ptr<ProjectEntity>& project, std::function<bool()> isSectionShown);
    bool isBound() const { return bound_; }
    void startObserving();
    // Loads now while the section is shown; otherwise only notes that a load is due.
    void refresh();
    bool needsRefresh() const { return needsRefresh_; }

    const std::vector<HistoryEntry>& entries() const { return entries_; }
    const std::vector<GenerateHistoryGroup>& groups() const { return groups_; }
    // The alive entries of every group, group after group: the sidebar's order.
    std::vector<HistoryEntry> shownEntries() const;

    const std::string& searchText() const { return searchText_; }
    void setSearchText(const std::string& text);
    // The search has terms (spaces and tabs alone do not count).
    bool isSearching() const;

    // The loaded entry with that id.
    HistoryEntry entry(const QUuid& id) const;

    void requestClearAll();
    const std::optional<ClearRequest>& pendingClear() const { return pendingClear_; }
    void cancelClear();
    void confirmClear(const ClearRequest& request);
    // Deletes one row at once.
    void remove(const HistoryEntry& entry);

    // A save that inserted, or deleted, a history row of the project.
    static bool isRelevantChange(const ChangeSet& changes, const QUuid& projectID);
    // Whether text holds every whitespace-separated term of query (case and diacritics ignored);
    // a query without terms matches everything, an empty text nothing else.
    static bool matchesSearch(const std::optional<std::string>& text, const std::string& query);

    const HistoryCalendar& calendar() const { return deps_.calendar; }
    QDateTime now() const { return deps_.now(); }
    int loads() const { return loads_; }

signals:
    void entriesChanged();
    void groupsChanged();
    void pendingClearChanged();

private:
    void setEntries(std::vector<HistoryEntry> entries);
    void regroup();
    void storeSaved(const ChangeSet& changes);
    void armMidnight();

    Dependencies deps_;
    std::weak_ptr<ProjectEntity> project_;
    QUuid projectID_;
    std::function<bool()> isSectionShown_;
    bool bound_ = false;
    bool observing_ = false;
    bool needsRefresh_ = false;
    std::vector<HistoryEntry> entries_;
    std::vector<GenerateHistoryGroup> groups_;
    std::string searchText_;
    std::optional<ClearRequest> pendingClear_;
    FeedClock::TimerId reloadTimer_ = 0;
    FeedClock::TimerId midnightTimer_ = 0;
    int loads_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
