// Ratings and colour labels of a window's media: one write and one undo step per action, queued
// behind batch writes, and what the selection shows.

#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"
#include "Vardel/window/window_write_queue.h"

#include <QPromise>
#include <QUndoStack>

namespace vardel {
namespace {

using test::pumpUntil;

class ProjectWindowRatingsTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        for (int i = 0; i < 30; ++i) {
            auto m = newMedia(project, "shots/" + std::to_string(i) + ".png");
            m->setRating(static_cast<std::int16_t>(i % 6));
            if (i % 3 == 0) m->setColorLabel(std::string("red"));
            media.push_back(m);
            order.push_back(m->id());
        }
        view().save();
        window = makeWindow(project->id());
        window->selection().setDisplayOrder(order);
    }
    SelectionModel& selection() { return window->selection(); }
    void selectAll() { selection().setSelectedMediaIDs(QSet<QUuid>(order.begin(), order.end())); }
    RatingsAndLabels storedValues() {
        RatingsAndLabels values;
        for (const auto& id : order) {
            auto m = stored(id);
            values.insert(id, RatingAndLabel{m->rating(), m->colorLabel()});
        }
        return values;
    }
    // A batch write that runs until the test lets it end.
    std::shared_ptr<QPromise<void>> holdBatchChain() {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        window->writeQueue().enqueueBatchWrite([gate] { return gate->future(); });
        EXPECT_TRUE(pumpUntil([&] { return window->writeQueue().batchWritesInFlight() == 1; }));
        return gate;
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<std::shared_ptr<MediaEntity>> media;
    std::vector<QUuid> order;
    std::unique_ptr<ProjectWindowState> window;
    QUndoStack undo;
};

TEST_F(ProjectWindowRatingsTest, RatingThirtyMediaIsOneStepThatUndoesAndRedoesEveryValue) {
    const RatingsAndLabels before = storedValues();
    selectAll();
    window->setRating(4, &undo);
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Set Rating"));
    EXPECT_EQ(telemetry.features, std::vector<TelemetryFeature>{TelemetryFeature::rate});
    for (const auto& [id, value] : storedValues().asKeyValueRange()) {
        EXPECT_EQ(value.rating, 4);
        EXPECT_EQ(value.colorLabel, before.value(id).colorLabel) << "labels are left alone";
    }

    // Undo selects the 30 again wherever the selection went meanwhile.
    selection().setSelectedMediaIDs({order[0]});
    undo.undo();
    EXPECT_EQ(storedValues(), before);
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>(order.begin(), order.end()));
    undo.redo();
    for (const auto& value : storedValues()) EXPECT_EQ(value.rating, 4);
    undo.undo();
    undo.redo();
    for (const auto& value : storedValues()) EXPECT_EQ(value.rating, 4);

    // The rating all targets already have leaves no step.
    window->setRating(4, &undo);
    EXPECT_EQ(undo.count(), 1);
    // Without targets nothing happens at all.
    selection().setSelectedMediaIDs({});
    telemetry.features.clear();
    window->setRating(2, &undo);
    EXPECT_TRUE(telemetry.features.empty());
    EXPECT_EQ(undo.count(), 1);
}

TEST_F(ProjectWindowRatingsTest, BehindABatchWriteTheStepComesAtOnceAndAnEarlyUndoWaitsForTheWrite) {
    const RatingsAndLabels before = storedValues();
    selectAll();
    auto gate = holdBatchChain();
    window->setRating(5, &undo);
    ASSERT_EQ(undo.count(), 1) << "the step exists before the write ran";
    EXPECT_EQ(storedValues(), before);
    undo.undo();
    EXPECT_EQ(storedValues(), before) << "the undo is queued behind the write";
    gate->finish();
    ASSERT_TRUE(pumpUntil([&] { return window->writeQueue().batchWritesInFlight() == 0; }));
    EXPECT_EQ(storedValues(), before) << "the write ran, then the undo restored what was before it";
    undo.redo();
    for (const auto& value : storedValues()) EXPECT_EQ(value.rating, 5);
}

TEST_F(ProjectWindowRatingsTest, ASaveThatFailsLeavesTheStoredValuesShownAndNoStep) {
    const RatingsAndLabels before = storedValues();
    selectAll();
    failMediaUpdates();
    window->setRating(1, &undo);
    EXPECT_EQ(undo.count(), 0);
    EXPECT_EQ(ProjectWindowState::ratingsAndLabels(media), before) << "the records in memory hold what is stored";
    EXPECT_EQ(storedValues(), before);

    // Queued behind a batch write, the failed write withdraws the step it registered.
    auto gate = holdBatchChain();
    window->setColorLabel(std::string("blue"), &undo);
    EXPECT_EQ(undo.count(), 1);
    gate->finish();
    ASSERT_TRUE(pumpUntil([&] { return window->writeQueue().batchWritesInFlight() == 0; }));
    EXPECT_EQ(undo.count(), 0);
    EXPECT_EQ(storedValues(), before);
    allowMediaUpdates();
}

