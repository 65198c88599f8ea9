// The local upscale service's install from files the user already has: the folder's files found
// by name (at its top or one folder below), checked against their pins (the cache, else the hub's
// listing) or, where the hub does not answer, against this build's sizes and their own headers;
// copied beside their places under temporary names, the release's embedding converted, and
// renamed only once every file has passed; the pins they vouch for kept for the next launch.

#include "Vardel/upscale/local_upscale_service.h"

#include "Vardel/upscale/local_upscale_service_internal.h"

#include "Vardel/upscale/release_embedding.h"

#include "Vardel/modelstore/download_failure.h"
#include "Vardel/modelstore/model_headers.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/support/pool_handover.h"

#include <QPromise>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace vardel {

namespace fs = std::filesystem;
using namespace upscale_service_internal;

namespace {

// The file of that name in folder: at its top, else in a folder right below it.
std::optional<fs::path> fileIn(const fs::path& folder, const std::string& name) {
    // Error codes instead of exceptions make a missing or unreadable folder simply end in nullopt.
    // With name "x", folder/x and folder/a/x are found, folder/a/b/x is not; among several
    // subfolders the first in directory order wins, and that order is unspecified.
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code keeps one unreadable subfolder from ending the loop, which stops
        // as soon as ec is set.
        std::error_code inner;
        if (it->is_directory(inner) && fs::is_regular_file(it->path() / name, inner)) return it->path() / name;
    }
    return std::nullopt;
}

// The names a file of the upscaler may have in a folder: the embedding as the release ships it
// or as it is installed.
std::vector<std::string> namesOf(const ModelFile& file) {
    // The release's name comes first, and the caller takes the first name that is found, so a
    // release file in a subfolder is preferred to a converted one at the top.
    if (ReleaseEmbedding::isReleaseFile(file.path)) return {file.path, ReleaseEmbedding::convertedName(file.path)};
    return {file.path};
}

// One file waiting under its temporary name until the whole set has passed. The digests and the
// size describe the bytes as they were read from the user's file, also for a converted embedding.
struct CopiedFile {
    fs::path temporary;
    fs::path target;
    std::string sha256;
    std::string gitBlobID;
    std::int64_t size = 0;
};

// Copies from into a new temporary file beside target, hashing the bytes on the way.
CopiedFile copyHashed(const fs::path& from, const fs::path& target) {
    CopiedFile out;
    out.target = target;
    // The temporary lies in the target's own folder, so the later rename stays within one file
    // system and needs no second copy. mkostemp replaces the X's in place, which is why the name
    // is read back only after the call.
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not write in " + target.parent_path().string());
    out.temporary = name;
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(fs::file_size(from, ec));
    if (ec) {
        ::close(fd);
        removeQuietly(out.temporary);
        throw std::system_error(ec, "Could not read " + from.string());
    }
    out.size = size;
    Sha256 sha;
    // A git blob id hashes a header with the content's length before the content itself, so the
    // size must be known before the first byte is fed in.
    GitBlobDigest blob(size);
    int error = 0;
    try {
        readFileChunks(
            [&](const void* data, std::size_t n) {
                sha.update(data, n);
                blob.update(data, n);
                const char* bytes = static_cast<const char*>(data);
                std::size_t written = 0;
                // A write may take fewer bytes than asked: of 65536 bytes, a first write of 40000
                // leaves 25536 for the next turn. After an error the later chunks are still read
                // and hashed, but nothing more is written.
                while (written < n && !error) {
                    const ssize_t w = ::write(fd, bytes + written, n - written);
                    if (w < 0 && errno == EINTR) continue;
                    // A write of zero bytes counts as an I/O error, since treating it as progress
                    // would keep this loop running forever.
                    if (w <= 0) error = w < 0 ? errno : EIO;
                    else written += static_cast<std::size_t>(w);
                }
            },
            from, std::nullopt);
    } catch (...) {
        ::close(fd);
        removeQuietly(out.temporary);
        throw;
    }
    // mkostemp creates the file readable by its owner alone, so the usual mode is set here. The
    // fsync puts the content on disk before the rename can give it its final name.
    if (!error && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = errno;
    // The descriptor is closed even after an earlier error, and the first error is the one kept
    // for the message.
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
        removeQuietly(out.temporary);
        throw std::system_error(error, std::generic_category(), "Could not write " + target.string());
    }
    out.sha256 = sha.finishHex();
    out.gitBlobID = blob.finishHex();
    return out;
}

// All that the install needs, held by value, so that the work on another thread does not read the
// service's own members.
struct FolderInstallPlan {
    LocalUpscalerDescriptor upscaler;
    LocalUpscalerDescriptor shipped;  // as the program ships it, before any pins
    fs::path folder;
    fs::path installFolder;
    HubAccess hub;
    fs::path pinCache;
    CapacityReader capacity;
};

