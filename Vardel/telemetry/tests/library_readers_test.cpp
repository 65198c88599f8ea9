/*
 * Fills a store with three projects and six media, asks the telemetry readers about it and checks
 * what they answer. The callbacks write into local optionals while the test pumps events, and the
 * values are compared only once all the answers have come. The cases cover a missing type, an
 * unknown platform, an empty project and an id that no project has.
 */
#include "Vardel/telemetry/library_readers.h"

#include "Vardel/store/tests/store_fixture.h"
#include "Vardel/support/testing/event_pump.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

class LibraryReadersTest : public testing::StoreTest {
protected:
    std::shared_ptr<ProjectEntity> project(ObjectContext& c) { return c.insert<ProjectEntity>(); }
    std::shared_ptr<MediaEntity> media(ObjectContext& c, const std::shared_ptr<ProjectEntity>& p, const std::string& path,
                                       std::optional<std::string> type, std::string platform = {},
                                       std::optional<std::string> prompt = std::nullopt) {
        auto m = newMedia(c, path, p);
        m->setMediaType(type);
        m->setSourcePlatform(platform);
        m->setPrompt(prompt);
        return m;
    }
    QObject guard;
};

TEST_P(LibraryReadersTest, DescribeOneProjectOffTheGuiThread) {
    auto& c = store->viewContext();
    auto a = project(c), b = project(c), empty = project(c);
    media(c, a, "x/one.png", "image", "ComfyUI");
    media(c, a, "clip.mp4", "video", "Midjourney");
    // An extension in capitals still counts as a GIF, the missing type adds no kind, and the
    // unknown platform adds no source.
    media(c, a, "loop.GIF", std::nullopt, "NotAGenerator");
    media(c, a, "gif/notes.txt", "image");
    media(c, b, "song.mp3", "audio", "", std::string("a prompt"));
    media(c, b, "gif.png", "image");
    c.save();

    const auto readers = libraryTelemetryReaders(store, &guard);
    // The outer optional tells whether the callback has run, the inner one is its answer: an
    // unknown project is answered with nullopt, not with silence.
    std::optional<std::optional<TelemetryService::ProjectStatistics>> ofA, ofB, ofEmpty, ofMissing;
    readers.projectStatistics(a->id(), [&](auto s) { ofA = s; });
    readers.projectStatistics(b->id(), [&](auto s) { ofB = s; });
    readers.projectStatistics(empty->id(), [&](auto s) { ofEmpty = s; });
    readers.projectStatistics(QUuid::createUuid(), [&](auto s) { ofMissing = s; });
    std::optional<std::optional<std::int64_t>> projects;
    std::optional<std::pair<std::int64_t, std::int64_t>> snapshot;
    readers.countProjects([&](auto n) { projects = n; });
    readers.snapshotCounts([&](std::int64_t p, std::int64_t m) { snapshot = std::pair{p, m}; });
    ASSERT_TRUE(test::pumpUntil([&] { return ofA && ofB && ofEmpty && ofMissing && projects && snapshot; }));

    ASSERT_TRUE(*ofA);
    EXPECT_EQ((*ofA)->mediaCount, 4);
    EXPECT_EQ((*ofA)->sources, (std::set<TelemetryMetadataSource>{TelemetryMetadataSource::comfyUI,
                                                                  TelemetryMetadataSource::midjourney}));
    // Four media but two kinds: the two images fall together, and loop.GIF has no type to add.
    EXPECT_EQ((*ofA)->kinds, (std::set<MediaKind>{MediaKind::image, MediaKind::video}));
    EXPECT_TRUE((*ofA)->hasGIFs);
    EXPECT_TRUE((*ofA)->hasMetadata);

    ASSERT_TRUE(*ofB);
    EXPECT_EQ((*ofB)->mediaCount, 2);
    EXPECT_TRUE((*ofB)->sources.empty());
    EXPECT_TRUE((*ofB)->hasMetadata);  // a prompt without a platform
    EXPECT_FALSE((*ofB)->hasGIFs);     // ".gif" only inside the name
    EXPECT_EQ((*ofB)->kinds, (std::set<MediaKind>{MediaKind::image, MediaKind::audio}));

    ASSERT_TRUE(*ofEmpty);
    EXPECT_EQ((*ofEmpty)->mediaCount, 0);
    EXPECT_FALSE((*ofEmpty)->hasMetadata);
    EXPECT_TRUE((*ofEmpty)->kinds.empty());
    EXPECT_FALSE(*ofMissing);
    EXPECT_EQ(*projects, 3);
    // Three projects, the empty one included, and 4 + 2 media.
    EXPECT_EQ(*snapshot, (std::pair<std::int64_t, std::int64_t>{3, 6}));
}

// Runs the test once with false and once with true as the fixture's parameter; storeKind names the
// two instances.
INSTANTIATE_TEST_SUITE_P(Store, LibraryReadersTest, ::testing::Values(false, true), vardel::testing::storeKind);

}  // namespace
}  // namespace vardel
