// The selection of a project window over records of a real store.

#include "Vardel/window/selection_model.h"

#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::SignalCount;

class SelectionModelTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        for (int i = 0; i < 6; ++i) records.push_back(newMedia(project, "m" + std::to_string(i) + ".png"));
        view().save();
        for (const auto& r : records) order.push_back(r->id());
        selection = std::make_unique<SelectionModel>(clock);
        ObjectContext* context = &view();
        selection->setMediaResolver([context](const QUuid& id) {
            return std::static_pointer_cast<MediaEntity>(context->objectWithId(MediaEntity::entityName, id));
        });
        selection->setDisplayOrder(order);
    }
    const QUuid& id(int i) const { return order[static_cast<std::size_t>(i)]; }

    std::shared_ptr<ProjectEntity> project;
    std::vector<std::shared_ptr<MediaEntity>> records;
    std::vector<QUuid> order;
    std::unique_ptr<SelectionModel> selection;
};

TEST_F(SelectionModelTest, ABatchAnnouncesOnceAtItsOutermostEnd) {
    SignalCount shown(selection.get(), &SelectionModel::shownChange);
    selection->performBatch([&] {
        selection->setSelectedMediaIDs({id(0)});
        selection->performBatch([&] { selection->setSelectedMedia(records[1]); });
        EXPECT_EQ(shown.count, 0) << "nothing is announced inside the batch";
        selection->setDisplayOrder(order);
    });
    EXPECT_EQ(shown.take(), 1);

    selection->performBatch([&] { selection->setSelectionAnchorID(id(2)); });
    EXPECT_EQ(shown.take(), 0) << "a batch that assigns nothing published announces nothing";

    // Outside a batch every assignment announces, an equal value included.
    selection->setSelectedMediaIDs(selection->selectedMediaIDs());
    selection->setDisplayOrder(order);
    EXPECT_EQ(shown.take(), 2);
    // select() is one batch: one announcement for the open media and the ids.
    selection->select(id(3), records[3]);
    EXPECT_EQ(shown.take(), 1);
}

TEST_F(SelectionModelTest, KeyboardStepsSettleOnceAfterTheyPauseAndAClickSettlesAtOnce) {
    SignalCount settled(selection.get(), &SelectionModel::settledChange);
    selection->navigate(id(0));
    clock->advance(std::chrono::milliseconds(50));
    selection->navigate(id(1));
    clock->advance(std::chrono::milliseconds(50));
    selection->navigate(id(2));
    EXPECT_EQ(settled.count, 0);
    EXPECT_TRUE(selection->settledSelectedMediaIDs().isEmpty());
    clock->advance(std::chrono::milliseconds(99));
    EXPECT_EQ(settled.count, 0) << "the settle waits 100 ms after the last step";
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(settled.take(), 1);
    EXPECT_EQ(selection->settledSelectedMediaIDs(), QSet<QUuid>{id(2)});

    selection->navigate(id(3));
    clock->advance(std::chrono::milliseconds(50));
    selection->select(id(4));
    EXPECT_EQ(settled.take(), 1) << "a click settles at once";
    EXPECT_EQ(selection->settledSelectedMediaIDs(), QSet<QUuid>{id(4)});
    EXPECT_FALSE(selection->isSettlePending()) << "and cancels the step's settle";
    clock->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(settled.count, 0);
}

TEST_F(SelectionModelTest, TheOpenMediaArgumentKeepsReplacesOrCloses) {
    std::vector<std::pair<std::shared_ptr<MediaEntity>, std::shared_ptr<MediaEntity>>> changes;
    selection->setOnSelectedMediaChange([&](const auto& before, const auto& after) { changes.emplace_back(before, after); });
    selection->select(id(0), records[0]);
    selection->select(id(1));
    EXPECT_EQ(selection->selectedMedia(), records[0]) << "a grid click keeps the open media";
    selection->select(id(2), nullptr);
    EXPECT_EQ(selection->selectedMedia(), nullptr);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].second, records[0]);
    EXPECT_EQ(changes[1].first, records[0]);
    EXPECT_EQ(changes[1].second, nullptr);
    EXPECT_EQ(selection->selectionAnchorID(), id(2));
}

TEST_F(SelectionModelTest, EmptyingTheIdsByAnyPathDropsTheAnchor) {
    selection->select(id(1));
    selection->clearSelection();
    EXPECT_FALSE(selection->selectionAnchorID());
    selection->select(id(1));
    selection->setSelectedMediaIDs({});
    EXPECT_FALSE(selection->selectionAnchorID());
    selection->select(id(1));
    selection->pruneSelection({id(0)});
    EXPECT_TRUE(selection->selectedMediaIDs().isEmpty());
    EXPECT_FALSE(selection->selectionAnchorID());
}

TEST_F(SelectionModelTest, PruningMovesAHiddenAnchorAndKeepsTheOpenMedia) {
    selection->performBatch([&] {
        selection->setSelectionAnchorID(id(1));
        selection->setSelectedMedia(records[1]);
        selection->setSelectedMediaIDs({id(1), id(2), id(3)});
    });
    SignalCount shown(selection.get(), &SelectionModel::shownChange);
    selection->pruneSelection(order, QSet<QUuid>{id(2), id(3), id(4)});
    EXPECT_EQ(selection->selectedMediaIDs(), (QSet<QUuid>{id(2), id(3)}));
    EXPECT_EQ(selection->selectionAnchorID(), id(2));
    EXPECT_EQ(selection->selectedMedia(), records[1]);
    EXPECT_EQ(shown.take(), 1);
    selection->pruneSelection(order, QSet<QUuid>{id(2), id(3)});
    EXPECT_EQ(shown.take(), 0) << "nothing is assigned when everything selected is shown";
}

