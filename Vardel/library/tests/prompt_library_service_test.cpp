/*
 * Exercises the prompt snippet service against a real store: the order of its lists, text search,
 * restoring from a snapshot, and saves that the store refuses. The fixture builds the service on
 * the store's view context, and the tests write through that same context, so both work on the
 * same live objects. Snippets get fixed usage counts and times, which makes the expected orders
 * exact. Where a value must have reached the store, a second context reads it back.
 */
#include "Vardel/library/prompt_library_service.h"

#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"
#include "Vardel/library/tests/project_service_test_support.h"
#include "Vardel/store/tests/store_fixture.h"

#include <gtest/gtest.h>

using namespace vardel;
using vardel::test::RefusedWrites;

namespace {
namespace prompt_library_service_test {

class PromptLibraryServiceTest : public vardel::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        service = std::make_unique<PromptLibraryService>(store->viewContext());
    }

    ObjectContext& view() { return store->viewContext(); }

    // Creates through the service, then overwrites usage and time, so the order never hangs on the
    // clock. The last argument counts seconds from a fixed base: 20 gives 1'700'000'020, ten
    // seconds newer than 10.
    std::shared_ptr<PromptSnippetEntity> snippet(const std::string& title, const std::string& body,
                                                 std::optional<std::string> category, int usage, qint64 updated) {
        auto s = service->createSnippet(title, body, category);
        EXPECT_TRUE(s);
        s->setUsageCount(usage);
        s->setUpdatedAt(QDateTime::fromSecsSinceEpoch(1'700'000'000 + updated, Qt::UTC));
        view().save();
        return s;
    }

    static std::vector<std::string> titles(const std::vector<std::shared_ptr<PromptSnippetEntity>>& snippets) {
        std::vector<std::string> out;
        for (const auto& s : snippets) out.push_back(s->title());
        return out;
    }

    std::unique_ptr<PromptLibraryService> service;
};

TEST_P(PromptLibraryServiceTest, ListsLeadWithTheMostUsedThenTheMostRecentlyUpdated) {
    snippet("Old", "a", "style", 2, 10);
    snippet("Recent", "b", "style", 2, 20);
    snippet("Popular", "c", "lighting", 9, 0);
    EXPECT_EQ(titles(service->snippets()), (std::vector<std::string>{"Popular", "Recent", "Old"}));
    EXPECT_EQ(titles(service->snippets("style")), (std::vector<std::string>{"Recent", "Old"}));
    EXPECT_TRUE(service->snippets("Style").empty()) << "categories match exactly";
    EXPECT_TRUE(service->snippets("none").empty());

    auto old = service->snippets("style").back();
    // Both style snippets have usage 2, so time decides. The edit has to move this one from
    // 1'700'000'010 past 1'700'000'020 to put it first, while its category and count stay.
    ASSERT_TRUE(service->updateSnippet(old, "Old, edited", "a2"));
    EXPECT_EQ(titles(service->snippets("style")), (std::vector<std::string>{"Old, edited", "Recent"}));
    EXPECT_EQ(old->category(), "style");
    EXPECT_EQ(old->usageCount(), 2);
}

TEST_P(PromptLibraryServiceTest, SearchIgnoresCaseAndDiacriticsInTitleAndBody) {
    snippet("Morning", "Café terrace at dawn", "scene", 0, 0);
    snippet("CAFÉ NOIR", "dark interior", "style", 0, 1);
    snippet("Percent", "100% sharp_focus", "style", 0, 2);
    snippet("Tea", "teahouse", "scene", 0, 3);

    // One hit comes from a title, the other from a body. Usage is 0 for both, so the later update,
    // 1 against 0, leads.
    EXPECT_EQ(titles(service->search("cafe")), (std::vector<std::string>{"CAFÉ NOIR", "Morning"}));
    EXPECT_EQ(titles(service->search("CAFÉ", "scene")), std::vector<std::string>{"Morning"});
    EXPECT_TRUE(service->search("cafe", "lighting").empty());
    EXPECT_EQ(titles(service->search("0% sharp_")), std::vector<std::string>{"Percent"}) << "% and _ are plain text";
    EXPECT_TRUE(service->search("%").size() == 1u);
    EXPECT_TRUE(service->search(" teahouse").empty()) << "the text is used as given, untrimmed";
    EXPECT_EQ(service->search("").size(), 4u);
}

TEST_P(PromptLibraryServiceTest, ASnippetDeletedAndRestoredComesBackWithItsIdentity) {
    auto s = snippet("Rim light", "strong rim light", "lighting", 7, 50);
    // The helper leaves this field alone; setting it before the snapshot makes the comparisons
    // below cover it too.
    s->setTargetField("prompt");
    view().save();
    const auto snapshot = PromptLibraryService::SnippetSnapshot::of(*s);

    EXPECT_EQ(service->restore(snapshot), s) << "a snippet still there is not made twice";
    view().deleteObject(s);
    // The deletion is saved first, so that restore has to make the snippet again instead of
    // finding it.
    ASSERT_TRUE(saveIfChanged(view(), "Core Data"));
    auto restored = service->restore(snapshot);
    ASSERT_TRUE(restored);
    EXPECT_EQ(PromptLibraryService::SnippetSnapshot::of(*restored), snapshot);
    // A separate context shows that the restored values were saved, not just held by the view's
    // objects.
    auto reader = store->newBackgroundContext();
    auto stored = reader->objectWithId(PromptSnippetEntity::entityName, snapshot.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(PromptLibraryService::SnippetSnapshot::of(static_cast<PromptSnippetEntity&>(*stored)), snapshot);
}

TEST_P(PromptLibraryServiceTest, FailedSavesAreReportedAndLeaveTheStoredSnippets) {
    auto s = snippet("Rim light", "strong rim light", std::nullopt, 1, 5);
    const auto before = PromptLibraryService::SnippetSnapshot::of(*s);
    {
        RefusedWrites refused(view(), "prompt_snippet", "INSERT");
        EXPECT_EQ(service->createSnippet("New", "body"), nullptr);
        auto copy = before;
        // Needs a fresh id: with the old one restore would hand back the existing snippet and
        // never attempt the INSERT.
        copy.id = QUuid::createUuid();
        EXPECT_EQ(service->restore(copy), nullptr);
    }
    {
        RefusedWrites refused(view(), "prompt_snippet", "UPDATE");
        EXPECT_FALSE(service->updateSnippet(s, "Changed", "changed"));
        // The same live object is compared, so a refused update must also undo the edit in memory.
        EXPECT_EQ(PromptLibraryService::SnippetSnapshot::of(*s), before);
    }
    // Checked once both refusals are lifted: a change left pending here would slip into the next
    // save.
    EXPECT_FALSE(view().hasChanges());
    EXPECT_EQ(titles(service->snippets()), std::vector<std::string>{"Rim light"});
}

// Runs every test above twice, once for each store kind the base fixture takes as its parameter.
INSTANTIATE_TEST_SUITE_P(PromptLibrary, PromptLibraryServiceTest, ::testing::Values(false, true),
                         vardel::testing::storeKind);

}  // namespace prompt_library_service_test
}  // namespace
