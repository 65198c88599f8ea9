/*
 * Runs CollectionService through creating, listing, renaming, filling, removing and restoring
 * collections. The fixture saves two projects, four media in the first and one in the second, and
 * builds the service on the store's view context, the context whose objects the tests hold.
 * Results are checked on those live objects and, through a second context, on what reached the
 * store. RefusedWrites makes one kind of statement on one table fail while it is in scope, so that
 * the tests can compare the state after a failed save with the state before it. The suite runs
 * once for each of its two parameter values.
 */
#include "Vardel/library/collection_service.h"

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/library/tests/project_service_test_support.h"
#include "Vardel/store/tests/store_fixture.h"

#include <gtest/gtest.h>

using namespace vardel;
using vardel::test::RefusedWrites;

namespace {
namespace collection_service_test {

class CollectionServiceTest : public vardel::testing::StoreTest {
protected:
    void SetUp() override {
        // The base class comes first because the lines below already use its store.
        StoreTest::SetUp();
        service = std::make_unique<CollectionService>(store->viewContext());
        project = newProject("Renders");
        otherProject = newProject("Other");
        for (int i = 0; i < 4; ++i) media.push_back(newMedia(view(), "m" + std::to_string(i) + ".png", project));
        foreign = newMedia(view(), "foreign.png", otherProject);
        // Saved here so that the tests start with these records in the store, where contexts other
        // than the view can read them.
        view().save();
    }
    // The service was built on the store's view context, so it is released before the base class
    // starts its own teardown.
    void TearDown() override {
        service.reset();
        StoreTest::TearDown();
    }

    ObjectContext& view() { return store->viewContext(); }

    std::shared_ptr<ProjectEntity> newProject(const std::string& name) {
        auto p = view().insert<ProjectEntity>();
        p->setName(name);
        return p;
    }
    // Maps positions in the media vector to ids, so ids({0, 3}) names m0.png and m3.png. The
    // lookup is unchecked: indexes must stay within 0 to 3.
    std::vector<QUuid> ids(std::initializer_list<int> indexes) const {
        std::vector<QUuid> out;
        for (int i : indexes) out.push_back(media[static_cast<std::size_t>(i)]->id());
        return out;
    }
    // Counts members through a fresh background context, so the number comes from the store and
    // not from objects the view holds. A missing collection gives -1, which keeps it apart from an
    // empty one, 0.
    std::int64_t storedMembers(const QUuid& collectionId) {
        auto reader = store->newBackgroundContext();
        auto c = reader->objectWithId(CollectionEntity::entityName, collectionId);
        return c ? static_cast<std::int64_t>(c->relatedCount("media")) : -1;
    }

