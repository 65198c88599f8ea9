#include "Vardel/scanning/scan_diff.h"
#include "Vardel/scanning/scan_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace vardel {
namespace {

ScannedFile listed(const std::string& path, std::int64_t size, std::int64_t ns = 1'000'000'000) {
    return {{}, path, ns, size};
}
ExistingImageSnapshot stored(const std::string& path, std::int64_t size, std::int64_t ns = 1'000'000'000) {
    return {path, ns, true, size, "h", QUuid::createUuid(), 6};
}

// The listing comes in the order of the walk and may name a path twice (a file asked for by
// name inside a tree that is scanned too); the snapshot may hold two records of one path.
TEST(ScanDiffTest, UnsortedListingsAndRepeatedPathsKeepTheLastEntry) {
    const auto d = diffScan({listed("z.png", 1), listed("b/x.png", 2), listed("a.png", 3), listed("b/x.png", 5)}, {},
                            {stored("gone.png", 9), stored("b/x.png", 5), stored("z.png", 1), stored("gone.png", 7),
                             stored("a.png", 3), stored("old.png", 4)});
    ASSERT_EQ(d.scanned.size(), 3u);
    EXPECT_EQ(d.scanned[0].relativePath, "a.png");
    EXPECT_EQ(d.scanned[1].fileSize, 5) << "the later entry of b/x.png";
    EXPECT_TRUE(d.newPaths.empty());
    EXPECT_TRUE(d.changedPaths.empty()) << "b/x.png matches its record once the later listing entry counts";
    EXPECT_EQ(d.removedPaths, (std::set<std::string>{"gone.png", "old.png"}));
    EXPECT_EQ(moveCandidateSizes(d), (std::set<std::int64_t>{4, 7})) << "the later record of gone.png";
}

TEST(ScanDiffTest, TakingTheWorkItemsMovesTheEntriesAndReleasesTheListing) {
    auto d = diffScan({listed("n/1.png", 100), listed("c.png", 2, 5), listed("n/0.png", 7), listed("same.png", 1)}, {},
                      {stored("c.png", 2), stored("same.png", 1), stored("gone.png", 7)});
    const auto copied = workItems(d, moveCandidateSizes(d));
    const auto items = takeWorkItems(d, moveCandidateSizes(d));
    ASSERT_EQ(items.size(), 3u);
    ASSERT_EQ(copied.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].path, copied[i].path);
        EXPECT_EQ(items[i].scanned, copied[i].scanned);
        EXPECT_EQ(items[i].path, items[i].scanned.relativePath);
    }
    EXPECT_EQ(items[0].path, "n/1.png");
    EXPECT_TRUE(items[0].isNew);
    EXPECT_EQ(items[1].path, "c.png");
    EXPECT_FALSE(items[1].isNew);
    EXPECT_EQ(items[2].path, "n/0.png") << "a new file of a vanished size waits for the final apply";
    EXPECT_TRUE(items[2].isHeld);
    EXPECT_TRUE(d.scanned.empty());
    EXPECT_TRUE(d.newPaths.empty() && d.changedPaths.empty());
    EXPECT_EQ(d.removedPaths, (std::set<std::string>{"gone.png"}));
}

// The snapshot is looked up by path where it lies, in path order and by id within a path: a path
// held by two records gives the apply the later record's id (as the comparison above takes the
// later record) and the thumbnails the earlier one's; paths between, before and after the
// records, and prefixes of a path, give none.
TEST(ScanDiffTest, LookupsInTheSortedSnapshotWithRepeatedPaths) {
    std::vector<ExistingImageSnapshot> records{stored("c.png", 4), stored("b/x.png", 2), stored("a.png", 1),
                                               stored("b/x.png", 3)};
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return std::tie(a.relativePath, a.id) < std::tie(b.relativePath, b.id);
    });
    const SnapshotIds ids(records);
    const std::vector<std::pair<std::string, std::optional<QUuid>>> cases{
        {"a.png", records[0].id}, {"b/x.png", records[2].id}, {"c.png", records[3].id}, {"", std::nullopt},
        {"b", std::nullopt},      {"b/x.pn", std::nullopt},   {"b/y.png", std::nullopt}, {"d.png", std::nullopt}};
    for (const auto& [path, id] : cases) EXPECT_EQ(ids.find(path), id) << path;
    EXPECT_EQ(SnapshotIds().find("a.png"), std::nullopt);

    FileScanOutput changed;
    changed.changedEntries = {{"b/x.png", {}}, {"none.png", {}}};
    changed.streamedChangedPaths = {"c.png", "0.png"};
    EXPECT_EQ(thumbnailCandidates(changed, records), (std::set<QUuid>{records[1].id, records[3].id}));
}

}  // namespace
}  // namespace vardel
