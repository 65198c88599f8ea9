// The folders below a project folder as the sidebar lists them, on real folders, and the tree
// built from them and the library's counts.
#include "Vardel/watching/folder_listing_cache.h"
#include "Vardel/sidebar/folder_expansion.h"
#include "Vardel/sidebar/subfolder_tree.h"
#include "Vardel/support/tests/sanitizer_build.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> ids(const SubfolderTree& tree, const std::vector<int>& indexes) {
    std::vector<std::string> out;
    for (int i : indexes) out.push_back(tree.node(i).id);
    return out;
}

class FolderListingTest : public ::testing::Test {
protected:
    fs::path root() const { return fs::path(dir.path().toStdString()); }
    void mk(const std::string& path) { fs::create_directories(root() / path); }
    QTemporaryDir dir;
};

TEST_F(FolderListingTest, HiddenPackagesLinksAndBadNamesAreLeftOut) {
    for (const char* d : {"a/b/c", ".cache/x", "Export.app/Contents", "plain", "a/.git/objects"}) mk(d);
    fs::create_directory_symlink(root() / "a", root() / "inside-link");
    QTemporaryDir outside;
    fs::create_directories(fs::path(outside.path().toStdString()) / "elsewhere");
    fs::create_directory_symlink(outside.path().toStdString(), root() / "outside-link");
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
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) test::endForkedChild(2);
        const auto folders = sorted(FolderListingCache::listFolders(root()));
        test::endForkedChild(folders == std::vector<std::string>{"locked", "open", "open/inner"} ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ::chmod((root() / "locked").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not give up root to read a mode-000 folder";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FolderListingTest, CancellingStopsTheWalkAtTheNextEntry) {
    for (int i = 0; i < 50; ++i) mk("f" + std::to_string(i));
    int asked = 0;
    const auto folders = FolderListingCache::listFolders(root(), [&] { return ++asked > 10; });
    EXPECT_LT(folders.size(), 12u);
    EXPECT_FALSE(FolderListingCache::defaultListing(root(), [] { return true; }).has_value());
    EXPECT_TRUE(FolderListingCache::listFolders(root() / "missing").empty());
}

TEST_F(FolderListingTest, FiveHundredLevelsListAndBuildWithoutRecursion) {
    std::string path;
    for (int i = 0; i < 500; ++i) path += (i ? "/" : "") + std::string("d");
    fs::create_directories(root() / path);
    const auto folders = FolderListingCache::listFolders(root());
    ASSERT_EQ(folders.size(), 500u);
    const auto tree = SubfolderTree::build({{path, 7}}, folders);
    ASSERT_EQ(tree.roots().size(), 1u);
    EXPECT_EQ(tree.node(tree.roots()[0]).imageCount, 7);
    EXPECT_EQ(tree.node(tree.indexOf(path)).depth, 499);
}

TEST(SubfolderTreeTest, CountsAddUpOverSubtreesAndMissingParentsAreMade) {
    const auto tree = SubfolderTree::build({{"a/b", 3}, {"c", 2}}, {"d", ""});
    ASSERT_EQ(ids(tree, tree.roots()), (std::vector<std::string>{"a", "c", "d"}));
    const auto& a = tree.node(tree.indexOf("a"));
    EXPECT_EQ(a.imageCount, 3);
    EXPECT_EQ(a.depth, 0);
    ASSERT_EQ(ids(tree, a.children), std::vector<std::string>{"a/b"});
    EXPECT_EQ(tree.node(a.children[0]).depth, 1);
    EXPECT_EQ(tree.node(tree.indexOf("c")).imageCount, 2);
    EXPECT_EQ(tree.node(tree.indexOf("d")).imageCount, 0);
    EXPECT_EQ(tree.size(), 4u);
    EXPECT_EQ(SubfolderTree::build({{"a/b/c", 1}}, {}).parentIDs(), (std::unordered_set<std::string>{"a", "a/b"}));
}

TEST(SubfolderTreeTest, SiblingsSortAsAFileManagerDoesWithOneOrderForTies) {
    struct Case {
        std::vector<std::string> disk;
        std::optional<std::string> pinned;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {{"Folder 10", "Folder 2", "apple", "Banana"}, {}, {"apple", "Banana", "Folder 2", "Folder 10"}},
        {{"Alpha", "untitled folder"}, "untitled folder", {"untitled folder", "Alpha"}},
        // 'a' and 'A' are two folders on Linux: bytes decide, whichever order they came in.
        {{"a", "A"}, {}, {"A", "a"}},
        {{"A", "a"}, {}, {"A", "a"}},
    };
    for (const auto& c : cases) {
        const auto tree = SubfolderTree::build({}, c.disk, c.pinned);
        EXPECT_EQ(ids(tree, tree.roots()), c.expected);
    }
    // A pin deep in the tree only reorders its own siblings.
    const auto tree = SubfolderTree::build({}, {"x/b", "x/untitled folder", "a", "z"}, "x/untitled folder");
    EXPECT_EQ(ids(tree, tree.roots()), (std::vector<std::string>{"a", "x", "z"}));
    EXPECT_EQ(ids(tree, tree.node(tree.indexOf("x")).children),
              (std::vector<std::string>{"x/untitled folder", "x/b"}));
}

TEST(SubfolderTreeTest, AHundredThousandFoldersBuild) {
    std::vector<std::string> disk;
    for (int i = 0; i < 1000; ++i)
        for (int j = 0; j < 100; ++j) disk.push_back("g" + std::to_string(i) + "/s" + std::to_string(j));
    const auto tree = SubfolderTree::build({{"g5/s7", 4}}, disk);
    EXPECT_EQ(tree.size(), 101000u);
    EXPECT_EQ(tree.node(tree.indexOf("g5")).imageCount, 4);
}

TEST(FolderExpansionTest, NewParentsStartCollapsedKnownOnesKeepTheirState) {
    FolderExpansion e;
    const FolderExpansion::Paths first{"a"};
    e.reconcile(first);
    EXPECT_FALSE(e.isExpanded("a", first, false));
    EXPECT_TRUE(e.isExpanded("a", first, true));  // a search opens everything
    e.setExpanded(true, "a", first, std::nullopt);
    const FolderExpansion::Paths second{"a", "b"};
    e.reconcile(second);
    EXPECT_TRUE(e.isExpanded("a", second, false));
    EXPECT_FALSE(e.isExpanded("b", second, false));
}

TEST(FolderExpansionTest, CollapsingAroundTheShownFolderShowsTheCollapsedOne) {
    const FolderExpansion::Paths parents{"a", "a/b"};
    struct Case {
        std::string collapse;
        std::optional<std::string> shown;
        std::optional<std::string> expected;
    };
    for (const auto& c : std::vector<Case>{{"a", "a/b", "a"},
                                           {"", "a/b", ""},
                                           {"a", "a", std::nullopt},
                                           {"a", std::nullopt, std::nullopt},  // a collection is shown
                                           {"a", "ab", std::nullopt}}) {
        FolderExpansion e;
        EXPECT_EQ(e.setExpanded(false, c.collapse, parents, c.shown), c.expected) << c.collapse;
    }
}

TEST(FolderExpansionTest, InitialRevealAndMovesFollowTheSelection) {
    const FolderExpansion::Paths parents{"a", "a/b", "x"};
    FolderExpansion e;
    e.applyInitial(parents, "a/b/c");
    EXPECT_TRUE(e.isExpanded("a", parents, false));
    EXPECT_TRUE(e.isExpanded("a/b", parents, false));
    EXPECT_FALSE(e.isExpanded("x", parents, false));
    FolderExpansion shallow;
    shallow.applyInitial(parents, "a");
    EXPECT_FALSE(shallow.collapsed().has_value());

    FolderExpansion r;
    r.reveal("x/y/z", {"x", "x/y"});
    EXPECT_TRUE(r.isExpanded("x", {"x", "x/y"}, false));
    EXPECT_TRUE(r.isExpanded("x/y", {"x", "x/y"}, false));

    // x/a moved to the root: its state and its subfolders' go with it.
    FolderExpansion m;
    m.setExpanded(true, "x/a", {"x/a", "x/a/b"}, std::nullopt);
    m.applyMove("x/a", "a");
    EXPECT_TRUE(m.isExpanded("a", {"a", "a/b"}, false));
    EXPECT_FALSE(m.isExpanded("a/b", {"a", "a/b"}, false));
    EXPECT_EQ(FolderExpansion::remapped("x/ab", "x/a", "a"), "x/ab");
}

}  // namespace
}  // namespace vardel
