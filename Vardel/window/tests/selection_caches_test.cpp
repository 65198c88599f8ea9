// The selection's cached answers over the real media service and its change feed.

#include "Vardel/window/selection_caches.h"

#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::SignalCount;

class SelectionCachesTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        for (int i = 0; i < 4; ++i) media.push_back(newMedia(project, "m" + std::to_string(i) + ".png", "prompt"));
        media[0]->setRating(3);
        media[1]->setRating(5);
        media[1]->setColorLabel(std::string("red"));
        view().save();
        caches = std::make_unique<SelectionCaches>(mediaService(), selection);
    }
    QUuid id(int i) const { return media[static_cast<std::size_t>(i)]->id(); }
    MediaChange change(QSet<QUuid> ids, std::set<std::string> keys, bool unknown = false, bool insertions = false) {
        return MediaChange{std::move(ids), std::move(keys), unknown, insertions};
    }
    void fillAll() {
        caches->ratings({id(0), id(1)});
        caches->colorLabels({id(0), id(1)});
        caches->hasEdits({id(0), id(1)});
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<std::shared_ptr<MediaEntity>> media;
    SelectionModel selection{clock};
    std::unique_ptr<SelectionCaches> caches;
};

TEST_F(SelectionCachesTest, AnswersAreAskedOncePerSetOfIds) {
    EXPECT_EQ(caches->ratings({id(0), id(1)}), (std::set<std::int16_t>{3, 5}));
    // The same set again is answered from the cache: an unsaved change, which the media service
    // would read from memory, is not seen.
    media[0]->setRating(1);
    EXPECT_EQ(caches->ratings({id(0), id(1)}), (std::set<std::int16_t>{3, 5}));
    view().rollback();
    EXPECT_EQ(caches->ratings({id(1)}), std::set<std::int16_t>{5}) << "another set replaces the answer";
    EXPECT_EQ(caches->ratingCache()->ids, QSet<QUuid>{id(1)});
    EXPECT_EQ(caches->colorLabels({id(0), id(1)}),
              (std::set<std::optional<std::string>>{std::nullopt, std::string("red")}))
        << "an unlabelled record contributes none";
    EXPECT_FALSE(caches->hasEdits({id(0), id(1)}));
    EXPECT_TRUE(caches->ratings({}).empty());
    EXPECT_TRUE(caches->ratingCache() && caches->ratingCache()->ids.isEmpty()) << "an empty set is cached too";
}

TEST_F(SelectionCachesTest, WhichChangesDropWhichAnswers) {
    struct Case {
        const char* what;
        MediaChange change;
        bool ratings, labels, edits;  // kept
        int announcements;
    };
    const QUuid outside = id(3);
    const Case cases[] = {
        {"tags of a selected record", change({id(0)}, {"tags"}), true, true, true, 0},
        {"a rating outside the cached records", change({outside}, {"rating"}), true, true, true, 0},
        {"a rating of a cached record", change({id(0)}, {"rating"}), false, true, true, 1},
        {"a colour label of a cached record", change({id(1)}, {"colorLabel"}), true, false, true, 1},
        {"insertions without records", change({}, {}, false, true), false, false, false, 3},
        {"unknown keys", change({outside}, {}, true), true, true, true, 0},
        {"unknown keys of a cached record", change({id(1)}, {}, true), false, false, false, 3},
        {"a prompt of a cached record", change({id(0)}, {"prompt"}), true, true, false, 1},
        {"edit marks outside", change({outside}, {"editedFields"}), true, true, true, 0},
        {"the rating and the label of one record", change({id(1)}, {"rating", "colorLabel"}), false, false, true, 2},
    };
    for (const auto& c : cases) {
        fillAll();
        SignalCount shown(caches.get(), &SelectionCaches::shownChange);
        caches->invalidate(c.change);
        EXPECT_EQ(caches->ratingCache().has_value(), c.ratings) << c.what;
        EXPECT_EQ(caches->colorLabelCache().has_value(), c.labels) << c.what;
        EXPECT_EQ(caches->editsCache().has_value(), c.edits) << c.what;
        EXPECT_EQ(shown.count, c.announcements) << c.what;
        QObject::disconnect(caches.get(), &SelectionCaches::shownChange, nullptr, nullptr);
    }
}

TEST_F(SelectionCachesTest, EditsOfTheOpenRecordAreNoticedBeforeAnyQuestion) {
    SignalCount shown(caches.get(), &SelectionCaches::shownChange);
    caches->invalidate(change({id(2)}, {"prompt"}));
    EXPECT_EQ(shown.take(), 0) << "nothing is watched";
    selection.setOpenMedia(media[2]);
    caches->invalidate(change({id(2)}, {"prompt"}));
    EXPECT_EQ(shown.take(), 1);
    caches->invalidate(change({id(1)}, {"hasUserEdits"}));
    EXPECT_EQ(shown.take(), 0);
}

TEST_F(SelectionCachesTest, ARatingWrittenElsewhereDropsTheAnswerAndAnnouncesIt) {
    EXPECT_EQ(caches->ratings({id(0)}), std::set<std::int16_t>{3});
    SignalCount shown(caches.get(), &SelectionCaches::shownChange);
    auto background = mediaService().context().store().newBackgroundContext();
    auto record = std::static_pointer_cast<MediaEntity>(background->objectWithId(MediaEntity::entityName, id(0)));
    ASSERT_TRUE(record);
    record->setRating(4);
    background->save();
    ASSERT_TRUE(test::pumpUntil([&] { return shown.count > 0; }));
    EXPECT_FALSE(caches->ratingCache());
    EXPECT_EQ(caches->ratings({id(0)}), std::set<std::int16_t>{4});
}

TEST_F(SelectionCachesTest, TheGenerationTargetIsALiveRecordOfTheProject) {
    EXPECT_EQ(caches->generationTarget(id(0), project->id()), media[0]);
    const auto reads = mediaService().recordFetchCount();
    EXPECT_EQ(caches->generationTarget(id(0), project->id()), media[0]);
    EXPECT_EQ(mediaService().recordFetchCount(), reads) << "answered from the cache";
    EXPECT_FALSE(caches->generationTarget(id(0), QUuid::createUuid())) << "another project";
    EXPECT_FALSE(caches->generationTarget(QUuid::createUuid(), project->id()));

    caches->generationTarget(id(1), project->id());
    view().deleteObject(media[1]);
    view().save();
    EXPECT_FALSE(caches->generationTarget(id(1), project->id())) << "a deleted record is fetched again and gone";
}

}  // namespace
}  // namespace vardel
