#include "Vardel/inspector/duplicates_panel_view_model.h"

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/app/app_confirmation.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

namespace {

bool isHashRelevant(const MediaChange& c) {
    return c.hasUnknownKeys || c.hasInsertionsOrDeletions || c.changedKeys.count("fileHash") ||
           c.changedKeys.count("relativePath");
}

bool isStructural(const MediaChange& c) { return c.hasInsertionsOrDeletions || c.changedKeys.count("relativePath"); }

bool altersRows(const MediaChange& c) {
    if (c.hasInsertionsOrDeletions || c.hasUnknownKeys) return true;
    for (const char* key : {"rating", "colorLabel", "tags", "createdAt"})
        if (c.changedKeys.count(key)) return true;
    return false;
}

DuplicateResolutionPlan::File fileOf(const MediaEntity& media) { return {media.fileName(), media.relativePath()}; }

}  // namespace

DuplicatesPanelViewModel::DuplicatesPanelViewModel(DuplicateService& duplicates, std::shared_ptr<LibraryStore> store,
                                                   std::shared_ptr<FeedClock> clock, QObject* parent)
    : QObject(parent), duplicates_(duplicates), store_(std::move(store)), clock_(std::move(clock)) {}

DuplicatesPanelViewModel::~DuplicatesPanelViewModel() {
    *alive_ = false;
    if (debounceTimer_) clock_->cancelTimer(debounceTimer_);
    if (throttleTimer_) clock_->cancelTimer(throttleTimer_);
    for (const auto& c : connections_) QObject::disconnect(c);
}

void DuplicatesPanelViewModel::attach(ProjectWindowState& window, const std::shared_ptr<ProjectEntity>& project) {
    if (window_) return;
    window_ = &window;
    project_ = project;
    if (project) projectID_ = project->id();
    observeHashChanges();
    refresh();
}

void DuplicatesPanelViewModel::panelDidShow() {
    if (needsGroupRefresh_) refresh();
}

bool DuplicatesPanelViewModel::isPanelVisible() const {
    return window_ && window_->visibleSidePanel() == SidePanel::duplicates;
}

void DuplicatesPanelViewModel::observeHashChanges() {
    if (project_.expired() || !store_) return;
    auto& feed = MediaChangeFeed::of(*store_);
    auto structural = feed.reloadTriggers(
        projectID_, [](const MediaChange& c) { return isHashRelevant(c) && isStructural(c); }, clock_);
    connect(structural.get(), &MediaChangeSubscription::triggered, this, [this] { structuralChange(); });
    auto inPlace = feed.reloadTriggers(
        projectID_, [](const MediaChange& c) { return isHashRelevant(c) && !isStructural(c); }, clock_);
    connect(inPlace.get(), &MediaChangeSubscription::triggered, this, [this] { hashChange(); });
    auto rows = feed.subscribe(projectID_, altersRows, clock_);
    connect(rows.get(), &MediaChangeSubscription::triggered, this, [this] { Q_EMIT changed(); });
    subscriptions_.push_back(std::move(structural));
    subscriptions_.push_back(std::move(inPlace));
    subscriptions_.push_back(std::move(rows));
}

void DuplicatesPanelViewModel::structuralChange() {
    if (debounceTimer_) clock_->cancelTimer(debounceTimer_);
    std::weak_ptr<bool> alive = alive_;
    debounceTimer_ = clock_->startTimer(structuralDebounce, [this, alive] {
        if (alive.expired()) return;
        debounceTimer_ = 0;
        refresh();
    });
}

