/*
 * Checks the in-memory pieces that decide what a scan looks at and what follows from its listing:
 * scopes, the path queues, and the diff with its work items. No test here touches a disk or a
 * store. Listings and snapshots are built by hand from helpers whose default dates agree, so a
 * test spells out only the differences that matter to it.
 */
#include "Vardel/scanning/path_queue.h"
#include "Vardel/scanning/project_pass_queue.h"
#include "Vardel/scanning/scan_diff.h"
#include "Vardel/scanning/scan_records.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

using Paths = std::set<std::string>;

TEST(ScanScopeTest, NormalisingDropsWhatATreeCoversAndFallsBackToFull) {
    struct Case {
        Paths files, trees;
        bool full;
        Paths keptFiles, keptTrees;
    };
    // Coverage stops at a slash: tree "a" absorbs "a/b" and "a/b.png" but not "ab". A file with
    // the same name as a tree is kept beside it, and an empty tree path turns the whole scope into
    // a full one.
    const std::vector<Case> cases{
        {{"a/b.png"}, {"a"}, false, {}, {"a"}},
        {{}, {"a", "a/b", "ab"}, false, {}, {"a", "ab"}},
        {{"a"}, {"a"}, false, {"a"}, {"a"}},
        {{}, {""}, true, {}, {}},
        {{"x.png"}, {"x", ""}, true, {}, {}},
    };
    for (const auto& c : cases) {
        const ScanScope s = ScanScope::normalizedPartial(c.files, c.trees);
        EXPECT_EQ(s.isFull(), c.full);
        if (!c.full) {
            EXPECT_EQ(s.files(), c.keptFiles);
            EXPECT_EQ(s.trees(), c.keptTrees);
        }
    }
    // No name here lies under another, so normalising drops nothing and the counts stay exact: 600
    // files with 400 trees remain partial, and one more tree tips the scope to full.
    Paths files, trees400, trees401;
    for (int i = 0; i < 600; ++i) files.insert("f" + std::to_string(i));
    for (int i = 0; i < 400; ++i) trees400.insert("t" + std::to_string(i));
    trees401 = trees400;
    trees401.insert("t-extra");
    EXPECT_TRUE(ScanScope::normalizedPartial(files, trees400).isPartial());
    EXPECT_TRUE(ScanScope::normalizedPartial(files, trees401).isFull());
}

TEST(ScanScopeTest, MergingAndCovering) {
    EXPECT_TRUE(ScanScope::partial({"a.png"}, {}).merging(ScanScope::full()).isFull());
    EXPECT_EQ(ScanScope::partial({"x/y.png"}, {}).merging(ScanScope::partial({}, {"x"})), ScanScope::partial({}, {"x"}));
    EXPECT_EQ(ScanScope::partial({"x.png"}, {}).merging(ScanScope::partial({}, {"x"})),
              ScanScope::partial({"x.png"}, {"x"}));
    EXPECT_TRUE(ScanScope::partial({"a/b/c.png"}, {}).isCovered(ScanScope::partial({}, {"a"})));
    // Covering is one-directional: the argument must look at everything the receiver does. A file
    // entry "a" stands for that one path, so it does not cover the tree "a".
    EXPECT_FALSE(ScanScope::partial({}, {"a"}).isCovered(ScanScope::partial({"a"}, {})));
    EXPECT_FALSE(ScanScope::full().isCovered(ScanScope::partial({}, {"a"})));
    EXPECT_TRUE(ScanScope::partial({}, {"a"}).isCovered(ScanScope::full()));
    EXPECT_FALSE(ScanScope::partial({"ab/c.png"}, {}).isCovered(ScanScope::partial({}, {"a"})));
}

TEST(PathQueueTest, HoldsEachPendingPathOnceAndCompactsWhenHalfIsTaken) {
    PathQueue q;
    q.append({"p", "q", "p"});
    EXPECT_EQ(q.take(10), (std::vector<std::string>{"p", "q"}));
    q.append({"p"});  // taken before: queued again
    EXPECT_EQ(q.take(10), (std::vector<std::string>{"p"}));

    PathQueue ten;
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) paths.push_back(std::to_string(i));
    ten.append(paths);
    EXPECT_EQ(ten.take(3).size(), 3u);
    // Taken paths stay stored until they make up half of the list. After three of ten the head is
    // 3 and all ten remain; two more bring it to five of ten, so the taken part is dropped and the
    // head returns to 0.
    EXPECT_EQ(ten.head(), 3u);
    EXPECT_EQ(ten.storedCount(), 10u);
    EXPECT_EQ(ten.take(2), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(ten.head(), 0u);
    EXPECT_EQ(ten.storedCount(), 5u);
    EXPECT_TRUE(ten.take(0).empty());
    EXPECT_TRUE(ten.take(-4).empty());
    EXPECT_EQ(ten.pendingCount(), 5u);
}

