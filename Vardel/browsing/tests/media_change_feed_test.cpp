/*
 * Checks how saved media changes travel from a context to the listeners of a project. A save on
 * the main or a background context becomes one summary, grouped by project, with a separate part
 * for records whose project cannot be found. Subscriptions then turn bursts of summaries into few
 * events, on a clock the test moves by hand. After a save a test drains the event queue before it
 * looks at the summaries, and advances the clock before it counts coalesced events. The last test
 * covers triggers that are held back while the main context has unsaved edits.
 */
#include "Vardel/store/schema/media_change_feed.h"

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/engine/change_set.h"
#include "Vardel/browsing/tests/browsing_query_test_support.h"

#include <chrono>

namespace vardel {
namespace {

using namespace std::chrono_literals;
using testing::BrowsingStoreTest;
using testing::drainEvents;

// Two projects with one media record each, so a test can change one and check that the other hears
// nothing. The summaries list collects what the feed publishes once SetUp has connected to it.
class MediaChangeFeedTest : public BrowsingStoreTest {
protected:
    void SetUp() override {
        BrowsingStoreTest::SetUp();
        auto& c = view();
        p = newProject(c, "P");
        q = newProject(c, "Q");
        pMedia = newMedia(c, p, "a.png");
        qMedia = newMedia(c, q, "b.png");
        c.save();
        // Lets the notification of this save pass before the connection is made, so each test
        // starts with an empty summaries list.
        drainEvents();
        feed = &MediaChangeFeed::of(*store);
        QObject::connect(feed, &MediaChangeFeed::summaryPublished, feed,
                         [this](const MediaChangeSummary& s) { summaries.push_back(s); });
    }

    // Runs a task on a background context and lets its notification arrive.
    void inBackground(std::function<void(ObjectContext&)> task) {
        store->performBackgroundTask(std::move(task)).waitForFinished();
        drainEvents();
    }

    std::shared_ptr<ProjectEntity> p, q;
    std::shared_ptr<MediaEntity> pMedia, qMedia;
    MediaChangeFeed* feed = nullptr;
    std::vector<MediaChangeSummary> summaries;
};

TEST_F(MediaChangeFeedTest, OneFeedPerStore) { EXPECT_EQ(&MediaChangeFeed::of(*store), feed); }

TEST_F(MediaChangeFeedTest, MainContextSaveCarriesTheExactKeysUnderItsProject) {
    pMedia->setRating(4);
    view().save();
    drainEvents();
    ASSERT_EQ(summaries.size(), 1u);
    // The lookup gives the part of a summary that concerns one project, and nothing when the
    // summary does not touch it.
    const auto change = summaries[0].change(p->id());
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->mediaIDs, QSet<QUuid>{pMedia->id()});
    EXPECT_EQ(change->changedKeys, std::set<std::string>{"rating"});
    EXPECT_FALSE(change->hasUnknownKeys);
    EXPECT_FALSE(change->hasInsertionsOrDeletions);
    EXPECT_FALSE(summaries[0].change(q->id()).has_value());
}

TEST_F(MediaChangeFeedTest, BackgroundSaveCarriesTheExactKeysUnderItsProject) {
    // Only the id crosses to the background task; that context fetches its own instance of the
    // record.
    const QUuid id = qMedia->id();
    inBackground([id](ObjectContext& c) {
        auto media = std::static_pointer_cast<MediaEntity>(c.objectWithId(MediaEntity::entityName, id));
        media->setColorLabel("red");
        media->setPrompt("new");
        c.save();
    });
    ASSERT_EQ(summaries.size(), 1u);
    const auto change = summaries[0].change(q->id());
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->changedKeys, (std::set<std::string>{"colorLabel", "prompt"}));
    EXPECT_FALSE(summaries[0].change(p->id()).has_value());
    EXPECT_EQ(qMedia->colorLabel(), std::optional<std::string>("red"));  // merged into the main context
}

