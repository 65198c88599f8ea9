// What the view context and the media change feed make of background saves whose notification
// the saving thread worked out beforehand: the same state and summaries as change sets taken in
// by hand, and no older values than the store holds.

#include "Vardel/store/engine/change_set.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/engine/prepared_changes.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/browsing/tests/browsing_query_test_support.h"
#include "Vardel/support/pool_handover.h"

namespace vardel {
namespace {

using testing::BrowsingStoreTest;
using testing::drainEvents;

// Each test starts with one saved project in the view context and an empty received list. The
// tests make records with addRecords(), keep some of them alive with hold(), save on background
// contexts and then call drainEvents(), which lets the queued notifications arrive. What a test
// does between waitForFinished() and drainEvents() therefore happens before the view context has
// taken in the background save.
class StoreNotificationTest : public BrowsingStoreTest {
protected:
    void SetUp() override {
        BrowsingStoreTest::SetUp();
        project = newProject(view(), "P");
        view().save();
        drainEvents();
        // Connected after the project's own save has been drained, so received holds nothing from
        // the set-up.
        QObject::connect(&store->notifier(), &StoreNotifier::didSave, &store->notifier(),
                         [this](const ChangeSet& c) { received.push_back(c); });
    }

    // Inserts count records of the project on a background context; their ids in order.
    std::vector<QUuid> addRecords(int count) {
        std::vector<QUuid> ids;
        // The task gets the project's id and looks the project up again in its own context, so
        // that owner and the records it is set on belong to the same context.
        const QUuid projectID = project->id();
        store->performBackgroundTask([&](ObjectContext& c) {
                 auto owner = std::static_pointer_cast<ProjectEntity>(c.objectWithId(ProjectEntity::entityName, projectID));
                 for (int i = 0; i < count; ++i) {
                     auto media = c.insert<MediaEntity>();
                     testing::fillMedia(*media, "r/" + std::to_string(i) + ".png");
                     media->setProject(owner);
                     ids.push_back(media->id());
                 }
                 c.save();
             })
            .waitForFinished();
        // The insert's own notification is delivered first and then dropped. Cleared without
        // draining, it would arrive later and be counted among the saves the test makes.
        drainEvents();
        received.clear();
        return ids;
    }

    // The returned pointers keep the records alive in the view context, so a test has to keep the
    // vector for as long as it wants them held. The request sets no order, so a position in the
    // result need not match the position in ids.
    std::vector<std::shared_ptr<MediaEntity>> hold(const std::vector<QUuid>& ids) {
        FetchRequest request;
        request.predicate = Predicate::idIn(ids);
        return view().fetch<MediaEntity>(request);
    }

    // Current values and unsaved keys of each record.
    static std::vector<std::pair<std::vector<Value>, std::vector<std::string>>> stateOf(
        const std::vector<std::shared_ptr<MediaEntity>>& records) {
        // One pair for each record, in the order given: the values by attribute index, then the
        // keys changed but not yet saved. Comparing two results thus notices a lost unsaved edit
        // as well as a changed value.
        std::vector<std::pair<std::vector<Value>, std::vector<std::string>>> out;
        for (const auto& r : records) {
            std::vector<Value> values;
            for (std::size_t i = 0; i < r->entity().attributes.size(); ++i) values.push_back(r->value(static_cast<int>(i)));
            out.emplace_back(std::move(values), r->changedKeys());
        }
        return out;
    }

    // Reads through a new context, so that the values held by the view context have no part in the
    // answer. A missing record and a record without a prompt both give nullopt.
    std::optional<std::string> storedPrompt(const QUuid& id) {
        auto reader = store->newBackgroundContext();
        auto media = std::static_pointer_cast<MediaEntity>(reader->objectWithId(MediaEntity::entityName, id));
        return media ? media->prompt() : std::nullopt;
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<ChangeSet> received;
};

TEST_F(StoreNotificationTest, HeldRecordsTakeAManyRecordSaveAsTheyWouldFromAChangeSetByHand) {
    const auto ids = addRecords(5000);
    // Holds the records at positions 1000 to 1099 of the 5000. The save below changes all 5000, so
    // the 100 rows expected later show that the saving thread reads for the held records and not
    // for each changed one.
    auto held = hold(std::vector<QUuid>(ids.begin() + 1000, ids.begin() + 1100));
    ASSERT_EQ(held.size(), 100u);
    // One record with an unsaved edit, one with its tags loaded.
    held[0]->setRating(5);
    // Calling tags() is also what loads the relationship. The background save then adds a tag, so
    // a loaded set that was not refreshed would still be empty at the end.
    ASSERT_TRUE(held[1]->tags().empty());
    const QUuid tagged = held[1]->id();

    store->performBackgroundTask([&](ObjectContext& c) {
             FetchRequest request;
             request.predicate = Predicate::idIn(ids);
             auto tag = c.insert<TagEntity>();
             tag->setName("sky");
             for (auto& media : c.fetch<MediaEntity>(request)) {
                 media->setPrompt("after");
                 media->setRating(2);
                 if (media->id() == tagged) media->addTagsObject(tag);
             }
             c.save();
         })
        .waitForFinished();
    drainEvents();

    ASSERT_EQ(received.size(), 1u);
    const auto& prepared = received[0].prepared;
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->rowsRead);
    EXPECT_EQ(prepared->rows.size(), 100) << "the rows of exactly the held records";
    for (const auto& media : held) EXPECT_EQ(media->prompt(), std::optional<std::string>("after"));
    EXPECT_EQ(held[0]->rating(), 5) << "the unsaved edit stays";
    EXPECT_EQ(held[0]->changedKeys(), std::vector<std::string>{"rating"});
    EXPECT_EQ(held[2]->rating(), 2);
    ASSERT_EQ(held[1]->tags().size(), 1u) << "a changed relationship is loaded again";

