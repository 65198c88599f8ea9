// The folder listing cache over real folders; walks that must be held back wait on a gate.
#include "Vardel/watching/folder_listing_cache.h"
#include "Vardel/support/testing/event_pump.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using Listing = FolderListingCache::Listing;

using test::pumpUntil;

// The order of a walk is up to the file system, so listings are compared in sorted order. The sort
// works on a copy and leaves the shared listing as it was.
std::vector<std::string> sorted(const Listing& l) {
    auto paths = l->paths();
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Lets walks run only when opened; counts the walks that started.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> walks{0};
    void release() {
        // The flag changes under the lock, so a walk that has just found it false cannot miss the
        // wake-up before it sleeps.
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    FolderListingCache::Enumerate enumerate() {
        return [this](const fs::path& folder, const FolderListingCache::IsCancelled& isCancelled) {
            // Counted before the wait, so a test can tell that a walk has begun while it is still
            // held at the gate.
            ++walks;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [this] { return open; });
            }
            return FolderListingCache::defaultListing(folder, isCancelled);
        };
    }
};

class FolderListingCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = fs::path(dir.path().toStdString()) / "Project";
        // The hidden folder and the .app folder are there to be left out: the tests expect only A,
        // A/B and C.
        for (auto p : {"A/B", "C", ".hidden/D", "Thing.app/Inner"}) fs::create_directories(root / p);
    }
    // The key holds the project id as well as the path, so two projects over the same folder have
    // separate entries.
    std::string key(const QUuid& id) const { return FolderListingCache::keyPrefix(id) + root.string(); }

    QTemporaryDir dir;
    fs::path root;
    QUuid project = QUuid::createUuid();
};

TEST_F(FolderListingCacheTest, RequestsShareOneWalkAndTheResultIsCached) {
    Gate gate;
    FolderListingCache cache(gate.enumerate());
    std::vector<Listing> got;
    cache.listing(key(project), root, [&](Listing l) { got.push_back(l); });
    // The gate is still closed, so this request surely arrives while the first walk is unfinished
    // and has to join it.
    cache.listing(key(project), root, [&](Listing l) { got.push_back(l); });
    gate.release();
    pumpUntil([&] { return got.size() == 2; });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(gate.walks.load(), 1);
    EXPECT_EQ(sorted(got[0]), (std::vector<std::string>{"A", "A/B", "C"}));
    EXPECT_EQ(got[0], got[1]);

    // Cached: no further walk, and the folder no longer matters.
    fs::remove_all(root / "A");
    EXPECT_EQ(cache.cachedListing(key(project)), got[0]);
    bool called = false;
    cache.listing(key(project), root, [&](Listing l) {
        called = true;
        EXPECT_EQ(l, got[0]);
    });
    // Checked without pumping events: a cached listing has to be handed over before listing()
    // returns.
    EXPECT_TRUE(called);
    EXPECT_EQ(gate.walks.load(), 1);
}

TEST_F(FolderListingCacheTest, MissingFolderGivesEmptyAndIsNotCached) {
    std::atomic<int> walks{0};
    FolderListingCache cache([&](const fs::path& f, const FolderListingCache::IsCancelled& c) {
        ++walks;
        return FolderListingCache::defaultListing(f, c);
    });
    const fs::path missing = root / "Gone";
    // The second round shows that nothing was kept: it has to walk again, which makes two walks in
    // all.
    for (int i = 0; i < 2; ++i) {
        std::optional<Listing> got;
        cache.listing("x|" + missing.string(), missing, [&](Listing l) { got = l; });
        pumpUntil([&] { return got.has_value(); });
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(*got) << "an empty list, not none";
        EXPECT_TRUE((*got)->empty());
        EXPECT_FALSE(cache.cachedListing("x|" + missing.string()).has_value());
    }
    EXPECT_EQ(walks.load(), 2);
}

TEST_F(FolderListingCacheTest, InvalidateCancelsTheWalkAndWaitersGetAFreshOne) {
    Gate gate;
    FolderListingCache cache(gate.enumerate());
    QUuid other = QUuid::createUuid();
    std::optional<Listing> mine, theirs;
    cache.listing(key(project), root, [&](Listing l) { mine = l; });
    cache.listing(key(other), root, [&](Listing l) { theirs = l; });
    // Both walks must have started before the invalidation, or the count of three further down
    // would not hold.
    pumpUntil([&] { return gate.walks.load() == 2; });

    cache.invalidate(project);
    EXPECT_FALSE(cache.isWalking(key(project)));
    EXPECT_TRUE(cache.isWalking(key(other)));
    // Made while the gate is closed and after the invalidation, so finding it in the result is
    // what the fresh walk has to deliver.
    fs::create_directories(root / "Later");
    gate.release();
    pumpUntil([&] { return mine.has_value() && theirs.has_value(); });
    // Two first walks and one repeat for the invalidated project make three; the other project's
    // walk is not repeated.
    ASSERT_TRUE(mine.has_value());
    // The waiter got the listing of a new walk, made after the change.
    EXPECT_EQ(gate.walks.load(), 3);
    EXPECT_EQ(sorted(*mine), (std::vector<std::string>{"A", "A/B", "C", "Later"}));
    EXPECT_EQ(cache.cachedListing(key(project)), mine);

    // Invalidating drops only that project's listings.
    cache.invalidate(project);
    EXPECT_FALSE(cache.cachedListing(key(project)).has_value());
    // Both entries name the same folder on disk, so the project id alone decides which one goes.
    EXPECT_TRUE(cache.cachedListing(key(other)).has_value());
}

}  // namespace
}  // namespace vardel