TEST_F(MediaChangeFeedTest, InsertionsAndDeletionsAreScopedToTheirProject) {
    // Read now because the project is deleted further down and its id is still needed to look up
    // the last summary.
    const QUuid pid = p->id();
    inBackground([pid](ObjectContext& c) {
        auto project = c.objectWithId(ProjectEntity::entityName, pid);
        auto media = c.insert<MediaEntity>();
        testing::fillMedia(*media, "new.png");
        media->setRelatedObject("project", project);
        c.save();
    });
    ASSERT_EQ(summaries.size(), 1u);
    ASSERT_TRUE(summaries[0].change(p->id()));
    EXPECT_TRUE(summaries[0].change(p->id())->hasInsertionsOrDeletions);
    EXPECT_FALSE(summaries[0].change(q->id()));

    // Deleted on a background context: the record is gone, its project still known.
    const QUuid qid = qMedia->id();
    inBackground([qid](ObjectContext& c) {
        c.deleteObject(c.objectWithId(MediaEntity::entityName, qid));
        c.save();
    });
    ASSERT_EQ(summaries.size(), 2u);
    ASSERT_TRUE(summaries[1].change(q->id()));
    EXPECT_EQ(summaries[1].change(q->id())->mediaIDs, QSet<QUuid>{qid});
    EXPECT_TRUE(summaries[1].change(q->id())->hasInsertionsOrDeletions);
    EXPECT_FALSE(summaries[1].change(p->id()));
    EXPECT_FALSE(summaries[1].unscoped);

    // Deleting a project reports its media under it.
    view().deleteObject(p);
    view().save();
    drainEvents();
    ASSERT_EQ(summaries.size(), 3u);
    ASSERT_TRUE(summaries[2].change(pid));
    // The two are a.png from SetUp and new.png inserted above.
    EXPECT_EQ(summaries[2].change(pid)->mediaIDs.size(), 2);
}

TEST_F(MediaChangeFeedTest, ChangesOfAnUnknownProjectReachEveryListener) {
    auto orphan = view().insert<MediaEntity>();
    testing::fillMedia(*orphan, "loose.png");  // no project
    view().save();
    drainEvents();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_TRUE(summaries[0].byProject.empty());
    // With no project to name, the change sits in the unscoped part, and the lookup returns that
    // for whichever id is asked, even one that no project has.
    for (const QUuid& project : {p->id(), q->id(), QUuid::createUuid()}) {
        const auto change = summaries[0].change(project);
        ASSERT_TRUE(change.has_value());
        EXPECT_EQ(change->mediaIDs, QSet<QUuid>{orphan->id()});
    }
    auto clock = std::make_shared<ManualFeedClock>();
    int pEvents = 0, qEvents = 0;
    auto forP = feed->subscribe(p->id(), {}, clock);
    auto forQ = feed->subscribe(q->id(), {}, clock);
    QObject::connect(forP.get(), &MediaChangeSubscription::triggered, forP.get(), [&] { ++pEvents; });
    QObject::connect(forQ.get(), &MediaChangeSubscription::triggered, forQ.get(), [&] { ++qEvents; });
    orphan->setRating(1);
    view().save();
    drainEvents();
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_EQ(pEvents, 1);
    EXPECT_EQ(qEvents, 1);
    EXPECT_EQ(summaries.back().merged().changedKeys, std::set<std::string>{"rating"});
}

