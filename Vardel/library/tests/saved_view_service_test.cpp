/*
 * Exercises the creation, renaming, query updates, list order and deletion of saved views through
 * SavedViewService, and the JSON form of SavedViewQuery. The fixture gives the service the store's
 * view context and a saved project. Results that must have reached the database are read back
 * through a second context, so a value still held in memory cannot pass for a stored one.
 * RefusedWrites blocks make one kind of statement on the saved_view table fail, which shows what a
 * failed save leaves behind. The JSON decoding test needs no store and stands apart from the
 * fixture.
 */
#include "Vardel/library/saved_view_service.h"

#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/browsing/saved_view_query.h"
#include "Vardel/library/tests/project_service_test_support.h"
#include "Vardel/store/tests/store_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace vardel;
using vardel::test::RefusedWrites;

namespace {
namespace saved_view_service_test {

class SavedViewServiceTest : public vardel::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The service takes the store's view context, so it can be built only after the base SetUp
        // has made the store.
        service = std::make_unique<SavedViewService>(store->viewContext());
        project = view().insert<ProjectEntity>();
        project->setName("Renders");
        // The project is saved here so that a later refused write in a test concerns the saved
        // view alone.
        view().save();
        query.searchText = "castle";
        query.sortField = MediaSortField::rating;
        query.filterState.models = {"flux-dev"};
        query.filterState.ratings = {4, 5};
    }
    void TearDown() override {
        // The service goes before the base class tears down the store whose context it was given.
        service.reset();
        StoreTest::TearDown();
    }

    ObjectContext& view() { return store->viewContext(); }

    // Reads through a fresh background context, so the result comes from the saved rows and not
    // from objects the view context holds. The context is kept in reader to outlive the call; a
    // second call replaces it, so finish with one result before asking for the next.
    std::shared_ptr<SavedViewEntity> stored(const QUuid& id) {
        reader = store->newBackgroundContext();
        return std::static_pointer_cast<SavedViewEntity>(reader->objectWithId(SavedViewEntity::entityName, id));
    }

    std::unique_ptr<SavedViewService> service;
    std::shared_ptr<ProjectEntity> project;
    SavedViewQuery query;
    std::unique_ptr<ObjectContext> reader;
};

TEST_P(SavedViewServiceTest, CreationStoresTheTrimmedNameAndTheQueryAsJson) {
    // Each of these names is empty once trimmed, and creation then returns null. U+2029 is the
    // paragraph separator, so trimming has to reach beyond ASCII whitespace.
    for (const char* blank : {"", " ", "\n\r\t", "\u2029"}) EXPECT_EQ(service->createSavedView(blank, query, project->id()), nullptr);
    // A random id belongs to no project, and a view is not created without one.
    EXPECT_EQ(service->createSavedView("Castles", query, QUuid::createUuid()), nullptr);
    {
        RefusedWrites refused(view(), "saved_view", "INSERT");
        EXPECT_EQ(service->createSavedView("Castles", query, project->id()), nullptr);
        // The refused insert must not stay pending in the context, or the next save would write a
        // view the caller was told does not exist.
        EXPECT_FALSE(view().hasChanges());
    }

    auto saved = service->createSavedView("  Castles \n", query, project->id());
    ASSERT_TRUE(saved);
    const auto back = stored(saved->id());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "Castles");
    EXPECT_EQ(SavedViewQuery::of(*back), query);
    const auto json = nlohmann::json::parse(*back->queryData());
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // Sorting makes the comparison independent of the order in which the keys are written. The
    // list is exact, so a field added to the stored JSON has to be added here too.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"filterState", "searchText", "sortAscending", "sortField"}));
    EXPECT_EQ(json["sortField"], "rating");
    // A line break inside a string value is escaped in JSON, so a raw one could come only from
    // indented output.
    EXPECT_EQ(back->queryData()->find('\n'), std::string::npos) << "compact output";
}