TEST(ProjectPassQueueTest, OnePassPerProjectFencedByItsToken) {
    PathPassQueue queue;
    const QUuid project = QUuid::createUuid();
    int starts = 0;
    QUuid token;
    // The returned task is empty, so no work runs by itself; the test plays the pass, using the
    // token it was handed.
    auto start = [&](const QUuid& t) {
        ++starts;
        token = t;
        return PathPassQueue::Task();
    };
    std::vector<std::string> many;
    for (int i = 0; i < 450; ++i) many.push_back("f" + std::to_string(i));
    queue.enqueue(project, many, start);
    // f0 is still pending and is not queued twice, so only "extra" is added: 451 paths, taken
    // below as 300 and 151.
    queue.enqueue(project, {"f0", "extra"}, start);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(queue.takeNext(project, token, 300)->size(), 300u);
    EXPECT_EQ(queue.takeNext(project, token, 300)->size(), 151u);
    EXPECT_FALSE(queue.takeNext(project, token, 300));
    const QUuid old = token;
    // Running out of paths does not end a pass; only finish with its own token does, and the next
    // enqueue then starts another pass under a new token.
    queue.finish(project, QUuid::createUuid());  // wrong token: stays
    EXPECT_TRUE(queue.hasPass(project));
    queue.finish(project, old);
    queue.enqueue(project, {"again"}, start);
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(queue.takeNext(project, old, 10));  // a stale pass takes nothing
    EXPECT_TRUE(queue.clearPending(project, old));
    // Clearing with the current token returns false, and that pass then finds nothing to take.
    EXPECT_FALSE(queue.clearPending(project, token));
    EXPECT_FALSE(queue.takeNext(project, token, 10));
}

ScannedFile file(const std::string& path, std::int64_t size, std::optional<std::int64_t> ns = 1'000'000'000) {
    return {"/p/" + path, path, ns, size};
}
ExistingImageSnapshot record(const std::string& path, std::int64_t size, std::optional<std::int64_t> ns = 1'000'000'000,
                             std::optional<std::string> hash = "h", std::int16_t version = 6) {
    return {path, ns, true, size, hash, QUuid::createUuid(), version};
}

// touched.png differs by a single nanosecond and still counts as changed. a.png and A.png are
// different names, so one is new and the other removed. The warning on "Shots" keeps the record of
// Shots/2024/b.png from being removed, while Shotsx/c.png lies outside that folder and goes.
// stale.png matches in date and size, so its missing hash and version 5 put it in the two
// follow-up lists, not among the changed paths.
TEST(ScanDiffTest, ComparesByExactNameDateAndSize) {
    const auto d = diffScan(
        {file("same.png", 10), file("touched.png", 10, 2'000'000'001), file("grown.png", 11), file("new.png", 5),
         file("a.png", 1), file("stale.png", 3), file("Shots/kept.png", 1)},
        {{"Shots", "Permission denied"}},
        {record("same.png", 10), record("touched.png", 10, 2'000'000'000), record("grown.png", 10),
         record("A.png", 1), record("stale.png", 3, 1'000'000'000, std::nullopt, 5), record("Shots/2024/b.png", 4),
         record("Shotsx/c.png", 7)});
    EXPECT_EQ(d.newPaths, (std::vector<std::string>{"Shots/kept.png", "a.png", "new.png"}));
    EXPECT_EQ(d.changedPaths, (std::vector<std::string>{"grown.png", "touched.png"}));
    EXPECT_EQ(d.removedPaths, (std::set<std::string>{"A.png", "Shotsx/c.png"}));
    EXPECT_EQ(d.unhashedPaths, (std::vector<std::string>{"stale.png"}));
    EXPECT_EQ(d.staleMetadataPaths, (std::vector<std::string>{"stale.png"}));
}

TEST(ScanDiffTest, OnlyNewFilesOfAVanishedSizeAreHeldAndHashed) {
    const auto d = diffScan({file("n1000.png", 1000), file("n1500.png", 1500), file("n2000.png", 2000)}, {},
                            {record("gone1.png", 1000), record("gone2.png", 2000)});
    // The vanished sizes are 1000 and 2000. Only n1500.png matches neither, so it comes first with
    // its hash deferred, and the two held files follow.
    const auto items = workItems(d, moveCandidateSizes(d));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path, "n1500.png");
    EXPECT_TRUE(items[0].deferHash);
    EXPECT_FALSE(items[0].isHeld);
    EXPECT_TRUE(items[1].isHeld && items[2].isHeld);
    EXPECT_FALSE(items[1].deferHash || items[2].deferHash);
    const auto none = diffScan({file("x.png", 1000)}, {}, {});
    EXPECT_FALSE(workItems(none, moveCandidateSizes(none)).at(0).isHeld);
}

}  // namespace
}  // namespace vardel
