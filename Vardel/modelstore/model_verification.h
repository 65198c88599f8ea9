#pragma once

// Verification of an installed model: every file is hashed again against its pinned digest,
// several files at a time on threads of their own (never the GUI thread). A catalogue model's
// folder is repaired from its intact blobs; damaged blobs go, together with every catalogue model
// that uses one, and an imported model with a damaged file goes as a whole, so that the user
// downloads or imports it again.

#include "Vardel/modelstore/local_model_storage.h"
#include "Vardel/modelstore/model_files.h"

#include <QFuture>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace vardel {

struct LocalModelVerificationResult {
    enum class Kind { restored, removed, intact };
    Kind kind = Kind::intact;
    // restored: the files linked again from their blobs; removed: the damaged files.
    std::vector<std::string> paths;

    static LocalModelVerificationResult restored(std::vector<std::string> paths) { return {Kind::restored, std::move(paths)}; }
    static LocalModelVerificationResult removed(std::vector<std::string> paths) { return {Kind::removed, std::move(paths)}; }
    static LocalModelVerificationResult intact() { return {}; }
    bool operator==(const LocalModelVerificationResult&) const = default;
};

// The outcome with the models whose files were removed (the checked one and every catalogue model
// that shared a damaged blob), which the store then publishes as not installed.
struct VerificationOutcome {
    LocalModelVerificationResult result;
    std::vector<std::string> removedModelIDs;
};

// "Some files of <name> were damaged and have been removed. Import|Download it again to repair it."
std::string damagedFilesMessage(const std::string& model, bool imported);

// Lower-case hex SHA-256 of a file, none when it cannot be read or stop was requested.
using FileHasher = std::function<std::optional<std::string>(const std::filesystem::path&, std::stop_token)>;
FileHasher defaultFileHasher();

// Called whenever a whole file has been hashed, with the bytes of the files done so far and the
// total; from the hashing threads, one call at a time.
using VerificationProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

struct VerificationOptions {
    FileHasher hasher = defaultFileHasher();
    // Files hashed at the same time; 0: the smaller of the processor count and 4.
    unsigned parallelFiles = 0;
    VerificationProgress progress;
    std::stop_token stop;
};

// The digest of each file (none when unreadable), in the order given, hashed in parallel.
std::vector<std::optional<std::string>> hashFiles(const std::vector<std::filesystem::path>& files,
                                                  const std::vector<std::int64_t>& sizes,
                                                  const VerificationOptions& options);

// The ids of the catalogue models that have a file with one of the digests, in catalogue order.
std::vector<std::string> modelIDsSharingBlobs(const std::vector<CatalogueModel>& catalogue,
                                              const std::set<std::string>& digests);

// The digests of the model's blobs that hash to their names.
std::set<std::string> verifiedBlobs(LocalModelStorage& storage, const CatalogueModel& model,
                                    const VerificationOptions& options);

// Blocks the calling thread. Logs the outcome under "Generation".
VerificationOutcome verifyCatalogueModel(LocalModelStorage& storage, const CatalogueModel& model,
                                         const VerificationOptions& options);
VerificationOutcome verifyImportedModel(LocalModelStorage& storage, const std::string& id, const ImportedRecord& record,
                                        const VerificationOptions& options);

// The same on the verification thread pool; the caller (the GUI thread) waits for the future
// without blocking (QFutureWatcher or a continuation).
QFuture<VerificationOutcome> startCatalogueVerification(LocalModelStorage& storage, CatalogueModel model,
                                                        VerificationOptions options);
QFuture<VerificationOutcome> startImportedVerification(LocalModelStorage& storage, std::string id,
                                                       ImportedRecord record, VerificationOptions options);

}  // namespace vardel