TEST_F(SelectionModelTest, RemovingOneIdFromACompareSelection) {
    selection->select(id(4), records[4]);
    EXPECT_FALSE(selection->removeFromSelection(id(4))) << "a one-item selection stays";
    selection->performBatch([&] {
        selection->setSelectionAnchorID(id(4));
        selection->setSelectedMedia(records[4]);
        selection->setSelectedMediaIDs({id(1), id(3), id(4)});
    });
    EXPECT_FALSE(selection->removeFromSelection(id(5)));
    EXPECT_TRUE(selection->removeFromSelection(id(4)));
    EXPECT_EQ(selection->selectedMedia(), records[1]) << "the first remaining item in display order opens";
    EXPECT_EQ(selection->selectionAnchorID(), id(1));
    EXPECT_EQ(selection->selectedMediaIDs(), (QSet<QUuid>{id(1), id(3)}));
    EXPECT_TRUE(selection->removeFromSelection(id(3)));
    EXPECT_EQ(selection->selectedMedia(), records[1]) << "removing another id keeps the open media";
    EXPECT_EQ(selection->selectionAnchorID(), id(1));
}

TEST_F(SelectionModelTest, RangeAndToggleReadTheAnchorOrTheOpenMedia) {
    EXPECT_FALSE(selection->rangeIDs(id(2), order)) << "no anchor and no open media";
    selection->setOpenMedia(records[5]);
    selection->setSelectionAnchorID(std::nullopt);
    EXPECT_EQ(selection->rangeIDs(id(3), order), (QSet<QUuid>{id(3), id(4), id(5)}));
    selection->select(id(1));
    EXPECT_EQ(selection->rangeIDs(id(2), order), (QSet<QUuid>{id(1), id(2)}));
    const auto toggle = selection->toggledSelection(id(1), order);
    EXPECT_TRUE(toggle.ids.isEmpty());
    EXPECT_FALSE(toggle.anchor);
    EXPECT_EQ(selection->selectedMediaIDs(), QSet<QUuid>{id(1)}) << "toggling computes, it does not apply";
}

TEST_F(SelectionModelTest, RecordsInDisplayOrderFirstAndAfterRemoval) {
    const QUuid unknown = QUuid::createUuid();
    selection->setDisplayOrder({id(3), id(1), id(3), id(0)});
    EXPECT_EQ(selection->displayPosition(id(3)), 0u) << "a repeated id reports its first position";
    EXPECT_EQ(selection->displayPosition(id(0)), 3u);
    EXPECT_FALSE(selection->displayPosition(id(5)));

    selection->setSelectedMediaIDs({id(0), id(1), id(3), id(5), unknown});
    EXPECT_EQ(selection->firstSelectedMedia(), records[3]);
    const auto inOrder = selection->selectedMediaInDisplayOrder();
    ASSERT_EQ(inOrder.size(), 4u) << "an id without a record is left out, a repeated one counted once";
    EXPECT_EQ(inOrder[0], records[3]);
    EXPECT_EQ(inOrder[1], records[1]);
    EXPECT_EQ(inOrder[2], records[0]);
    EXPECT_EQ(inOrder[3], records[5]);

    selection->setSelectedMediaIDs({id(5)});
    EXPECT_EQ(selection->firstSelectedMedia(), records[5]) << "an id outside the order still answers";
    EXPECT_EQ(selection->mediaAfterRemoving({id(1)}), records[3]);
    EXPECT_EQ(selection->mediaAfterRemoving({id(3), id(1), id(0)}), nullptr);
}

TEST_F(SelectionModelTest, TheFirstSelectedRecordIsComputedOncePerSelectionAndOrder) {
    int lookups = 0;
    ObjectContext* context = &view();
    selection->setMediaResolver([&, context](const QUuid& i) {
        ++lookups;
        return std::static_pointer_cast<MediaEntity>(context->objectWithId(MediaEntity::entityName, i));
    });
    selection->setSelectedMediaIDs({id(2), id(4)});
    EXPECT_EQ(selection->firstSelectedMedia(), records[2]);
    EXPECT_EQ(selection->firstSelectedMedia(), records[2]);
    EXPECT_EQ(lookups, 1);
    selection->setDisplayOrder({id(4), id(2)});
    EXPECT_EQ(selection->firstSelectedMedia(), records[4]);
    EXPECT_EQ(lookups, 2);
}

TEST_F(SelectionModelTest, ADeletedOpenRecordIsSettledAgain) {
    selection->setOpenMedia(records[2]);
    SignalCount settled(selection.get(), &SelectionModel::settledChange);
    view().deleteObject(records[2]);
    view().save();
    ASSERT_FALSE(isLive(records[2].get()));
    selection->setSelectedMediaIDs(selection->selectedMediaIDs());
    EXPECT_EQ(settled.take(), 1) << "the readers of the settled record are told once more";
    EXPECT_EQ(selection->settledSelectedMedia(), records[2]);
}

}  // namespace
}  // namespace vardel
