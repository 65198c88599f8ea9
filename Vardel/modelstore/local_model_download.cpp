// The model store's road from the model hub: the pins of a model (shipped, cached, or read from the
// hub's listing), the download of its files into staging with every source tried in turn, the
// move of each checked file into the blobs, the install, and the texts a failure is shown with.

#include "Vardel/modelstore/local_model_store.h"

#include "Vardel/http/bounded_response_reader.h"
#include "Vardel/modelstore/download_failure.h"
#include "Vardel/modelstore/local_model_store_tasks.h"
#include "Vardel/modelstore/url_checks.h"
#include "Vardel/support/app_logger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <exception>
#include <system_error>

namespace vardel {

namespace fs = std::filesystem;
using namespace store_tasks;

namespace {

// A file of the model's own storage could not be written, created or moved (a read-only or
// failing disk): the model and the store's folder are named, not the hashed staging name.
std::string storageFailureText(const std::system_error& error, const std::string& model, const fs::path& folder)
{
    return "Could not save " + model + " in " + folder.string() + ": " + std::strerror(error.code().value()) +
           ". Check that the disk is writable, then try again.";
}

// A failure of the local disk, as opposed to the network or the server's answer.
bool isStorageFailure(const std::exception& error)
{
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && system->code().category() == std::generic_category();
}

// The largest size the hub may list for a file of a catalogue model: weights are large, the
// indexes and tokenizer files small.
std::int64_t catalogueFileBound(const std::string& path)
{
    return path.ends_with(".safetensors") ? (std::int64_t{32} << 30) : (std::int64_t{64} << 20);
}

std::vector<HubFileRequest> hubRequests(const LocalModelDescriptor& shipped)
{
    std::vector<HubFileRequest> out;
    const auto* origin = shipped.catalogOrigin();
    for (const auto& path : catalogFilePaths()) {
        HubFileRequest request{path, catalogueFileBound(path), std::nullopt, {}};
        if (origin)
            for (const auto& f : origin->files)
                if (f.path == path) {
                    request.shippedSize = f.size;
                    request.shippedSha256 = asciiLower(f.sha256);
                }
        out.push_back(std::move(request));
    }
    return out;
}

// Pins taken from elsewhere (the cache, a manifest) count only where they agree with every value
// the catalogue ships.
bool agreesWithShipped(const HubPins& pins, const LocalModelDescriptor& shipped)
{
    const auto* origin = shipped.catalogOrigin();
    if (!origin || pins.repository != origin->source.repository) return false;
    if (!origin->source.revision.empty() && pins.revision != origin->source.revision) return false;
    if (pins.files.size() != catalogFilePaths().size()) return false;
    for (const auto& path : catalogFilePaths())
        if (!pins.file(path)) return false;
    for (const auto& f : origin->files) {
        const auto* pin = pins.file(f.path);
        if (!pin || pin->size != f.size || (!pin->sha256.empty() && pin->sha256 != asciiLower(f.sha256))) return false;
    }
    return true;
}

// The pins of a model whose catalogue entry ships them all.
HubPins shippedPins(const LocalModelDescriptor& model)
{
    const auto* origin = model.catalogOrigin();
    HubPins pins{origin->source.repository, origin->source.revision, {}};
    for (const auto& f : origin->files) pins.files.push_back({f.path, f.size, asciiLower(f.sha256), {}});
    return pins;
}

void writeLatestVersions(const fs::path& file, const std::set<std::string>& ids) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << nlohmann::json(ids).dump() << "\n";
        if (!out.flush())
            throw std::system_error(errno, std::generic_category(), "Could not write " + temporary.string());
    }
    fs::rename(temporary, file);
}

}  // namespace

