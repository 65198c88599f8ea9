#pragma once

// The folder tree in which local models live, under one root:
//
//   blobs/<sha256>                       one complete, verified catalogue file
//   staging/<sha256>.partial             a download in progress (resumable)
//   staging/<sha256>.import              a user's file being copied and hashed before it becomes a blob
//   models/<id>/...                      an installed catalogue model: hard links to its blobs
//   models/.tmp-<id>-<UUID>/             a catalogue model folder being assembled
//   manifests/<id>.json                  the manifest that says models/<id> is complete
//   imported/<id>/, imported/<id>.json   an imported model and its manifest
//   imported/.staging-<UUID>/            a conversion's output while it runs
//   imported/.replaced-<id>-<UUID>/      the previous folder (and manifest) of an imported model
//                                        while it is replaced
//   sources/v1.json                      the cached model-source manifest
//
// A manifest is always written last, so a folder without a matching one is never taken as
// installed, and the scan removes every leftover of an interrupted operation. Where the file
// system refuses hard links, a model folder holds copies of its blobs and its manifest says so.
//
// The storage knows nothing of downloads, the network or the interface. Its operations run one at
// a time (one lock); the copy and hash of a blob import run outside it. Every name under the root
// comes from the pin table and is checked before it is joined: ids are single names that are not
// hidden, file paths are relative paths without "." or ".." pieces, digests are 64 hex digits.

#include "Vardel/modelstore/model_files.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel {

class LocalModelStorage {
public:
    struct DiskState {
        enum class Kind { importedInstalled, notInstalled, installed };
        Kind kind = Kind::notInstalled;
        ImportedRecord info;             // importedInstalled
        std::int64_t resumableBytes = 0;  // notInstalled

        static DiskState importedInstalled(ImportedRecord info) { return {Kind::importedInstalled, std::move(info), 0}; }
        static DiskState notInstalled(std::int64_t bytes) { return {Kind::notInstalled, {}, bytes}; }
        static DiskState installed() { return {Kind::installed, {}, 0}; }
        bool operator==(const DiskState&) const = default;
    };

    // Stand-ins a test sets: the link call (to refuse hard links as some file systems do) and a
    // call after each publication step (to stop the process there).
    struct Hooks {
        std::function<int(const char* from, const char* to)> link;
        std::function<void(std::string_view step)> afterStep;
    };

    LocalModelStorage(std::filesystem::path root, std::vector<CatalogueModel> catalog,
                      std::vector<ImportedFamily> families, Hooks hooks = {});

    const std::filesystem::path& rootDirectory() const { return root_; }
    const std::vector<CatalogueModel>& catalog() const { return catalog_; }

    // The folder and manifest of an id: in "imported" for an importable family, else in "models"
    // and "manifests".
    std::filesystem::path manifestURL(const std::string& id) const;
    std::filesystem::path modelDirectory(const std::string& id) const;
    std::filesystem::path blobURL(const std::string& sha256) const;
    std::filesystem::path partialURL(const std::string& sha256) const;
    std::filesystem::path importURL(const std::string& sha256) const;
    // A new ".staging-<UUID>" folder name in "imported" for a conversion's output.
    std::filesystem::path newConversionDirectory() const;

    // Cleans what interrupted operations left and reports every model that is not busy. Never
    // throws. importInProgress keeps ".import" files, conversionInProgress the hidden entries of
    // "imported".
    std::map<std::string, DiskState> scan(const std::set<std::string>& busy, bool importInProgress,
                                          bool conversionInProgress);
    void scanImported(const std::set<std::string>& busy, bool conversionInProgress,
                      std::map<std::string, DiskState>& into);
    void ensureDirectories();

    bool isInstalled(const CatalogueModel& model);
    // Bytes of the model on disk: complete blobs at their pinned size plus partial downloads,
    // each digest once.
    std::int64_t resumableBytes(const CatalogueModel& model);
    std::int64_t presentBytes(const ModelFile& file);
    // Blobs, staging entries, imported folders and copied model files.
    std::int64_t storageBytes();
    std::set<std::string> blobNames();

