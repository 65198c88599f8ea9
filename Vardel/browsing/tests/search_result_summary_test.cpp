/*
 * Checks the counts shown for a search and their wording. A small project is saved first, then
 * each query is computed against the store and compared with a whole summary: matches, project
 * total, search text as typed and whether a filter is set.
 */
#include "Vardel/browsing/search_result_summary.h"

#include "Vardel/browsing/tests/browsing_query_test_support.h"

namespace vardel {
namespace {

using testing::BrowsingStoreTest;

TEST(SearchResultSummaryText, PluralFollowsTheTotalWithPlainDigits) {
    EXPECT_EQ(countText(12, 340), "12 of 340 items");
    EXPECT_EQ(countText(0, 1), "0 of 1 item");
    EXPECT_EQ(countText(1, 2), "1 of 2 items");
    // The noun depends on the total alone, and only 1 is singular.
    EXPECT_EQ(countText(5, 0), "5 of 0 items");
    EXPECT_EQ(countText(1500, 2000), "1500 of 2000 items");
}

class SearchResultSummaryTest : public BrowsingStoreTest {
protected:
    void SetUp() override {
        BrowsingStoreTest::SetUp();
        auto& c = view();
        project = newProject(c, "P");
        newMedia(c, project, "a/one.png", 0, "cat");
        newMedia(c, project, "a/b/two.png", 0, "dog");
        newMedia(c, project, "three.png", 0, "cat");
        auto rated = newMedia(c, project, "a/four.png", 0, "bird");
        rated->setRating(5);
        c.save();
    }
    SearchResultSummary compute(const BrowsingQuery& q) {
        auto read = SearchResultSummary::compute(store, project->id(), q).result();
        EXPECT_TRUE(read.ok()) << read.failure;
        // A failed read is reported above and then compared as a zero summary, without touching an
        // empty optional.
        return read.value.value_or(SearchResultSummary{});
    }
    std::shared_ptr<ProjectEntity> project;
};

TEST_F(SearchResultSummaryTest, CountsMatchesAgainstTheWholeProject) {
    BrowsingQuery q;
    EXPECT_EQ(compute(q), (SearchResultSummary{4, 4, "", false}));

    q.subfolder = "a/b";
    q.searchText = " CAT";  // kept as typed; a search covers the whole project
    EXPECT_EQ(compute(q), (SearchResultSummary{0, 4, " CAT", false}));
    q.searchText = "CAT";
    // Folder a/b holds only the dog, yet one.png and three.png are found.
    EXPECT_EQ(compute(q), (SearchResultSummary{2, 4, "CAT", false}));

    // Filters alone stay in the folder and below.
    q.searchText.clear();
    q.subfolder = "a";
    q.filterState.minimumRating = 1;
    // Folder a holds three records with its subfolder, and only four.png is rated.
    EXPECT_EQ(compute(q), (SearchResultSummary{1, 4, "", true}));
}

TEST_F(SearchResultSummaryTest, AProjectThatIsGoneGivesTheZeroSummary) {
    auto read = SearchResultSummary::computeNow(*store, QUuid::createUuid(), BrowsingQuery{});
    // A missing project counts as a successful read.
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read.value, SearchResultSummary{});
}

}  // namespace
}  // namespace vardel
