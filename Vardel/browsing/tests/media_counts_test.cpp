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

}  // namespace
}  // namespace vardel
