#include "Vardel/browsing/media_counts.h"

#include "Vardel/browsing/tests/browsing_query_test_support.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using testing::BrowsingStoreTest;
using testing::drainEvents;

TEST_F(BrowsingStoreTest, ProjectMediaCountRefreshesOnlyForChangesThatCanAlterIt) {
    auto& c = view();
    auto p = newProject(c, "P");
    auto q = newProject(c, "Q");
    auto first = newMedia(c, p, "a.png");
    newMedia(c, q, "b.png");
    c.save();
    drainEvents();

    auto clock = std::make_shared<ManualFeedClock>();
    ProjectMediaCount count(*p, clock);
    int changes = 0;
    QObject::connect(&count, &ProjectMediaCount::changed, &count, [&] { ++changes; });
    EXPECT_EQ(count.count(), 1);

    first->setRating(3);
    c.save();
    drainEvents();
    clock->advance(1s);
    EXPECT_EQ(changes, 0);

    newMedia(c, p, "c.png");
    c.save();
    drainEvents();
    clock->advance(1s);
    EXPECT_EQ(count.count(), 2);
    EXPECT_EQ(changes, 1);

    // Another project's insertion does not reach this count.
    newMedia(c, q, "d.png");
    c.save();
    drainEvents();
    clock->advance(1s);
    EXPECT_EQ(changes, 1);

    // Q's deletion stays with Q.
    auto others = c.fetch<MediaEntity>(FetchRequest{"", Predicate::compare("relativePath", CompareOp::equal,
                                                                           std::string("d.png")), {}, 0, 0});
    c.deleteObject(others.at(0));
    c.save();
    drainEvents();
    clock->advance(1s);
    EXPECT_EQ(count.count(), 2);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(count.failure().empty());
}

TEST_F(BrowsingStoreTest, ProjectMediaCountOfADeletedProjectIsZero) {
    auto& c = view();
    auto p = newProject(c, "P");
    newMedia(c, p, "a.png");
    c.save();
    c.deleteObject(p);
    ProjectMediaCount count(*p, std::make_shared<ManualFeedClock>());
    EXPECT_EQ(count.count(), 0);
    c.rollback();
}

// A folder opened for the first time: its window shows the empty project's page until the count
// says there are media, so the first saved records are counted without waiting for the burst of
// saves to end; once there are some, changes wait for the burst as before.
TEST_F(BrowsingStoreTest, ProjectMediaCountCountsTheFirstSavedRecordsAtOnceThenWaitsForTheBurst) {
    auto& c = view();
    auto p = newProject(c, "P");
    auto q = newProject(c, "Q");
    c.save();
    drainEvents();

    auto clock = std::make_shared<ManualFeedClock>();
    ProjectMediaCount count(*p, clock);
    int changes = 0;
    QObject::connect(&count, &ProjectMediaCount::changed, &count, [&] { ++changes; });
    EXPECT_EQ(count.count(), 0);

    // Another project's first records leave this count alone.
    newMedia(c, q, "q.png");
    c.save();
    drainEvents();
    EXPECT_EQ(count.count(), 0);
    EXPECT_EQ(changes, 0);

    newMedia(c, p, "a.png");
    newMedia(c, p, "b.png");
    c.save();
    drainEvents();
    EXPECT_EQ(count.count(), 2);  // the clock has not moved
    EXPECT_EQ(changes, 1);

    newMedia(c, p, "c.png");
    c.save();
    drainEvents();
    EXPECT_EQ(count.count(), 2);
    clock->advance(1s);
    EXPECT_EQ(count.count(), 3);
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace vardel