// Ratings and labels that cannot be stored are told, once per window, through the window's alert.
TEST_F(ProjectWindowRatingsTest, FailedSavesAreToldOncePerWindow) {
    const RatingsAndLabels before = storedValues();
    selectAll();
    failMediaUpdates();
    window->setRating(2, &undo);
    ASSERT_TRUE(window->activeAlert().has_value());
    const auto* alert = window->activeAlert()->as<AppAlert::ChangesNotSaved>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->reason.kind(), FileFailureReason::Kind::saveFailed);
    window->setActiveAlert(std::nullopt);
    window->setColorLabel(std::string("red"), &undo);
    window->setRating(4, &undo);
    EXPECT_FALSE(window->activeAlert().has_value());
    EXPECT_EQ(window->queuedAlertCount(), 0u);
    EXPECT_EQ(ProjectWindowState::ratingsAndLabels(media), before);
    EXPECT_EQ(storedValues(), before);
    allowMediaUpdates();
    window->setRating(3, &undo);
    for (const auto& value : storedValues()) EXPECT_EQ(value.rating, 3);
}

TEST_F(ProjectWindowRatingsTest, LabelsAndWhatTheSelectionShows) {
    // Two media per case: their labels, and the label the selection shows.
    struct Case {
        std::optional<std::string> first, second;
        std::optional<ColorLabel> shown;
    };
    const Case cases[] = {
        {"red", "blue", std::nullopt},
        {"red", "red", ColorLabel::red},
        {std::nullopt, std::nullopt, std::nullopt},
        {"red", std::nullopt, std::nullopt},
        {"mauve", "mauve", std::nullopt},
    };
    for (const auto& c : cases) {
        media[1]->setColorLabel(c.first);
        media[2]->setColorLabel(c.second);
        view().save();
        drain();  // the library's change feed drops the cached answer
        selection().setSelectedMediaIDs({order[1], order[2]});
        EXPECT_EQ(window->selectionColorLabel(), c.shown) << c.first.value_or("-") << " " << c.second.value_or("-");
    }

    // Removing the label stores no label, not an empty one.
    selection().setSelectedMediaIDs({order[0]});
    window->setColorLabel(std::nullopt, &undo);
    EXPECT_EQ(stored(order[0])->colorLabel(), std::nullopt);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Set Color Label"));
    undo.undo();
    EXPECT_EQ(media[0]->colorLabel(), std::optional<std::string>("red")) << "in memory";
    EXPECT_EQ(stored(order[0])->colorLabel(), std::optional<std::string>("red"));

    // Ratings: the same for both, mixed, one.
    media[4]->setRating(3);
    media[5]->setRating(3);
    view().save();
    drain();
    selection().setSelectedMediaIDs({order[4], order[5]});
    EXPECT_EQ(window->selectionRating(), std::optional<std::int16_t>(3));
    selection().setSelectedMediaIDs({order[4], order[6]});
    EXPECT_EQ(window->selectionRating(), std::nullopt);
    selection().setSelectedMediaIDs({});
    EXPECT_EQ(window->selectionRating(), std::nullopt);
}

TEST_F(ProjectWindowRatingsTest, AFocusedCompareTileIsTheOnlyTarget) {
    // Three media in the compare view, the focus on the second.
    selection().performBatch([&] {
        selection().setSelectedMedia(media[0]);
        selection().setSelectedMediaIDs({order[0], order[1], order[2]});
    });
    window->setFocusedCompareTileID(order[1]);
    EXPECT_EQ(window->selectionRating(), media[1]->rating());
    window->setRating(5, &undo);
    EXPECT_EQ(stored(order[1])->rating(), 5);
    EXPECT_EQ(stored(order[0])->rating(), 0);
    EXPECT_EQ(stored(order[2])->rating(), 2);

    // A tile's own change passes no feature: none is recorded.
    telemetry.features.clear();
    window->changeRatingsAndLabels({media[2]}, QStringLiteral("Set Rating"), &undo, std::nullopt,
                                   [](MediaEntity& m) { m.setRating(1); });
    EXPECT_TRUE(telemetry.features.empty());
    EXPECT_EQ(stored(order[2])->rating(), 1);
    EXPECT_EQ(undo.count(), 2);
}

}  // namespace
}  // namespace vardel
