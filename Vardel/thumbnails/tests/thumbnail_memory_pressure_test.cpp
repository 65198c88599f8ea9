/*
 * Covers how the in-memory thumbnail caches are emptied when memory runs short, and what the trim
 * must leave alone. A stall report passes through a reading of the memory figures and a shortage
 * rule before it trims, while signalPressure trims without either; the tests take the rule, the
 * parsing and the two paths separately. Registration tests share a fixture that hands over its own
 * store and limiter and counts how often the library is asked for.
 */
#include "Vardel/thumbnails/thumbnail_memory_pressure.h"

#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_service_registration.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/library_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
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
    // The library comes as a callback so that asking for it can be counted; limiter and store are
    // passed as pointers to fixture members, so a registration must not outlive the fixture.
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
    // The first trim emptied the caches, so they are filled again: the marker check on the next
    // line has to go back to the disk and notes the key once more.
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
        // With no file to watch there is no watching, yet a signal must still run the callback.
        ThumbnailMemoryPressure missing([&] { ++trims; }, {"/nonexistent/pressure", 150000, 2000000});
        EXPECT_FALSE(missing.isWatching());
        missing.signalPressure();
    }
    EXPECT_EQ(trims.load(), 1);
    // Skipped, not failed, because support and permission depend on the machine; the checks above
    // have run by then.
    if (!fs::exists("/proc/pressure/memory")) GTEST_SKIP() << "no pressure stall information in this kernel";
    ThumbnailMemoryPressure watch([&] { ++trims; });
    if (!watch.isWatching()) GTEST_SKIP() << "the kernel refused a memory pressure trigger";
    watch.signalPressure();
    EXPECT_EQ(trims.load(), 2);
    // Destruction stops the watching thread without waiting for pressure.
}

TEST(MemoryPressureReading, ShortOnlyWhenLittleIsLeftOrTheProgramHoldsHalf) {
    constexpr std::uint64_t gib = std::uint64_t(1) << 30;
    struct Case {
        MemoryReading reading;
        bool isShort;
    };
    // Each reading lists physical, available and resident bytes. A tenth is the integer quotient:
    // 16 GiB / 10 truncates from 1717986918.4 to 1717986918, which is not short, while 1717986917
    // is. Testing available * 10 < physical instead would call the first one short, as 17179869180
    // is below 17179869184. In the half cases 4 GiB are available, well above a tenth, so only the
    // resident figure decides.
    const Case cases[] = {
        {{16 * gib, 8 * gib, gib / 2}, false},        // a busy desktop with plenty left
        {{16 * gib, 16 * gib / 10, gib}, false},      // exactly a tenth left
        {{16 * gib, 16 * gib / 10 - 1, gib}, true},   // less than a tenth left
        {{16 * gib, 4 * gib, 8 * gib}, false},        // the program at exactly half
        {{16 * gib, 4 * gib, 8 * gib + 1}, true},     // the program above half
        {{0, 0, 0}, false},                           // no figures: never a shortage
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory_pressure::isShort(c.reading), c.isShort)
            << c.reading.physical << " " << c.reading.available << " " << c.reading.resident;
}

TEST(MemoryPressureReading, ReadsTheKernelsFigures) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path meminfo = fs::path(dir.path().toStdString()) / "meminfo";
    const fs::path statm = fs::path(dir.path().toStdString()) / "statm";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // it is read, and each call replaces the earlier contents.
    const auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    write(meminfo, "MemTotal:       16318480 kB\nMemFree:         1093216 kB\nMemAvailable:    9271120 kB\n"
                   "Buffers:          402512 kB\n");
    // The second field counts resident pages: with pages of 4096 bytes, 2500 of them are 10240000
    // bytes. The expected value asks for the page size at run time because it differs between
    // machines.
    write(statm, "123456 2500 300 10 0 4000 0\n");
    const auto reading = memory_pressure::read(meminfo.string(), statm.string());
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->physical, 16318480ull * 1024);
    EXPECT_EQ(reading->available, 9271120ull * 1024);
    EXPECT_EQ(reading->resident, 2500ull * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

    // Files that do not say it answer none.
    const std::pair<std::string, std::string> broken[] = {
        {"MemTotal:       16318480 kB\nMemFree:         1093216 kB\n", "1 2\n"},  // no MemAvailable
        {"MemTotal: lots\nMemAvailable: 9271120 kB\n", "1 2\n"},
        {"MemTotal: 16318480 MB\nMemAvailable: 9271120 kB\n", "1 2\n"},
        {"MemTotal: 16318480 kB\nMemAvailable: 9271120 kB\n", "one two\n"},
    };
    for (const auto& [info, pages] : broken) {
        write(meminfo, info);
        write(statm, pages);
        EXPECT_FALSE(memory_pressure::read(meminfo.string(), statm.string())) << info << pages;
    }
    EXPECT_FALSE(memory_pressure::read((fs::path(dir.path().toStdString()) / "none").string(), statm.string()));
    if (fs::exists("/proc/meminfo")) {
        const auto own = memory_pressure::read();
        ASSERT_TRUE(own);
        EXPECT_GT(own->physical, 0u);
        EXPECT_GT(own->resident, 0u);
        EXPECT_LE(own->available, own->physical);
    }
}