    // The same change set taken in by hand, read on the GUI thread, changes nothing further.
    const auto merged = stateOf(held);
    ChangeSet byHand = received[0];
    byHand.prepared.reset();
    view().mergeChanges(byHand);
    // The unsaved keys are part of the state, so the rating of 5 on the first record must also
    // have stayed an unsaved edit through the second merge.
    EXPECT_EQ(stateOf(held), merged);
}

// The order of steps is the point. The background save stores rating 1, the view context then
// stores rating 4, and the first notification arrives last. Its rows were read while the rating
// was 1, so taking them over as they are would put 1 in place of the stored 4.
TEST_F(StoreNotificationTest, AViewContextSaveBetweenTheReadAndTheNotificationIsNotUndone) {
    const auto ids = addRecords(3);
    auto held = hold(ids);
    ASSERT_EQ(held.size(), 3u);
    store->performBackgroundTask([&](ObjectContext& c) {
             auto media = std::static_pointer_cast<MediaEntity>(c.objectWithId(MediaEntity::entityName, ids[0]));
             media->setPrompt("background");
             media->setRating(1);
             c.save();
         })
        .waitForFinished();
    // The background rows are read; the notification still waits in the queue.
    auto first = std::find_if(held.begin(), held.end(), [&](const auto& m) { return m->id() == ids[0]; });
    ASSERT_NE(first, held.end());
    (*first)->setRating(4);
    view().save();
    drainEvents();

    EXPECT_EQ((*first)->rating(), 4);
    // The prompt was changed by the background save alone, so this shows that keeping the newer
    // rating does not cost the other values of that save.
    EXPECT_EQ((*first)->prompt(), std::optional<std::string>("background"));
    EXPECT_TRUE((*first)->changedKeys().empty());
}

TEST_F(StoreNotificationTest, OnlyTheRowsOfLiveHeldRecordsAreRead) {
    const auto ids = addRecords(20);
    auto held = hold(std::vector<QUuid>(ids.begin(), ids.begin() + 10));
    ASSERT_EQ(held.size(), 10u);
    // Lets go of six of the ten records. The four left and the renamed one below make five
    // expected rows, although the background save changes 21 records.
    held.resize(4);
    // A record whose id changed is held under its new id.
    const QUuid renamed = QUuid::createUuid();
    auto inserted = newMedia(view(), project, "new.png");
    inserted->setId(renamed);
    view().save();
    drainEvents();
    // Drops what the insert's save sent, so that the count below is that of the background save
    // alone.
    received.clear();

    std::vector<QUuid> all = ids;
    all.push_back(renamed);
    store->performBackgroundTask([&](ObjectContext& c) {
             FetchRequest request;
             request.predicate = Predicate::idIn(all);
             for (auto& media : c.fetch<MediaEntity>(request)) media->setRating(3);
             c.save();
         })
        .waitForFinished();
    drainEvents();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0].prepared);
    // Collected into a set because it matters which ids were read, not in which order the rows
    // list them.
    std::set<QUuid> read;
    for (auto it = received[0].prepared->rows.cbegin(); it != received[0].prepared->rows.cend(); ++it) read.insert(it.key());
    std::set<QUuid> expected{renamed};
    for (const auto& media : held) expected.insert(media->id());
    EXPECT_EQ(read, expected);
    EXPECT_EQ(inserted->rating(), 3);
}

