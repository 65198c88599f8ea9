/*
 * Implements the store-reading interface over public members that tests write directly; most
 * overrides hand back the matching member. A plain write to a member announces nothing, while
 * setState also emits statesChanged. Downloads, deletions and imports go through start, which
 * queues an unfinished promise, and finishOldest resolves these in the order they began. Exports
 * and installs return futures that are already finished. Finishing an operation leaves the state
 * table alone, so a test that needs the resulting state sets it itself.
 */
#pragma once

// A local model store whose facts and states the test sets. The real store reaches states such as
// "verifying", "converting" or a held reservation only in the middle of long work on gigabytes of
// files, at moments a test cannot hold still; the form only reads what the store publishes, so the
// tests publish it themselves. The catalogue is the real one. Operations finish when the test says.

#include "Vardel/localform/local_model_store_reading.h"

#include <QPromise>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>

namespace vardel::test {

// The family's id becomes the model's id, so the state table, the imported records and descriptor
// lookups can share one key. With the default `info` the model describes a family that nobody has
// imported yet.
inline LocalModelDescriptor importedDescriptor(const ImportableModelFamily& f, ImportedModelInfo info = {}) {
    LocalModelDescriptor d;
    d.id = f.id;
    d.displayName = f.displayName;
    d.summary = f.summary;
    d.family = f.family;
    d.origin = std::move(info);
    d.license = {f.licenseName, f.licenseURL, std::nullopt};
    d.controls = f.controls;
    d.measuredPeakMemoryBytes = f.measuredPeakMemoryBytes;
    return d;
}

// The model with every file pinned (as a full pin table gives it), totalling about `total` bytes.
inline LocalModelDescriptor pinned(LocalModelDescriptor model, std::int64_t total) {
    LocalModelDescriptor::Catalog origin;
    origin.source = {"owner/" + model.id, std::string(40, 'a')};
    const auto& paths = catalogFilePaths();
    // Each file gets an equal share by integer division, and at least 1 byte. The sum can
    // therefore miss `total`: 10 bytes over 3 paths gives 3 + 3 + 3 = 9. Tests read totalBytes()
    // from the result instead of reusing the number they passed in.
    for (std::size_t i = 0; i < paths.size(); ++i)
        origin.files.push_back({paths[i], std::max<std::int64_t>(1, total / std::int64_t(paths.size())), std::string(64, 'b')});
    model.origin = std::move(origin);
    return model;
}

// Gives a const reference, so a test that wants to alter a model copies it first, as withSizes
// does. An unknown id throws, which makes a mistyped id fail the test at once.
inline const LocalModelDescriptor& catalogModel(const std::string& id) {
    for (const auto& m : LocalModelDescriptor::catalog())
        if (m.id == id) return m;
    throw std::logic_error("no catalogue model " + id);
}

class FakeModelStore : public LocalModelStoreReading {
public:
    std::vector<LocalModelDescriptor> catalogModels = LocalModelDescriptor::catalog();
    std::vector<LocalModelDescriptor> imported;  // the imported models present
    bool appleSilicon = true;
    bool workerRuntime = true;
    bool importsModels = true;
    // Ready models whose folder the store no longer gives (removed behind its back).
    bool foldersGone = false;
    // Keyed by model id. An id without an entry has nothing recorded, and modelDirectory treats it
    // as not ready.
    std::map<std::string, LocalModelState> stateTable;
    std::map<std::string, std::string> conversionErrors;
    std::optional<LocalModelReservation> heldReservation;
    std::int64_t bytesUsed = 0;
    std::map<std::string, ImportedModelInfo> importedRecords;
    std::filesystem::path root;
    // Gives the same 500 GB for every path until a test replaces it. It must stay callable,
    // because availableCapacity calls it without checking and an empty std::function throws.
    std::function<std::int64_t(const std::filesystem::path&)> capacity = [](const auto&) {
        return std::int64_t(500'000'000'000);
    };
    std::set<std::string> inUse;
    int refreshes = 0;
    std::vector<std::string> cancelledDownloads;
    std::vector<std::string> sizeReads;
    std::map<std::string, std::string> refusedListings;
    // The operations started, in order; the test finishes them.
    struct Operation {
        std::string name;
        std::string id;
        // Shared because QPromise can only be moved: this keeps Operation copyable, which
        // finishOldest relies on.
        std::shared_ptr<QPromise<void>> done;
    };
    std::deque<Operation> operations;
    // When left empty, the export result is the target folder plus the model id, and the install
    // result is the last part of the source path, so "/tmp/in" installs as "in".
    std::function<std::filesystem::path(const std::string&, const std::filesystem::path&)> exportResult;
    std::function<std::string(const std::filesystem::path&)> installResult;
    // A failure set here wins over the result function and stays in force for later calls until
    // the test clears it.
    std::exception_ptr exportFailure, installFailure;

    std::vector<LocalModelDescriptor> catalog() const override { return catalogModels; }
    std::string hubName() const override { return hubNameText; }
    std::string hubNameText = "Hugging Face";
    std::vector<LocalModelDescriptor> availableModels() const override {
        auto all = catalogModels;
        all.insert(all.end(), imported.begin(), imported.end());
        return all;
    }
    std::vector<LocalModelDescriptor> allModels() const override {
        auto all = catalogModels;
        // Lists every importable family, imported or not. The dereference relies on descriptor
        // falling back to the family itself when no imported model has the id.
        for (const auto& f : ImportableModelFamily::all()) all.push_back(*descriptor(f.id));
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.displayName < b.displayName; });
        return all;
    }
    // An entry in `imported` is found before the bare family, so its own import details win over
    // the empty ones the fallback builds.
    std::optional<LocalModelDescriptor> descriptor(const std::string& id) const override {
        for (const auto& m : catalogModels)
            if (m.id == id) return m;
        for (const auto& m : imported)
            if (m.id == id) return m;
        if (const auto* f = ImportableModelFamily::familyWithID(id)) return importedDescriptor(*f);
        return std::nullopt;
    }
    std::map<std::string, LocalModelState> states() const override { return stateTable; }
    std::map<std::string, std::string> lastConversionError() const override { return conversionErrors; }
    std::optional<LocalModelReservation> reservation() const override { return heldReservation; }
    std::int64_t storageBytes() const override { return bytesUsed; }
    std::map<std::string, ImportedModelInfo> importedInfo() const override { return importedRecords; }
    // The path is only composed from root; nothing is created or looked up on disk.
    std::optional<std::filesystem::path> modelDirectory(const std::string& id) const override {
        auto it = stateTable.find(id);
        if (foldersGone || it == stateTable.end() || it->second.kind != LocalModelState::Kind::ready) return std::nullopt;
        return root / "models" / id;
    }
    bool isAppleSilicon() const override { return appleSilicon; }
    bool hasWorkerRuntime() const override { return workerRuntime; }
    bool canImportModels() const override { return importsModels && appleSilicon && workerRuntime; }
    std::int64_t diskSpaceMargin() const override { return 1'073'741'824; }
    std::int64_t availableCapacity(const std::filesystem::path& path) const override { return capacity(path); }
    std::filesystem::path rootDirectory() const override { return root; }
    std::set<std::string> modelIDsInUse() const override { return inUse; }
    void refresh() override { ++refreshes; }

    // The returned future keeps running until finishOldest completes the promise held in the
    // queue. Dropping that promise unfinished would cancel the future instead.
    QFuture<void> start(std::string name, const std::string& id) {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        operations.push_back({std::move(name), id, promise});
        return promise->future();
    }
    QFuture<void> download(const std::string& id) override { return start("download", id); }
    QFuture<void> downloadLatestVersion(const std::string& id) override { return start("downloadLatest", id); }
    void cancelDownload(const std::string& id) override { cancelledDownloads.push_back(id); }
    void readSize(const std::string& id) override { sizeReads.push_back(id); }
    std::map<std::string, std::string> listingRefusals() const override { return refusedListings; }
    QFuture<void> deleteModel(const std::string& id) override { return start("delete", id); }
    QFuture<std::filesystem::path> exportModel(const std::string& id, const std::filesystem::path& to) override {
        QPromise<std::filesystem::path> p;
        p.start();
        if (exportFailure) p.setException(exportFailure);
        else p.addResult(exportResult ? exportResult(id, to) : to / id);
        p.finish();
        return p.future();
    }
    QFuture<std::string> installModel(const std::filesystem::path& from) override {
        QPromise<std::string> p;
        p.start();
        if (installFailure) p.setException(installFailure);
        else p.addResult(installResult ? installResult(from) : from.filename().string());
        p.finish();
        return p.future();
    }
    QFuture<void> importModel(const std::string& familyID, const std::filesystem::path&) override {
        return start("import", familyID);
    }
    std::vector<std::string> cancelledConversions;
    // Records the request and reports success, but the queued import stays pending until the test
    // finishes it.
    bool cancelConversion(const std::string& familyID) override {
        cancelledConversions.push_back(familyID);
        return true;
    }

    // Finishes the oldest operation, with the error when one is given.
    void finishOldest(std::exception_ptr failure = nullptr) {
        // Needs at least one queued operation. The copy keeps the promise alive once pop_front has
        // removed the queue's own entry.
        auto op = operations.front();
        operations.pop_front();
        // The exception has to be stored before finish(), since a finished promise takes no more
        // results or exceptions.
        if (failure) op.done->setException(failure);
        op.done->finish();
    }
    void setState(const std::string& id, LocalModelState state) {
        // The table changes before the signal goes out, so a slot that calls states() already sees
        // the new state.
        stateTable[id] = std::move(state);
        Q_EMIT statesChanged();
    }
};

}  // namespace vardel::test
