// Drops on the grid and what a drag carries.
#include "Vardel/browser/media_grid_drops.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vardel {
namespace {

using Kind = GridDropPlan::Kind;
using Paths = std::vector<std::filesystem::path>;

TEST(GridDropTest, WhatADropBecomes) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    const struct {
        const char* name;
        bool hasItems;
        Paths files;
        std::optional<std::vector<QUuid>> own;
        Kind kind;
        Paths media;
        std::vector<QUuid> moving;
    } cases[] = {
        {"NothingCarried", false, {"/x/a.png"}, std::nullopt, Kind::refuse, {}, {}},
        {"TwoPngsAndAPdf", true, {"/x/a.png", "/x/doc.pdf", "/x/B.PNG"}, std::nullopt, Kind::media,
         {"/x/a.png", "/x/B.PNG"}, {}},
        {"OnlyATextFile", true, {"/x/notes.txt"}, std::nullopt, Kind::refuse, {}, {}},
        {"NoFilesAtAll", true, {}, std::nullopt, Kind::refuse, {}, {}},
        {"NoExtension", true, {"/x/README"}, std::nullopt, Kind::refuse, {}, {}},
        {"OwnTilesCarryTheirIDs", true, {"/p/a.png", "/p/b.mp4"}, std::vector<QUuid>{a, b}, Kind::media,
         {"/p/a.png", "/p/b.mp4"}, {a, b}},
        {"OwnDragWithoutResolvedFiles", true, {}, std::vector<QUuid>{a}, Kind::media, {}, {a}},
    };
    for (const auto& c : cases) {
        const GridDropPlan plan = planGridDrop(c.hasItems, c.files, c.own, std::string("renders"), true);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        EXPECT_EQ(plan.mediaFiles, c.media) << c.name;
        EXPECT_EQ(plan.movingIDs, c.moving) << c.name;
        EXPECT_EQ(plan.destination, std::optional<std::string>("renders")) << c.name;
    }
    // The area of an empty folder while a library scope is shown: not a folder view.
    EXPECT_FALSE(planGridDrop(true, {"/x/a.png"}, std::nullopt, std::nullopt, false).isFolderView);
}

TEST(GridDragTest, ATileOfALargerSelectionCarriesTheSelection) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid(), d = QUuid::createUuid();
    std::vector<QUuid> carried = draggedMediaIDs(b, {a, b, c});
    std::sort(carried.begin(), carried.end());
    std::vector<QUuid> all{a, b, c};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(carried, all);
    EXPECT_EQ(draggedMediaIDs(d, {a, b, c}), std::vector<QUuid>{d});  // not selected: itself alone
    EXPECT_EQ(draggedMediaIDs(a, {a}), std::vector<QUuid>{a});
    EXPECT_EQ(draggedMediaIDs(a, {}), std::vector<QUuid>{a});
}

}  // namespace
}  // namespace vardel
