/*
 * Checks how DuplicateService finds media of one project that share a file hash, picks the copy to
 * keep and merges the user's values into it. The search runs in two stages: duplicateHashes yields
 * the shared hashes, and groups turns such a set into ordered member lists, checking again that at
 * least two copies remain. Choosing a keeper and merging work directly on the entities passed in,
 * so those tests mostly use unsaved records. The fixture supplies two projects, which lets the
 * tests show that copies are counted within a project and not across them.
 */
#include "Vardel/library/duplicate_service.h"

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/library/tests/project_service_test_support.h"
#include "Vardel/store/tests/store_fixture.h"

#include <gtest/gtest.h>

using namespace vardel;
using vardel::test::waitFor;

namespace {
namespace duplicate_service_test {

class DuplicateServiceTest : public vardel::testing::StoreTest {
protected:
    // The projects are inserted but not saved; a test that reads from the store has to save first.
    void SetUp() override {
        StoreTest::SetUp();
        service = std::make_unique<DuplicateService>(store->viewContext());
        project = view().insert<ProjectEntity>();
        project->setName("Renders");
        other = view().insert<ProjectEntity>();
        other->setName("Other");
    }

    ObjectContext& view() { return store->viewContext(); }

    // Without an owner the medium goes to the main project. A hash of nullopt and an empty string
    // are different inputs, and the tests use both to stand for "no hash".
    std::shared_ptr<MediaEntity> media(const std::string& path, std::optional<std::string> hash,
                                       const std::shared_ptr<ProjectEntity>& owner = nullptr) {
        auto m = newMedia(view(), path, owner ? owner : project);
        m->setFileHash(std::move(hash));
        return m;
    }

    static std::vector<std::string> paths(const DuplicateService::DuplicateGroup& group) {
        std::vector<std::string> out;
        for (const auto& m : group.members) out.push_back(m.media->relativePath());
        return out;
    }

    std::unique_ptr<DuplicateService> service;
    std::shared_ptr<ProjectEntity> project, other;
};

TEST_P(DuplicateServiceTest, GroupsOfSharedHashesLargestFirstWithMembersInPathOrder) {
    media("c/3.png", "aaa");
    media("a/1.png", "aaa");
    media("b/2.png", "aaa");
    media("z.png", "bbb");
    media("y.png", "bbb");
    media("single.png", "ccc");
    // Two records without a hash and two with an empty one would each look like a pair if missing
    // hashes were compared like real ones.
    for (const char* path : {"n1.png", "n2.png"}) media(path, std::nullopt);
    for (const char* path : {"e1.png", "e2.png"}) media(path, std::string());
    // "ccc" now occurs twice in the store but once in each project, so it must not count as
    // shared.
    media("elsewhere.png", "ccc", other);
    view().save();

    const std::set<std::string> expected{"aaa", "bbb"};
    EXPECT_EQ(service->duplicateHashes(project->id()), expected);
    // This overload takes the store instead of a context and returns a future, so the result is
    // read after waitFor has succeeded.
    auto async = DuplicateService::duplicateHashes(project->id(), store);
    ASSERT_TRUE(waitFor(async));
    EXPECT_EQ(async.result(), expected);
    auto unknown = DuplicateService::duplicateHashes(QUuid::createUuid(), store);
    ASSERT_TRUE(waitFor(unknown));
    EXPECT_TRUE(unknown.result().empty());

    const auto groups = service->groups(project->id(), expected);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].hash, "aaa");
    // Members come back by path, although c/3.png was inserted first. The group of three stands
    // before the group of two.
    EXPECT_EQ(paths(groups[0]), (std::vector<std::string>{"a/1.png", "b/2.png", "c/3.png"}));
    EXPECT_EQ(groups[0].members[0].id, groups[0].members[0].media->id());
    EXPECT_EQ(paths(groups[1]), (std::vector<std::string>{"y.png", "z.png"}));
    EXPECT_TRUE(service->groups(project->id(), {}).empty());
    EXPECT_TRUE(service->groups(project->id(), {"ccc"}).empty()) << "one copy in this project is no group";
}

TEST_P(DuplicateServiceTest, UnsavedHashesCountAndVanishedCopiesMakeNoGroup) {
    media("1.png", "aaa");
    auto second = media("2.png", std::nullopt);
    media("3.png", "bbb");
    auto fourth = media("4.png", "bbb");
    view().save();
    EXPECT_EQ(service->duplicateHashes(project->id()), std::set<std::string>{"bbb"});

    second->setFileHash("aaa");
    fourth->setFileHash(std::string());
    // With the unsaved edits, "aaa" is on records 1 and 2 while "bbb" is left on record 3 alone.
    // storeDuplicateHashes reads the saved rows instead, where "bbb" is still the pair, so the two
    // answers differ until the save below.
    EXPECT_EQ(service->duplicateHashes(project->id()), std::set<std::string>{"aaa"}) << "what the records hold now";
    EXPECT_EQ(DuplicateService::storeDuplicateHashes(view(), project->id()), std::set<std::string>{"bbb"});
    view().save();

    // Kept from before the deletion, so the set is out of date when groups receives it. One copy
    // of "aaa" is left, and one copy makes no group.
    const auto hashes = service->duplicateHashes(project->id());
    view().deleteObject(second);
    view().save();
    EXPECT_TRUE(service->groups(project->id(), hashes).empty());
}

