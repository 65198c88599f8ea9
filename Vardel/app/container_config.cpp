/*
 * Works out where the process keeps its files, from the environment or under a test's root, and
 * makes its private folders. Choosing a path creates none of the standard folders; the runtime
 * folder is made and checked when a staging folder is asked for.
 */
#include "Vardel/app/container_config.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/app/app_settings.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vardel {

namespace {

// An unset or relative variable counts as absent. With HOME=/home/a and no XDG_DATA_HOME,
// ".local/share" gives /home/a/.local/share; without a usable HOME, user 1000 gets "vardel-1000"
// in the temporary directory.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / fallbackUnderHome;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return (ec ? std::filesystem::path("/tmp") : temp) / ("vardel-" + std::to_string(::getuid()));
}

// The variable is believed only when it names an existing folder owned by this user.
std::filesystem::path privateRuntimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
            return std::filesystem::path(runtime) / "Vardel";
    }
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return (ec ? std::filesystem::path("/tmp") : temp) / ("vardel-runtime-" + std::to_string(::getuid()));
}

}  // namespace

ContainerConfig ContainerConfig::standard() {
    ContainerConfig c;
    c.dataDirectory = xdgFolder("XDG_DATA_HOME", ".local/share") / "Vardel";
    c.cacheDirectory = xdgFolder("XDG_CACHE_HOME", ".cache") / "Vardel";
    c.settingsFile = AppSettings::defaultPath();
    c.runtimeDirectory = privateRuntimeFolder();
    return c;
}

ContainerConfig ContainerConfig::forTests(const std::filesystem::path& root) {
    ContainerConfig c;
    c.inMemoryStore = true;
    c.dataDirectory = root / "data";
    c.cacheDirectory = root / "cache";
    c.settingsFile = root / "config" / "Vardel.json";
    c.runtimeDirectory = root / "runtime";
    c.launchPasses = false;
    c.watchMemoryPressure = false;
    c.silentNotifications = true;
    c.mountInfo = root / "mountinfo";
    std::error_code ec;
    // The root must exist before the stream below can create the empty mount table in it.
    std::filesystem::create_directories(root, ec);
    std::ofstream(*c.mountInfo).flush();
    return c;
}

std::optional<std::filesystem::path> ContainerConfig::stagingDirectory(const std::string& name) const {
    // The name must be a single path component, so "a/b" or ".." cannot lead out of the runtime
    // folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    if (!makePrivateDirectory(runtimeDirectory)) return std::nullopt;
    const std::filesystem::path dir = runtimeDirectory / name;
    if (!makePrivateDirectory(dir)) return std::nullopt;
    return dir;
}

bool makePrivateDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The result of create_directories is not looked at, because this check decides. lstat does
    // not follow a symbolic link, so a link at dir itself is refused even when it points to a
    // folder. Ownership is settled before the mode is changed.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        AppLogger::fileSystem().error("The private folder {} is not a folder of this user", priv(dir.string()));
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        AppLogger::fileSystem().error("The folder {} could not be made private", priv(dir.string()));
        return false;
    }
    return true;
}

}  // namespace vardel