TEST(MemoryPressureReading, AStallTrimsOnlyWhenTheReadingShowsAShortage) {
    constexpr std::uint64_t gib = std::uint64_t(1) << 30;
    std::optional<MemoryReading> reading;
    int trims = 0;
    // The path leads to no file, so the kernel adds no reports of its own to the counts. The last
    // member supplies the reading by reference, so each assignment below sets what the next stall
    // sees.
    ThumbnailMemoryPressure pressure([&] { ++trims; },
                                     {"/nonexistent/pressure", 150000, 2000000, [&] { return reading; }});
    // A stall while the system has memory to spare (the program's own first scan, a busy desktop).
    reading = MemoryReading{16 * gib, 9 * gib, gib};
    EXPECT_FALSE(pressure.stallReported());
    // No reading at all.
    reading.reset();
    EXPECT_FALSE(pressure.stallReported());
    EXPECT_EQ(trims, 0);
    EXPECT_EQ(pressure.trimCount(), 0u);
    // Real shortages: little left, or the program holding most of the memory.
    reading = MemoryReading{16 * gib, gib, gib};
    // 1 GiB left is below a tenth of 16 GiB. In the next reading 4 GiB left would be enough, but
    // the 10 GiB held are above the half, 8 GiB.
    EXPECT_TRUE(pressure.stallReported());
    reading = MemoryReading{16 * gib, 4 * gib, 10 * gib};
    EXPECT_TRUE(pressure.stallReported());
    EXPECT_EQ(trims, 2);
    EXPECT_EQ(pressure.trimCount(), 2u);
    EXPECT_EQ(pressure.stallCount(), 4u);
}

TEST_F(ThumbnailMemoryPressureTest, OneServiceForEveryAskerAndBothNames) {
    EXPECT_EQ(ThumbnailServiceRegistration::thumbnailServiceName, "thumbnailService");
    EXPECT_EQ(ThumbnailServiceRegistration::thumbnailBackfillingName, "thumbnailBackfilling");
    ThumbnailServiceRegistration registration(dependencies());
    // Building the registration must not ask for the library; that waits until the service is
    // wanted.
    EXPECT_EQ(containersAsked.load(), 0);
    std::vector<std::thread> askers;
    // Sized beforehand so that each thread writes its own slot and no lock is needed; i is copied
    // into the lambda because the loop goes on changing it.
    std::vector<ThumbnailService*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) askers.emplace_back([&, i] { seen[i] = &registration.thumbnailService(); });
    for (auto& t : askers) t.join();
    EXPECT_EQ(std::set<ThumbnailService*>(seen.begin(), seen.end()).size(), 1u);
    // The library is asked outside the registration's lock (to keep clear of the container's), so
    // askers that meet before the service exists may each ask once; the service is still made once.
    EXPECT_GE(containersAsked.load(), 1);
    EXPECT_LE(containersAsked.load(), 8);
    const int askedByTheRace = containersAsked.load();
    registration.thumbnailService();
    EXPECT_EQ(containersAsked.load(), askedByTheRace) << "a made service answers without asking again";
    ThumbnailService& service = registration.thumbnailService();
    // The second name gives a reference of another type, so the cast is what shows that both lead
    // to one object.
    EXPECT_EQ(dynamic_cast<ThumbnailService*>(&registration.thumbnailBackfilling()), &service);
    EXPECT_EQ(&service.limiter(), &limiter);
    EXPECT_EQ(&service.store(), &store);
    EXPECT_EQ(service.jobCount(), 0u);
}

}  // namespace
}  // namespace vardel