// The first change refreshes at once; later ones within 3 s wait for the end of the interval,
// where one refresh takes the latest state.
void DuplicatesPanelViewModel::hashChange() {
    if (throttleTimer_) return;
    const auto now = clock_->now();
    if (!lastThrottled_ || now - *lastThrottled_ >= hashThrottle) {
        lastThrottled_ = now;
        refresh();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    throttleTimer_ = clock_->startTimer(*lastThrottled_ + hashThrottle - now, [this, alive] {
        if (alive.expired()) return;
        throttleTimer_ = 0;
        lastThrottled_ = clock_->now();
        refresh();
    });
}

void DuplicatesPanelViewModel::refresh() {
    const auto project = project_.lock();
    if (!project || !project->managedObjectContext()) return;
    const int generation = ++refreshGeneration_;
    if (isPanelVisible()) isLoadingGroups_ = needsGroupRefresh_;
    else needsGroupRefresh_ = true;
    ObjectContext& context = duplicates_.context();
    if (!project->isInserted() && !context.hasChanges(MediaEntity::entityName) && store_) {
        const QUuid id = projectID_;
        std::shared_ptr<LibraryStore> store = store_;
        std::weak_ptr<bool> alive = alive_;
        QPointer<DuplicatesPanelViewModel> guard(this);
        hashesLoader_.load(
            [store, id]() -> Loaded {
                try {
                    auto background = store->newBackgroundContext();
                    const auto found = background->objectWithId(ProjectEntity::entityName, id);
                    if (!found || found->entity().name != ProjectEntity::entityName) return {};
                    return {DuplicateService::storeDuplicateHashes(*background, id),
                            DuplicateService::storeHashProgress(*background, id)};
                } catch (const std::exception&) {
                    return {};
                }
            },
            [guard, generation](Loaded loaded) {
                if (!guard || generation != guard->refreshGeneration_) return;
                guard->apply(loaded.hashes, loaded.progress);
            });
        Q_EMIT changed();
        return;
    }
    apply(duplicates_.duplicateHashes(projectID_), DuplicateService::storeHashProgress(context, projectID_));
}

void DuplicatesPanelViewModel::apply(const std::set<std::string>& hashes,
                                     const DuplicateService::HashProgress& progress) {
    if (project_.expired()) return;
    hashProgress_ = progress;
    if (isPanelVisible()) {
        needsGroupRefresh_ = false;
        isLoadingGroups_ = false;
        groups_ = duplicates_.groups(projectID_, hashes);
        std::set<std::string> present;
        int total = 0;
        for (const auto& group : groups_) {
            present.insert(group.hash);
            total += static_cast<int>(group.members.size()) - 1;
        }
        std::erase_if(chosenKeeperIDs_, [&](const auto& entry) { return !present.count(entry.first); });
        totalDuplicateCount_ = total;
        window_->setDuplicateGroupCount(static_cast<int>(groups_.size()));
    } else {
        needsGroupRefresh_ = true;
        isLoadingGroups_ = false;
        if (window_) window_->setDuplicateGroupCount(static_cast<int>(hashes.size()));
    }
    ++appliedRefreshCount_;
    Q_EMIT changed();
}

std::vector<DuplicatesPanelViewModel::Member> DuplicatesPanelViewModel::liveMembers(const Group& group) {
    std::vector<Member> out;
    for (const auto& member : group.members)
        if (member.media && isLive(member.media.get()) && member.media->fileHash() == group.hash) out.push_back(member);
    return out;
}

std::vector<DuplicatesPanelViewModel::Member> DuplicatesPanelViewModel::visibleMembers(const Group& group) {
    std::vector<Member> out;
    for (const auto& member : group.members)
        if (member.media && isLive(member.media.get())) out.push_back(member);
    return out;
}

std::optional<QUuid> DuplicatesPanelViewModel::keeperID(const Group& group) const {
    const auto live = liveMembers(group);
    if (live.empty()) return std::nullopt;
    if (const auto chosen = chosenKeeperIDs_.find(group.hash); chosen != chosenKeeperIDs_.end())
        for (const auto& member : live)
            if (member.id == chosen->second) return member.id;
    std::vector<std::shared_ptr<MediaEntity>> records;
    for (const auto& member : live) records.push_back(member.media);
    const auto keeper = DuplicateService::keeper(records);
    if (!keeper) return std::nullopt;
    return keeper->id();
}

void DuplicatesPanelViewModel::keep(const QUuid& id, const Group& group) {
    for (const auto& member : liveMembers(group))
        if (member.id == id) {
            chosenKeeperIDs_[group.hash] = id;
            Q_EMIT changed();
            return;
        }
}

void DuplicatesPanelViewModel::trashDuplicates(const Group& group) {
    const auto keeper = keeperID(group);
    if (!keeper) return;
    DuplicateResolutionPlan plan;
    std::vector<QUuid> toTrash;
    for (const auto& member : liveMembers(group)) {
        if (member.id == *keeper) plan.kept.insert(plan.kept.begin(), fileOf(*member.media));
        else {
            plan.trashed.push_back(fileOf(*member.media));
            toTrash.push_back(member.id);
        }
    }
    if (toTrash.empty() || !window_) return;
    window_->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashDuplicates{plan, *keeper, toTrash}});
}

void DuplicatesPanelViewModel::trashAllDuplicates() {
    if (isLoadingGroups_) return;
    DuplicateResolutionPlan plan;
    std::vector<QUuid> toTrash;
    for (const auto& group : groups_) {
        const auto live = liveMembers(group);
        if (live.size() < 2) continue;
        const auto keeper = keeperID(group);
        if (!keeper) continue;
        for (const auto& member : live)
            if (member.id == *keeper) plan.kept.push_back(fileOf(*member.media));
        for (const auto& member : live)
            if (member.id != *keeper) {
                plan.trashed.push_back(fileOf(*member.media));
                toTrash.push_back(member.id);
            }
    }
    if (toTrash.empty() || !window_) return;
    window_->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashDuplicates{plan, std::nullopt, toTrash}});
}

void DuplicatesPanelViewModel::navigate(const std::shared_ptr<MediaEntity>& media) {
    if (!window_ || !media) return;
    ProjectWindowState& window = *window_;
    window.setPendingSelectedMediaID(media->id());
    window.selection().select(media->id(), media);
    BrowsingQueryModel& query = window.queryModel();
    query.isBatching = true;
    if (!window.currentQuery().matches(*media)) query.clearSearchAndFilters();
    window.setLibraryScope(std::nullopt);
    window.setSelectedSubfolder(media->folderRelativePath());
    query.isBatching = false;
    query.hostQueryDidChange();
}

}  // namespace vardel

#include "moc_duplicates_panel_view_model.cpp"