CatalogueModel LocalModelStore::storageModel(const LocalModelDescriptor& model) const
{
    CatalogueModel out;
    out.id = model.id;
    if (const auto* origin = model.catalogOrigin()) {
        out.repository = origin->source.repository;
        out.revision = origin->source.revision;
        for (const auto& file : origin->files) out.files.push_back(toModelFile(file));
    }
    for (const auto& shipped : shippedCatalog_)
        if (shipped.id == model.id && shipped.catalogOrigin() && !shipped.hasShippedPins() && !out.files.empty()) {
            HubPins pins{out.repository, out.revision, {}};
            for (const auto& f : out.files)
                pins.files.push_back(isSha256Text(f.sha256) ? HubFilePin{f.path, f.size, asciiLower(f.sha256), {}}
                                                            : HubFilePin{f.path, f.size, {}, asciiLower(f.sha256)});
            if (const auto cached = pinCache_->pins(model.id); cached && cached->revision == pins.revision) pins = *cached;
            out.hubPins = HubPinCache::encode(pins);
        }
    return out;
}

std::optional<HubPins> LocalModelStore::knownPins(const LocalModelDescriptor& shipped) const
{
    if (auto cached = pinCache_->pins(shipped.id); cached && agreesWithShipped(*cached, shipped)) return cached;
    if (const auto recorded = storage_->manifestPins(shipped.id))
        if (auto pins = HubPinCache::decode(*recorded); pins && agreesWithShipped(*pins, shipped)) return pins;
    return std::nullopt;
}

LocalModelDescriptor LocalModelStore::withPins(LocalModelDescriptor model, const HubPins& pins)
{
    LocalModelDescriptor::Catalog origin;
    origin.source = {pins.repository, pins.revision};
    for (const auto& f : pins.files) origin.files.push_back({f.path, f.size, f.key()});
    model.origin = std::move(origin);
    model.checkedAgainstHub = !pins.fromFiles;
    return model;
}

void LocalModelStore::applyPins(const std::string& id, const HubPins& pins)
{
    // The hub listed the model after all: an earlier refusal no longer stands.
    if (!pins.fromFiles) listingRefusals_.erase(id);
    for (std::size_t i = 0; i < catalog_.size(); ++i) {
        if (catalog_[i].id != id) continue;
        catalog_[i] = withPins(shippedCatalog_[i], pins);
        storage_->setCatalogueModel(catalogueModelFrom(id, pins, true));
        emit statesChanged();
        return;
    }
}

std::string LocalModelStore::hubName() const {
    const std::string host = hostOfURL(hub_.orAt(LocalModelPinTable::current()->hubBaseURL).endpoint);
    return host == "huggingface.co" ? std::string("Hugging Face") : "the model hub at " + host;
}

void LocalModelStore::followLatest(const std::string& id) {
    for (std::size_t i = 0; i < shippedCatalog_.size() && i < catalog_.size(); ++i) {
        if (shippedCatalog_[i].id != id || !shippedCatalog_[i].catalogOrigin()) continue;
        LocalModelDescriptor latest = shippedCatalog_[i];
        LocalModelDescriptor::Catalog origin = *latest.catalogOrigin();
        origin.source.revision.clear();
        origin.files.clear();
        latest.origin = std::move(origin);
        shippedCatalog_[i] = latest;
        catalog_[i] = std::move(latest);
        followsLatest_.insert(id);
        return;
    }
}

QFuture<void> LocalModelStore::downloadLatestVersion(const std::string& id) {
    if (!followsLatestVersion(id)) {
        if (!catalogueModel(id))
            return failedFuture<void>(
                std::make_exception_ptr(LocalModelStoreError(LocalModelStoreError::Case::unknownModel)));
        if (download_ && download_->modelID == id && state(id).isBusy()) return finishedFuture();
        std::set<std::string> agreed = followsLatest_;
        agreed.insert(id);
        try {
            writeLatestVersions(latestVersionsFile_, agreed);
        } catch (...) {
            return failedFuture<void>(std::current_exception());
        }
        followLatest(id);
        // Pins of the old commit name files the main branch may not have.
        pinCache_->remove(id);
        AppLogger::generation().info("Local model {} follows the main branch of its repository from now on", id);
        emit statesChanged();
    }
    return download(id);
}

// ---- Download --------------------------------------------------------------------------------