// The upscaler with its pins, and the copies in place; throws with the user's text.
LocalUpscalerDescriptor installFromFiles(const FolderInstallPlan& plan) {
    const auto& log = AppLogger::generation();
    std::vector<std::pair<ModelFile, fs::path>> found;
    std::vector<std::string> missing;
    for (const auto& file : plan.upscaler.files) {
        std::optional<fs::path> at;
        // One entry goes into found for each file, in the order of the upscaler's files. Once
        // missing is known to be empty, index i in found belongs to file i; the copying loop below
        // relies on this.
        for (const auto& name : namesOf(file))
            if (!at) at = fileIn(plan.folder, name);
        if (at) found.emplace_back(file, *at);
        else missing.push_back(file.path);
    }
    if (!missing.empty()) {
        std::string names;
        // Joins the names as a sentence would: one gives "a", two give "a and b", three give "a, b
        // and c".
        for (std::size_t i = 0; i < missing.size(); ++i)
            names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
        throw std::runtime_error(plan.folder.string() + " does not hold " + names + " of " + plan.upscaler.displayName +
                                 ". Choose the folder that holds all of its files.");
    }
    // The pins: known already, else read from the hub's listing; a hub that does not answer
    // leaves the files to vouch for themselves.
    LocalUpscalerDescriptor pinned = plan.upscaler;
    std::map<std::string, std::string> gitBlobIDs;
    // Holds the reason the hub was not asked or gave no pins. Empty or not, it also decides below
    // which of the two ways of storing pins runs.
    std::string unchecked;
    bool needsPins = false;
    for (const auto& f : plan.upscaler.files) needsPins = needsPins || !isPinned(f);
    if (needsPins && plan.hub.offline) {
        unchecked = "the model hub is set to offline (HF_HUB_OFFLINE)";
    } else if (needsPins) {
        try {
            pinned = resolveUpscalerPins(plan.upscaler, plan.hub, HubPinCache(plan.pinCache), !plan.hub.offline, nullptr,
                                         &gitBlobIDs);
        } catch (const HubPinError& e) {
            using R = HubPinError::Reason;
            // These four reasons mean that the hub gave no usable answer, and the install goes on
            // without it. Other reasons, and errors of other types, end it here, before anything
            // is copied.
            if (e.reason() != R::refused && e.reason() != R::unreachable && e.reason() != R::offline &&
                e.reason() != R::changed)
                throw;
            unchecked = e.what();
            log.info("The upscaler's files in {} are checked by themselves: {}", plan.folder.string(), unchecked);
        }
    }
    std::error_code ec;
    fs::create_directories(plan.installFolder, ec);
    if (ec) throw std::system_error(ec, "Could not make " + plan.installFolder.string());
    std::int64_t needed = 0;
    for (const auto& [file, from] : found) {
        std::error_code sizeError;
        needed += static_cast<std::int64_t>(fs::file_size(from, sizeError));
    }
    // Asked before the first copy, so that a lack of space shows at once and not after gigabytes
    // have been written.
    requireDiskSpace(plan.installFolder, needed, plan.capacity);

    std::vector<CopiedFile> copies;
    // Removes the temporaries recorded so far. A copy that fails midway is not in the list yet, as
    // copyHashed removes its own file before it throws.
    const auto dropCopies = [&copies] {
        for (const auto& c : copies) removeQuietly(c.temporary);
    };
    try {
        for (std::size_t index = 0; index < pinned.files.size(); ++index) {
            ModelFile& file = pinned.files[index];
            // Pairs by position, so pinned must keep its files in the same order as plan.upscaler.
            const fs::path from = found[index].second;
            const std::string shown = from.filename().string();
            const bool release = ReleaseEmbedding::isReleaseFile(file.path);
            // True when the folder held the embedding under its converted name, so that no
            // conversion is needed.
            const bool alreadyConverted = release && from.filename() != file.path;
            if (release) {
                const fs::path converted = plan.installFolder / ReleaseEmbedding::convertedName(file.path);
                if (alreadyConverted) {
                    // The pin belongs to the release's file, whose bytes differ from the converted
                    // ones, so this file is judged by its tensor and not by a digest.
                    if (!ReleaseEmbedding::isConverted(from))
                        throw std::runtime_error(shown + " in " + from.parent_path().string() +
                                                 " is not the upscaler's embedding (one float16 tensor \"embedding\" of "
                                                 "[58, 5120]).");
                    copies.push_back(copyHashed(from, converted));
                } else {
                    CopiedFile staged = copyHashed(from, plan.installFolder / file.path);
                    copies.push_back(staged);
                    // The pin is lowered before the comparison, so that a digest written in
                    // capitals still matches.
                    if (isPinned(file) && (staged.size != file.size || staged.sha256 != asciiLower(file.sha256)))
                        throw std::runtime_error(shown + " in " + from.parent_path().string() +
                                                 " is not the release's file: its SHA-256 differs from the one pinned "
                                                 "for it.");
                    CopiedFile made;
                    made.target = converted;
                    made.temporary = converted.parent_path() / ("." + converted.filename().string() + ".from-files");
                    // The converted file carries the release file's digests and size, not its own,
                    // because the pins describe what the hub offers.
                    made.sha256 = staged.sha256;
                    made.gitBlobID = staged.gitBlobID;
                    made.size = staged.size;
                    // Converts from the checked copy and not from the user's file, which could
                    // have changed since it was hashed.
                    ReleaseEmbedding::convert(staged.temporary, made.temporary);
                    copies.push_back(made);
                }
                if (!isPinned(file)) {
                    // After a conversion the list ends with the staged release file and then the
                    // converted one, so the staged copy is second from the end.
                    const CopiedFile& c = alreadyConverted ? copies.back() : copies[copies.size() - 2];
                    file.size = c.size;
                    file.sha256 = c.sha256;
                    gitBlobIDs[file.path] = c.gitBlobID;
                }
                continue;
            }
            CopiedFile copy = copyHashed(from, plan.installFolder / file.path);
            copies.push_back(copy);
            if (isPinned(file)) {
                if (copy.size != file.size || copy.sha256 != asciiLower(file.sha256))
                    throw std::runtime_error(shown + " in " + from.parent_path().string() + " is not " +
                                             plan.upscaler.displayName + "'s file: " +
                                             (copy.size != file.size ? "its size differs from the "
                                                                     : "its SHA-256 differs from the ") +
                                             "one pinned for it.");
                continue;
            }
            // A file with no SHA-256 but with a blob id from the listing is compared by that id.
            // On a match it falls through to the lines below, which record the SHA-256 just
            // computed.
            if (const auto blob = gitBlobIDs.find(file.path); blob != gitBlobIDs.end() && !blob->second.empty()) {
                if (copy.gitBlobID != blob->second)
                    throw std::runtime_error(shown + " in " + from.parent_path().string() + " is not " +
                                             plan.upscaler.displayName + "'s file: it differs from the hub's.");
            } else {
                // Nothing but this build vouches for it: the size it ships, and a sound header.
                const auto* own = [&]() -> const ModelFile* {
                    for (const auto& f : plan.shipped.files)
                        if (f.path == file.path) return &f;
                    return nullptr;
                }();
                // A file for which this build ships no size is refused too, as nothing would vouch
                // for it. With a shipped size of 1000 and a copy of 999, the user reads "it has
                // 999 bytes, not the 1000 this build pins".
                if (!own || own->size <= 0 || copy.size != own->size)
                    throw std::runtime_error(shown + " in " + from.parent_path().string() + " is not " +
                                             plan.upscaler.displayName + "'s file: it has " + std::to_string(copy.size) +
                                             " bytes" +
                                             (own && own->size > 0 ? ", not the " + std::to_string(own->size) +
                                                                         " this build pins"
                                                                   : "") +
                                             ".");
                try {
                    // Reads the copy, so that the bytes checked are the ones installed, but passes
                    // the user's file name for the message, since the temporary's name would mean
                    // nothing to them.
                    readSafetensorsHeader(copy.temporary, shown);
                } catch (const ModelHeaderError& e) {
                    throw std::runtime_error(sentence(e.what()));
                }
            }
            // From here the file counts as pinned, which lets the returned descriptor and the
            // cache entries below carry its digest.
            file.size = copy.size;
            file.sha256 = copy.sha256;
            gitBlobIDs[file.path] = copy.gitBlobID;
        }
    } catch (...) {
        dropCopies();
        // Rethrown unchanged, because the caller words its message by the exception's type. Up to
        // this point no installed file has been replaced.
        throw;
    }
    // Every file passed: each takes its place; the release's container is not kept.
    for (const auto& c : copies) {
        if (ReleaseEmbedding::isReleaseFile(c.target.filename().string())) {
            removeQuietly(c.temporary);
            continue;
        }
        std::error_code renamed;
        // Replaces an installed file of the same name in one step. If a later rename fails, the
        // files already renamed stay in place and dropCopies clears the temporaries that remain.
        fs::rename(c.temporary, c.target, renamed);
        if (renamed) {
            dropCopies();
            throw std::system_error(renamed, "Could not install " + c.target.string());
        }
    }
    // A file the hub keeps in git was checked by its blob id: its SHA-256 joins the cached pins, so
    // that it counts as installed after a relaunch.
    if (unchecked.empty()) {
        HubPinCache cache(plan.pinCache);
        for (const bool isRelease : {false, true}) {
            // Only entries the cache already has are completed; a source without one is skipped.
            // Digests that are present are left alone, and the entry is written back only when
            // something was filled in.
            auto pins = cache.pins(pinKey(plan.shipped, isRelease));
            if (!pins) continue;
            bool filled = false;
            for (auto& pin : pins->files)
                for (const auto& f : pinned.files)
                    if (pin.path == f.path && pin.sha256.empty() && isSha256Text(f.sha256)) {
                        pin.sha256 = asciiLower(f.sha256);
                        filled = true;
                    }
            if (filled) cache.store(pinKey(plan.shipped, isRelease), *pins);
        }
    }
    // Pins only the files vouched for are kept, so that they count as installed after a relaunch.
    if (!unchecked.empty()) {
        HubPinCache cache(plan.pinCache);
        // The loop runs over addresses because sourceOf returns a reference to one of these two
        // members, so comparing pointers tells which source a file belongs to.
        for (const auto* source : {&pinned.source, &pinned.releaseSource}) {
            const bool isRelease = source == &pinned.releaseSource;
            HubPins pins{source->repository, {}, {}, true};
            for (const auto& f : pinned.files)
                if (&pinned.sourceOf(f) == source && !isPinned(plan.upscaler.files[&f - pinned.files.data()]))
                    pins.files.push_back({f.path, f.size, asciiLower(f.sha256), gitBlobIDs[f.path]});
            // A source that gained no pins stores nothing, so that an empty entry does not replace
            // what the cache may hold for it.
            if (!pins.files.empty() && isHubRepositoryID(pins.repository)) cache.store(pinKey(plan.shipped, isRelease), pins);
        }
    }
    log.info("Upscaler {} installed from {}{}", pinned.id, plan.folder.string(),
             unchecked.empty() ? "" : " (not checked against the model hub)");
    return pinned;
}

}  // namespace

