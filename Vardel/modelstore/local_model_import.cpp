// The model store's road from a folder: the folder's files matched to a catalogue model (by the
// hub's listing, or by their own headers where the hub does not answer), copied into the blobs
// with their digests checked, and installed.

#include "Vardel/modelstore/local_model_store.h"

#include "Vardel/modelstore/local_model_store_tasks.h"
#include "Vardel/modelstore/model_headers.h"
#include "Vardel/modelstore/model_transfer.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/support/queued_continuation.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <system_error>

namespace vardel {

namespace fs = std::filesystem;
using namespace store_tasks;

namespace {

// A catalogue model recognised by its files' own headers while the hub did not answer for it.
struct UncheckedFolder {
    std::string id;
    std::string why;                                   // why the hub could not check the files
    std::vector<std::pair<std::string, fs::path>> files;  // catalogue path -> file, in catalogue order
};

// A folder's files and the catalogue models the hub listed for them.
struct FolderMatch {
    ImportChoice choice;
    std::vector<std::pair<std::string, HubPins>> listed;
    std::optional<UncheckedFolder> unchecked;
};

// The folder's files at the catalogue's paths: the item named exactly so first, else the first
// whose path ends with "/" and the catalogue path.
std::vector<std::pair<std::string, fs::path>> catalogueLayoutFiles(const std::vector<ImportInventoryItem>& items)
{
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& path : catalogFilePaths()) {
        const ImportInventoryItem* chosen = nullptr;
        for (const auto& item : items)
            if (item.relativePath == path) {
                chosen = &item;
                break;
            }
        if (!chosen)
            for (const auto& item : items)
                if (item.relativePath.ends_with("/" + path)) {
                    chosen = &item;
                    break;
                }
        if (chosen) out.emplace_back(path, chosen->url);
    }
    return out;
}

bool sameArchitecture(LocalModelFamily a, LocalModelFamily b)
{
    const auto zImage = [](LocalModelFamily f) {
        return f == LocalModelFamily::zImageTurbo || f == LocalModelFamily::zImageBase;
    };
    return a == b || (zImage(a) && zImage(b));
}

// The one catalogue model among those the hub did not answer for (id -> why) that the folder's
// headers fit. Throws LocalModelTransferError: unrecognized when the headers fit none (or are
// damaged), ambiguous when they fit several; otherwise the matching failure, passed in.
UncheckedFolder matchByHeaders(const std::vector<LocalModelDescriptor>& catalog,
                               const std::vector<ImportInventoryItem>& items,
                               const std::map<std::string, std::string>& unanswered, std::exception_ptr failure)
{
    UncheckedFolder out;
    out.files = catalogueLayoutFiles(items);
    LocalModelFamily family;
    try {
        family = familyFromHeaders(std::map<std::string, fs::path>(out.files.begin(), out.files.end()));
    } catch (const ModelHeaderError& e) {
        throw LocalModelTransferError::unrecognized(e.what());
    }
    std::vector<const LocalModelDescriptor*> fits;
    bool listedFits = false;
    for (const auto& model : catalog) {
        if (!sameArchitecture(model.family, family)) continue;
        if (unanswered.count(model.id))
            fits.push_back(&model);
        else
            listedFits = true;
    }
    if (fits.empty()) {
        // The hub listed the model these files are: they differ from its listing.
        if (listedFits) std::rethrow_exception(failure);
        if (family == LocalModelFamily::flux2Klein9B)
            throw LocalModelTransferError::unrecognized(
                "they are FLUX.2 Klein 9B weights, which are installed by importing the official release.");
        throw LocalModelTransferError::unrecognized("no model of this build has their architecture.");
    }
    if (fits.size() > 1) {
        std::vector<std::string> names;
        for (const auto* model : fits) names.push_back(model->displayName);
        throw LocalModelTransferError::ambiguous(names);
    }
    out.id = fits.front()->id;
    out.why = unanswered.at(out.id);
    return out;
}

// The failure of a folder holding only part of the catalogue's layout while the hub did not answer
// for its models: incomplete, with the layout's missing paths, for the model the present files'
// headers fit (the models the hub did not answer for, all of them when the headers tell none).
LocalModelTransferError partOfTheLayout(const std::vector<LocalModelDescriptor>& catalog,
                                        const std::vector<std::pair<std::string, fs::path>>& present,
                                        const std::map<std::string, std::string>& unanswered)
{
    std::vector<std::string> missing;
    for (const auto& path : catalogFilePaths())
        if (std::none_of(present.begin(), present.end(), [&](const auto& p) { return p.first == path; }))
            missing.push_back(path);
    std::optional<LocalModelFamily> family;
    try {
        family = familyFromHeaders(std::map<std::string, fs::path>(present.begin(), present.end()));
    } catch (const std::exception&) {
        // The files that tell the architecture may be among the missing ones.
    }
    std::vector<std::string> names, fitting;
    for (const auto& model : catalog) {
        if (!unanswered.count(model.id)) continue;
        names.push_back(model.displayName);
        if (family && sameArchitecture(model.family, *family)) fitting.push_back(model.displayName);
    }
    if (!fitting.empty()) names = fitting;
    std::string name;
    for (std::size_t i = 0; i < names.size(); ++i) name += (i == 0 ? "" : " or ") + names[i];
    return LocalModelTransferError::incomplete(name, missing);
}

}  // namespace

