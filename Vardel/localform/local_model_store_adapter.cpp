/*
 * Puts the application's model store, and local generation if there is one, behind the interface
 * that the form reads. Reads and operations are forwarded to the store, and its change signals are
 * repeated as the adapter's own, so listeners need to connect to one object only. The adapter adds
 * two things: it derives importedInfoChanged by comparing the import records at each
 * statesChanged, and it turns a cancelled conversion into LocalModelImportCancelled. Which models
 * are in use is answered by the generation service, not the store.
 */
#include "Vardel/localform/local_model_store_adapter.h"

#include "Vardel/local/local_generation_service.h"
#include "Vardel/modelstore/local_model_convert_error.h"
#include "Vardel/modelstore/local_model_store.h"

#include <QPointer>
#include <QPromise>

namespace vardel {

namespace {

class StoreAdapter : public LocalModelStoreReading {
public:
    StoreAdapter(LocalModelStore& store, LocalGenerationService* generation) : store_(store), generation_(generation) {
        // The import records are compared with the copy last seen, so importedInfoChanged fires
        // only when they differ, and after statesChanged. The copy is replaced before the signal
        // goes out; a listener that sets off another statesChanged then does not get the same
        // change twice.
        connect(&store_, &LocalModelStore::statesChanged, this, [this] {
            Q_EMIT statesChanged();
            if (store_.importedInfo() != lastImported_) {
                lastImported_ = store_.importedInfo();
                Q_EMIT importedInfoChanged();
            }
        });
        connect(&store_, &LocalModelStore::lastConversionErrorChanged, this, &LocalModelStoreReading::lastConversionErrorChanged);
        connect(&store_, &LocalModelStore::reservationChanged, this, &LocalModelStoreReading::reservationChanged);
        connect(&store_, &LocalModelStore::storageBytesChanged, this, &LocalModelStoreReading::storageBytesChanged);
        // Without a service nothing is connected and modelUseChanged never fires. With one, both
        // signals are folded into modelUseChanged, whose listeners read modelIDsInUse() again.
        if (generation_) {
            connect(generation_, &LocalGenerationService::isBusyChanged, this, &LocalModelStoreReading::modelUseChanged);
            connect(generation_, &LocalGenerationService::activeModelIDChanged, this,
                    &LocalModelStoreReading::modelUseChanged);
        }
        // Taken at construction so that the first statesChanged does not report records that were
        // already there as a change.
        lastImported_ = store_.importedInfo();
    }

    std::string hubName() const override { return store_.hubName(); }
    std::vector<LocalModelDescriptor> catalog() const override { return store_.catalog(); }
    std::vector<LocalModelDescriptor> availableModels() const override { return store_.availableModels(); }
    std::vector<LocalModelDescriptor> allModels() const override { return store_.allModels(); }
    std::optional<LocalModelDescriptor> descriptor(const std::string& id) const override { return store_.descriptor(id); }
    std::map<std::string, LocalModelState> states() const override { return store_.states(); }
    std::map<std::string, std::string> lastConversionError() const override { return store_.lastConversionError(); }
    std::optional<LocalModelReservation> reservation() const override { return store_.reservation(); }
    std::int64_t storageBytes() const override { return store_.storageBytes(); }
    std::map<std::string, ImportedModelInfo> importedInfo() const override { return store_.importedInfo(); }
    std::optional<std::filesystem::path> modelDirectory(const std::string& id) const override {
        return store_.modelDirectory(id);
    }
    bool isAppleSilicon() const override { return store_.isAppleSilicon; }
    bool hasWorkerRuntime() const override { return store_.workerIsPresent; }
    bool canImportModels() const override { return store_.canImportModels(); }
    std::int64_t diskSpaceMargin() const override { return store_.diskSpaceMargin; }
    std::int64_t availableCapacity(const std::filesystem::path& path) const override {
        // The store holds this as a callable that may be unset. It is tested before the call, and
        // an unset one gives 0, the interface's answer for a volume that cannot be read.
        return store_.availableCapacity ? store_.availableCapacity(path) : 0;
    }
    std::filesystem::path rootDirectory() const override { return store_.rootDirectory(); }
    std::set<std::string> modelIDsInUse() const override {
        return generation_ ? generation_->modelIDsInUse() : std::set<std::string>{};
    }
    void refresh() override { store_.refresh(); }
    QFuture<void> download(const std::string& id) override { return store_.download(id); }
    QFuture<void> downloadLatestVersion(const std::string& id) override { return store_.downloadLatestVersion(id); }
    void cancelDownload(const std::string& id) override { store_.cancelDownload(id); }
    void readSize(const std::string& id) override { store_.readSize(id); }
    std::map<std::string, std::string> listingRefusals() const override { return store_.listingRefusals(); }
    QFuture<void> deleteModel(const std::string& id) override { return store_.deleteModel(id); }
    QFuture<std::filesystem::path> exportModel(const std::string& id, const std::filesystem::path& to) override {
        return store_.exportModel(id, to);
    }
    QFuture<std::string> installModel(const std::filesystem::path& from) override { return store_.installModel(from); }
    QFuture<void> importModel(const std::string& familyID, const std::filesystem::path& folder) override {
        // A cancelled conversion reaches the form as the one cancellation it knows.
        auto promise = std::make_shared<QPromise<void>>();
        // The promise is shared with the continuation below, which keeps it alive after this
        // method has returned, until the store's own future finishes.
        promise->start();
        QFuture<void> result = promise->future();
        // The continuation takes the future itself, not its result, because Qt skips a
        // continuation without that parameter when the future holds an exception, and the error
        // could not be translated here.
        store_.importModel(familyID, folder).then([promise](QFuture<void> done) {
            try {
                // Does not block, since the future has finished by now; it is called because it
                // rethrows the stored exception.
                done.waitForFinished();
            } catch (const LocalModelConvertError& e) {
                // Only the cancelled case is replaced. Other conversion errors are passed on as
                // they were thrown, so their type and text reach the form.
                if (e.errorCase() == LocalModelConvertError::Case::cancelled)
                    promise->setException(std::make_exception_ptr(LocalModelImportCancelled()));
                else promise->setException(std::current_exception());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            // Reached after success and failure alike; on success it is this call that completes
            // the caller's future.
            promise->finish();
        });
        return result;
    }
    bool cancelConversion(const std::string& familyID) override {
        auto* run = store_.conversion();
        // The running conversion must belong to this family. With one running for another family
        // the call returns false and leaves that one alone; true means the cancellation was passed
        // to the store.
        if (!run || run->modelID() != familyID) return false;
        store_.cancelConversion(familyID);
        return true;
    }

private:
    LocalModelStore& store_;
    // Becomes null by itself when the service is destroyed, after which modelIDsInUse() gives an
    // empty set.
    QPointer<LocalGenerationService> generation_;
    std::map<std::string, ImportedModelInfo> lastImported_;
};

}  // namespace

std::unique_ptr<LocalModelStoreReading> makeLocalModelStoreReading(LocalModelStore& store,
                                                                   LocalGenerationService* generation) {
    return std::make_unique<StoreAdapter>(store, generation);
}

}  // namespace vardel

#include "moc_local_model_store_reading.cpp"
