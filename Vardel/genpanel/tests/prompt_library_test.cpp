/*
 * Exercises the snippet library from the popover's view model down to the store, then the small
 * rules of the snippet editor. The fixture puts a PromptLibraryService on the store's view context
 * and the view model on that service, so a change made through the model can be checked both in
 * its list and in a new fetch. The fixture tests run twice, once for each store parameter, while
 * the editor rules need no store and run once. Tests that add snippets call appear() or set a
 * search before they read the list.
 */
#include "Vardel/genpanel/prompt_library_popover_view_model.h"

#include "Vardel/store/schema/prompt_snippet_entity.h"
#include "Vardel/store/tests/store_fixture.h"

#include <QSignalSpy>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <limits>

using namespace vardel;

namespace {
namespace prompt_library_test {

class PromptLibraryPopoverTest : public vardel::testing::StoreTest {
protected:
    // The order is fixed by the dependencies: the base class sets up the store, the service takes
    // its context, and the model refers to the service.
    void SetUp() override {
        StoreTest::SetUp();
        service = std::make_unique<PromptLibraryService>(store->viewContext());
        model = std::make_unique<PromptLibraryPopoverViewModel>(*service);
    }
    // Undo commands are dropped first and the model second, while the store they work on still
    // exists; the base class closes it last.
    void TearDown() override {
        undo.clear();
        model.reset();
        StoreTest::TearDown();
    }

    // A failed creation is recorded but does not stop the test, so the caller may receive a null
    // pointer.
    std::shared_ptr<PromptSnippetEntity> add(const std::string& title, const std::string& body,
                                             std::optional<std::string> category = std::nullopt) {
        auto s = service->createSnippet(title, body, category);
        EXPECT_TRUE(s);
        return s;
    }

    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& s : model->snippets()) out.push_back(s->title());
        return out;
    }

    std::unique_ptr<PromptLibraryService> service;
    std::unique_ptr<PromptLibraryPopoverViewModel> model;
    QUndoStack undo;
};

TEST_P(PromptLibraryPopoverTest, SearchTreatsPercentUnderscoreAndQuoteAsPlainCharacters) {
    add("Fifty %", "half strength");
    add("snake_case", "tokens");
    add("Artist's touch", "brush");
    add("Plain", "nothing special here");
    add("Caf\u00e9", "cr\u00e8me");
    struct Case {
        const char* search;
        std::vector<std::string> titles;
    };
    // As wildcards, "%" and "_" would match all five snippets; here each finds the one that
    // contains it. Case and accents are ignored, and bodies are searched too: "creme" finds Café
    // through its body. The space finds "Plain" by its body, while snake_case and Café have no
    // space in either text.
    const std::vector<Case> cases = {
        {"%", {"Fifty %"}},
        {"_", {"snake_case"}},
        {"'", {"Artist's touch"}},
        {"' OR 1=1 --", {}},
        {"CAFE", {"Caf\u00e9"}},
        {"creme", {"Caf\u00e9"}},
        {" ", {"Fifty %", "Artist's touch", "Plain"}},  // a space is a search, not an empty text
    };
    for (const Case& c : cases) {
        model->setSearchText(QString::fromUtf8(c.search));
        std::vector<std::string> got = titles();
        std::vector<std::string> want = c.titles;
        // Both sides are sorted because this test is about which snippets match, not about their
        // order.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.search;
    }
    model->appear(std::nullopt);
    EXPECT_TRUE(model->searchText().isEmpty());
    EXPECT_EQ(titles().size(), 5u);
}

TEST_P(PromptLibraryPopoverTest, CategoryRestrictsTheListAndAppearingClearsTheSearch) {
    add("Pos", "a", "positive");
    add("Neg", "a", "negative");
    add("Any", "b");
    model->setSearchText("a");
    // The category given here stays in force for later searches, and the snippet without a
    // category is left out as well as the positive one.
    model->appear(std::string("negative"));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Neg"}));
    model->setSearchText("zzz");
    EXPECT_TRUE(titles().empty());
}

