#pragma once

// Access to project folders, started and stopped in balanced pairs. A folder resolution that
// succeeds has started one access for its caller, who stops it when done with the folder. Starting
// checks that the calling process may read and search the folder.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vardel {

class ProjectBookmarkAccess {
public:
    // The process-wide counters.
    static std::shared_ptr<ProjectBookmarkAccess> shared();

    // Counts one more access of folder when the process may read and search it; false otherwise.
    bool start(const std::filesystem::path& folder);
    // Ends one access; a stop without a matching start changes nothing and returns false.
    bool stop(const std::filesystem::path& folder);
    // The accesses of folder started and not yet stopped.
    int count(const std::filesystem::path& folder) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

}  // namespace vardel
