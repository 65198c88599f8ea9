/*
 * Decides whether a path lies in a trash and lists the folders where a volume's trashed items can
 * sit. The decision first looks at the path's component names, which needs no file system access,
 * and only then compares canonical paths with the home trash. The folder list is built from the
 * uid and a device comparison.
 */
#include "Vardel/support/trash_locations.h"

#include "Vardel/support/contained_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

namespace vardel {

namespace {

bool isTrashComponent(std::string_view name)
{
    if (name == ".Trash" || name == ".Trashes")
        return true;
    // A bare ".Trash-" is refused by the size test, and the suffix must be all digits:
    // ".Trash-1000" passes, ".Trash-10a" does not.
    constexpr std::string_view perUser = ".Trash-";
    if (name.size() <= perUser.size() || name.substr(0, perUser.size()) != perUser)
        return false;
    for (const char c : name.substr(perUser.size())) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool sameDevice(const fs::path& a, const fs::path& b)
{
    struct stat sa {}, sb {};
    // A failed stat on either side gives false, so a home trash without a "files" folder is not
    // listed.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace

bool pathIsInTrash(std::string_view path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (isTrashComponent(piece))
            return true;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return false;
}

TrashLocations::TrashLocations(fs::path homeTrash, uid_t uid) : homeTrash_(std::move(homeTrash)), uid_(uid) {}

TrashLocations TrashLocations::fromEnvironment()
{
    fs::path dataHome;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty value is ignored, which keeps the trash path absolute.
    if (xdg != nullptr && xdg[0] == '/') {
        dataHome = xdg;
    } else {
        const char* home = std::getenv("HOME");
        dataHome = fs::path(home != nullptr && home[0] == '/' ? home : "/") / ".local/share";
    }
    return TrashLocations(dataHome / "Trash", ::getuid());
}

std::vector<fs::path> TrashLocations::trashedItemFolders(const fs::path& topDir) const
{
    const std::string uid = std::to_string(uid_);
    std::vector<fs::path> folders = {topDir / ".Trash" / uid / "files", topDir / (".Trash-" + uid) / "files"};
    const fs::path homeFiles = homeTrash_ / "files";
    if (sameDevice(homeFiles, topDir))
        folders.push_back(homeFiles);
    return folders;
}

bool TrashLocations::contains(const fs::path& path) const
{
    if (pathIsInTrash(path.native()))
        return true;
    const auto trash = canonicalPath(homeTrash_);
    const auto candidate = canonicalPath(path);
    if (!trash || !candidate)
        return false;
    // The added slash keeps siblings out: with the trash at "/d/Trash", "/d/Trash/files" matches
    // but "/d/Trash2" does not.
    return *candidate == *trash || candidate->compare(0, trash->size() + 1, *trash + "/") == 0;
}

}  // namespace vardel