namespace store_tasks {

std::optional<std::string> sha256OfGitBlob(const std::vector<fs::path>& candidates, const std::string& gitBlobID,
                                           std::int64_t size)
{
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (static_cast<std::int64_t>(fs::file_size(candidate, ec)) != size || ec) continue;
        std::ifstream in(candidate, std::ios::binary);
        if (!in) continue;
        GitBlobDigest blob(size);
        Sha256 sha256;
        std::vector<char> buffer(std::size_t{1} << 20);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            blob.update(buffer.data(), n);
            sha256.update(buffer.data(), n);
        }
        if (in.bad()) continue;
        if (blob.finishHex() == asciiLower(gitBlobID)) return sha256.finishHex();
    }
    return std::nullopt;
}

}  // namespace store_tasks

QFuture<std::string> LocalModelStore::installModel(const fs::path& folder)
{
    using T = LocalModelTransferError;
    LocalModelReservation reservation;
    try {
        if (!isAppleSilicon) throw T(T::Case::requiresAppleSilicon);
        if (!workerIsPresent) throw T(T::Case::requiresNewerMacOS);
        if (reservation_) throw T(T::Case::busy);
        try {
            reservation = reserve(LocalModelReservation::Importing{});
        } catch (const LocalModelStoreError& e) {
            if (e.errorCase() == LocalModelStoreError::Case::storageBusy) throw T(T::Case::storageBusy);
            throw T(T::Case::busy);
        }
    } catch (...) {
        return failedFuture<std::string>(std::current_exception());
    }

    auto promise = std::make_shared<QPromise<std::string>>();
    promise->start();
    QFuture<std::string> result = promise->future();
    // Whatever the outcome: the stored bytes are counted again and the reservation ends.
    auto finish = [this, reservation, promise](std::optional<std::string> id, std::exception_ptr error) {
        thenQueued(updateStorageBytes(), this, [this, reservation, promise, id, error](QFuture<void>) {
            release(reservation);
            if (error)
                promise->setException(error);
            else
                promise->addResult(*id);
            promise->finish();
        });
    };

    auto storage = storage_;
    const auto catalog = catalog_;
    const auto hasher = fileHasher;
    // A catalogue model whose files the hub has not listed yet is matched by its listing, read
    // here when the folder holds the catalogue's layout.
    // Where the hub does not answer (offline, a refusal, no connection), the files' own headers
    // tell which model they are, and the model is installed with a note that the hub has not
    // checked them.
    std::vector<ListingRequest> listings;
    for (const auto& model : catalog_)
        if (!model.isSizeKnown() && model.isDownloadable()) listings.push_back(listingRequest(model.id));
    const bool offline = hub_.offline;
    auto pinCache = pinCache_;
    auto matched = runOn(&workPool_, [storage, catalog, hasher, folder, listings, pinCache, offline] {
        const auto items = importInventory(folder);
        auto usable = catalog;
        FolderMatch out;
        std::map<std::string, std::string> unanswered;
        // Any file of the layout makes the listings worth reading: they tell which of a model's
        // files a folder holding part of it lacks.
        const auto layout = catalogueLayoutFiles(items);
        const bool wholeLayout = layout.size() == catalogFilePaths().size();
        if (!layout.empty())
            for (const auto& request : listings) {
                if (offline) {
                    unanswered[request.id] = "the model hub is set to offline (HF_HUB_OFFLINE)";
                    continue;
                }
                try {
                    HubPins pins = resolveHubPins(request.hub, request.repository, request.revision, request.files);
                    pinCache->store(request.id, pins);
                    for (auto& model : usable)
                        if (model.id == request.id) model = withPins(request.shipped, pins);
                    out.listed.emplace_back(request.id, std::move(pins));
                } catch (const std::exception& e) {
                    AppLogger::generation().info("The files of local model {} could not be listed for an import: {}",
                                                 request.id, e.what());
                    if (const auto* hubError = dynamic_cast<const HubPinError*>(&e); hubError && hubDidNotAnswer(*hubError))
                        unanswered[request.id] = e.what();
                }
            }
        try {
            out.choice = bestImportMatch(usable, items, storage->blobNames(), hasher);
        } catch (const LocalModelTransferError& e) {
            using C = LocalModelTransferError::Case;
            if (unanswered.empty() || (e.errorCase() != C::noSupportedModel && e.errorCase() != C::incomplete)) throw;
            if (!wholeLayout) throw partOfTheLayout(catalog, layout, unanswered);
            out.unchecked = matchByHeaders(catalog, items, unanswered, std::current_exception());
            out.choice.modelID = out.unchecked->id;
        }
        return out;
    });
    thenQueued(matched, this, [this, reservation, finish, storage](QFuture<FolderMatch> done) {
        ImportChoice choice;
        std::optional<UncheckedFolder> unchecked;
        try {
            auto match = done.result();
            for (const auto& [id, pins] : match.listed)
                if (const auto* model = catalogueModel(id); model && !model->isSizeKnown()) applyPins(id, pins);
            choice = std::move(match.choice);
            unchecked = std::move(match.unchecked);
            if (modelIDsInUse().count(choice.modelID)) throw LocalModelStoreError(LocalModelStoreError::Case::modelInUse);
            if (exportCounts_.count(choice.modelID))
                throw LocalModelStoreError(LocalModelStoreError::Case::exportInProgress);
        } catch (...) {
            finish(std::nullopt, std::current_exception());
            return;
        }
        const LocalModelDescriptor model = *catalogueModel(choice.modelID);
        updateReservation(reservation, LocalModelReservation::Importing{model.id});
        std::int64_t total = model.totalBytes();
        if (unchecked) {
            total = 0;
            for (const auto& [path, file] : unchecked->files) {
                std::error_code ec;
                const auto size = fs::file_size(file, ec);
                if (!ec) total += static_cast<std::int64_t>(size);
            }
        }
        setState(model.id, LocalModelState::importing(0, total));

        CatalogueModel storedModel = storageModel(model);
        std::vector<ModelFile> files;
        for (const auto& file : model.blobFiles()) files.push_back(toModelFile(file));
        // Pins read from the hub name a file kept in git by its git blob id until its SHA-256 is known.
        std::optional<HubPins> hubPins;
        for (const auto& shipped : shippedCatalog_)
            if (shipped.id == model.id && !shipped.hasShippedPins()) hubPins = knownPins(shipped);
        QObject* self = this;
        std::optional<HubPins> ownPins;
        if (unchecked) {
            const auto* origin = model.catalogOrigin();
            ownPins = HubPins{origin->source.repository, origin->source.revision, {}, true};
        }
        auto copied = runOn(&workPool_, [storage, storedModel, files, choice, model, total, self, hubPins, unchecked,
                                         ownPins, pinCache = pinCache_]() mutable {
            std::int64_t completed = 0;
            std::vector<std::string> mismatched;
            const auto report = [&] {
                postTo(self, [self, id = model.id, completed, total] {
                    auto* store = static_cast<LocalModelStore*>(self);
                    if (store->state(id).kind == LocalModelState::Kind::importing)
                        store->setState(id, LocalModelState::importing(completed, total));
                });
            };
            if (unchecked) {
                // Each file's digests are its own, taken while it is copied into the blobs.
                for (const auto& [path, file] : unchecked->files) {
                    const auto adopted = storage->adoptBlob(file);
                    if (!adopted) throw std::system_error(ECANCELED, std::generic_category(), "Stopped copying " + path);
                    ownPins->files.push_back({path, adopted->size, adopted->sha256, adopted->gitBlobID});
                    completed += adopted->size;
                    report();
                }
                pinCache->store(model.id, *ownPins);
                storedModel = catalogueModelFrom(model.id, *ownPins, true);
                storage->setCatalogueModel(storedModel);
                postTo(self, [self, id = model.id, pins = *ownPins] {
                    static_cast<LocalModelStore*>(self)->applyPins(id, pins);
                });
                storage->install(storedModel);
                AppLogger::generation().warning(
                    "Local model {} was imported without the model hub's check ({}); its files were checked only "
                    "against their own headers",
                    model.id, unchecked->why);
                return;
            }
            for (auto file : files) {
                auto entry = choice.candidates.find(file.sha256);
                if (!isSha256Text(file.sha256) && hubPins) {
                    // The file whose git blob id matches gives the SHA-256 it is stored under.
                    const std::string key = file.sha256;
                    if (entry != choice.candidates.end())
                        if (auto sha256 = sha256OfGitBlob(entry->second, key, file.size)) {
                            file.sha256 = *sha256;
                            for (auto& pin : hubPins->files)
                                if (pin.sha256.empty() && pin.gitBlobID == key) pin.sha256 = *sha256;
                            auto& moved = choice.candidates[*sha256];
                            moved = entry->second;
                            entry = choice.candidates.find(*sha256);
                        }
                }
                if (isSha256Text(file.sha256) && fs::exists(storage->blobURL(file.sha256))) {
                    completed += file.size;
                    report();
                    continue;
                }
                const std::vector<fs::path> candidates =
                    entry == choice.candidates.end() ? std::vector<fs::path>{} : entry->second;
                if (isSha256Text(file.sha256) && storage->importBlob(file, candidates)) {
                    completed += file.size;
                    report();
                } else {
                    mismatched.push_back(file.path);
                }
            }
            if (!mismatched.empty()) throw LocalModelTransferError::mismatched(model.displayName, mismatched);
            if (hubPins) {
                // Every file's SHA-256 is known now: the pins and the storage's entry follow.
                pinCache->store(model.id, *hubPins);
                storedModel = catalogueModelFrom(model.id, *hubPins, true);
                storage->setCatalogueModel(storedModel);
                postTo(self, [self, id = model.id, pins = *hubPins] {
                    static_cast<LocalModelStore*>(self)->applyPins(id, pins);
                });
            }
            storage->install(storedModel);
        });
        thenQueued(copied, this, [this, finish, storage, storedModel, id = model.id](QFuture<void> done) {
            try {
                done.waitForFinished();
            } catch (...) {
                auto error = std::current_exception();
                auto resumable = runOn(&storagePool_, [storage, storedModel] {
                    return storage->resumableBytes(storedModel);
                });
                thenQueued(resumable, this, [this, finish, id, error](QFuture<std::int64_t> bytes) {
                    std::int64_t onDisk = 0;
                    try {
                        onDisk = bytes.result();
                    } catch (...) {
                    }
                    setState(id, LocalModelState::notInstalled(onDisk));
                    finish(std::nullopt, error);
                });
                return;
            }
            setState(id, LocalModelState::ready());
            AppLogger::generation().info("Local model {} imported", id);
            finish(id, nullptr);
        });
    });
    return result;
}

}  // namespace vardel
