// The folders below a project folder as the sidebar lists them, on real folders, and the tree
// built from them and the library's counts.
#include "Vardel/watching/folder_listing_cache.h"
#include "Vardel/sidebar/folder_expansion.h"
#include "Vardel/sidebar/subfolder_tree.h"
#include "Vardel/support/testing/folder_chain.h"
#include "Vardel/support/testing/sanitizer_build.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// Checks the walk that lists folders on disk, the tree built from that list and the library's
// counts, and the memory of which rows are open. Listing tests work in a temporary folder of their
// own, while tree and expansion tests need paths only; the last test takes one long chain through
// all three. Paths are relative to the project folder, which is itself the empty path. The walk's
// results are sorted before they are compared, while the tree's order is compared as it stands.
std::vector<std::string> sorted(const FolderList& list) {
    auto paths = list.paths();
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Keeps the order of the indexes it is given, so a comparison with it also checks how siblings are
// sorted.
std::vector<std::string> ids(const SubfolderTree& tree, const std::vector<int>& indexes) {
    std::vector<std::string> out;
    for (int i : indexes) out.push_back(tree.path(i));
    return out;
}

// Takes the place of a walk, so that a tree can be built from any paths without making folders.
FolderList disk(const std::vector<std::string>& paths) { return FolderList::fromPaths(paths); }

class FolderListingTest : public ::testing::Test {
protected:
    fs::path root() const { return fs::path(dir.path().toStdString()); }
    void mk(const std::string& path) { fs::create_directories(root() / path); }
    QTemporaryDir dir;
};

TEST_F(FolderListingTest, HiddenPackagesLinksAndBadNamesAreLeftOut) {
    // A hidden folder or a package is left out together with all below it, at any depth:
    // a/.git/objects is missing although "a" is listed.
    for (const char* d : {"a/b/c", ".cache/x", "Export.app/Contents", "plain", "a/.git/objects"}) mk(d);
    fs::create_directory_symlink(root() / "a", root() / "inside-link");
    QTemporaryDir outside;
    fs::create_directories(fs::path(outside.path().toStdString()) / "elsewhere");
    fs::create_directory_symlink(outside.path().toStdString(), root() / "outside-link");
    // Points from inside the tree back to its top; a walk that followed it would go round and
    // round.
    fs::create_directory_symlink(root(), root() / "a" / "loop");
    // A name that is not UTF-8: skipped, with what lies below it.
    fs::create_directories(root() / std::string("bad\xff\xfe") / "below");
    std::ofstream(root() / "a" / "file.png") << "x";
    EXPECT_EQ(sorted(FolderListingCache::listFolders(root())),
              (std::vector<std::string>{"a", "a/b", "a/b/c", "plain"}));
}

TEST_F(FolderListingTest, AnUnreadableFolderIsListedButNotEntered) {
    mk("open/inner");
    mk("locked/secret");
    ::chmod((root() / "locked").c_str(), 0);
    ::chmod(root().c_str(), 0755);
    // The walk runs in a child process, which gives up root (for which mode 000 means nothing)
    // and cannot take the suite down with it.
    const pid_t child = fork();
    if (child == 0) {
        // The group is given up first, because a process that has given up root may no longer
        // change it. The folder above was opened to 0755 so that the new user can get in at all.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) test::endForkedChild(2);
        const auto folders = sorted(FolderListingCache::listFolders(root()));
        // A failed expectation in the child would not reach the parent, so the exit status carries
        // the outcome: 0 for the right list, 1 for a wrong one, 2 when root could not be given up.
        test::endForkedChild(folders == std::vector<std::string>{"locked", "open", "open/inner"} ? 0 : 1);
    }
    int status = 0;
    // The mode is put back after the child has ended and before any assertion can leave the test,
    // so that the temporary folder can be cleared away.
    waitpid(child, &status, 0);
    ::chmod((root() / "locked").c_str(), 0755);
    // A child killed by a signal has no exit status to read, so this has to hold before
    // WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not give up root to read a mode-000 folder";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FolderListingTest, CancellingStopsTheWalkAtTheNextEntry) {
    for (int i = 0; i < 50; ++i) mk("f" + std::to_string(i));
    int asked = 0;
    const auto folders = FolderListingCache::listFolders(root(), [&] { return ++asked > 10; });
    // The callback answers true from its eleventh call on. The bound leaves room for one entry
    // more, as it is not fixed whether the question comes before or after an entry is taken.
    EXPECT_LT(folders.size(), 12u);
    // A cancelled listing gives no value at all, so a part of the folders cannot pass for the
    // whole. A missing folder, in contrast, is just an empty list.
    EXPECT_FALSE(FolderListingCache::defaultListing(root(), [] { return true; }).has_value());
    EXPECT_TRUE(FolderListingCache::listFolders(root() / "missing").empty());
}

TEST_F(FolderListingTest, FiveHundredLevelsListAndBuildWithoutRecursion) {
    std::string path;
    for (int i = 0; i < 500; ++i) path += (i ? "/" : "") + std::string("d");
    fs::create_directories(root() / path);
    const auto folders = FolderListingCache::listFolders(root());
    ASSERT_EQ(folders.size(), 500u);
    // The 7 files lie in the deepest folder only and have to be carried up through 499 parents to
    // reach the root.
    const auto tree = SubfolderTree::build({{path, 7}}, folders);
    ASSERT_EQ(tree.roots().size(), 1u);
    EXPECT_EQ(tree.node(tree.roots()[0]).imageCount, 7);
    EXPECT_EQ(tree.node(tree.indexOf(path)).depth, 499);
}

TEST(SubfolderTreeTest, CountsAddUpOverSubtreesAndMissingParentsAreMade) {
    // "a" is neither counted nor listed and is made because a/b needs a parent. The empty path is
    // the project folder and gets no node, which leaves a, a/b, c and d.
    const auto tree = SubfolderTree::build({{"a/b", 3}, {"c", 2}}, disk({"d", ""}));
    ASSERT_EQ(ids(tree, tree.roots()), (std::vector<std::string>{"a", "c", "d"}));
    const auto& a = tree.node(tree.indexOf("a"));
    EXPECT_EQ(a.imageCount, 3);
    EXPECT_EQ(a.depth, 0);
    ASSERT_EQ(ids(tree, a.children), std::vector<std::string>{"a/b"});
    EXPECT_EQ(tree.node(a.children[0]).depth, 1);
    EXPECT_EQ(tree.node(tree.indexOf("c")).imageCount, 2);
    EXPECT_EQ(tree.node(tree.indexOf("d")).imageCount, 0);
    EXPECT_EQ(tree.size(), 4u);
    const auto counted = SubfolderTree::build({{"a/b/c", 1}}, {});
    EXPECT_TRUE(counted.hasChildren("a"));
    EXPECT_TRUE(counted.hasChildren("a/b"));
    EXPECT_FALSE(counted.hasChildren("a/b/c"));
    EXPECT_FALSE(counted.hasChildren("a/x"));
    EXPECT_EQ(counted.path(counted.indexOf("a/b/c")), "a/b/c");
    // A path has to match name by name to its end: an empty name anywhere, or one step beyond the
    // last folder, finds nothing rather than the nearest node.
    for (const char* malformed : {"", "/a", "a/", "a//b", "a/b/c/d"}) EXPECT_EQ(counted.indexOf(malformed), -1) << malformed;
}

TEST(SubfolderTreeTest, SiblingsSortAsAFileManagerDoesWithOneOrderForTies) {
    struct Case {
        std::vector<std::string> disk;
        std::optional<std::string> pinned;
        std::vector<std::string> expected;
    };
    // Numbers compare by value, so 2 comes before 10, and case counts only between names that are
    // otherwise equal. A pinned folder goes ahead of both rules.
    const std::vector<Case> cases{
        {{"Folder 10", "Folder 2", "apple", "Banana"}, {}, {"apple", "Banana", "Folder 2", "Folder 10"}},
        {{"Alpha", "untitled folder"}, "untitled folder", {"untitled folder", "Alpha"}},
        // 'a' and 'A' are two folders on Linux: bytes decide, whichever order they came in.
        {{"a", "A"}, {}, {"A", "a"}},
        {{"A", "a"}, {}, {"A", "a"}},
    };
    for (const auto& c : cases) {
        const auto tree = SubfolderTree::build({}, disk(c.disk), c.pinned);
        EXPECT_EQ(ids(tree, tree.roots()), c.expected);
    }
    // A pin deep in the tree only reorders its own siblings.
    const auto tree = SubfolderTree::build({}, disk({"x/b", "x/untitled folder", "a", "z"}), "x/untitled folder");
    // The pinned folder's parent keeps its place between "a" and "z".
    EXPECT_EQ(ids(tree, tree.roots()), (std::vector<std::string>{"a", "x", "z"}));
    EXPECT_EQ(ids(tree, tree.node(tree.indexOf("x")).children),
              (std::vector<std::string>{"x/untitled folder", "x/b"}));
}

TEST(SubfolderTreeTest, AHundredThousandFoldersBuild) {
    std::vector<std::string> paths;
    for (int i = 0; i < 1000; ++i)
        for (int j = 0; j < 100; ++j) paths.push_back("g" + std::to_string(i) + "/s" + std::to_string(j));
    const auto tree = SubfolderTree::build({{"g5/s7", 4}}, disk(paths));
    // 100,000 listed folders and the 1,000 parents that are in the list only as part of their
    // children's paths.
    EXPECT_EQ(tree.size(), 101000u);
    EXPECT_EQ(tree.node(tree.indexOf("g5")).imageCount, 4);
}

TEST(FolderExpansionTest, NewParentsStartCollapsedExpandedOnesKeepTheirState) {
    FolderExpansion e;
    // The second argument says whether the folder has children at present, the third whether a
    // search is on.
    EXPECT_FALSE(e.isExpanded("a", true, false));
    EXPECT_TRUE(e.isExpanded("a", true, true));  // a search opens everything
    // A folder without children answers open, and that answer is not remembered: "b" below starts
    // collapsed once it has some.
    EXPECT_TRUE(e.isExpanded("leaf", false, false));
    EXPECT_TRUE(e.isExpanded("", true, false)) << "the project's row starts open";
    e.setExpanded(true, "a", std::nullopt);
    EXPECT_TRUE(e.isExpanded("a", true, false));
    // b gains children later: collapsed; a stays open, also after its children were gone a while.
    EXPECT_FALSE(e.isExpanded("b", true, false));
    EXPECT_TRUE(e.isExpanded("a", false, false));
    EXPECT_TRUE(e.isExpanded("a", true, false));
    e.setExpanded(false, "a", std::nullopt);
    // Collapsing a folder that was never opened is allowed and changes nothing.
    e.setExpanded(false, "never/seen", std::nullopt);
    EXPECT_FALSE(e.isExpanded("a", true, false));
    e.setExpanded(false, "", std::nullopt);
    EXPECT_FALSE(e.isExpanded("", true, false));
    e.expand("");
    EXPECT_TRUE(e.isExpanded("", true, false));
}

TEST(FolderExpansionTest, CollapsingAroundTheShownFolderShowsTheCollapsedOne) {
    struct Case {
        std::string collapse;
        std::optional<std::string> shown;
        std::optional<std::string> expected;
    };
    // The result is the folder to select in place of one that is about to be hidden, or nothing if
    // the selection can stay. Collapsing "a" leaves its own row in view, and "ab" is no child of
    // "a" although it begins with the same letter.
    for (const auto& c : std::vector<Case>{{"a", "a/b", "a"},
                                           {"", "a/b", ""},
                                           {"a", "a", std::nullopt},
                                           {"a", std::nullopt, std::nullopt},  // a collection is shown
                                           {"a", "ab", std::nullopt}}) {
        FolderExpansion e;
        EXPECT_EQ(e.setExpanded(false, c.collapse, c.shown), c.expected) << c.collapse;
    }
    FolderExpansion e;
    EXPECT_EQ(e.setExpanded(true, "a", "a/b"), std::nullopt) << "expanding never moves the selection";
}

TEST(FolderExpansionTest, InitialRevealAndMovesFollowTheSelection) {
    FolderExpansion e;
    // Opens the folders above the shown one and not the folder itself: "a" and "a/b" are opened,
    // "a/b/c" is not.
    e.applyInitial("a/b/c");
    EXPECT_TRUE(e.isExpanded("a", true, false));
    EXPECT_TRUE(e.isExpanded("a/b", true, false));
    EXPECT_FALSE(e.isExpanded("a/b/c", true, false));
    EXPECT_FALSE(e.isExpanded("x", true, false));
    FolderExpansion shallow;
    shallow.applyInitial("a");
    EXPECT_FALSE(shallow.isExpanded("a", true, false));

    FolderExpansion r;
    // The project's row starts open, so it is closed first to show that reveal() opens it again.
    r.setExpanded(false, "", std::nullopt);
    r.reveal("x/y/z");
    EXPECT_TRUE(r.isExpanded("", true, false));
    EXPECT_TRUE(r.isExpanded("x", true, false));
    EXPECT_TRUE(r.isExpanded("x/y", true, false));
    EXPECT_FALSE(r.isExpanded("x/y/z", true, false));

    // x/a moved to the root: its state and its subfolders' go with it.
    FolderExpansion m;
    m.setExpanded(true, "x/a", std::nullopt);
    // Leaves x/a/b collapsed between two open folders, to show that a move carries over each
    // folder's own state.
    m.setExpanded(true, "x/a/b/c", std::nullopt);
    m.applyMove("x/a", "a");
    EXPECT_TRUE(m.isExpanded("a", true, false));
    EXPECT_FALSE(m.isExpanded("a/b", true, false));
    EXPECT_TRUE(m.isExpanded("a/b/c", true, false));
    // The old paths are forgotten, so a folder made later at x/a starts collapsed like any new
    // one.
    EXPECT_FALSE(m.isExpanded("x/a", true, false));
    EXPECT_FALSE(m.isExpanded("x/a/b/c", true, false));
    // Moved again, into a folder, over the memory of a folder once there; a move into itself is none.
    m.setExpanded(true, "y/n", std::nullopt);
    // Left over from a folder that was once at the target. The state that comes with the move,
    // open for a/b/c, has to win over it.
    m.setExpanded(false, "y/n/b/c", std::nullopt);
    m.applyMove("a", "y/n");
    EXPECT_TRUE(m.isExpanded("y/n", true, false));
    EXPECT_TRUE(m.isExpanded("y/n/b/c", true, false));
    EXPECT_FALSE(m.isExpanded("a", true, false));
    m.applyMove("y/n", "y/n/inner");
    EXPECT_TRUE(m.isExpanded("y/n/b/c", true, false));
    // A path is remapped only if it is the moved folder or lies below it; sharing the first
    // letters is not enough.
    EXPECT_EQ(FolderExpansion::remapped("x/ab", "x/a", "a"), "x/ab");
}

TEST_F(FolderListingTest, AChainPastPathMaxIsListedWithMemoryLinearInItsFolders) {
    constexpr int depth = 4000;  // 8,000 bytes of path at the bottom
    test::FolderChain chain(root(), depth);
    // With fewer levels the limits below would be met without proving anything.
    ASSERT_EQ(chain.made(), depth);
#ifdef VARDEL_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif

    // The walk's peak: the resident high-water mark is reset first where the system lets it be.
    const bool peakKnown = test::resetResidentPeak();
    // Read before anything is listed, as the level that the peak is measured against.
    const long residentBefore = test::statusKilobytes("VmRSS");
    const std::size_t heapBefore = mallinfo2().uordblks;
    // The list and the tree are put on the heap so that the objects themselves are part of the
    // heap count too.
    auto listed = std::make_unique<FolderList>(FolderListingCache::listFolders(root()));
    ASSERT_EQ(listed->size(), std::size_t(depth)) << "every level, also past PATH_MAX";
    auto tree = std::make_unique<SubfolderTree>(SubfolderTree::build({}, *listed));
    FolderExpansion expansion;
    // In a single chain the last folder listed is the deepest; the depth check below bears this
    // out.
    const int bottom = tree->indexOf(listed->path(depth - 1));
    ASSERT_GE(bottom, 0);
    const std::string deepest = tree->path(bottom);
    // 4,000 names of one letter with 3,999 slashes between them make 7,999 bytes.
    EXPECT_EQ(deepest.size(), std::size_t(2 * depth - 1));
    EXPECT_EQ(tree->node(bottom).depth, depth - 1);
    // Opens 3,999 folders at once; storing each as a whole path would break the limit per folder
    // by itself.
    expansion.reveal(deepest);
    EXPECT_TRUE(expansion.isExpanded(parentPath(deepest), true, false));
    EXPECT_TRUE(expansion.isExpanded("d", true, false));
    EXPECT_FALSE(expansion.isExpanded(deepest, true, false));
    // Read while the list and the tree are still alive, so the peak covers both the walk and the
    // build.
    const long peakAbove = test::statusKilobytes("VmHWM") - residentBefore;

    // Kept: the list, the tree and the expansion's memory. Whole paths would be 8 KB a folder at the
    // bottom and 4 KB on average; names and parents are a few hundred bytes.
    const double perFolder = (double(mallinfo2().uordblks) - double(heapBefore) - double(deepest.capacity())) / depth;
    // The count above works in doubles because the heap figures are unsigned and a difference
    // could fall below zero. The test's own copy of the deepest path is taken off, as it is not
    // part of what is kept.
    EXPECT_LT(perFolder, 1024.0) << "bytes kept per folder";
    // Without the reset the high-water mark could stem from an earlier test in the same process,
    // so it is not judged then.
    if (peakKnown) {
        EXPECT_LT(peakAbove, 32 * 1024) << "KiB resident above the start while listing and building";
    }
}
}  // namespace
}  // namespace vardel
