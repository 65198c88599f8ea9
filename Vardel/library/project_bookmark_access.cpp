/*
 * Counts the running accesses of folders under one mutex, keyed by the exact path text, so two
 * spellings of one folder are counted apart.
 */
#include "Vardel/library/project_bookmark_access.h"

#include <fcntl.h>
#include <unistd.h>

namespace vardel {

std::shared_ptr<ProjectBookmarkAccess> ProjectBookmarkAccess::shared()
{
    static const auto instance = std::make_shared<ProjectBookmarkAccess>();
    return instance;
}

bool ProjectBookmarkAccess::start(const std::filesystem::path& folder)
{
    // AT_EACCESS tests the effective user and group, where access() would test the real ones.
    if (folder.empty() || ::faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
        return false;
    std::lock_guard lock(mutex_);
    ++counts_[folder.string()];
    return true;
}

bool ProjectBookmarkAccess::stop(const std::filesystem::path& folder)
{
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(folder.string());
    if (found == counts_.end())
        return false;
    // Erasing at zero keeps the stored counts at 1 or more, so a surplus stop finds no entry.
    if (--found->second == 0)
        counts_.erase(found);
    return true;
}

int ProjectBookmarkAccess::count(const std::filesystem::path& folder) const
{
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(folder.string());
    return found == counts_.end() ? 0 : found->second;
}

}  // namespace vardel