TEST_P(DuplicateServiceTest, TheKeepRule) {
    // Builds two records alike in hash and creation time, then applies the setters. They run last
    // so that a case can override the shared time, and whatever they change is the one thing that
    // can decide, apart from the random ids.
    const auto pair = [&](auto setA, auto setB) {
        auto a = media("a.png", "h");
        auto b = media("b.png", "h");
        a->setCreatedAt(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
        b->setCreatedAt(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
        setA(*a);
        setB(*b);
        return std::pair{a, b};
    };
    const auto none = [](MediaEntity&) {};
    {
        auto [a, b] = pair([](MediaEntity& m) { m.setRating(3); }, [](MediaEntity& m) { m.setRating(5); });
        EXPECT_EQ(DuplicateService::preferredKeeper(a, b), b);
    }
    {
        auto [a, b] = pair([](MediaEntity& m) { m.setColorLabel("red"); }, none);
        EXPECT_EQ(DuplicateService::preferredKeeper(a, b), a);
        // Swapping the arguments must not change the answer; otherwise the copy kept would depend
        // on the order of the list.
        EXPECT_EQ(DuplicateService::preferredKeeper(b, a), a);
    }
    {
        // A label text that is none of the five counts as no label; the tags decide.
        auto [a, b] = pair([](MediaEntity& m) { m.setColorLabel("Red"); }, none);
        auto tag = view().insert<TagEntity>();
        tag->setName("keep");
        b->addTagsObject(tag);
        // Had "Red" counted as a label, a would have won as in the case before. One tag against
        // none makes it b.
        EXPECT_EQ(DuplicateService::preferredKeeper(a, b), b);
    }
    {
        auto [a, b] = pair(none, [](MediaEntity& m) {
            m.setCreatedAt(QDateTime::fromSecsSinceEpoch(1'700'000'001, Qt::UTC));
        });
        // With rating, label and tags equal, the copy created later wins, here by a single second.
        EXPECT_EQ(DuplicateService::preferredKeeper(a, b), b);
        EXPECT_EQ(DuplicateService::preferredKeeper(b, a), b);
    }
    {
        auto [a, b] = pair(none, none);
        // When everything else ties, the smaller id in upper-case text wins. Ids are random, so
        // the expected winner is worked out here rather than fixed.
        const bool aFirst = a->id().toString().toUpper() < b->id().toString().toUpper();
        EXPECT_EQ(DuplicateService::preferredKeeper(a, b), aFirst ? a : b);
        EXPECT_EQ(DuplicateService::preferredKeeper(b, a), aFirst ? a : b);
        EXPECT_EQ(DuplicateService::keeper({a}), a);
        EXPECT_EQ(DuplicateService::keeper({}), nullptr);
        auto best = media("best.png", "h");
        best->setRating(1);
        // The best copy sits in the middle, so neither taking the first nor the last element would
        // pass. A rating of 1 is enough to beat two unrated copies.
        EXPECT_EQ(DuplicateService::keeper({a, best, b}), best);
    }
}

TEST_P(DuplicateServiceTest, TheKeeperTakesInTheUserValuesOfTheOther) {
    auto tag = [&](const char* name) {
        auto t = view().insert<TagEntity>();
        t->setName(name);
        return t;
    };
    auto shared = tag("castle"), night = tag("night");
    auto album = view().insert<CollectionEntity>();
    album->setName("Album");
    auto keeper = media("a.png", "h");
    auto loser = media("a.png", "h");
    keeper->setRating(2);
    keeper->addTagsObject(shared);
    loser->setRating(4);
    loser->setColorLabel("green");
    loser->addTagsObject(shared);
    loser->addTagsObject(night);
    loser->addRelated("collections", album);
    // The first argument is the one changed. It takes the higher rating, 4 over 2, fills its empty
    // label with "green" and gains the tag and the collection it lacked.
    DuplicateService::mergeUserValues(*keeper, *loser);
    EXPECT_EQ(keeper->rating(), 4);
    EXPECT_EQ(keeper->colorLabel(), "green");
    EXPECT_EQ(keeper->relatedCount("tags"), 2u) << "a tag both carry is not added twice";
    EXPECT_EQ(keeper->relatedCount("collections"), 1u);
    // The search text has to follow the merged tags, or a search for "night" would miss the kept
    // copy. A null text counts as empty here and fails the check.
    EXPECT_NE(keeper->searchableText().value_or("").find("night"), std::string::npos);

    // The keeper's own higher rating and known label stay; an unknown label is not taken over.
    auto rated = media("b.png", "h");
    auto other = media("b.png", "h");
    rated->setRating(5);
    rated->setColorLabel("red");
    other->setRating(1);
    other->setColorLabel("purple");
    DuplicateService::mergeUserValues(*rated, *other);
    EXPECT_EQ(rated->rating(), 5);
    EXPECT_EQ(rated->colorLabel(), "red");
    auto unlabelled = media("c.png", "h");
    auto unknownLabel = media("c.png", "h");
    unknownLabel->setColorLabel("Red");
    // Labels match by exact case, so "Red" is unknown and the keeper stays without a label instead
    // of taking on a text that counts as none.
    DuplicateService::mergeUserValues(*unlabelled, *unknownLabel);
    EXPECT_FALSE(unlabelled->colorLabel().has_value());
    view().save();
}

INSTANTIATE_TEST_SUITE_P(Duplicates, DuplicateServiceTest, ::testing::Values(false, true), vardel::testing::storeKind);

}  // namespace duplicate_service_test
}  // namespace
