// The window's search result count on a real store file: it follows the query and the library
// changes that concern it (the collection the window shows included), and a burst of queries
// publishes one count.
#include "Vardel/filters/search_results_view_model.h"
#include "Vardel/filters/tests/filters_fixture.h"
#include "Vardel/store/schema/collection_entity.h"

namespace vardel::test {
namespace {

class SearchResultsTest : public FiltersFixture {
public:
    std::unique_ptr<SearchResultsViewModel> attachedModel() {
        drain();  // the saves of the set-up reach the feed before the model listens
        auto model = std::make_unique<SearchResultsViewModel>(clock);
        model->attach(*window, project);
        waitForCount(*model);
        return model;
    }
    void waitForCount(SearchResultsViewModel& model) {
        drain();
        ASSERT_TRUE(pumpUntil([&] { return !model.isCounting(); }));
        settle();
    }
    // Lets a save reach the model through the change feed, and its count end.
    void deliverChange(SearchResultsViewModel& model) {
        drain();
        advance(static_cast<int>(MediaChangeSubscription::quietDelay.count()));
        waitForCount(model);
    }
};

TEST_F(SearchResultsTest, FollowsTheQueryAndTheChangesItReads) {
    auto a = newMedia(project, "a.png", "a red fox");
    auto b = newMedia(project, "b.png", "a blue bird");
    a->setRating(4);
    view().save();
    auto model = attachedModel();
    EXPECT_EQ(model->summary(), (SearchResultSummary{2, 2, "", false}));

    MediaFilterState rated;
    rated.minimumRating = 3;
    window->setFilterState(rated);
    waitForCount(*model);
    EXPECT_EQ(model->summary(), (SearchResultSummary{1, 2, "", true}));
    EXPECT_TRUE(model->queryKeys().count("rating"));

    // A rating change recounts; a prompt change without a search does not.
    const int counts = model->publishedCounts();
    b->setRating(5);
    view().save();
    deliverChange(*model);
    EXPECT_EQ(model->publishedCounts(), counts + 1);
    EXPECT_EQ(model->summary().matchCount, 2);
    b->setPrompt(std::string("a green bird"));
    view().save();
    deliverChange(*model);
    EXPECT_EQ(model->publishedCounts(), counts + 1);
    // A move to another folder always concerns the count.
    b->setRelativePath("birds/b.png");
    view().save();
    deliverChange(*model);
    EXPECT_EQ(model->publishedCounts(), counts + 2);
}

TEST_F(SearchResultsTest, AddingToTheShownCollectionRecounts) {
    auto a = newMedia(project, "a.png", "fox");
    auto b = newMedia(project, "b.png", "fox");
    view().save();
    auto collection = collectionService().create("Favourites", project->id(), {a->id()});
    ASSERT_TRUE(collection);
    window->selectScope(LibraryScope::collection(collection->id()));
    window->setSearchText("fox");
    advance(200);  // the search delay
    auto model = attachedModel();
    EXPECT_EQ(model->summary(), (SearchResultSummary{1, 2, "fox", false}));
    EXPECT_TRUE(model->queryKeys().count("collections"));

    collectionService().addMedia({b->id()}, collection);
    deliverChange(*model);
    EXPECT_EQ(model->summary(), (SearchResultSummary{2, 2, "fox", false}));
}

TEST_F(SearchResultsTest, FiveKeystrokesDuringACountPublishOneCount) {
    newMedia(project, "cat.png", "cats");
    newMedia(project, "dog.png", "dogs");
    view().save();
    Gate gate;
    std::atomic<int> queries{0};
    auto model = std::make_unique<SearchResultsViewModel>(clock);
    model->setCountQuery([&](const BrowsingQuery& query, const QUuid&) {
        ++queries;
        gate.wait();
        return SearchResultSummary{query.searchText.empty() ? 2 : 1, 2, query.searchText, false};
    });
    model->attach(*window, project);
    ASSERT_TRUE(gate.awaitStart());

    std::vector<std::string> shown;
    QObject::connect(model.get(), &SearchResultsViewModel::summaryChanged,
                     [&](const SearchResultSummary& s) { shown.push_back(s.searchText); });
    const std::string word = "cats!";
    for (std::size_t n = 1; n <= word.size(); ++n) {
        window->setSearchText(word.substr(0, n));
        advance(200);
        EXPECT_EQ(model->summary().searchText, word.substr(0, n));
    }
    EXPECT_EQ(model->publishedCounts(), 0);
    gate.release(2);
    ASSERT_TRUE(pumpUntil([&] { return model->publishedCounts() > 0 && !model->isCounting(); }));
    settle();
    EXPECT_EQ(model->publishedCounts(), 1);
    EXPECT_EQ(queries.load(), 2);
    EXPECT_EQ(model->summary(), (SearchResultSummary{1, 2, "cats!", false}));
    EXPECT_EQ(shown.size(), word.size() + 1);
}

// Each query change is published at once, marked as counting while the counts held are an earlier
// query's; every summary not so marked carries the counts its own query gave.
TEST_F(SearchResultsTest, NoPublishedCountIsAnotherQuerysCount) {
    newMedia(project, "cat.png", "cats");
    newMedia(project, "dog.png", "dogs");
    view().save();
    drain();  // the saves reach the feed before the model listens
    Gate gate;
    // A failed step leaves no count waiting at the gate when the model goes.
    const std::shared_ptr<void> opened(nullptr, [&](void*) { gate.release(64); });
    auto model = std::make_unique<SearchResultsViewModel>(clock);
    const auto matches = [](const std::string& text) { return text.empty() ? 2 : text == "dog" ? 0 : 1; };
    model->setCountQuery([&](const BrowsingQuery& query, const QUuid&) {
        gate.wait();
        return SearchResultSummary{matches(query.searchText), 2, query.searchText, false};
    });
    std::vector<SearchResultSummary> shown;
    QObject::connect(model.get(), &SearchResultsViewModel::summaryChanged,
                     [&](const SearchResultSummary& s) { shown.push_back(s); });
    model->attach(*window, project);
    gate.release(1);
    ASSERT_TRUE(pumpUntil([&] { return model->publishedCounts() == 1 && !model->isCounting(); }));
    for (const std::string text : {"c", "dog", ""}) {
        window->setSearchText(text);
        advance(200);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().searchText, text);
        EXPECT_TRUE(shown.back().counting) << "the counts of the query before '" << text << "' shown as its own";
        gate.release(1);
        const int counted = model->publishedCounts();
        ASSERT_TRUE(pumpUntil([&] { return model->publishedCounts() > counted && !model->isCounting(); }));
        EXPECT_EQ(model->summary(), (SearchResultSummary{matches(text), 2, text, false}));
    }
    for (const SearchResultSummary& s : shown)
        if (!s.counting) {
            EXPECT_EQ(s.matchCount, matches(s.searchText)) << "'" << s.searchText << "'";
        }
}

}  // namespace
}  // namespace vardel::test