TEST_F(StoreNotificationTest, SavesRacingOnOneRecordLeaveTheViewContextWithTheStoredValue) {
    const auto ids = addRecords(1);
    auto held = hold(ids);
    ASSERT_EQ(held.size(), 1u);
    // Each writer saves 40 times through a context and a record of its own. Both threads use this
    // lambda by reference, so it has to outlive them; the waits below see to that.
    const auto writer = [this, id = ids[0]](const std::string& name) {
        auto c = store->newBackgroundContext();
        auto media = std::static_pointer_cast<MediaEntity>(c->objectWithId(MediaEntity::entityName, id));
        for (int i = 0; i < 40; ++i) {
            media->setPrompt(name + std::to_string(i));
            c->save();
        }
    };
    auto a = runHandedOver([&] { writer("a"); });
    auto b = runHandedOver([&] { writer("b"); });
    a.waitForFinished();
    b.waitForFinished();
    drainEvents();
    // Two writers with 40 saves each give 80 change sets: none is merged with another or lost.
    EXPECT_EQ(received.size(), 80u);
    // The last save writes a39 or b39, depending on how the threads ran, so the expected value is
    // read from the store.
    EXPECT_EQ(held[0]->prompt(), storedPrompt(ids[0]));
}

TEST_F(StoreNotificationTest, TheFeedSummaryMadeOnTheSavingThreadEqualsTheOneMadeByHand) {
    // The feed has to exist before the didSave connection below is made, because Qt calls slots in
    // the order in which they were connected.
    auto& feed = MediaChangeFeed::of(*store);
    std::vector<MediaChangeSummary> published;
    QObject::connect(&feed, &MediaChangeFeed::summaryPublished, &feed,
                     [&](const MediaChangeSummary& s) { published.push_back(s); });
    std::vector<std::optional<MediaChangeSummary>> byHand;
    // Connected after the feed: sees the view context as the feed did.
    QObject::connect(&store->notifier(), &StoreNotifier::didSave, &store->notifier(), [&](const ChangeSet& c) {
        ChangeSet copy = c;
        copy.prepared.reset();
        byHand.push_back(MediaChangeSummary::fromChangeSet(copy, view()));
    });
    auto other = newProject(view(), "Q");
    auto loose = view().insert<MediaEntity>();
    testing::fillMedia(*loose, "loose.png");
    view().save();
    drainEvents();
    const auto ids = addRecords(10);
    // The saves so far led to summaries too. Both lists start empty here, so that index 0 in each
    // belongs to the save below.
    published.clear();
    byHand.clear();

    const QUuid otherID = other->id();
    store->performBackgroundTask([&](ObjectContext& c) {
             auto q = std::static_pointer_cast<ProjectEntity>(c.objectWithId(ProjectEntity::entityName, otherID));
             for (int i = 0; i < 3; ++i) {
                 auto media = c.insert<MediaEntity>();
                 testing::fillMedia(*media, "q/" + std::to_string(i) + ".png");
                 media->setProject(q);
             }
             auto unowned = c.insert<MediaEntity>();
             testing::fillMedia(*unowned, "unowned.png");
             c.objectWithId(MediaEntity::entityName, loose->id())->setValue("rating", Value(std::int64_t{2}));
             c.objectWithId(MediaEntity::entityName, ids[0])->setValue("rating", Value(std::int64_t{4}));
             std::static_pointer_cast<MediaEntity>(c.objectWithId(MediaEntity::entityName, ids[1]))->setProject(q);
             c.deleteObject(c.objectWithId(MediaEntity::entityName, ids[2]));
             c.save();
         })
        .waitForFinished();
    drainEvents();

    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(byHand.size(), 1u);
    ASSERT_TRUE(byHand[0]);
    EXPECT_EQ(published[0].byProject, byHand[0]->byProject);
    EXPECT_EQ(published[0].unscoped, byHand[0]->unscoped);
    ASSERT_TRUE(published[0].unscoped) << "records without a project are unscoped";
    // The new record without a project and the changed loose record make two.
    EXPECT_EQ(published[0].unscoped->mediaIDs.size(), 2);
    ASSERT_EQ(published[0].byProject.count(otherID), 1u);
    // Three inserted records and ids[1], which moved here, make 3 + 1 = 4.
    EXPECT_EQ(published[0].byProject.at(otherID).mediaIDs.size(), 4);
    ASSERT_EQ(published[0].byProject.count(project->id()), 1u);
    // The moved ids[1] is absent, as it counts for its new project and not for the one it left.
    // The deleted ids[2] still counts for the project it had.
    EXPECT_EQ(published[0].byProject.at(project->id()).mediaIDs, (QSet<QUuid>{ids[0], ids[2]}));
}

}  // namespace
}  // namespace vardel