    // Adopts the first candidate whose bytes have the file's digest as its blob; false when none
    // has. Throws std::system_error when a copy or the move fails (the ".import" file is removed).
    // The copy and hash run outside the storage's lock; stop ends them (false).
    bool importBlob(const ModelFile& file, const std::vector<std::filesystem::path>& candidates,
                    std::stop_token stop = {});
    // Moves the verified download of sha256 from "staging" to "blobs".
    void promotePartial(const std::string& sha256);
    // Copies file into the blobs under the SHA-256 its bytes have, for a file whose digest nobody
    // else knows; gives that digest, the bytes' git blob id and their size. Nothing when stop ends
    // the copy. Throws std::system_error when the copy or the move fails, or the file changed size
    // while it was read (the ".import" file is removed).
    struct AdoptedBlob {
        std::string sha256;
        std::string gitBlobID;
        std::int64_t size = 0;
    };
    std::optional<AdoptedBlob> adoptBlob(const std::filesystem::path& file, std::stop_token stop = {});
    // The same for a download staged under key (its git blob id while its SHA-256 was not known).
    void promotePartial(const std::string& key, const std::string& sha256);
    // Replaces (or adds) the catalogue entry of model.id: its pins became known.
    void setCatalogueModel(const CatalogueModel& model);
    // The hub pins an installed model's manifest records (JSON), or none.
    std::optional<std::string> manifestPins(const std::string& id);
    // A name a staging file may have: a SHA-256, or a git blob id (40 hex digits).
    static bool isStagingKey(const std::string& key);
    // Links (or copies) every blob into a new folder, puts it in place and writes the manifest.
    void install(const CatalogueModel& model);
    // The model's folder and manifest; the blobs and partial downloads whose digest is not in
    // keepingBlobs.
    void remove(const CatalogueModel& model, const std::set<std::string>& keepingBlobs);
    void writeImportedManifest(const ImportedFamily& family, const ImportedRecord& info);
    void removeModel(const std::string& id);
    // Puts a finished conversion folder in place of the family's model; on failure the previous
    // model (folder and manifest) is restored.
    void installImported(const ImportedFamily& family, const std::filesystem::path& from, const ImportedRecord& info);
    void discardConversion(const std::filesystem::path& at);
    // Re-links every file of the model folder whose blob is available; returns the files whose blob
    // is missing (or could not be linked) and the paths that were linked again.
    std::pair<std::vector<ModelFile>, std::vector<std::string>> relink(const CatalogueModel& model,
                                                                      const std::set<std::string>& availableBlobs);
    void removeModels(const std::vector<std::string>& ids, const std::vector<ModelFile>& files,
                      const std::set<std::string>& keepingBlobs);

    bool fileMatchesSize(const ModelFile& file, const std::filesystem::path& folder) const;
    static bool isSameFile(const std::filesystem::path& a, const std::filesystem::path& b);
    // Whether the installed manifest of the id says its files are copies, not links.
    bool holdsCopies(const std::string& id);
    // Rewrites the manifest of a model installed as installedAs with model's repository, revision
    // and pins, when both name the same files with the same digests; false (nothing written)
    // otherwise. Throws std::system_error when the manifest cannot be written.
    bool recordPins(const CatalogueModel& model, const CatalogueModel& installedAs);

    // The checks every name from the pin table passes before it is joined to a folder.
    static bool isValidModelID(std::string_view id);
    static bool isValidModel(const CatalogueModel& model);

private:
    const ImportedFamily* family(const std::string& id) const;
    std::filesystem::path folder(std::string_view name) const { return root_ / std::string(name); }
    void step(std::string_view name) const;
    int makeLink(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // A hard link, or a copy where the file system refuses links; sets copied in that case.
    void linkOrCopy(const std::filesystem::path& blob, const std::filesystem::path& to, bool& copied) const;
    std::string manifestBytes(const CatalogueModel& model, bool copies) const;
    void restoreReplaced(const std::set<std::string>& busy);
    // Moves a copied file into the blobs as blob; where a blob of that name (the same bytes) is
    // there already, it stays and the copy goes. Throws std::system_error when the move fails.
    void placeImportedBlob(const std::filesystem::path& importFile, const std::filesystem::path& blob);

    std::filesystem::path root_;
    std::vector<CatalogueModel> catalog_;
    std::vector<ImportedFamily> families_;
    Hooks hooks_;
    std::recursive_mutex mutex_;
};

}  // namespace vardel
