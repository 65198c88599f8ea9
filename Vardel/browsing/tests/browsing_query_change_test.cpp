// Whether a saved change can leave a browser's rows as they are, decided in memory over the
// records of the view context.

#include "Vardel/browsing/browsing_query.h"

#include "Vardel/browsing/tests/browsing_query_test_support.h"

#include <functional>

namespace vardel {
namespace {

using testing::BrowsingStoreTest;

// Ten saved media dated one second apart: enough for a change of eight and one of nine records,
// which lie on either side of the limit that canAbsorb() keeps.
class BrowsingQueryChangeTest : public BrowsingStoreTest {
protected:
    void SetUp() override {
        BrowsingStoreTest::SetUp();
        auto& c = view();
        project = newProject(c, "P");
        // No rating is set here, so each of these records fails a filter that asks for five stars.
        for (int i = 0; i < 10; ++i) media.push_back(newMedia(c, project, "m" + std::to_string(i) + ".png", i));
        c.save();
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<std::shared_ptr<MediaEntity>> media;
};

// Each case passes one change to canAbsorb() and states whether the rows may stay. A change is
// absorbed when it names one to eight records the context holds, touches no key that decides order
// or membership, and leaves each record's match with the query equal to whether it is shown.
TEST_F(BrowsingQueryChangeTest, ChangesThatCanOrCannotKeepTheShownRows) {
    BrowsingQuery byDate;
    BrowsingQuery byRating;
    byRating.sortField = MediaSortField::rating;
    BrowsingQuery bySize;
    bySize.sortField = MediaSortField::size;
    BrowsingQuery fiveStars;
    fiveStars.filterState.ratings = {5};
    BrowsingQuery collection;
    // The collection id belongs to no stored collection. That is enough here, because the decision
    // rests on the kind of scope and the changed keys.
    collection.scope = LibraryScope::collection(QUuid::createUuid());
    BrowsingQuery everything;
    everything.scope = LibraryScope::all();

    const QUuid first = media[0]->id();
    QSet<QUuid> nine;
    for (int i = 0; i < 9; ++i) nine.insert(media[static_cast<std::size_t>(i)]->id());
    // Removing the ninth id from a copy leaves m0 to m7, the largest change that is still
    // absorbed.
    QSet<QUuid> eight = nine;
    eight.remove(media[8]->id());
    // A fresh id that no record carries, so looking it up in the view context finds nothing to
    // test.
    const QUuid stranger = QUuid::createUuid();

    // These two stand in for a browser's row list: one shows every record, the other none, so a
    // case can set the shown state against what matches() says.
    const auto allShown = [](const QUuid&) { return true; };
    const auto noneShown = [](const QUuid&) { return false; };

    struct Case {
        const char* what;
        // A reference, so the queries above must outlive the table.
        const BrowsingQuery& query;
        QSet<QUuid> ids;
        std::set<std::string> keys;
        bool unknownKeys;
        bool insertionsOrDeletions;
        std::function<bool(const QUuid&)> isShown;
        bool unaffected;
    };
    const Case cases[] = {
        {"a rating while sorting by date", byDate, {first}, {"rating"}, false, false, allShown, true},
        {"eight records", byDate, eight, {"rating"}, false, false, allShown, true},
        {"nine records", byDate, nine, {"rating"}, false, false, allShown, false},
        {"no record", byDate, {}, {"rating"}, false, false, allShown, false},
        {"an insertion", byDate, {first}, {"rating"}, false, true, allShown, false},
        {"unknown keys", byDate, {first}, {}, true, false, allShown, false},
        {"a move", byDate, {first}, {"relativePath"}, false, false, allShown, false},
        {"the sort key", byRating, {first}, {"rating"}, false, false, allShown, false},
        {"the date tie-break of another sort", bySize, {first}, {"fileDate"}, false, false, allShown, false},
        {"a record the context does not hold", byDate, {stranger}, {"rating"}, false, false, allShown, false},
        {"a shown record that no longer passes", fiveStars, {first}, {"rating"}, false, false, allShown, false},
        {"a hidden record that still fails", fiveStars, {first}, {"rating"}, false, false, noneShown, true},
        {"a record that now passes but is not shown", byDate, {first}, {"rating"}, false, false, noneShown, false},
        // Membership is not tested by matches(): under a collection scope it must reload.
        {"membership under a collection", collection, {first}, {"collections"}, false, false, allShown, false},
        {"a rating under a collection", collection, {first}, {"rating"}, false, false, allShown, true},
        {"membership of all media", everything, {first}, {"collections"}, false, false, allShown, true},
        {"membership in the folder view", byDate, {first}, {"collections"}, false, false, allShown, true},
    };
    // The description is streamed into the expectation, so a failure names its case although all
    // share one line.
    for (const auto& c : cases)
        EXPECT_EQ(c.query.canAbsorb(c.ids, c.keys, c.unknownKeys, c.insertionsOrDeletions, c.isShown, view()),
                  c.unaffected)
            << c.what;
}

// A record that cannot be evaluated forces a reload, both while its deletion is pending and after
// the save has detached it.
TEST_F(BrowsingQueryChangeTest, ADeletedOrDetachedRecordReloads) {
    const QUuid id = media[1]->id();
    view().deleteObject(media[1]);
    // The deletion is not saved yet: the object still belongs to the context but no longer counts
    // as a record to keep.
    EXPECT_FALSE(BrowsingQuery{}.canAbsorb({id}, {"rating"}, false, false, [](const QUuid&) { return true; }, view()));
    view().save();
    // Saving cuts the object's link to its context. The fixture's pointer keeps the object itself
    // alive, so the link can be checked.
    EXPECT_EQ(media[1]->managedObjectContext(), nullptr);
    EXPECT_FALSE(BrowsingQuery{}.canAbsorb({id}, {"rating"}, false, false, [](const QUuid&) { return true; }, view()));
}

}  // namespace
}  // namespace vardel
