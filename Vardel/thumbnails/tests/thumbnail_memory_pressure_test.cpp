#include "Vardel/thumbnails/thumbnail_memory_pressure.h"

#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_service_registration.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/library_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace vardel {
namespace {

using namespace thumbnail_test;
namespace fs = std::filesystem;

class ThumbnailMemoryPressureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    fs::path root() const { return fs::path(dir.path().toStdString()) / "Vardel" / "Thumbnails"; }
    ThumbnailServiceRegistration::Dependencies dependencies() {
        return {[this] {
                    ++containersAsked;
                    return library;
                },
                &limiter, &BookmarkLookupQueue::statusBookmarkLookups(), &store, true};
    }

    QTemporaryDir dir;
    ThumbnailStore store{root()};
    MediaWorkLimiter limiter{2};
    std::shared_ptr<LibraryStore> library = LibraryStore::openInMemory();
    std::atomic<int> containersAsked{0};
};

TEST_F(ThumbnailMemoryPressureTest, ATrimEmptiesTheMemoryCachesAndKeepsTheFiles) {
    ThumbnailServiceRegistration registration(dependencies());
    const QUuid pictured = QUuid::createUuid(), silent = QUuid::createUuid();
    ASSERT_TRUE(store.writeThumbnailData("x", pictured, "s:1"));
    store.storeDominantColor(pictured, HSBColor{0.1, 0.2, 0.3}, "s:1");
    store.writeNoThumbnailMarker(silent, "s:2");
    ASSERT_TRUE(store.hasCurrentThumbnailFile(pictured, "s:1"));
    ASSERT_GT(store.keyIndex().count(), 0u);

    // Before the service exists the shell's call still reaches the store.
    registration.trimCaches();
    EXPECT_EQ(store.verifiedThumbnailKeys().count(), 0u);
    EXPECT_EQ(store.noThumbnailKeys().count(), 0u);
    EXPECT_EQ(store.dominantColorCache().count(), 0u);
    EXPECT_EQ(store.keyIndex().count(), 0u);
    EXPECT_FALSE(registration.isMade());

    // Through the pressure signal of a made service.
    registration.thumbnailService();
    ASSERT_NE(registration.memoryPressure(), nullptr);
    store.storeDominantColor(pictured, HSBColor{0.1, 0.2, 0.3}, "s:1");
    ASSERT_TRUE(store.noThumbnailMarkerIsCurrent(silent, "s:2"));
    registration.memoryPressure()->signalPressure();
    EXPECT_EQ(store.noThumbnailKeys().count(), 0u);
    EXPECT_EQ(store.dominantColorCache().count(), 0u);
    EXPECT_EQ(registration.memoryPressure()->trimCount(), 1u);

    // What is on disk answers as before.
    EXPECT_TRUE(store.hasCurrentThumbnailFile(pictured, "s:1"));
    EXPECT_TRUE(store.noThumbnailMarkerIsCurrent(silent, "s:2"));
}

TEST_F(ThumbnailMemoryPressureTest, TheKernelTriggerIsArmedWhereItExists) {
    std::atomic<int> trims{0};
    {
        ThumbnailMemoryPressure missing([&] { ++trims; }, {"/nonexistent/pressure", 150000, 2000000});
        EXPECT_FALSE(missing.isWatching());
        missing.signalPressure();
    }
    EXPECT_EQ(trims.load(), 1);
    if (!fs::exists("/proc/pressure/memory")) GTEST_SKIP() << "no pressure stall information in this kernel";
    ThumbnailMemoryPressure watch([&] { ++trims; });
    if (!watch.isWatching()) GTEST_SKIP() << "the kernel refused a memory pressure trigger";
    watch.signalPressure();
    EXPECT_EQ(trims.load(), 2);
    // Destruction stops the watching thread without waiting for pressure.
}

TEST_F(ThumbnailMemoryPressureTest, OneServiceForEveryAskerAndBothNames) {
    EXPECT_EQ(ThumbnailServiceRegistration::thumbnailServiceName, "thumbnailService");
    EXPECT_EQ(ThumbnailServiceRegistration::thumbnailBackfillingName, "thumbnailBackfilling");
    ThumbnailServiceRegistration registration(dependencies());
    EXPECT_EQ(containersAsked.load(), 0);
    std::vector<std::thread> askers;
    std::vector<ThumbnailService*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) askers.emplace_back([&, i] { seen[i] = &registration.thumbnailService(); });
    for (auto& t : askers) t.join();
    EXPECT_EQ(std::set<ThumbnailService*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(containersAsked.load(), 1);
    ThumbnailService& service = registration.thumbnailService();
    EXPECT_EQ(dynamic_cast<ThumbnailService*>(&registration.thumbnailBackfilling()), &service);
    EXPECT_EQ(&service.limiter(), &limiter);
    EXPECT_EQ(&service.store(), &store);
    EXPECT_EQ(service.jobCount(), 0u);
}

}  // namespace
}  // namespace vardel
