#pragma once

// The file work of moving models in and out of the store through folders the user chose, apart
// from the store's states: the listing of a folder, which catalogue model its files belong to (by
// path suffix and size, and by the digest of one file when two models fit as well), and the copy
// of an installed model into a new, uniquely named folder. All of it blocks; the store runs it off
// the GUI thread.

#include "Vardel/local/local_model_catalog.h"
#include "Vardel/modelstore/model_verification.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vardel {

// One regular file under a chosen folder.
struct ImportInventoryItem {
    std::filesystem::path url;  // as listed (a link is not resolved)
    std::string relativePath;   // below the folder, "/" between components
    std::int64_t size = 0;      // of the file a link points to
};

// The regular, readable files under folder, hidden entries skipped (also hidden folders), in
// listing order; links are followed for their size only when they point to a readable regular
// file. An unreadable folder gives an empty list.
std::vector<ImportInventoryItem> importInventory(const std::filesystem::path& folder);

// The catalogue model the files fit best and, for each of its digests, the files that may hold it
// (those whose path ends with the catalogue path first). Throws LocalModelTransferError:
// noSupportedModel when no model has even one fitting file, incomplete when the best one lacks
// files that are neither listed nor stored (blobNames).
struct ImportChoice {
    std::string modelID;
    std::map<std::string, std::vector<std::filesystem::path>> candidates;
};
ImportChoice bestImportMatch(const std::vector<LocalModelDescriptor>& catalog,
                             const std::vector<ImportInventoryItem>& items, const std::set<std::string>& blobNames,
                             const FileHasher& hasher);

// The files a conversion wrote into folder, with their sizes and digests, sorted by path. Throws
// LocalModelConvertError::outputUnreadable when the folder cannot be listed, holds anything but
// folders and regular files (a link included), a file cannot be hashed, or there is no file.
std::vector<ModelFile> readBackConvertedFiles(const std::filesystem::path& folder, const FileHasher& hasher);

// Copies the model folder source into destination under a hidden ".<id>-<UUID>.partial" name,
// then renames it, without replacing anything, to id, "id 2", "id 3", …; returns the folder made.
// Only folders and regular files are copied. Throws std::system_error; the partial copy is removed.
std::filesystem::path exportModelFolder(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        const std::string& id);

}  // namespace vardel
