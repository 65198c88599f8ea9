#pragma once

// The model of a project window's Duplicates panel: the project's files grouped by equal content
// hash, one copy per group proposed to keep (or the one the user chose), and the panel's actions:
// a trash confirmation for one group or for all, handed to the window (nothing is deleted here),
// and showing a file in the library.
//
// Structural library changes (insertions, deletions, renames, moves) refresh 300 ms after the
// last one; hashes changed in place (the hash back-fill of a scan) refresh at most once per 3 s;
// rating, label, tag and date changes only redraw. While the panel is hidden a refresh counts the
// duplicate hashes for the tab badge and leaves the groups stale. Each refresh also counts the
// project's files still without a content hash: while there are some the groups are not final
// (more may come as the hashes arrive), which the panel says. GUI thread only; the hash query
// runs on a pool thread with a context of its own, and only the newest result is applied.

#include "Vardel/library/duplicate_service.h"
#include "Vardel/browsing/latest_only_loader.h"
#include "Vardel/store/schema/media_change_feed_clock.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class LibraryStore;
class MediaChangeSubscription;
class MediaEntity;
class ProjectEntity;
class ProjectWindowState;

class DuplicatesPanelViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoadingGroups READ isLoadingGroups NOTIFY changed)
    Q_PROPERTY(int totalDuplicateCount READ totalDuplicateCount NOTIFY changed)
public:
    using Group = DuplicateService::DuplicateGroup;
    using Member = DuplicateService::DuplicateMember;

    static constexpr FeedClock::Duration structuralDebounce{300};
    static constexpr FeedClock::Duration hashThrottle{3000};

    DuplicatesPanelViewModel(DuplicateService& duplicates, std::shared_ptr<LibraryStore> store,
                             std::shared_ptr<FeedClock> clock = FeedClock::system(), QObject* parent = nullptr);
    ~DuplicatesPanelViewModel() override;

    // Once per model: keeps both weakly, subscribes to the project's changes and refreshes.
    void attach(ProjectWindowState& window, const std::shared_ptr<ProjectEntity>& project);
    // The window shows the panel: a stale list is loaded again.
    void panelDidShow();

    const std::vector<Group>& groups() const { return groups_; }
    int totalDuplicateCount() const { return totalDuplicateCount_; }
    bool isLoadingGroups() const { return isLoadingGroups_; }
    // The project's files and those still waiting for their content hash, as of the last refresh.
    const DuplicateService::HashProgress& hashProgress() const { return hashProgress_; }
    // Hashes are still being made: the groups may grow and "no duplicates" is not yet known.
    bool isCheckingHashes() const { return !hashProgress_.isComplete(); }
    bool needsGroupRefresh() const { return needsGroupRefresh_; }
    const std::map<std::string, QUuid>& chosenKeeperIDs() const { return chosenKeeperIDs_; }
    int refreshGeneration() const { return refreshGeneration_; }
    int appliedRefreshCount() const { return appliedRefreshCount_; }

    void refresh();
    void apply(const std::set<std::string>& hashes, const DuplicateService::HashProgress& progress);
    // Not deleted, in a context, and still carrying the group's hash.
    static std::vector<Member> liveMembers(const Group& group);
    // Not deleted and in a context (the hash is not compared).
    static std::vector<Member> visibleMembers(const Group& group);
    std::optional<QUuid> keeperID(const Group& group) const;
    void keep(const QUuid& id, const Group& group);
    void trashDuplicates(const Group& group);
    void trashAllDuplicates();
    void navigate(const std::shared_ptr<MediaEntity>& media);

Q_SIGNALS:
    void changed();

private:
    bool isPanelVisible() const;
    void observeHashChanges();
    void structuralChange();
    void hashChange();

    DuplicateService& duplicates_;
    std::shared_ptr<LibraryStore> store_;
    std::shared_ptr<FeedClock> clock_;
    QPointer<ProjectWindowState> window_;
    std::weak_ptr<ProjectEntity> project_;
    QUuid projectID_;
    std::vector<std::unique_ptr<MediaChangeSubscription>> subscriptions_;
    std::vector<QMetaObject::Connection> connections_;
    FeedClock::TimerId debounceTimer_ = 0;
    FeedClock::TimerId throttleTimer_ = 0;
    std::optional<FeedClock::Duration> lastThrottled_;

    std::vector<Group> groups_;
    int totalDuplicateCount_ = 0;
    bool isLoadingGroups_ = false;
    std::map<std::string, QUuid> chosenKeeperIDs_;
    bool needsGroupRefresh_ = true;
    DuplicateService::HashProgress hashProgress_;
    struct Loaded {
        std::set<std::string> hashes;
        DuplicateService::HashProgress progress;
    };
    LatestOnlyLoader<Loaded> hashesLoader_;
    int refreshGeneration_ = 0;
    int appliedRefreshCount_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