    std::unique_ptr<CollectionService> service;
    std::shared_ptr<ProjectEntity> project, otherProject;
    std::vector<std::shared_ptr<MediaEntity>> media;
    std::shared_ptr<MediaEntity> foreign;
};

std::vector<std::string> names(const std::vector<std::shared_ptr<CollectionEntity>>& collections) {
    std::vector<std::string> out;
    for (const auto& c : collections) out.push_back(c->name());
    return out;
}

TEST_P(CollectionServiceTest, CreationTrimsNamesRefusesBlanksAndUnknownProjectsAndListsInFileManagerOrder) {
    // The last blank is the ideographic space, so trimming has to know more than ASCII whitespace.
    for (const char* blank : {"", "  ", "\n\t", "\u3000"}) EXPECT_EQ(service->create(blank, project->id(), {}), nullptr);
    EXPECT_EQ(service->create("Set", QUuid::createUuid(), {}), nullptr);

    const QDateTime early = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    auto first = service->create(" Set 10 \n", project->id(), ids({0, 1}), std::nullopt, early.addSecs(10));
    auto empty = service->create("Set 2", project->id(), {});
    // The later twin is created first. Order of insertion and order of creation time therefore
    // disagree, and the check on listed[1] can tell which one decides between equal names.
    auto twinLater = service->create("set 3", project->id(), {}, std::nullopt, early.addSecs(5));
    auto twinEarlier = service->create("set 3", project->id(), {}, std::nullopt, early);
    service->create("Elsewhere", otherProject->id(), {});
    ASSERT_TRUE(first && empty && twinLater && twinEarlier);
    EXPECT_EQ(first->name(), "Set 10");
    EXPECT_EQ(first->relatedCount("media"), 2u);
    EXPECT_EQ(empty->relatedCount("media"), 0u);

    // Listing four collections may cost one counted read, not one for each collection.
    const int reads = service->readCount();
    const auto listed = service->collections(project->id());
    EXPECT_EQ(service->readCount(), reads + 1);
    // Case is ignored and digits compare as numbers, 2 < 3 < 10. Plain byte order would put "Set
    // 10" first. "Elsewhere" is absent because it belongs to the other project.
    EXPECT_EQ(names(listed), (std::vector<std::string>{"Set 2", "set 3", "set 3", "Set 10"}));
    EXPECT_EQ(listed[1]->id(), twinEarlier->id());
    EXPECT_EQ(storedMembers(first->id()), 2);
}

TEST_P(CollectionServiceTest, RenameAndDeleteReportFailedSavesAndKeepTheStoredState) {
    auto collection = service->create("Picks", project->id(), ids({0}));
    ASSERT_TRUE(collection);
    std::vector<QUuid> deletions;
    // Records what the signal carries, to show that a refused delete stays silent and a successful
    // one reports the id once.
    QObject::connect(service.get(), &CollectionService::deleted, [&](const QUuid& id) { deletions.push_back(id); });

    EXPECT_FALSE(service->rename(collection, " \n "));
    {
        RefusedWrites refused(view(), "collection", "UPDATE");
        // Succeeds although updates are refused: once trimmed, the name equals the present one, so
        // the call must not depend on a write.
        EXPECT_TRUE(service->rename(collection, "  Picks  "));
        EXPECT_FALSE(service->rename(collection, "Best"));
        EXPECT_EQ(collection->name(), "Picks") << "the failed name does not stay showing";
        // A change left pending after the failure would be written by the next save of this
        // context, long after the caller was told the rename had failed.
        EXPECT_FALSE(view().hasChanges());
    }
    {
        RefusedWrites refused(view(), "collection", "DELETE");
        EXPECT_FALSE(service->remove(collection));
        EXPECT_TRUE(deletions.empty());
        EXPECT_TRUE(service->collection(collection->id()));
    }
    EXPECT_TRUE(service->rename(collection, "Best"));
    // Taken before the removal, so the checks below need not ask a deleted object for its id.
    const QUuid id = collection->id();
    EXPECT_TRUE(service->remove(collection));
    EXPECT_EQ(deletions, std::vector<QUuid>{id});
    EXPECT_EQ(service->collection(id), nullptr);
}

TEST_P(CollectionServiceTest, AddingAndRemovingMedia) {
    auto collection = service->create("Picks", project->id(), ids({0, 1}));
    ASSERT_TRUE(collection);

    // Both media are members already. They count as matched, 2, yet none is reported as added, and
    // the false at the end says that no save failed.
    EXPECT_EQ(service->addMedia(ids({0, 1}), collection), (CollectionService::AddMediaResult{{}, 2, false}));
    EXPECT_EQ(service->addMedia({foreign->id(), QUuid::createUuid()}, collection),
              (CollectionService::AddMediaResult{{}, 0, false}))
        << "media of another project and unknown ids are not found";
    {
        RefusedWrites refused(view(), "collection_media", "INSERT");
        // Medium 1 is a member and medium 2 is new, so an insert is needed and refused. The result
        // still reports 2 matches, but an empty added list and the failure flag, and the live
        // collection is back to 2 members.
        const auto result = service->addMedia(ids({1, 2}), collection);
        EXPECT_EQ(result, (CollectionService::AddMediaResult{{}, 2, true}));
        EXPECT_EQ(collection->relatedCount("media"), 2u);
        EXPECT_FALSE(view().hasChanges());
    }
    // Three ids match, but medium 1 was a member before, so two are added and the store ends with
    // 2 + 2 = 4.
    const auto added = service->addMedia(ids({1, 2, 3}), collection);
    EXPECT_EQ(added.matchedCount, 3);
    // Compared as sets, so the order in which the service reports added media is left open.
    EXPECT_EQ(QSet<QUuid>(added.added.begin(), added.added.end()), QSet<QUuid>({media[2]->id(), media[3]->id()}));
    EXPECT_EQ(storedMembers(collection->id()), 4);

    EXPECT_TRUE(service->removeMedia({foreign->id()}, collection).empty());
    {
        RefusedWrites refused(view(), "collection_media", "DELETE");
        EXPECT_TRUE(service->removeMedia(ids({0}), collection).empty());
        EXPECT_EQ(collection->relatedCount("media"), 4u);
    }
    const auto removed = service->removeMedia(ids({0, 3}), collection);
    EXPECT_EQ(QSet<QUuid>(removed.begin(), removed.end()), QSet<QUuid>({media[0]->id(), media[3]->id()}));
    EXPECT_EQ(storedMembers(collection->id()), 2);

    // A collection without a project has nothing to match media against: even a known id counts as
    // unmatched, and no snapshot can be taken of it.
    auto orphan = view().insert<CollectionEntity>();
    orphan->setName("No project");
    EXPECT_EQ(service->addMedia(ids({0}), orphan), (CollectionService::AddMediaResult{{}, 0, false}));
    EXPECT_FALSE(CollectionService::Snapshot::of(*orphan));
    view().rollback();
}

TEST_P(CollectionServiceTest, AHundredThousandIdsBindAsOneParameter) {
    std::vector<QUuid> many;
    many.reserve(100'000);
    // Random ids fill all but three places. Of the three real ones, foreign belongs to the other
    // project, which leaves 2 matches in 100,000. SQLite's default limit on bound parameters is
    // far lower, so binding each id separately would fail.
    for (int i = 0; i < 100'000 - 3; ++i) many.push_back(QUuid::createUuid());
    many.push_back(media[1]->id());
    many.push_back(foreign->id());
    many.push_back(media[2]->id());

    auto collection = service->create("Huge", project->id(), many);
    ASSERT_TRUE(collection);
    EXPECT_EQ(collection->relatedCount("media"), 2u);
    const auto result = service->addMedia(many, collection);
    EXPECT_EQ(result.matchedCount, 2);
    EXPECT_TRUE(result.added.empty());
    EXPECT_EQ(service->media(many, project->id()).size(), 2u);
    EXPECT_TRUE(service->collectionsContainingAll(QSet<QUuid>(many.begin(), many.end()), project->id()).isEmpty());
}

TEST_P(CollectionServiceTest, CollectionsContainingAllOfTheMedia) {
    auto both = service->create("Both", project->id(), ids({0, 1, 2}));
    auto one = service->create("One", project->id(), ids({0}));
    auto elsewhere = service->create("Elsewhere", otherProject->id(), {foreign->id()});
    ASSERT_TRUE(both && one && elsewhere);

    const int reads = service->readCount();
    EXPECT_TRUE(service->collectionsContainingAll({}, project->id()).isEmpty());
    EXPECT_EQ(service->readCount(), reads) << "an empty set reads nothing";
    // "Both" holds media 0 to 2 and "One" holds just medium 0. Asking for 0 and 1 therefore leaves
    // "Both", while asking for 0 alone finds the two of them.
    EXPECT_EQ(service->collectionsContainingAll({media[0]->id(), media[1]->id()}, project->id()), QSet<QUuid>{both->id()});
    EXPECT_EQ(service->collectionsContainingAll({media[0]->id()}, project->id()), QSet<QUuid>({both->id(), one->id()}));
    EXPECT_TRUE(service->collectionsContainingAll({foreign->id()}, project->id()).isEmpty());
    // An id no collection holds rules out every collection; it is not skipped as unknown.
    EXPECT_TRUE(service->collectionsContainingAll({media[0]->id(), QUuid::createUuid()}, project->id()).isEmpty());
}

TEST_P(CollectionServiceTest, RestoringASnapshotAfterAnUndo) {
    const QDateTime created = QDateTime::fromSecsSinceEpoch(1'650'000'000, Qt::UTC);
    auto collection = service->create("Picks", project->id(), ids({0, 1, 2}), std::nullopt, created);
    ASSERT_TRUE(collection);
    const auto snapshot = CollectionService::Snapshot::of(*collection);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->mediaIDs.size(), 3);

    auto same = service->restore(*snapshot);
    EXPECT_EQ(same, collection) << "a collection that still exists is returned, not made twice";
    EXPECT_EQ(service->collections(project->id()).size(), 1u);

    ASSERT_TRUE(service->remove(collection));
    // One member disappears while the collection is gone. The snapshot still lists three ids, and
    // restoring must bring back the two that exist instead of failing.
    view().deleteObject(media[1]);
    view().save();
    auto restored = service->restore(*snapshot);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->id(), snapshot->id);
    EXPECT_EQ(restored->createdAt(), created);
    EXPECT_EQ(restored->name(), "Picks");
    EXPECT_EQ(CollectionService::Snapshot::of(*restored)->mediaIDs, QSet<QUuid>({media[0]->id(), media[2]->id()}));

    // The restored collection has to go first, or restore could answer with the existing one and
    // the missing project would not be put to the test.
    ASSERT_TRUE(service->remove(restored));
    view().deleteObject(project);
    view().save();
    EXPECT_EQ(service->restore(*snapshot), nullptr);
}

// The last argument names each instance after its parameter, which shows in a failure which store
// kind it came from.
INSTANTIATE_TEST_SUITE_P(Collections, CollectionServiceTest, ::testing::Values(false, true), vardel::testing::storeKind);

}  // namespace collection_service_test
}  // namespace
