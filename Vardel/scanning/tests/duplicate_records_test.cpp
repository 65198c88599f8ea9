/*
 * Checks the test for repeated paths and the merging of records that share one path. The merge
 * test stores three records of one path and one of another, lets go of that context, merges in a
 * second context and reads the outcome through a third, so the last checks see what was saved and
 * not objects still in memory. It does this for each of the six orders of the three records. The
 * thumbnail hook only records ids, and is read after the global thread pool has gone idle.
 */
#include "Vardel/scanning/duplicate_records.h"

#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/tag_entity.h"

#include "Vardel/scanning/tests/scan_fixture.h"

#include <QThreadPool>

#include <algorithm>
#include <array>
#include <mutex>

using namespace vardel;

namespace {
namespace duplicate_records_test {

// Removals may arrive on a pool thread while the test reads, so the mutex guards the list and
// taken() hands out a copy made under it.
class RecordingThumbnails : public ThumbnailHooks {
public:
    void removeThumbnail(const QUuid& id) override {
        std::lock_guard lock(mutex);
        removed.push_back(id);
    }
    bool rekeyThumbnail(const QUuid&, const std::string&, const std::string&) override { return false; }
    std::vector<QUuid> taken() {
        std::lock_guard lock(mutex);
        return removed;
    }
    std::mutex mutex;
    std::vector<QUuid> removed;
};

class DuplicateRecordsTest : public vardel::testing::ScanTest {};

TEST(ContainsDuplicatePathsTest, CountsDistinctPaths) {
    auto snapshot = [](std::initializer_list<const char*> paths) {
        std::vector<ExistingImageSnapshot> records;
        for (const char* p : paths) {
            ExistingImageSnapshot s;
            s.relativePath = p;
            records.push_back(s);
        }
        return records;
    };
    EXPECT_FALSE(containsDuplicatePaths({}));
    // Letter case and folder both count: these are three different paths.
    EXPECT_FALSE(containsDuplicatePaths(snapshot({"a.png", "A.png", "b/a.png"})));
    // The two equal paths are not neighbours, so comparing each path with the next one alone would
    // miss them.
    EXPECT_TRUE(containsDuplicatePaths(snapshot({"a.png", "u.png", "a.png"})));
}

// Three records of one path: rated 5; rated 3 with a colour label; rated 5 with two tags. The
// library's rule keeps the third. Merging the label of the second into the first before the third
// is met must not change that, whatever order the records are stored in.
TEST_F(DuplicateRecordsTest, TheSameRecordSurvivesInEveryOrderAndTakesInTheOthersValues) {
    // next_permutation returns false on wrapping round to the sorted order, so the loop must start
    // sorted to visit all six.
    std::array<int, 3> order{0, 1, 2};
    do {
        // Each pass makes its own project in the same store; the later queries go by project id,
        // so records of earlier passes do not count.
        auto context = store->newBackgroundContext();
        auto project = context->insert<ProjectEntity>();
        project->setName("Order");
        auto a = context->insert<TagEntity>(), b = context->insert<TagEntity>();
        a->setName("castle");
        b->setName("dusk");
        std::array<std::shared_ptr<MediaEntity>, 3> made;
        for (int which : order) {
            MediaMetadata m;
            m.relativePath = "set/a.png";
            m.mediaType = "image";
            auto record = context->insert<MediaEntity>();
            record->apply(m);
            record->setProject(project);
            // Records 0 and 2 tie at rating 5, so the rating alone cannot settle which one is
            // kept.
            if (which == 0) record->setRating(5);
            if (which == 1) {
                record->setRating(3);
                record->setColorLabel("red");
            }
            if (which == 2) {
                record->setRating(5);
                record->addTagsObject(a);
                record->addTagsObject(b);
            }
            // Filed by role, not by time of insertion: with the order 2, 0, 1 the record inserted
            // first still lands in made[2], the expected keeper.
            made[static_cast<std::size_t>(which)] = record;
        }
        // A path with a single record must come through as well, which makes two entries in the
        // map.
        MediaMetadata single;
        single.relativePath = "set/b.png";
        auto unique = context->insert<MediaEntity>();
        unique->apply(single);
        unique->setProject(project);
        context->save();
        // The ids are copied out now because the records are released before the merge runs.
        const QUuid expectedKeeper = made[2]->id();
        const std::set<QUuid> expectedRemoved{made[0]->id(), made[1]->id()};
        const QUuid projectID = project->id();
        made = {};
        context.reset();

        auto thumbnails = std::make_shared<RecordingThumbnails>();
        auto work = store->newBackgroundContext();
        const auto map = deduplicatedRecords(projectID, *work, thumbnails);
        const std::string label = "order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]);
        ASSERT_EQ(map.size(), 2u) << label;
        const auto& keeper = map.at("set/a.png");
        EXPECT_EQ(keeper->id(), expectedKeeper) << label;
        EXPECT_EQ(keeper->rating(), 5) << label;
        EXPECT_EQ(keeper->colorLabel(), "red") << label;
        EXPECT_EQ(keeper->relatedCount("tags"), 2u) << label;

        // Saved: a fresh context sees one record per path, with the merged values.
        auto check = store->newBackgroundContext();
        FetchRequest request;
        request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(projectID));
        const auto stored = check->fetch<MediaEntity>(request);
        ASSERT_EQ(stored.size(), 2u) << label;
        for (const auto& r : stored) {
            if (r->relativePath() == "set/a.png") {
                EXPECT_EQ(r->colorLabel(), "red") << label;
            }
        }

        // The losers' thumbnails go once the deletion is saved.
        QThreadPool::globalInstance()->waitForDone();
        const auto removed = thumbnails->taken();
        EXPECT_EQ(std::set<QUuid>(removed.begin(), removed.end()), expectedRemoved) << label;
    } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace duplicate_records_test
}  // namespace
