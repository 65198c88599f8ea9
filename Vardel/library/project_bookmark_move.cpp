/*
 * Works out what a folder's move does to a project's stored path and name and returns it as a
 * plan, changing no project itself.
 */
#include "Vardel/library/project_bookmark_move.h"

#include "Vardel/support/app_logger.h"

#include <algorithm>
#include <filesystem>

namespace vardel {

namespace {

std::string lastComponent(std::string_view path)
{
    std::string text(path);
    // Without this "/p/Cats/" would have an empty file name; the size test keeps "/" whole.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return std::filesystem::path(text).filename().string();
}

}  // namespace

bool folderPathBelongsToAnotherProject(std::string_view path, const std::vector<std::string>& otherProjectFolderPaths)
{
    return std::find(otherProjectFolderPaths.begin(), otherProjectFolderPaths.end(), path) !=
           otherProjectFolderPaths.end();
}

ProjectFolderMove planProjectFolderMove(const std::optional<std::string>& currentFolderPath,
                                        std::string_view currentName, std::string_view newPath,
                                        const std::vector<std::string>& otherProjectFolderPaths)
{
    ProjectFolderMove move;
    // Tested before the search for other owners, so an unmoved folder is never refused.
    if (currentFolderPath && *currentFolderPath == newPath)
        return move;
    if (folderPathBelongsToAnotherProject(newPath, otherProjectFolderPaths)) {
        AppLogger::fileSystem().error("Project folder moved onto a path another project uses; name not refreshed");
        move.refused = true;
        return move;
    }
    move.folderPath = std::string(newPath);
    // Without an old path there is no old folder name to compare with, so only the path is
    // planned.
    if (!currentFolderPath)
        return move;
    // A name equal to the old folder's name followed the folder; any other name is the user's.
    const std::string newName = lastComponent(newPath);
    // From "/p/Cats" to "/p/Dogs", a project named "Cats" becomes "Dogs" and one named "Holiday"
    // keeps its name.
    if (currentName == lastComponent(*currentFolderPath) && !newName.empty() && newName != currentName)
        move.name = newName;
    return move;
}

}  // namespace vardel