TEST_P(PromptLibraryPopoverTest, DeleteUndoRedoRestoresTheSameSnippetEachTime) {
    auto kept = add("Keep", "k");
    auto snippet = add("Golden hour", "warm light, long shadows", "positive");
    // A use count of 7 and a fixed past time are values a newly created snippet would not have, so
    // a restore that merely recreates title and body can be told apart.
    snippet->setUsageCount(7);
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1'700'000'123, Qt::UTC);
    snippet->setUpdatedAt(stamp);
    store->viewContext().save();
    // Taken before the deletion, as plain values to compare each restored snippet with.
    const PromptLibraryService::SnippetSnapshot before = PromptLibraryService::SnippetSnapshot::of(*snippet);
    model->appear(std::nullopt);
    ASSERT_EQ(titles().size(), 2u);

    model->deleteSnippet(snippet, &undo);
    // The test gives up its own pointer, so the undo cannot depend on it to keep the entity alive.
    snippet.reset();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Keep"}));
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), "Delete Snippet");

    // Repeating the pair matters because each redo must delete the snippet the last undo brought
    // back, which need not be the original object. It is looked up by title for the same reason.
    for (int round = 0; round < 3; ++round) {
        undo.undo();
        ASSERT_EQ(titles().size(), 2u) << round;
        const auto back = std::find_if(model->snippets().begin(), model->snippets().end(),
                                       [](const auto& s) { return s->title() == "Golden hour"; });
        ASSERT_NE(back, model->snippets().end());
        EXPECT_EQ(PromptLibraryService::SnippetSnapshot::of(**back), before) << round;
        EXPECT_EQ(undo.redoText(), "Delete Snippet");
        undo.redo();
        EXPECT_EQ(titles(), (std::vector<std::string>{"Keep"})) << round;
    }
    // The store itself holds the result, not only the list.
    EXPECT_EQ(service->snippets().size(), 1u);
}

TEST_P(PromptLibraryPopoverTest, DeletingWithoutAnUndoStackRegistersNothing) {
    auto snippet = add("Gone", "g");
    model->appear(std::nullopt);
    // Without a stack the deletion still happens; it just cannot be undone.
    model->deleteSnippet(snippet, nullptr);
    EXPECT_TRUE(titles().empty());
    EXPECT_EQ(undo.count(), 0);
}

TEST_P(PromptLibraryPopoverTest, UsageCountsRiseMoveTheSnippetUpAndSaturateAtTheMaximum) {
    auto first = add("First", "a");
    auto second = add("Second", "b");
    model->recordUse(second);
    model->appear(std::nullopt);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Second", "First"}));

    // This is the top of the signed 32-bit range, 2147483647, where one more use would overflow.
    // The count has to stay there while the use still refreshes the time.
    first->setUsageCount(std::numeric_limits<std::int32_t>::max());
    store->viewContext().save();
    const QDateTime old = *first->updatedAt();
    model->recordUse(first);
    EXPECT_EQ(first->usageCount(), std::numeric_limits<std::int32_t>::max());
    // The comparison allows equality because both times may fall on the same clock reading.
    EXPECT_GE(*first->updatedAt(), old);
    // What was saved reads back the same from a fresh fetch.
    const auto listed = service->snippets();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front()->title(), "First");
    EXPECT_EQ(listed.front()->usageCount(), std::numeric_limits<std::int32_t>::max());
}

TEST(SnippetEditorRules, SaveNeedsATitleAndABodyAndSavesThemTrimmed) {
    struct Case {
        const char* title;
        const char* body;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"", "body", false}, {"   \t", "body", false}, {"Name", "\n\n  \n", false},
        {"Name", "x", true}, {"\nName", "x", true},  // a line break is not trimmed from a title
    };
    for (const Case& c : cases)
        EXPECT_EQ(snippetCanBeSaved(QString::fromUtf8(c.title), QString::fromUtf8(c.body)), c.enabled) << c.title;
    // Trimming works at the ends alone: the double space inside the title and the blank line
    // inside the body survive. Line breaks at the ends are removed from a body.
    EXPECT_EQ(cleanedSnippetTitle(" \tName  two\t "), "Name  two");
    EXPECT_EQ(cleanedSnippetBody("\n\n  line one\n\nline two \n\n"), "line one\n\nline two");
}

TEST(PromptEditorRequests, IdentityNamesTheSnippet) {
    EXPECT_EQ(PromptEditorRequest::newSnippet().id(), "new");
    EXPECT_EQ(PromptEditorRequest::saveCurrent().id(), "saveCurrent");
    auto snippet = std::make_shared<PromptSnippetEntity>();
    const auto a = PromptEditorRequest::edit(snippet).id(), b = PromptEditorRequest::edit(snippet).id();
    EXPECT_EQ(a, b);
    // Searching backwards from position 0 can match at the start alone, so this tests the prefix.
    // "edit-" has five characters, and the size check below makes sure that something identifying
    // the snippet follows.
    EXPECT_EQ(a.rfind("edit-", 0), 0u);
    EXPECT_GT(a.size(), 5u);
}

// Runs each fixture test with false and with true, and storeKind turns the parameter into the name
// of the run.
INSTANTIATE_TEST_SUITE_P(Store, PromptLibraryPopoverTest, ::testing::Values(false, true), vardel::testing::storeKind);

}  // namespace prompt_library_test
}  // namespace
