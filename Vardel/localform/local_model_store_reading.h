#pragma once

// What the local generation form reads of the local model store and asks of it: the models (the
// catalogue, the ones usable here, every one that can be listed), their published states, the
// last import failures, the one reservation, the storage total, the platform facts in their Linux
// meaning, and the operations the form and the models list start. The form reaches the store only
// through this interface; the program hands it an adapter over the application's one store.
//
// GUI thread only. The change signals fire after the value they name has changed.

#include "Vardel/local/local_model_catalog.h"
#include "Vardel/modelstore/local_model_state.h"

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class LocalModelStoreReading : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~LocalModelStoreReading() override = default;

    // The built-in models, in catalogue order.
    virtual std::vector<LocalModelDescriptor> catalog() const = 0;
    // The hub downloads come from, as a sentence names it: "Hugging Face" for its own address, else
    // "the model hub at <host>" (HF_ENDPOINT or the setting).
    virtual std::string hubName() const = 0;
    // The models that can generate here: the catalogue plus the imported models present; never empty.
    virtual std::vector<LocalModelDescriptor> availableModels() const = 0;
    // The catalogue and one descriptor per importable family, by display name.
    virtual std::vector<LocalModelDescriptor> allModels() const = 0;
    // A catalogue model or an importable family's descriptor; none for an unknown id.
    virtual std::optional<LocalModelDescriptor> descriptor(const std::string& id) const = 0;

    virtual std::map<std::string, LocalModelState> states() const = 0;
    virtual std::map<std::string, std::string> lastConversionError() const = 0;
    virtual std::optional<LocalModelReservation> reservation() const = 0;
    virtual std::int64_t storageBytes() const = 0;
    virtual std::map<std::string, ImportedModelInfo> importedInfo() const = 0;
    // The model's folder while it is ready; none otherwise.
    virtual std::optional<std::filesystem::path> modelDirectory(const std::string& id) const = 0;

    // The processor has the vector extensions the worker was built for (stands for "Apple silicon").
    virtual bool isAppleSilicon() const = 0;
    // The worker is present and starts (stands for "macOS 26.2 or later").
    virtual bool hasWorkerRuntime() const = 0;
    // Both of the above and the native runtime: models can be imported by conversion.
    virtual bool canImportModels() const = 0;

    virtual std::int64_t diskSpaceMargin() const = 0;
    // The free bytes of the volume holding the path; 0 when it cannot be read.
    virtual std::int64_t availableCapacity(const std::filesystem::path& path) const = 0;
    // The store's own folder ("LocalModels").
    virtual std::filesystem::path rootDirectory() const = 0;
    // The models local generation uses now (queued or running jobs).
    virtual std::set<std::string> modelIDsInUse() const = 0;

    // Re-reads the models on disk.
    virtual void refresh() = 0;
    // Each finishes with the operation, or with the store's error (its what() is the user's text).
    virtual QFuture<void> download(const std::string& id) = 0;
    // The model's main branch from now on, in place of a pinned version the hub no longer has.
    virtual QFuture<void> downloadLatestVersion(const std::string& id) = 0;
    virtual void cancelDownload(const std::string& id) = 0;
    // Reads the size of a catalogue model that does not know it yet from the model hub, once; it
    // arrives as a change of the models (statesChanged).
    virtual void readSize(const std::string& id) = 0;
    // The hub's refusals of those listings (HTTP 401 or 403) by model id: the sentence shown where
    // the size would be, until a later listing of the model succeeds.
    virtual std::map<std::string, std::string> listingRefusals() const = 0;
    virtual QFuture<void> deleteModel(const std::string& id) = 0;
    virtual QFuture<std::filesystem::path> exportModel(const std::string& id, const std::filesystem::path& to) = 0;
    // The id of the model installed.
    virtual QFuture<std::string> installModel(const std::filesystem::path& from) = 0;
    virtual QFuture<void> importModel(const std::string& familyID, const std::filesystem::path& folder) = 0;
    // Cancels the running conversion when it imports this family; false when none does.
    virtual bool cancelConversion(const std::string& familyID) = 0;

Q_SIGNALS:
    void statesChanged();
    void lastConversionErrorChanged();
    void reservationChanged();
    void storageBytesChanged();
    void importedInfoChanged();
    // Local generation's queue changed (the import sheet re-reads what is in use).
    void modelUseChanged();
};

// The text of an import that the user cancelled carries this error; it shows no message.
class LocalModelImportCancelled : public std::runtime_error {
public:
    LocalModelImportCancelled() : std::runtime_error("The import was cancelled") {}
};

}  // namespace vardel
