#pragma once

// What the service container's builders need to know about the process they build for: where the
// library, caches, settings and the single-instance lock live and whether the library is kept in
// memory. The application makes the standard configuration from the XDG folders; each test makes
// one of its own under a temporary folder. Nothing in the builders reads the environment.

#include <filesystem>
#include <optional>
#include <string>

namespace vardel {

struct ContainerConfig {
    // The library lives in memory: nothing of it is written to disk.
    bool inMemoryStore = false;
    // Set when the library's folder cannot be written (the single-instance lock could not even be
    // tried), with the system's reason: the library is not opened and its load failure is shown.
    std::optional<std::string> libraryFolderNotWritable;
    // "$XDG_DATA_HOME/Vardel": the library ("Vardel.sqlite") and the single-instance lock.
    std::filesystem::path dataDirectory;
    // "$XDG_CACHE_HOME/Vardel": thumbnails ("Thumbnails").
    std::filesystem::path cacheDirectory;
    // "$XDG_CONFIG_HOME/Vardel/Vardel.json".
    std::filesystem::path settingsFile;
    // A per-user folder of mode 0700 for sockets and staging: "$XDG_RUNTIME_DIR/Vardel", else a
    // private folder under the temporary directory.
    std::filesystem::path runtimeDirectory;
    // The library passes after launch (searchable text, media types, case-duplicate tags).
    bool launchPasses = true;
    // The thumbnail caches are emptied on memory pressure.
    bool watchMemoryPressure = true;
    // Work notifications go to a poster that shows nothing (tests), not to the desktop's server.
    bool silentNotifications = false;
    // The mount table that is watched for new file systems; none: the process's.
    std::optional<std::filesystem::path> mountInfo;

    std::filesystem::path storeFile() const { return dataDirectory / "Vardel.sqlite"; }
    std::filesystem::path thumbnailsDirectory() const { return cacheDirectory / "Thumbnails"; }
    std::filesystem::path lockFile() const { return dataDirectory / "Vardel.lock"; }
    // A folder of the runtime folder for one kind of staged files (generation inputs, downloads
    // under way), made private (0700) when missing; none when it cannot be made so. Never a fixed
    // name in the shared temporary folder.
    std::optional<std::filesystem::path> stagingDirectory(const std::string& name) const;

    // The folders of the user's session (XDG variables, falling back to the home folder).
    static ContainerConfig standard();
    // Everything under root, the library in memory, no launch passes and no memory watch, and a
    // mount table of its own (an empty file under root).
    static ContainerConfig forTests(const std::filesystem::path& root);
};

// Makes dir and its parents when missing and gives it mode 0700; false when it cannot be made,
// is not a folder owned by this user, or cannot be made private.
bool makePrivateDirectory(const std::filesystem::path& dir);

}  // namespace vardel
