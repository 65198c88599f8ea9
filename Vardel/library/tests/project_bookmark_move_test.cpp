/*
 * Checks the plan made when a project's folder turns up at a new path: whether the move is
 * refused, and which path and name to store. The plan is computed from plain values, so no folder
 * needs to exist.
 */
#include "Vardel/library/project_bookmark_move.h"

#include "Vardel/support/app_logger.h"

#include <gtest/gtest.h>

using namespace vardel;

TEST(ProjectFolderMove, PathAndNameFollowTheFolder)
{
    struct MoveCase {
        std::string what;
        std::optional<std::string> folderPath;
        std::string name;
        std::string newPath;
        ProjectFolderMove expected;
    };
    const std::vector<std::string> others = {"/data/Other", "/data/Taken"};
    // The expected values are refused, new path and new name, where an absent one means leave it
    // alone. The name follows the folder just when it equalled the old folder name: "Renders"
    // becomes "Final", but "My Set" stays.
    const MoveCase cases[] = {
        {"renamed, name followed the folder", "/data/Renders", "Renders", "/data/Final", {false, "/data/Final", "Final"}},
        {"renamed, user's own name stays", "/data/Renders", "My Set", "/data/Final", {false, "/data/Final", std::nullopt}},
        {"same path", "/data/Renders", "Renders", "/data/Renders", {false, std::nullopt, std::nullopt}},
        {"no stored path", std::nullopt, "Renders", "/data/Renders", {false, "/data/Renders", std::nullopt}},
        {"moved onto another project's folder", "/data/Renders", "Renders", "/data/Taken",
         {true, std::nullopt, std::nullopt}},
        {"no stored path, onto another project's folder", std::nullopt, "Renders", "/data/Other",
         {true, std::nullopt, std::nullopt}},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture capture;
        EXPECT_EQ(planProjectFolderMove(c.folderPath, c.name, c.newPath, others), c.expected);
        const auto lines = capture.lines("FileSystem");
        if (c.expected.refused) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, LogLevel::error);
            EXPECT_EQ(lines[0].message, "Project folder moved onto a path another project uses; name not refreshed");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    EXPECT_TRUE(folderPathBelongsToAnotherProject("/data/Taken", others));
    // Whole paths are compared, so a subfolder of another project's folder is still free.
    EXPECT_FALSE(folderPathBelongsToAnotherProject("/data/Taken/sub", others));
}
