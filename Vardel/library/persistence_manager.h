#pragma once

// Owns the library store of the process: loads it at start (refusing a store of a newer schema),
// keeps a load failure for the load-error view, moves a broken store aside on the user's request,
// and runs the repair passes after launch.

#include "Vardel/store/engine/store_error.h"

#include <QFuture>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

class LibraryStore;
class ObjectContext;

class PersistenceManager {
public:
    // Loads synchronously. In memory the store is a fresh shared in-memory database and the
    // newer-store rule is not consulted; otherwise the store is storeURL or defaultStoreURL().
    // With refusal the store is not opened at all: the refusal is the load error.
    explicit PersistenceManager(bool inMemory = false, std::optional<std::filesystem::path> storeURL = std::nullopt,
                                std::optional<StoreError> refusal = std::nullopt);
    ~PersistenceManager();

    // The loaded store; null when loading failed or after destroyStoreForRecovery().
    const std::shared_ptr<LibraryStore>& container() const { return container_; }
    const std::optional<StoreError>& loadError() const { return loadError_; }
    bool loadErrorIsNewerStore() const { return loadErrorIsNewerStore_; }
    // Set when the loaded store's file was found damaged while in use (the load itself went well):
    // the windows then show the load-error view, and the next launch repairs the file.
    const std::optional<StoreError>& damageInUse() const { return damageInUse_; }
    void noteDamageInUse(const std::string& message);
    // "/dev/null" in memory.
    const std::filesystem::path& storeURL() const { return storeURL_; }

    // Closes the store and moves its files aside ("<name>.recovered-<time>"); they are never
    // deleted, so a store refused only as newer survives for the newer version. Throws StoreError.
    void destroyStoreForRecovery();
    // The projects a reset leaves to the next launch: before the old store goes aside, the name and
    // folder of each of its projects that can still be read are written beside it
    // ("<store>-projects"), so that the next launch makes them again and their folders' files are
    // indexed anew. take... reads them and removes the list.
    struct ProjectToRestore {
        std::string name;
        std::filesystem::path folder;
        friend bool operator==(const ProjectToRestore&, const ProjectToRestore&) = default;
    };
    static std::filesystem::path projectsToRestorePath(const std::filesystem::path& storeURL);
    std::vector<ProjectToRestore> takeProjectsToRestore() const;
    // Where the last recovery put the old store file, if there was one.
    const std::optional<std::filesystem::path>& movedAsideStoreURL() const { return movedAside_; }

    // True only when the file is a readable store whose schema version is none of the given ones
    // (by default the versions this build knows).
    static bool isStoreFromNewerVersion(const std::filesystem::path& url,
                                        const std::optional<std::vector<std::int64_t>>& models = std::nullopt);
    static const std::vector<std::int64_t>& knownModelVersions();
    // $XDG_DATA_HOME/Vardel/Vardel.sqlite (default ~/.local/share/Vardel/Vardel.sqlite).
    static std::filesystem::path defaultStoreURL();

    // The launch repair passes, each on the context it is given.
    static void backfillSearchableText(ObjectContext& context);
    static void backfillMediaType(ObjectContext& context);
    static void mergeCaseDuplicateTags(ObjectContext& context);
    // Starts the three passes as background tasks, in that order, then for a store file the
    // check of the whole file (damage it finds is the store's damage); nothing in a test host or
    // without a store.
    std::vector<QFuture<void>> startLaunchPasses(bool isTestHost) const;

private:
    std::shared_ptr<LibraryStore> container_;
    std::optional<StoreError> loadError_;
    std::optional<StoreError> damageInUse_;
    bool loadErrorIsNewerStore_ = false;
    bool inMemory_;
    std::filesystem::path storeURL_;
    std::optional<std::filesystem::path> movedAside_;
};

}  // namespace vardel