TEST_F(MediaChangeFeedTest, ProjectsNamedByTheChangeSetNeedNoLookup) {
    // A record inserted elsewhere, not registered in the view context.
    const QUuid qid = q->id();
    QUuid elsewhere;
    inBackground([qid, &elsewhere](ObjectContext& c) {
        auto media = c.insert<MediaEntity>();
        testing::fillMedia(*media, "elsewhere.png");
        media->setRelatedObject("project", c.objectWithId(ProjectEntity::entityName, qid));
        elsewhere = media->id();
        c.save();
    });
    // Makes sure the view context cannot answer from an object it already holds.
    ASSERT_FALSE(view().registeredObject(elsewhere));
    summaries.clear();

    // An id the store does not hold: only the change set can name its project.
    const QUuid ghost = QUuid::createUuid();
    // Builds an update of the rating for each id; owners pairs a record id with the id of its
    // project.
    const auto updateOf = [](std::vector<QUuid> ids, std::vector<std::pair<QUuid, QUuid>> owners) {
        ChangeSet changes;
        auto& media = changes.entities[std::string(MediaEntity::entityName)];
        for (const QUuid& id : ids) media.updated.push_back({id, {"rating"}});
        media.owners = std::move(owners);
        return changes;
    };
    feed->deliver(updateOf({ghost, elsewhere}, {{ghost, qid}, {elsewhere, qid}}));
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_FALSE(summaries[0].unscoped);
    EXPECT_FALSE(summaries[0].change(p->id()));
    ASSERT_TRUE(summaries[0].change(qid));
    EXPECT_EQ(summaries[0].change(qid)->mediaIDs, (QSet<QUuid>{ghost, elsewhere}));
    EXPECT_EQ(summaries[0].change(qid)->changedKeys, std::set<std::string>{"rating"});

    // Without owners the store is asked: the stored record finds its project, the unknown id
    // stays unscoped.
    feed->deliver(updateOf({ghost, elsewhere}, {}));
    ASSERT_EQ(summaries.size(), 2u);
    // Reads byProject directly, since change() also hands out unscoped records and the two must be
    // told apart here.
    ASSERT_TRUE(summaries[1].byProject.count(qid));
    EXPECT_EQ(summaries[1].byProject.at(qid).mediaIDs, QSet<QUuid>{elsewhere});
    ASSERT_TRUE(summaries[1].unscoped);
    EXPECT_EQ(summaries[1].unscoped->mediaIDs, QSet<QUuid>{ghost});

    // A folder rewrite on a background context reaches the project through its owners too.
    inBackground([qid](ObjectContext& c) {
        // Turns elsewhere.png into otherwhere.png; b.png is in the same project but lacks the
        // prefix, so it must not be reported.
        c.rewritePrefix(MediaEntity::entityName, "relativePath", "else", "other",
                        Predicate::compare("project", CompareOp::equal, uuidBlob(qid)));
        c.save();
    });
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_FALSE(summaries[2].unscoped);
    ASSERT_TRUE(summaries[2].change(qid));
    EXPECT_EQ(summaries[2].change(qid)->mediaIDs, QSet<QUuid>{elsewhere});
    EXPECT_EQ(summaries[2].change(qid)->changedKeys, std::set<std::string>{"relativePath"});
}

// A project rename touches no media record, so the feed stays silent instead of publishing an
// empty summary.
TEST_F(MediaChangeFeedTest, SavesWithoutMediaSendNothing) {
    p->setName("Renamed");
    view().save();
    drainEvents();
    EXPECT_TRUE(summaries.empty());
}

TEST_F(MediaChangeFeedTest, ABurstOfTenThousandObjectsIsOneSummaryAndOneEvent) {
    auto clock = std::make_shared<ManualFeedClock>();
    int events = 0;
    auto sub = feed->subscribe(p->id(), {}, clock);
    QObject::connect(sub.get(), &MediaChangeSubscription::triggered, sub.get(), [&] { ++events; });
    const QUuid pid = p->id();
    inBackground([pid](ObjectContext& c) {
        auto project = c.objectWithId(ProjectEntity::entityName, pid);
        for (int i = 0; i < 10000; ++i) {
            auto media = c.insert<MediaEntity>();
            // The shared prefix lets the update below pick these 10000 and leave out a.png of the
            // same project.
            testing::fillMedia(*media, "burst/" + std::to_string(i) + ".png");
            media->setRelatedObject("project", project);
        }
        c.save();
    });
    ASSERT_EQ(summaries.size(), 1u);
    ASSERT_TRUE(summaries[0].change(p->id()));
    EXPECT_EQ(summaries[0].change(p->id())->mediaIDs.size(), 10000);
    EXPECT_FALSE(summaries[0].unscoped.has_value());
    clock->advance(200ms);
    EXPECT_EQ(events, 1);

    // And an update of all of them, keys exact.
    summaries.clear();
    inBackground([](ObjectContext& c) {
        FetchRequest r;
        r.predicate = Predicate::compare("relativePath", CompareOp::beginsWith, std::string("burst/"));
        for (auto& m : c.fetch<MediaEntity>(r)) m->setRating(2);
        c.save();
    });
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].change(p->id())->mediaIDs.size(), 10000);
    EXPECT_EQ(summaries[0].change(p->id())->changedKeys, std::set<std::string>{"rating"});
}