TEST_P(SavedViewServiceTest, RenameAndQueryUpdatesWriteOnlyRealChangesAndUndoFailedOnes) {
    auto saved = service->createSavedView("Castles", query, project->id());
    ASSERT_TRUE(saved);
    const auto data = saved->queryData();
    {
        // While updates are refused, a call that returns true cannot have written anything. "
        // Castles\t" trims to the name already stored, and the equal query likewise leaves nothing
        // to save.
        RefusedWrites refusedUpdates(view(), "saved_view", "UPDATE");
        EXPECT_TRUE(service->rename(saved, " Castles\t"));
        EXPECT_TRUE(service->updateQuery(saved, query)) << "an equal query needs no save";
        EXPECT_FALSE(service->rename(saved, "Towers"));
        // A failed rename returns false and also puts the old name back on the object the caller
        // still holds; the failed query update below does the same with the query data.
        EXPECT_EQ(saved->name(), "Castles");
        SavedViewQuery flipped = query;
        flipped.sortAscending = true;
        EXPECT_FALSE(service->updateQuery(saved, flipped));
        EXPECT_EQ(saved->queryData(), data);
        EXPECT_FALSE(view().hasChanges());
    }
    EXPECT_FALSE(service->rename(saved, "  "));
    EXPECT_TRUE(service->rename(saved, "Towers"));
    SavedViewQuery flipped = query;
    flipped.sortAscending = true;
    EXPECT_TRUE(service->updateQuery(saved, flipped));
    const auto back = stored(saved->id());
    EXPECT_EQ(back->name(), "Towers");
    EXPECT_TRUE(SavedViewQuery::of(*back).sortAscending);
}

