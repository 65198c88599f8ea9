#pragma once

// Keeps a media browser's results in step with its query and with library saves: loads rows for the
// newest query only (off the GUI thread when that is safe), drops results a newer load overtook,
// remembers which query the shown results belong to, and decides on a library change whether the
// shown results must be reloaded. Loaded is the browser's own result record; a default Loaded
// stands for "no media" (a project that no longer exists). Everything runs on the GUI thread except
// the builder of an asynchronous load, which runs on a private context of its own.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/browsing/latest_only_loader.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_change_feed.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vardel {

template <typename Loaded>
class BrowsingResultLoader {
public:
    using Build = std::function<Loaded(const BrowsingQuery&, ProjectEntity&, ObjectContext&)>;
    using Apply = std::function<void(Loaded)>;
    // Called instead of apply when the store could not be read.
    using Fail = std::function<void(const std::string& failure)>;

    explicit BrowsingResultLoader(std::shared_ptr<FeedClock> clock = FeedClock::system())
        : state_(std::make_shared<State>()), clock_(std::move(clock)) {}

    // Subscribes once; action runs for each coalesced burst of admitted changes.
    void observeMediaChanges(ProjectEntity& project, std::function<void()> action) {
        ObjectContext* context = project.managedObjectContext();
        if (context == nullptr || subscription_) return;
        std::weak_ptr<State> weak = state_;
        subscription_ = MediaChangeFeed::of(context->store())
                            .subscribe(project.id(), [weak](const MediaChange& change) { return admit(weak, change); },
                                       clock_);
        QObject::connect(subscription_.get(), &MediaChangeSubscription::triggered, subscription_.get(),
                         std::move(action));
    }

    // rootOnly must match how the browser builds its rows (true for the list at the project root);
    // it decides which attribute names the query depends on.
    void load(const BrowsingQuery& query, ProjectEntity& project, bool synchronously, bool rootOnly, Build build,
              Apply apply, Fail fail = {}) {
        ObjectContext* context = project.managedObjectContext();
        if (context == nullptr) return;
        State& s = *state_;
        const int generation = ++s.generation;
        s.loadingQuery = query;
        std::set<std::string> keys = queryKeys(query.fetchRequest(project, rootOnly));
        keys.insert("relativePath");
        s.queryKeys = std::move(keys);

        const bool offMainThread =
            !synchronously && !BrowsingQueries::hasUnsavedMediaChanges(*context) && !project.isInserted();
        if (offMainThread) {
            std::shared_ptr<LibraryStore> store = context->store().shared_from_this();
            const QUuid projectID = project.id();
            std::weak_ptr<State> weak = state_;
            s.loader.load(
                [store, projectID, query, build] {
                    return BrowsingQueries::loadRows<Loaded>(
                        *store, projectID,
                        [&](ProjectEntity& p, ObjectContext& c) { return build(query, p, c); });
                },
                [weak, generation, query, apply, fail](StoreRead<Loaded> result) {
                    publish(weak, std::move(result), generation, query, apply, fail);
                });
            return;
        }
        StoreRead<Loaded> result;
        try {
            result = StoreRead<Loaded>::success(build(query, project, *context));
        } catch (const std::exception& e) {
            AppLogger::coreData().error("Failed to load media rows: {}", priv(std::string(e.what())));
            result = StoreRead<Loaded>::failed(e.what());
        }
        publish(state_, std::move(result), generation, query, apply, fail);
    }

    // Takes the changes gathered since the last decision; true when the shown results must be
    // reloaded for the current query.
    bool needsReload(const BrowsingQuery& current, ObjectContext* context,
                     const std::function<bool(const QUuid&)>& isLoaded) {
        State& s = *state_;
        const MediaChange change = std::exchange(s.pendingChange, MediaChange{});
        if (context == nullptr || s.generation != s.publishedGeneration) return true;
        if (!s.shownQuery || !(*s.shownQuery == current)) return true;
        return !current.canAbsorb(change.mediaIDs, change.changedKeys, change.hasUnknownKeys,
                                  change.hasInsertionsOrDeletions, isLoaded, *context);
    }

    const std::optional<BrowsingQuery>& shownQuery() const { return state_->shownQuery; }
    const std::optional<BrowsingQuery>& loadingQuery() const { return state_->loadingQuery; }
    const std::optional<std::set<std::string>>& currentQueryKeys() const { return state_->queryKeys; }
    const MediaChange& pendingChange() const { return state_->pendingChange; }
    bool isLoading() const { return state_->generation != state_->publishedGeneration; }
    int generation() const { return state_->generation; }

private:
    struct State {
        std::optional<BrowsingQuery> shownQuery;
        std::optional<BrowsingQuery> loadingQuery;
        MediaChange pendingChange;
        std::optional<std::set<std::string>> queryKeys;
        int generation = 0;
        int publishedGeneration = 0;
        LatestOnlyLoader<StoreRead<Loaded>> loader;
    };

    static bool admit(const std::weak_ptr<State>& weak, const MediaChange& change) {
        auto s = weak.lock();
        if (!s) return true;
        if (s->queryKeys && !change.hasUnknownKeys && !change.hasInsertionsOrDeletions) {
            bool shared = false;
            for (const auto& key : change.changedKeys)
                if (s->queryKeys->count(key) != 0) {
                    shared = true;
                    break;
                }
            if (!shared) return false;
        }
        s->pendingChange.combine(change);
        return true;
    }

    static void publish(const std::weak_ptr<State>& weak, StoreRead<Loaded> result, int generation,
                        const BrowsingQuery& query, const Apply& apply, const Fail& fail) {
        auto s = weak.lock();
        if (!s || generation != s->generation) return;
        s->publishedGeneration = generation;
        if (!result.ok()) {
            // Nothing is shown for this query; the next decision reloads.
            s->shownQuery.reset();
            if (fail) fail(result.failure);
            return;
        }
        s->shownQuery = query;
        if (apply) apply(std::move(*result.value));
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<FeedClock> clock_;
    std::unique_ptr<MediaChangeSubscription> subscription_;
};

}  // namespace vardel
