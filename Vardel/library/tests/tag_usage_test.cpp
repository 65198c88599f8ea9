/*
 * Compares the tag counts the store keeps for each project with counts taken afresh from the join
 * rows, after many kinds of change. A case table supplies the changes: each runs on a newly filled
 * store, and then kept and joined must give equal maps. The tag_usage table must also hold exactly
 * as many rows as there are counts, so a count that fell to zero may not linger. A second test
 * checks that asking for several tags at once counts a record carrying two of them once.
 */
#include "Vardel/store/tests/store_fixture.h"

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/library/tag_service.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace vardel;
using vardel::testing::StoreTest;

namespace {

using Counts = std::map<std::pair<QUuid, std::string>, std::int64_t>;  // (project, tag name) -> records

// The per-project tag counts as the store keeps them.
Counts kept(ObjectContext& context, const std::vector<QUuid>& projects) {
    Counts out;
    for (const auto& project : projects)
        for (const auto& tag : BrowsingQueries::tagUsage(project, context)) out[{project, tag.name}] += tag.count;
    return out;
}

// The same counts from the join rows themselves.
Counts joined(ObjectContext& context) {
    // Records without a project are left out because kept asks project by project. Grouping is by
    // tag id while the map is keyed by name, so tags of the same name are added together, as they
    // are in kept.
    auto s = context.connection().prepare(
        "SELECT m.project, t.name, COUNT(*) FROM media_tags j JOIN media m ON m.id = j.media "
        "JOIN tag t ON t.id = j.tag WHERE m.project IS NOT NULL GROUP BY m.project, t.id");
    Counts out;
    while (s.step())
        if (const auto project = uuidFromValue(s.column(0))) out[{*project, s.columnText(1)}] += s.columnInt(2);
    return out;
}

// The match is exact in case, so "cat" does not find "CAT" while both exist.
std::shared_ptr<TagEntity> tagNamed(ObjectContext& view, const std::string& name) {
    return view.fetchFirst<TagEntity>(Predicate::compare("name", CompareOp::equal, name));
}

struct Library {
    std::shared_ptr<ProjectEntity> first, second;
    std::vector<std::shared_ptr<MediaEntity>> media;  // 0-5 in the first project, 6-8 in the second
};

class TagUsageTest : public StoreTest {
protected:
    Library fill(ObjectContext& view) {
        Library l;
        l.first = view.insert<ProjectEntity>();
        l.first->setName("first");
        l.second = view.insert<ProjectEntity>();
        l.second->setName("second");
        for (int i = 0; i < 9; ++i)
            l.media.push_back(newMedia(view, "f/" + std::to_string(i) + ".png", i < 6 ? l.first : l.second));
        view.save();
        TagService tags(view);
        // Leaves the first project with cat 3, dog 1 and bird 1, and the second with cat 1 and dog
        // 2, so five counts. Record 1 carries both cat and dog; records 3 and 4 have no tag.
        tags.addTag("cat", {l.media[0], l.media[1], l.media[2], l.media[6]});
        tags.addTag("dog", {l.media[1], l.media[7], l.media[8]});
        tags.addTag("bird", {l.media[5]});
        return l;
    }
};

// Every way records gain and lose tags, leave a project or go keeps the kept counts equal to the
// join rows' counts; counts that reach zero leave no row.
TEST_P(TagUsageTest, KeptCountsFollowEveryChange) {
    using Change = std::function<void(ObjectContext&, Library&)>;
    // The name labels a failure; the function makes the change and has to save it, because the
    // counts are compared straight afterwards.
    const std::vector<std::pair<std::string, Change>> cases{
        {"nothing", [](ObjectContext&, Library&) {}},
        {"tag added",
         [](ObjectContext& v, Library& l) { TagService(v).addTag("dog", {l.media[0], l.media[6]}); }},
        {"one tagging saved by two contexts",
         [](ObjectContext& v, Library& l) {
             auto other = v.store().newBackgroundContext();
             auto media = std::static_pointer_cast<MediaEntity>(
                 other->objectWithId(MediaEntity::entityName, l.media[3]->id()));
             media->addTagsObject(std::static_pointer_cast<TagEntity>(
                 other->objectWithId(TagEntity::entityName, tagNamed(v, "cat")->id())));
             other->save();
             // Both contexts save the same pair of record and tag. Cat in the first project must
             // rise from 3 to 4, not to 5.
             l.media[3]->addTagsObject(tagNamed(v, "cat"));
             v.save();
         }},
        {"tag removed",
         [](ObjectContext& v, Library& l) {
             // Takes dog from its only two records in the second project, so that count has to
             // vanish while the first project keeps its 1.
             TagService(v).removeTag(tagNamed(v, "dog")->id(), {l.media[7], l.media[8]});
         }},
        {"record deleted",
         [](ObjectContext& v, Library& l) {
             // Record 1 carries two tags: cat falls from 3 to 2, and dog falls to zero and loses
             // its row.
             v.deleteObject(l.media[1]);
             v.save();
         }},
        {"record tagged and deleted in one save",
         [](ObjectContext& v, Library& l) {
             // The added dog must leave no trace, and the cat must be taken off once, not once for
             // the removal and again for the deletion: cat ends at 2 and dog stays at 1.
             l.media[2]->addTagsObject(tagNamed(v, "dog"));
             l.media[2]->removeTagsObject(tagNamed(v, "cat"));
             v.deleteObject(l.media[2]);
             v.save();
         }},
        {"tag deleted",
         [](ObjectContext& v, Library&) {
             v.deleteObject(tagNamed(v, "cat"));
             v.save();
         }},
        {"record moved to the other project",
         [](ObjectContext& v, Library& l) {
             // Moving records 1 and 5 empties dog and bird in the first project and raises the
             // second to cat 2, dog 3 and bird 1.
             l.media[1]->setProject(l.second);
             l.media[5]->setProject(l.second);
             v.save();
         }},
        {"record moved and tagged in one save",
         [](ObjectContext& v, Library& l) {
             // Dog was on the record before the move and bird arrives with it; both have to count
             // for the new project, giving dog 2 and bird 2 there.
             l.media[8]->setProject(l.first);
             l.media[8]->addTagsObject(tagNamed(v, "bird"));
             v.save();
         }},
        {"record left without a project",
         [](ObjectContext& v, Library& l) {
             // The record keeps its tag but belongs to no project, so cat in the first project
             // falls to 2 and nothing rises in exchange.
             l.media[0]->setProject(nullptr);
             v.save();
         }},
        {"project deleted",
         [](ObjectContext& v, Library& l) {
             v.deleteObject(l.first);
             v.save();
         }},
        {"case spellings merged",
         [](ObjectContext& v, Library& l) {
             auto other = v.insert<TagEntity>();
             other->setName("CAT");
             l.media[3]->addTagsObject(other);
             // Record 6 now carries both spellings and must count once after the merge. "cat" has
             // four records against two for "CAT" and survives, with 4 in the first project and 1
             // in the second.
             l.media[6]->addTagsObject(other);
             v.save();
             TagService::mergeCaseDuplicates(v);
             v.save();
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, change] = cases[i];
        SCOPED_TRACE(name);
        // Each case starts from a store of its own. The case number in the file name keeps a case
        // from opening the file an earlier one filled.
        store = GetParam() ? LibraryStore::openInMemory()
                           : LibraryStore::openFile(storePath().string() + "." + std::to_string(i));
        auto& view = store->viewContext();
        Library l = fill(view);
        // The ids are read before the change because one case deletes the first project.
        const std::vector<QUuid> projects{l.first->id(), l.second->id()};
        change(view, l);
        const Counts truth = joined(view);
        EXPECT_EQ(kept(view, projects), truth);
        // Counts the whole table, so it also catches rows of projects that kept did not ask about.
        EXPECT_EQ(view.connection().scalarInt("SELECT count(*) FROM tag_usage"), std::int64_t(truth.size()));
    }
}

TEST_P(TagUsageTest, AnyOfSeveralTagsCountsEachRecordOnce) {
    auto& view = store->viewContext();
    Library l = fill(view);
    const auto cat = tagNamed(view, "cat")->id();
    const auto dog = tagNamed(view, "dog")->id();
    const auto bird = tagNamed(view, "bird")->id();
    EXPECT_EQ(BrowsingQueries::mediaWithAnyTag(l.first->id(), {cat, dog}, view), 3);   // 1 carries both
    // Records 6, 7 and 8 carry one of the two tags each, so nothing overlaps here.
    EXPECT_EQ(BrowsingQueries::mediaWithAnyTag(l.second->id(), {cat, dog}, view), 3);
    EXPECT_EQ(BrowsingQueries::mediaWithAnyTag(l.second->id(), {bird}, view), 0);
    // An empty list of tags matches no record; it does not mean "no filter".
    EXPECT_EQ(BrowsingQueries::mediaWithAnyTag(l.first->id(), {}, view), 0);
}

// Bool() supplies false and true, which the case loop above reads as a store in a file and one in
// memory.
INSTANTIATE_TEST_SUITE_P(Stores, TagUsageTest, ::testing::Bool(), vardel::testing::storeKind);

}  // namespace