TEST_P(SavedViewServiceTest, ListOrderAndDeletionAnnouncements) {
    auto ten = service->createSavedView("Portraits 10", query, project->id());
    auto two = service->createSavedView("Portraits 2", query, project->id());
    auto twinA = service->createSavedView("portraits 3", query, project->id());
    auto twinB = service->createSavedView("portraits 3", query, project->id());
    ASSERT_TRUE(ten && two && twinA && twinB);
    // The twins share a name, so their creation times decide between them. twinB is set 100
    // seconds earlier than twinA, although it was created later, and so has to come first.
    twinA->setCreatedAt(QDateTime::fromSecsSinceEpoch(1'700'000'100, Qt::UTC));
    twinB->setCreatedAt(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
    view().save();
    FetchRequest request;
    request.sortDescriptors = SavedViewService::defaultSortDescriptors();
    std::vector<QUuid> order;
    for (const auto& v : view().fetch<SavedViewEntity>(request)) order.push_back(v->id());
    // Ignoring case and reading digits as numbers gives 2, 3, 3, 10. A plain byte comparison would
    // put "Portraits 10" before "Portraits 2" and both lower-case names last.
    EXPECT_EQ(order, (std::vector<QUuid>{two->id(), twinB->id(), twinA->id(), ten->id()}));

    std::vector<QUuid> deleted;
    QObject::connect(service.get(), &SavedViewService::deleted, [&](const QUuid& id) { deleted.push_back(id); });
    {
        RefusedWrites refused(view(), "saved_view", "DELETE");
        EXPECT_FALSE(service->deleteSavedView(two));
        EXPECT_TRUE(deleted.empty()) << "a deletion that was not saved is not announced";
    }
    // The same object is deleted again after the refusal, so a failed deletion must leave the view
    // usable.
    EXPECT_TRUE(service->deleteSavedView(two));
    EXPECT_EQ(deleted, std::vector<QUuid>{two->id()});
}

TEST(SavedViewQueryJson, DecodesLenientlyButFailsOnValuesOfTheWrongKind) {
    const SavedViewQuery defaults;
    EXPECT_EQ(defaults.sortField, MediaSortField::dateModified);
    EXPECT_FALSE(defaults.sortAscending);

    SavedViewQuery rated;
    rated.searchText = "a";
    rated.sortField = MediaSortField::rating;
    rated.sortAscending = true;
    // Differs from rated in the sort field alone: an unknown sort field falls back by itself and
    // leaves the search text and direction as decoded.
    SavedViewQuery ratedDefaultSort = rated;
    ratedDefaultSort.sortField = MediaSortField::dateModified;
    SavedViewQuery unratedOnly = rated;
    unratedOnly.filterState.includeUnrated = true;

    struct Case {
        const char* data;
        // An empty optional means that decoding fails as a whole, which differs from decoding to
        // the default query.
        std::optional<SavedViewQuery> expected;
    };
    const Case cases[] = {
        // Not a JSON object at all.
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {"\"text\"", std::nullopt},
        // Absent keys take their defaults; other keys are ignored.
        {"{}", defaults},
        {R"({"searchText":"a","sortField":"rating","sortAscending":true})", rated},
        {R"({"searchText":"a","sortField":"rating","sortAscending":true,"colour":"red"})", rated},
        // A sort field that is no raw value is the default field.
        {R"({"searchText":"a","sortField":"pixels","sortAscending":true,"filterState":{}})", ratedDefaultSort},
        {R"({"searchText":"a","sortField":"Rating","sortAscending":true,"filterState":{}})", ratedDefaultSort},
        // A filter that does not decode is the empty filter, and the rest still decodes.
        {R"({"searchText":"a","sortField":"rating","sortAscending":true,"filterState":7})", rated},
        {R"({"searchText":"a","sortField":"rating","sortAscending":true,"filterState":{"ratings":"five"}})", rated},
        {R"({"searchText":"a","sortField":"rating","sortAscending":true,"filterState":{"includeUnrated":true}})",
         unratedOnly},
        // A value of the wrong kind fails the whole query.
        {R"({"searchText":1,"sortField":"rating","sortAscending":true,"filterState":{}})", std::nullopt},
        {R"({"searchText":"a","sortField":3,"sortAscending":true,"filterState":{}})", std::nullopt},
        {R"({"searchText":"a","sortField":"rating","sortAscending":"yes","filterState":{}})", std::nullopt},
        {R"({"searchText":null})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SavedViewQuery::decode(c.data), c.expected) << c.data;

    SavedViewQuery query;
    // The line break and the quotes need escaping in JSON and the last letter is not ASCII, so the
    // round trip covers the characters most easily damaged.
    query.searchText = "line one\nline \"two\" \u00e9";
    query.sortField = MediaSortField::name;
    query.sortAscending = true;
    query.filterState.tagNames = {"Cat"};
    query.filterState.includeUnrated = true;
    EXPECT_EQ(SavedViewQuery::decode(*query.encode()), query);

    // Text that is not UTF-8 cannot be written as JSON: no data, so the default query is read back.
    SavedViewQuery broken;
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but the string ends right after it.
    broken.searchText = "caf\xe9";
    EXPECT_FALSE(broken.encode());
}

TEST_P(SavedViewServiceTest, AViewWithoutReadableQueryDataHasTheDefaultQuery) {
    SavedViewQuery broken = query;
    broken.searchText = "caf\xe9";
    auto saved = service->createSavedView("Broken", broken, project->id());
    // A query that cannot be encoded does not stop the creation: the view is stored without query
    // data and reads back as the default query.
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->queryData());
    EXPECT_EQ(SavedViewQuery::of(*stored(saved->id())), SavedViewQuery{});
    // JSON cut off in the middle takes the same fallback as absent data.
    saved->setQueryData(std::string("{\"searchText\":"));
    EXPECT_EQ(SavedViewQuery::of(*saved), SavedViewQuery{});
    // Drops the unfinished JSON, which was set on the object but never saved.
    view().rollback();
}

INSTANTIATE_TEST_SUITE_P(SavedViews, SavedViewServiceTest, ::testing::Values(false, true), vardel::testing::storeKind);

}  // namespace saved_view_service_test
}  // namespace