// Adds a subscription to p on a manual clock that starts at zero. Each event is stored with the
// clock time at which it fired, so a test can compare exact moments.
class CoalescingTest : public MediaChangeFeedTest {
protected:
    void SetUp() override {
        // The base must run first: it sets feed and p, which subscribe needs.
        MediaChangeFeedTest::SetUp();
        clock = std::make_shared<ManualFeedClock>();
        sub = feed->subscribe(p->id(), {}, clock);
        QObject::connect(sub.get(), &MediaChangeSubscription::triggered, sub.get(),
                         [this] { eventTimes.push_back(clock->now()); });
    }
    void changeOnce() {
        // The remainder keeps the rating on a short cycle in which each value differs from the one
        // before, for example 4 becomes 0, so each save holds a real change.
        pMedia->setRating(static_cast<std::int16_t>((pMedia->rating() + 1) % 5));
        view().save();
        drainEvents();
    }
    std::shared_ptr<ManualFeedClock> clock;
    std::unique_ptr<MediaChangeSubscription> sub;
    std::vector<FeedClock::Duration> eventTimes;
};

TEST_F(CoalescingTest, AChangeEvery100msFor1400msGivesTwoEvents) {
    // Changes land at 0, 100 and so on up to 1400 ms. The one at 1000 ms comes a full second after
    // the first and sets off an event at once; those from 1100 to 1400 ms form a new burst, which
    // ends 200 ms after its last change, at 1600 ms.
    for (int i = 0; i <= 14; ++i) {
        changeOnce();
        if (i < 14) clock->advance(100ms);
    }
    clock->advance(1s);
    // The clock ran on to 2400 ms, yet the second event carries 1600: inside a callback now() is
    // the time the event was due.
    EXPECT_EQ(eventTimes, (std::vector<FeedClock::Duration>{1000ms, 1600ms}));
}

TEST_F(CoalescingTest, TenChangesWithin900msGiveOneEventAt1100ms) {
    // The last change is at 900 ms and none arrives at the one second mark, so the quiet time
    // alone decides: 900 + 200 = 1100 ms.
    for (int i = 0; i < 10; ++i) {
        changeOnce();
        if (i < 9) clock->advance(100ms);
    }
    clock->advance(1s);
    EXPECT_EQ(eventTimes, std::vector<FeedClock::Duration>{1100ms});
}

TEST_F(CoalescingTest, FilteredAndOtherProjectsChangesDoNotCount) {
    // The filter refuses whatever it is shown, so this subscription must stay silent even for
    // changes in p.
    auto rejecting = feed->subscribe(p->id(), [](const MediaChange&) { return false; }, clock);
    int rejected = 0;
    QObject::connect(rejecting.get(), &MediaChangeSubscription::triggered, rejecting.get(), [&] { ++rejected; });
    qMedia->setRating(3);
    view().save();
    drainEvents();
    clock->advance(1s);
    EXPECT_TRUE(eventTimes.empty());
    // A change in p proves that the subscription is live, so the empty list above was no accident.
    changeOnce();
    clock->advance(1s);
    EXPECT_EQ(eventTimes.size(), 1u);
    EXPECT_EQ(rejected, 0);
}

TEST_F(CoalescingTest, ReloadTriggersWaitForTheMainContextToSave) {
    auto triggers = feed->reloadTriggers(p->id(), {}, clock);
    int fired = 0;
    QObject::connect(triggers.get(), &MediaChangeSubscription::triggered, triggers.get(), [&] { ++fired; });
    const QUuid id = pMedia->id();
    pMedia->setRating(1);  // unsaved edit in the main context
    inBackground([id](ObjectContext& c) {
        c.objectWithId(MediaEntity::entityName, id)->setValue("colorLabel", std::string("blue"));
        c.save();
    });
    // The quiet time has long passed, so only the unsaved rating can be holding the trigger back.
    clock->advance(1s);
    EXPECT_EQ(fired, 0);
    view().save();
    drainEvents();
    // The held trigger is released by the save itself, without any move of the clock.
    EXPECT_EQ(fired, 1);
    clock->advance(1s);  // the main context's own save is a change too, now with nothing unsaved
    EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace vardel
