// The grid's grouping of rows by folder, for each kind of query.
#include "Vardel/browser/media_grid_groups.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

using BrowsingQueries::MediaRow;

struct Files {
    QUuid x = QUuid::createUuid(), a1 = QUuid::createUuid(), ab2 = QUuid::createUuid(), c3 = QUuid::createUuid();
    // Fetch order: the sort meets c/3.png first.
    std::vector<MediaRow> rows() const {
        return {{c3, "c/3.png"}, {a1, "a/1.png"}, {ab2, "a/b/2.png"}, {x, "x.png"}};
    }
};

struct GroupExpectation {
    std::string path;
    std::string name;
    std::vector<int> members;  // indexes into rows()
};

struct GroupingCase {
    const char* name;
    BrowsingQuery query;
    std::vector<int> fetched;  // which of rows() the query's fetch returns, in order
    std::vector<GroupExpectation> groups;
    std::vector<int> order;  // the base group's media
};

BrowsingQuery inFolder(std::string folder) {
    BrowsingQuery q;
    q.subfolder = std::move(folder);
    return q;
}
BrowsingQuery searching(std::string text) {
    BrowsingQuery q;
    q.searchText = std::move(text);
    return q;
}
BrowsingQuery scoped(LibraryScope scope) {
    BrowsingQuery q;
    q.scope = scope;
    return q;
}

const QUuid kCollection("{0f8fad5b-d9cb-469f-a165-70867728950e}");

class GroupingTest : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(GroupingTest, GroupsOrderAndBaseGroup) {
    const Files files;
    const auto all = files.rows();
    std::vector<MediaRow> fetched;
    for (int i : GetParam().fetched) fetched.push_back(all[static_cast<std::size_t>(i)]);
    const MediaGridResult result = MediaGridResult::make(fetched, GetParam().query);

    ASSERT_EQ(result.groups.size(), GetParam().groups.size());
    for (std::size_t g = 0; g < result.groups.size(); ++g) {
        const auto& want = GetParam().groups[g];
        EXPECT_EQ(result.groups[g].path, want.path) << g;
        EXPECT_EQ(result.groups[g].id, want.path) << g;
        EXPECT_EQ(result.groups[g].name, want.name) << g;
        std::vector<QUuid> members;
        for (int i : want.members) members.push_back(all[static_cast<std::size_t>(i)].id);
        EXPECT_EQ(result.groups[g].mediaIDs, members) << g;
    }
    std::vector<QUuid> order;
    for (int i : GetParam().order) order.push_back(all[static_cast<std::size_t>(i)].id);
    EXPECT_EQ(result.order, order);
    EXPECT_EQ(result.orderSet.size(), static_cast<qsizetype>(order.size()));
    for (int k = 0; k < static_cast<int>(order.size()); ++k) EXPECT_EQ(result.indexByID.value(order[k], -1), k);
    EXPECT_EQ(result.shownIDs.size(), static_cast<qsizetype>(fetched.size()));
    EXPECT_EQ(result.rows, fetched);
}

// rows(): 0 c/3.png, 1 a/1.png, 2 a/b/2.png, 3 x.png
INSTANTIATE_TEST_SUITE_P(
    Queries, GroupingTest,
    ::testing::Values(
        GroupingCase{"TopLevel", BrowsingQuery{}, {0, 1, 2, 3}, {{"c", "c", {0}}, {"a", "a", {1, 2}}, {"", "Root", {3}}}, {3}},
        GroupingCase{"InsideA", inFolder("a"), {1, 2}, {{"a/b", "b", {2}}, {"a", "a", {1}}}, {1}},
        GroupingCase{"Search", searching("cat"), {0, 1, 2, 3}, {{"search:", "search:", {0, 1, 2, 3}}}, {0, 1, 2, 3}},
        GroupingCase{"ScopeAll", scoped(LibraryScope::all()), {3, 0}, {{"library:all", "library:all", {3, 0}}}, {3, 0}},
        GroupingCase{"CollectionScope", scoped(LibraryScope::collection(kCollection)), {2},
                     {{"library:collection:0F8FAD5B-D9CB-469F-A165-70867728950E",
                       "library:collection:0F8FAD5B-D9CB-469F-A165-70867728950E", {2}}},
                     {2}},
        // A filter that matches files in subfolders only: no base group and nothing to step through.
        GroupingCase{"FilterOnlyInSubfolders", BrowsingQuery{}, {0, 2}, {{"c", "c", {0}}, {"a", "a", {2}}}, {}},
        GroupingCase{"NothingMatches", BrowsingQuery{}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GridGroupKeyTest, KeysAndNamesOfFolders) {
    struct Case {
        std::string path, base, key, name;
    } cases[] = {
        {"x.png", "", "", "Root"},
        {"a/b/c/d.png", "", "a", "a"},
        {"a/b/c/d.png", "a", "a/b", "b"},
        {"a/b/c/d.png", "a/b", "a/b/c", "c"},
        {"a/1.png", "a", "a", "a"},
        // A folder that only begins with the base folder's name is not inside it.
        {"ab/1.png", "a", "ab", "ab"},
        {"zz/1.png", "a", "zz", "zz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gridGroupKey(c.path, c.base), c.key) << c.path << " under " << c.base;
        EXPECT_EQ(gridGroupName(c.key), c.name) << c.key;
    }
    EXPECT_EQ(gridBasePath(inFolder("a/b")), "a/b");
    EXPECT_EQ(gridBasePath(BrowsingQuery{}), "");
    // A search inside a folder is flat and keyed by the search.
    BrowsingQuery both = inFolder("a");
    both.searchText = "cat";
    EXPECT_EQ(gridBasePath(both), "search:");
    EXPECT_TRUE(isFlatQuery(both));
    EXPECT_FALSE(isFlatQuery(inFolder("a")));
}

TEST(GridGroupingTest, ARepeatedIdKeepsItsFirstPosition) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    const MediaGridResult result = MediaGridResult::make({{a, "1.png"}, {b, "2.png"}, {a, "1.png"}}, BrowsingQuery{});
    EXPECT_EQ(result.indexByID.value(a), 0);
    EXPECT_EQ(result.indexByID.value(b), 1);
}

}  // namespace
}  // namespace vardel