// True as soon as one file is found by name; contents are not read. A folder that passes here may
// still be refused by installFromFolder, which needs the whole set.
bool LocalUpscaleService::folderHoldsUpscalerFiles(const fs::path& folder) const {
    for (const auto& file : upscaler_.files)
        for (const auto& name : namesOf(file))
            if (fileIn(folder, name)) return true;
    return false;
}

// The future yields nullopt on success and otherwise the text to show the user. A refusal comes
// back as a finished future and changes no state; an accepted install runs on another thread and
// returns to the service through the relay.
QFuture<std::optional<std::string>> LocalUpscaleService::installFromFolder(const fs::path& folder) {
    std::optional<std::string> refusal;
    if (installingFromFolder_) refusal = "The upscaler is being installed from files already.";
    else if (auto busy = removalRefusal()) refusal = busy;
    if (refusal) return QtFuture::makeReadyFuture(std::optional<std::string>(refusal));
    // Set before the signal, so that listeners who ask for the state see the install running, and
    // a second call is refused until the posted call clears it.
    installingFromFolder_ = true;
    emit installStateChanged();
    // Shared because QPromise can only be moved, while the std::function given to the relay needs
    // captures that can be copied. If the service is gone and the call is dropped, the last
    // owner's destruction cancels the future instead of leaving it waiting.
    auto promise = std::make_shared<QPromise<std::optional<std::string>>>();
    promise->start();
    auto result = promise->future();
    FolderInstallPlan plan{upscaler_, LocalUpscalerDescriptor{}, folder, installDirectory(), hub_,
                           rootDirectory_ / "sources" / "pins.json", capacity_};
    plan.shipped = shippedUpscaler_;
    const auto relay = relay_;
    folderInstall_ = runHandedOver([plan = std::move(plan), relay, promise] {
        std::optional<LocalUpscalerDescriptor> installed;
        std::optional<std::string> failure;
        try {
            installed = installFromFiles(plan);
        } catch (const std::system_error& e) {
            failure = "The upscaler could not be installed: " + sentence(e.what()) +
                      " Check that the disk is writable, then try again.";
        } catch (const std::exception& e) {
            failure = "The upscaler could not be installed: " + sentence(e.what());
        }
        if (failure) AppLogger::generation().error("{}", *failure);
        relay->post([installed, failure, promise](LocalUpscaleService& s) {
            s.installingFromFolder_ = false;
            if (installed) {
                // The pins are applied before the state is refreshed, so that the refresh already
                // sees the new digests.
                s.applyPins(*installed);
                if (s.installState_.kind == InstallState::Kind::failed) s.setInstallState(InstallState::notInstalled());
            }
            s.refreshInstallState();
            emit s.installStateChanged();
            emit s.storageChanged();
            // The result is given after the state and the signals, so whoever waits on the future
            // finds the service up to date. The queue is taken up last, and only after a success.
            promise->addResult(failure);
            promise->finish();
            if (installed) s.processQueue();
        });
    });
    return result;
}

}  // namespace vardel
