#include "Vardel/window/selection_rules.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

using namespace selection_rules;

// Ids named by index, so that the cases read as positions.
struct Ids {
    explicit Ids(int n) {
        for (int i = 0; i < n; ++i) all.push_back(QUuid::createUuid());
    }
    const QUuid& operator[](int i) const { return all[static_cast<std::size_t>(i)]; }
    IdSet set(std::initializer_list<int> indices) const {
        IdSet s;
        for (int i : indices) s.insert((*this)[i]);
        return s;
    }
    Order order(std::initializer_list<int> indices) const {
        Order o;
        for (int i : indices) o.push_back((*this)[i]);
        return o;
    }
    std::vector<QUuid> all;
};

TEST(SelectionRules, Ranges) {
    const Ids id(8);
    const Order order = id.order({0, 1, 2, 3, 4, 5});
    const QUuid outside = id[7];
    struct Case {
        const char* what;
        std::optional<QUuid> from;
        QUuid target;
        Order order;
        std::optional<IdSet> expected;
    };
    const Case cases[] = {
        {"forwards", id[1], id[3], order, id.set({1, 2, 3})},
        {"backwards from position 5 to 2", id[5], id[2], order, id.set({2, 3, 4, 5})},
        {"onto itself", id[4], id[4], order, id.set({4})},
        {"no anchor", std::nullopt, id[3], order, std::nullopt},
        {"anchor outside the order", outside, id[3], order, std::nullopt},
        {"target outside the order", id[1], outside, order, std::nullopt},
        // A repeated id counts at its first position.
        {"repeated target", id[0], id[2], id.order({0, 1, 2, 3, 2}), id.set({0, 1, 2})},
        {"repeated anchor", id[2], id[4], id.order({2, 1, 3, 2, 4}), id.set({1, 2, 3, 4})},
        {"empty order", id[0], id[1], {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(range(c.from, c.target, c.order), c.expected) << c.what;
}

TEST(SelectionRules, Toggles) {
    const Ids id(5);
    const Order order = id.order({0, 1, 2, 3});
    struct Case {
        const char* what;
        IdSet selected;
        std::optional<QUuid> anchor;
        QUuid clicked;
        Toggle expected;
    };
    const Case cases[] = {
        {"the anchor leaves: the first remaining id anchors", id.set({0, 1, 2}), id[1], id[1],
         {id.set({0, 2}), id[0]}},
        {"another id leaves: the anchor stays", id.set({0, 1, 2}), id[1], id[2], {id.set({0, 1}), id[1]}},
        {"an unselected id joins and anchors", id.set({0, 1}), id[0], id[3], {id.set({0, 1, 3}), id[3]}},
        {"the last id leaves", id.set({2}), id[2], id[2], {{}, std::nullopt}},
        {"the anchor leaves, the rest not in the order", id.set({1, 4}), id[1], id[1], {id.set({4}), std::nullopt}},
        {"no anchor, an id leaves", id.set({0, 1}), std::nullopt, id[0], {id.set({1}), std::nullopt}},
        {"an id outside the order joins", id.set({0}), id[0], id[4], {id.set({0, 4}), id[4]}},
    };
    for (const auto& c : cases) EXPECT_EQ(toggled(c.selected, c.anchor, c.clicked, order), c.expected) << c.what;
}

TEST(SelectionRules, PruningToWhatIsShown) {
    const Ids id(6);
    const Order order = id.order({0, 1, 2, 3});
    struct Case {
        const char* what;
        IdSet selected;
        std::optional<QUuid> anchor;
        std::optional<IdSet> visible;
        IdSet kept;
        bool anchorMoves;
        std::optional<QUuid> anchor2;
    };
    const Case cases[] = {
        {"everything shown", id.set({1, 2}), id[1], std::nullopt, id.set({1, 2}), false, std::nullopt},
        {"the anchor hidden by a search", id.set({1, 2, 3}), id[1], id.set({2, 3}), id.set({2, 3}), true, id[2]},
        {"ids outside the order go", id.set({1, 4, 5}), id[1], std::nullopt, id.set({1}), false, std::nullopt},
        {"all hidden", id.set({4, 5}), id[4], std::nullopt, {}, true, std::nullopt},
        {"visible beyond the order", id.set({4}), id[4], id.set({4}), id.set({4}), false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto p = pruned(c.selected, c.anchor, order, c.visible);
        EXPECT_EQ(p.kept, c.kept) << c.what;
        EXPECT_EQ(p.anchorMoves, c.anchorMoves) << c.what;
        if (c.anchorMoves) {
            EXPECT_EQ(p.anchor, c.anchor2) << c.what;
        }
    }
}

TEST(SelectionRules, PrimaryAndNearestRemainingIDs) {
    const Ids id(6);
    const Order order = id.order({0, 1, 2, 3, 4});
    EXPECT_EQ(primaryID(id.set({3}), id[0], order), id[3]);
    EXPECT_EQ(primaryID(id.set({1, 3}), id[3], order), id[3]);
    EXPECT_EQ(primaryID(id.set({1, 3}), id[4], order), id[1]);
    EXPECT_EQ(primaryID(id.set({1, 3}), std::nullopt, id.order({3, 1, 3})), id[3]);
    EXPECT_EQ(primaryID(id.set({5}), std::nullopt, order), id[5]);
    EXPECT_EQ(primaryID({}, id[0], order), std::nullopt);
    EXPECT_EQ(primaryID(id.set({4, 5}), std::nullopt, {}), std::nullopt);

    struct Case {
        const char* what;
        IdSet removing;
        Order order;
        std::optional<QUuid> expected;
    };
    const Case cases[] = {
        {"the next one after the first removed", id.set({1, 2}), order, id[3]},
        {"a gap is skipped", id.set({1, 3}), order, id[2]},
        {"the last two: the one before", id.set({3, 4}), order, id[2]},
        {"everything", id.set({0, 1, 2, 3, 4}), order, std::nullopt},
        {"the first of two", id.set({0}), id.order({0, 1}), id[1]},
        {"nothing of the order", id.set({5}), order, std::nullopt},
        {"a repeat of a removed id is skipped", id.set({2}), id.order({0, 2, 2, 3}), id[3]},
    };
    for (const auto& c : cases) EXPECT_EQ(nearestRemainingID(c.removing, c.order), c.expected) << c.what;
}

TEST(SelectionRules, TenThousandIds) {
    const Ids id(10000);
    const Order& order = id.all;
    const auto range5to9995 = range(order[9995], order[5], order);
    ASSERT_TRUE(range5to9995);
    EXPECT_EQ(range5to9995->size(), 9991);
    EXPECT_TRUE(range5to9995->contains(order[5000]));
    EXPECT_FALSE(range5to9995->contains(order[4]));

    IdSet every(order.begin(), order.end());
    const auto toggle = toggled(every, order[0], order[0], order);
    EXPECT_EQ(toggle.ids.size(), 9999);
    EXPECT_EQ(toggle.anchor, order[1]);

    IdSet lastHalf(order.begin() + 5000, order.end());
    const auto p = pruned(every, order[0], order, lastHalf);
    EXPECT_EQ(p.kept, lastHalf);
    EXPECT_EQ(p.anchor, order[5000]);

    IdSet allButLast(order.begin(), order.end() - 1);
    EXPECT_EQ(nearestRemainingID(allButLast, order), order[9999]);
    EXPECT_EQ(primaryID(lastHalf, order[0], order), order[5000]);
}

}  // namespace
}  // namespace vardel