QFuture<void> LocalModelStore::download(const std::string& id)
{
    const LocalModelDescriptor* model = nullptr;
    LocalModelReservation reservation;
    try {
        requireSupportedPlatform();
        model = catalogueModel(id);
        if (!model) throw LocalModelStoreError(LocalModelStoreError::Case::unknownModel);
        if (state(id).kind == LocalModelState::Kind::ready) return finishedFuture();
        if (!model->isDownloadable()) throw std::runtime_error(model->downloadRefusal());
        reservation = reserve(LocalModelReservation::Download{id});
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> started = promise->future();
    const LocalModelDescriptor descriptor = *model;
    thenQueued(refresh(), this, [this, descriptor, reservation, promise](QFuture<void>) {
        auto storage = storage_;
        const auto storedModel = storageModel(descriptor);
        const auto capacity = availableCapacity;
        auto measured = runOn(&storagePool_, [storage, storedModel, capacity] {
            const std::int64_t resumable = storage->resumableBytes(storedModel);
            storage->ensureDirectories();
            return std::pair<std::int64_t, std::int64_t>(resumable, capacity(storage->rootDirectory()));
        });
        thenQueued(measured, this, [this, descriptor, reservation, promise](QFuture<std::pair<std::int64_t, std::int64_t>> done) {
            std::int64_t resumable = 0;
            std::int64_t available = 0;
            try {
                std::tie(resumable, available) = done.result();
            } catch (...) {
                release(reservation);
                promise->setException(std::current_exception());
                promise->finish();
                return;
            }
            const std::int64_t needed = descriptor.totalBytes() - resumable + diskSpaceMargin;
            if (available < needed) {
                release(reservation);
                promise->setException(std::make_exception_ptr(LocalModelStoreError::insufficientDiskSpace(needed, available)));
                promise->finish();
                return;
            }
            setState(descriptor.id, LocalModelState::downloading(resumable, descriptor.totalBytes()));
            runDownload(descriptor, reservation);
            promise->finish();
        });
    });
    return started;
}

namespace {

// The hub no longer knows the commit a model's recorded pins name (its history was rewritten).
struct CommitVanished {};

// The hub no longer knows the commit this build pins the model at: only the user can choose what
// replaces it (the main branch, or files of their own).
struct PinnedVersionGone {};

// The hub lists a file with another size or SHA-256 than this build ships: its file changed since
// the build, and the same choice stands as for a vanished commit. what: the listing's refusal.
struct ShippedFileChanged {
    std::string what;
};

}  // namespace

void LocalModelStore::runDownload(const LocalModelDescriptor& descriptor, const LocalModelReservation& reservation)
{
    auto run = std::make_shared<DownloadRun>();
    run->modelID = descriptor.id;
    run->done->start();
    run->finished = run->done->future();
    download_ = run;

    const std::string id = descriptor.id;
    LocalModelDescriptor shipped = descriptor;
    for (const auto& s : shippedCatalog_)
        if (s.id == id) shipped = s;
    const bool fromHub = !shipped.hasShippedPins();
    // One listing per download run at most: pins known from an earlier run serve a resume and a
    // repair; shipped pins need none. Pins recorded for a model that ships no revision are read
    // again only when the hub no longer knows their commit.
    std::optional<HubPins> known = fromHub ? knownPins(shipped) : std::optional<HubPins>(shippedPins(shipped));
    // Values only the files vouch for are checked by the hub's listing here; a file that agrees is
    // found in the blobs and not fetched again.
    if (known && known->fromFiles) known.reset();
    const bool revisionShipped = !shipped.catalogOrigin()->source.revision.empty();
    const auto requests = hubRequests(shipped);
    auto storage = storage_;
    auto downloader = downloader_;
    auto sources = sources_;
    auto pinCache = pinCache_;
    const HubAccess hub = hub_.orAt(LocalModelPinTable::current()->hubBaseURL);
    const std::int64_t margin = diskSpaceMargin;
    const auto capacity = availableCapacity;
    const std::stop_token stop = run->stop.get_token();
    QObject* self = this;
    const auto post = [self, id](auto f) {
        postTo(self, [self, f = std::move(f)]() mutable { f(*static_cast<LocalModelStore*>(self)); });
    };

    run->work = runOn(&workPool_, [=] {
        const auto& log = AppLogger::generation();
        LocalModelState outcome = LocalModelState::ready();
        CatalogueModel current;
        std::optional<HubPins> recorded = known;
        // The pins a vanished commit named, whose staging files are not taken over.
        std::optional<HubPins> replaced;
        // The pins of one attempt: recorded ones, else one listing (main's commit, or the shipped one).
        const auto pinsForAttempt = [&]() -> HubPins {
            if (recorded) return *recorded;
            std::atomic<bool> cancelled{false};
            std::stop_callback onStop(stop, [&cancelled] { cancelled = true; });
            const auto* origin = shipped.catalogOrigin();
            const auto revision = revisionShipped ? std::optional(origin->source.revision) : std::nullopt;
            HubPins pins;
            try {
                pins = resolveHubPins(hub, origin->source.repository, revision, requests, &cancelled);
            } catch (const BoundedResponse::Cancelled&) {
                throw DownloadCancelled();
            } catch (const HubPinError& e) {
                // Listed at the revision this build ships: a 404 is that commit gone from the hub.
                if (revision && e.reason() == HubPinError::Reason::notFound && e.status() == 404) {
                    log.error("Local model {}: {}", id, e.what());
                    throw PinnedVersionGone{};
                }
                if (e.reason() == HubPinError::Reason::changed) {
                    log.error("Local model {}: {}", id, e.what());
                    throw ShippedFileChanged{e.what()};
                }
                throw;
            }
            log.info("Local model {} pinned to {} at {}", id, pins.repository, pins.revision);
            pinCache->store(id, pins);
            return pins;
        };
        // Whether the hub answered 404 because the commit itself is gone, not one file.
        const auto commitVanished = [&](const HubPins& pins) {
            std::atomic<bool> cancelled{false};
            std::stop_callback onStop(stop, [&cancelled] { cancelled = true; });
            try {
                return !hubKnowsRevision(hub, pins.repository, pins.revision, &cancelled);
            } catch (const std::exception& e) {
                log.info("Local model {}: could not ask whether {} still has {}: {}", id, pins.repository,
                         pins.revision, e.what());
                return false;
            }
        };
        const auto attempt = [&] {
            HubPins pins = pinsForAttempt();
            const bool listed = !recorded;
            if (replaced) {
                std::set<std::string> keys;
                for (const auto& f : pins.files) keys.insert(f.key());
                for (const auto& f : replaced->files)
                    if (!keys.count(f.key())) {
                        std::error_code ignored;
                        fs::remove(storage->partialURL(f.key()), ignored);
                    }
            }
            current = catalogueModelFrom(id, pins, fromHub);
            const std::int64_t total = current.totalBytes();
            const std::int64_t resumable = storage->resumableBytes(current);
            if (listed) {
                storage->ensureDirectories();
                const std::int64_t available = capacity(storage->rootDirectory());
                const std::int64_t needed = total - resumable + margin;
                if (available < needed) throw LocalModelStoreError::insufficientDiskSpace(needed, available);
            }
            post([id, pins, fromHub, resumable, total](LocalModelStore& store) {
                if (fromHub) store.applyPins(id, pins);
                if (store.state(id).kind == LocalModelState::Kind::downloading)
                    store.setState(id, LocalModelState::downloading(resumable, total));
            });

            const auto manifest = sources->manifestForRun();
            std::int64_t completed = 0;
            std::set<std::string> done;
            for (std::size_t index = 0; index < pins.files.size(); ++index) {
                if (stop.stop_requested()) throw DownloadCancelled();
                const HubFilePin pin = pins.files[index];
                if (!done.insert(pin.key()).second) continue;  // one stored copy per digest
                if (!pin.sha256.empty() && fs::exists(storage->blobURL(pin.sha256))) {
                    completed += pin.size;
                    continue;
                }
                std::optional<std::string> hubURL;
                if (!hub.offline) hubURL = hub.resolveURL(pins.repository, pins.revision, pin.path);
                const ModelFile file{pin.path, pin.size, pin.sha256};
                const auto candidates = pin.sha256.empty()
                                            ? (hubURL ? std::vector<std::string>{*hubURL} : std::vector<std::string>{})
                                            : LocalModelSources::candidateURLs(file, hubURL, manifest);
                const auto subjectOf = [&](const std::string& source) {
                    return DownloadSubject{pin.path, pins.repository, pins.revision, hostOfURL(source),
                                           hubURL && source == *hubURL};
                };
                if (candidates.empty()) {
                    if (hub.offline) throw std::runtime_error(offlineFailureText(subjectOf(hub.endpoint)));
                    throw std::runtime_error(downloadFailureText(FileDownloadError::httpStatus(0), subjectOf({})));
                }
                const std::int64_t before = completed;
                std::string sha256;
                std::string decisiveText;
                std::string lastText;
                bool hubAnswered404 = false;
                for (const auto& source : candidates) {
                    try {
                        sha256 = downloader->download(
                            source, storage->partialURL(pin.key()),
                            ResumableFileDownloader::FileCheck{pin.size, pin.sha256, pin.gitBlobID},
                            [post, id, before, total](std::int64_t onDisk) {
                                post([id, before, total, onDisk](LocalModelStore& store) {
                                    if (store.state(id).kind == LocalModelState::Kind::downloading && store.states_.count(id))
                                        store.setState(id, LocalModelState::downloading(before + onDisk, total));
                                });
                            },
                            stop);
                        break;
                    } catch (const DownloadCancelled&) {
                        throw;
                    } catch (const std::exception& e) {
                        if (stop.stop_requested()) throw DownloadCancelled();
                        log.error("Source {} failed for {}: {}", hostOfURL(source), pin.path, e.what());
                        const std::string text = downloadFailureText(e, subjectOf(source));
                        // A full disk ends the download: no other source has more room.
                        if (isDiskFullError(e)) throw std::runtime_error(text);
                        // So does a disk that refuses the download's file.
                        if (isStorageFailure(e)) throw;
                        if (const auto* d = dynamic_cast<const FileDownloadError*>(&e);
                            d && d->errorCase() == FileDownloadError::Case::httpStatus && d->status() == 404 &&
                            hubURL && source == *hubURL)
                            hubAnswered404 = true;
                        // The first decisive cause is kept over a later host that could not be reached.
                        if (decisiveText.empty() && !isTransportFailure(e)) decisiveText = text;
                        lastText = text;
                    }
                }
                if (sha256.empty()) {
                    if (hubAnswered404 && fromHub && !revisionShipped && !listed && commitVanished(pins))
                        throw CommitVanished{};
                    if (hubAnswered404 && revisionShipped &&
                        pins.revision == shipped.catalogOrigin()->source.revision && commitVanished(pins))
                        throw PinnedVersionGone{};
                    throw std::runtime_error(decisiveText.empty() ? lastText : decisiveText);
                }
                if (pin.sha256.empty()) {
                    for (auto& f : pins.files)
                        if (f.sha256.empty() && f.gitBlobID == pin.gitBlobID) f.sha256 = sha256;
                    pinCache->store(id, pins);
                    post([id, pins](LocalModelStore& store) { store.applyPins(id, pins); });
                }
                storage->promotePartial(pin.key(), sha256);
                current = catalogueModelFrom(id, pins, fromHub);
                completed += pin.size;
            }
            if (stop.stop_requested()) throw DownloadCancelled();
            storage->setCatalogueModel(current);
            storage->install(current);
            log.info("Local model {} installed", id);
        };
        try {
            try {
                attempt();
            } catch (const CommitVanished&) {
                // The recorded commit is gone: main is read again and the download starts over with
                // that commit's files. Staging files of the old commit's other files are dropped.
                replaced = *recorded;
                log.info("Local model {}: the model hub no longer has commit {} of {}; reading its main branch again",
                         id, replaced->revision, replaced->repository);
                pinCache->remove(id);
                recorded.reset();
                attempt();
            }
        } catch (const DownloadCancelled&) {
            outcome = LocalModelState::notInstalled(current.files.empty() ? 0 : storage->resumableBytes(current));
        } catch (const PinnedVersionGone&) {
            const auto* origin = shipped.catalogOrigin();
            log.error("Local model {}: the model hub no longer has commit {} of {} that this build pins", id,
                      origin->source.revision, origin->source.repository);
            outcome = LocalModelState::failed(
                pinnedVersionGoneText(
                    shipped.displayName,
                    {{}, origin->source.repository, origin->source.revision, hostOfURL(hub.endpoint), true}),
                current.files.empty() ? 0 : storage->resumableBytes(current));
            outcome.pinnedVersionGone = true;
        } catch (const ShippedFileChanged& changed) {
            outcome = LocalModelState::failed(shippedFileChangedText(changed.what),
                                              current.files.empty() ? 0 : storage->resumableBytes(current));
            // What this build pins is not on the hub any more: the main branch is offered as for a
            // vanished commit.
            outcome.pinnedVersionGone = true;
        } catch (const std::system_error& e) {
            log.error("Local model {} failed: {}", id, e.what());
            outcome = LocalModelState::failed(
                isStorageFailure(e) ? storageFailureText(e, shipped.displayName, storage->rootDirectory()) : e.what());
        } catch (const std::exception& e) {
            log.error("Local model {} failed: {}", id, e.what());
            // What arrived stays on disk; the next try goes on from it.
            outcome = LocalModelState::failed(e.what(), current.files.empty() ? 0 : storage->resumableBytes(current));
        }
        const std::int64_t bytes = storage->storageBytes();
        postTo(self, [self, id, reservation, outcome, bytes] {
            static_cast<LocalModelStore*>(self)->finishDownload(id, reservation, outcome, bytes);
        });
    });
}

void LocalModelStore::finishDownload(const std::string& id, const LocalModelReservation& reservation,
                                     LocalModelState outcome, std::int64_t bytes)
{
    setState(id, std::move(outcome));
    setStorageBytes(bytes);
    auto run = std::move(download_);
    release(reservation);
    if (run) run->done->finish();
}

LocalModelStore::ListingRequest LocalModelStore::listingRequest(const std::string& id) const
{
    ListingRequest request;
    request.id = id;
    if (const auto* model = catalogueModel(id)) request.shipped = *model;
    for (const auto& s : shippedCatalog_)
        if (s.id == id) request.shipped = s;
    if (const auto* origin = request.shipped.catalogOrigin()) {
        request.repository = origin->source.repository;
        if (!origin->source.revision.empty()) request.revision = origin->source.revision;
    }
    request.files = hubRequests(request.shipped);
    request.hub = hub_.orAt(LocalModelPinTable::current()->hubBaseURL);
    return request;
}

namespace {

// The hub's listing checked against values only the files vouched for.
struct ListingRead {
    HubPins pins;                      // the hub's, with the SHA-256 of files kept in git filled in
    std::vector<std::string> differing;  // paths whose listed values differ from the files' own
};

ListingRead checkedAgainst(HubPins listed, const HubPins& own)
{
    ListingRead out;
    for (auto& pin : listed.files) {
        const auto* mine = own.file(pin.path);
        const bool agrees = mine && mine->size == pin.size &&
                            (!pin.sha256.empty() ? pin.sha256 == mine->sha256 : pin.gitBlobID == mine->gitBlobID);
        if (!agrees)
            out.differing.push_back(pin.path);
        else if (pin.sha256.empty())
            pin.sha256 = mine->sha256;
    }
    out.pins = std::move(listed);
    return out;
}

}  // namespace

void LocalModelStore::readSize(const std::string& id)
{
    const LocalModelDescriptor* model = catalogueModel(id);
    if (!model || !model->isDownloadable() || hub_.offline) return;
    LocalModelDescriptor shipped = *model;
    for (const auto& s : shippedCatalog_)
        if (s.id == id) shipped = s;
    // Values imported while the hub did not answer are checked by the same one listing.
    std::optional<HubPins> own;
    if (model->catalogOrigin() && !model->checkedAgainstHub)
        if (auto known = knownPins(shipped); known && known->fromFiles) own = known;
    if (model->isSizeKnown() && !own) return;
    if (download_ && download_->modelID == id) return;
    if (!sizeReads_.insert(id).second) return;
    const auto* origin = shipped.catalogOrigin();
    const std::string repository = origin->source.repository;
    const auto revision = origin->source.revision.empty() ? std::nullopt : std::optional(origin->source.revision);
    const auto requests = hubRequests(shipped);
    const HubAccess hub = hub_.orAt(LocalModelPinTable::current()->hubBaseURL);
    auto pinCache = pinCache_;
    auto storage = storage_;
    auto read = runOn(&workPool_, [hub, repository, revision, requests, pinCache, storage, id, own,
                                   stop = sizeReadsStop_] {
        HubPins pins = resolveHubPins(hub, repository, revision, requests, stop.get());
        ListingRead out = own ? checkedAgainst(std::move(pins), *own) : ListingRead{std::move(pins), {}};
        if (!out.differing.empty()) return out;
        pinCache->store(id, out.pins);
        // The installed model's manifest names the hub's commit from now on.
        if (own) storage->recordPins(catalogueModelFrom(id, out.pins, true), catalogueModelFrom(id, *own, true));
        return out;
    });
    thenQueued(read, this, [this, id, checking = own.has_value()](QFuture<ListingRead> done) {
        const auto& log = AppLogger::generation();
        try {
            const ListingRead read = done.result();
            const HubPins& pins = read.pins;
            log.info("Local model {} listed at {} of {}", id, pins.revision, pins.repository);
            const auto* model = catalogueModel(id);
            if (!model || (download_ && download_->modelID == id)) return;
            if (checking) {
                if (!model->catalogOrigin() || model->checkedAgainstHub) return;
                if (!read.differing.empty()) {
                    std::string joined;
                    for (const auto& path : read.differing) joined += (joined.empty() ? "" : ", ") + path;
                    log.warning("The imported files of local model {} differ from the hub's listing: {}", id, joined);
                    setState(id, LocalModelState::failed(
                                     model->displayName + " has files that differ from the model hub's: " + joined +
                                     ". Download it to replace them with the hub's files."));
                    return;
                }
                log.info("The imported files of local model {} agree with the hub's listing", id);
                applyPins(id, pins);
                return;
            }
            // A download that started meanwhile applies the pins it reads itself.
            if (!model->isSizeKnown()) applyPins(id, pins);
        } catch (const HubPinError& e) {
            log.info("The size of local model {} could not be read: {}", id, e.what());
            if (e.reason() != HubPinError::Reason::refused) return;
            // Shown where the size would be; a later ask may find the hub willing.
            sizeReads_.erase(id);
            const auto* model = catalogueModel(id);
            if (!model || model->isSizeKnown()) return;
            listingRefusals_[id] = listingRefusalText(model->displayName, e.status());
            emit statesChanged();
        } catch (const std::exception& e) {
            log.info("The size of local model {} could not be read: {}", id, e.what());
        }
    });
}

std::string LocalModelStore::listingRefusalText(const std::string& modelName, long status) const
{
    std::string hub = hubName();
    if (!hub.empty() && hub.front() >= 'a' && hub.front() <= 'z') hub.front() = static_cast<char>(hub.front() - 'a' + 'A');
    return hub + " refused to list the files of " + modelName + " (HTTP " + std::to_string(status) +
           "), so its size is not known. The repository may need an access token (set HF_TOKEN). Try again with a "
           "token, or use " + installFromFilesCommand + " for files you already have.";
}

void LocalModelStore::cancelDownload(const std::string& id)
{
    if (!reservation_ || !download_) return;
    const auto* held = std::get_if<LocalModelReservation::Download>(&reservation_->kind);
    if (held && held->modelID == id) download_->stop.request_stop();
}

QFuture<void> LocalModelStore::downloadFinished() const
{
    return download_ ? download_->finished : finishedFuture();
}

}  // namespace vardel
