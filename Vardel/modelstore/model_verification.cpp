/*
 * Rehashes the files of a model and acts on the result through the storage. Catalogue models are
 * checked by blob, relinked from the intact ones, and lose damaged blobs together with the other
 * models that share them; imported models are checked in their own folder and removed whole. Both
 * routes use one parallel hashing routine. The start functions run these blocking checks on a
 * small pool of their own and return a future.
 */
#include "Vardel/modelstore/model_verification.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/support/safe_name.h"
#include "Vardel/support/pool_handover.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace vardel {

namespace fs = std::filesystem;

std::string damagedFilesMessage(const std::string& model, bool imported)
{
    return "Some files of " + model + " were damaged and have been removed. " + (imported ? "Import" : "Download") +
           " it again to repair it.";
}

// The stop token is handed on as a callback, so a stop request can be noticed in the middle of a
// large file.
FileHasher defaultFileHasher()
{
    return [](const fs::path& file, std::stop_token stop) {
        return sha256Hex(file, [&stop] { return stop.stop_requested(); });
    };
}

// The result at index i belongs to files[i] whatever order the hashing took; an entry stays empty
// when no digest was made. The sizes serve only the order and the progress, never the comparison.
std::vector<std::optional<std::string>> hashFiles(const std::vector<fs::path>& files,
                                                  const std::vector<std::int64_t>& sizes,
                                                  const VerificationOptions& options)
{
    std::vector<std::optional<std::string>> digests(files.size());
    if (files.empty()) return digests;
    std::int64_t total = 0;
    for (auto size : sizes) total += size;
    unsigned width = options.parallelFiles;
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
    // With 16 cores and 3 files the width is first 4, then cut to 3.
    if (width == 0) width = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    width = std::min<unsigned>(width, static_cast<unsigned>(files.size()));

    // The largest files first, so that one big file does not start last and run alone.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return (a < sizes.size() ? sizes[a] : 0) > (b < sizes.size() ? sizes[b] : 0);
    });

    std::atomic<std::size_t> next{0};
    std::mutex progressMutex;
    std::int64_t completed = 0;
    const auto work = [&] {
        for (;;) {
            // Each position is handed out once, so each thread writes its own elements of digests
            // and needs no lock for them.
            const std::size_t at = next.fetch_add(1);
            if (at >= order.size() || options.stop.stop_requested()) return;
            const std::size_t i = order[at];
            digests[i] = options.hasher(files[i], options.stop);
            // The lock covers the callback too: reports come one at a time with a total that does
            // not go backwards. A callback that blocks holds up the other workers. Files that gave
            // no digest are counted as well.
            std::lock_guard lock(progressMutex);
            completed += i < sizes.size() ? sizes[i] : 0;
            if (options.progress) options.progress(completed, total);
        }
    };
    std::vector<std::jthread> threads;
    // The calling thread is one of the workers, so only width - 1 threads are started.
    for (unsigned t = 1; t < width; ++t) threads.emplace_back(work);
    work();
    // Clearing joins the threads. They use locals of this function by reference, so this must
    // happen before digests is returned.
    threads.clear();
    return digests;
}

std::vector<std::string> modelIDsSharingBlobs(const std::vector<CatalogueModel>& catalogue,
                                              const std::set<std::string>& digests)
{
    std::set<std::string> lowered;
    for (const auto& d : digests) lowered.insert(asciiLower(d));
    std::vector<std::string> ids;
    for (const auto& model : catalogue)
        for (const auto& file : model.files)
            if (lowered.contains(asciiLower(file.sha256))) {
                ids.push_back(model.id);
                // One shared file is enough; going on could list the same model twice.
                break;
            }
    return ids;
}

std::set<std::string> verifiedBlobs(LocalModelStorage& storage, const CatalogueModel& model,
                                    const VerificationOptions& options)
{
    const auto files = model.blobFiles();
    std::vector<fs::path> paths;
    std::vector<std::int64_t> sizes;
    std::int64_t total = 0;
    for (const auto& file : files) {
        // Only text that passes as a SHA-256 digest is turned into a blob path; other text gets an
        // empty path, which keeps the three lists aligned by index.
        paths.push_back(isSha256Text(file.sha256) ? storage.blobURL(file.sha256) : fs::path());
        sizes.push_back(file.size);
        total += file.size;
    }
    // Reports the total before the first, largest file is finished.
    if (options.progress) options.progress(0, total);
    const auto digests = hashFiles(paths, sizes, options);
    std::set<std::string> intact;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (digests[i] && *digests[i] == asciiLower(files[i].sha256)) intact.insert(asciiLower(files[i].sha256));
    return intact;
}

VerificationOutcome verifyCatalogueModel(LocalModelStorage& storage, const CatalogueModel& model,
                                         const VerificationOptions& options)
{
    const auto& log = AppLogger::generation();
    const auto intact = verifiedBlobs(storage, model, options);
    // Relinking comes first: a model whose blobs are sound but whose links were broken is repaired
    // and reported as restored, with nothing removed.
    auto [missing, relinked] = storage.relink(model, intact);
    if (missing.empty()) {
        log.info("Local model {} verified ({} restored)", model.id, relinked.size());
        return {relinked.empty() ? LocalModelVerificationResult::intact() : LocalModelVerificationResult::restored(relinked), {}};
    }
    std::set<std::string> damaged;
    std::vector<std::string> paths;
    for (const auto& file : missing) {
        damaged.insert(asciiLower(file.sha256));
        paths.push_back(file.path);
    }
    auto sharing = modelIDsSharingBlobs(storage.catalog(), damaged);
    // The model being verified is always in the list, even if the catalogue search did not return
    // it, and is then put first.
    if (std::find(sharing.begin(), sharing.end(), model.id) == sharing.end()) sharing.insert(sharing.begin(), model.id);
    // The intact digests go along with the damaged files, so the storage is told which blobs
    // passed the check.
    storage.removeModels(sharing, missing, intact);
    log.error("Local model {}: {} damaged file(s) removed", model.id, missing.size());
    return {LocalModelVerificationResult::removed(paths), sharing};
}

VerificationOutcome verifyImportedModel(LocalModelStorage& storage, const std::string& id, const ImportedRecord& record,
                                        const VerificationOptions& options)
{
    const auto& log = AppLogger::generation();
    const auto dir = storage.modelDirectory(id);
    std::vector<fs::path> paths;
    std::vector<std::int64_t> sizes;
    std::int64_t total = 0;
    for (const auto& file : record.files) {
        // A recorded path that would leave the model folder counts as damaged; it is never read.
        paths.push_back(LocalModelStorage::isValidModelID(id) && isSafeRelativePath(file.path) ? dir / file.path
                                                                                                     : fs::path());
        sizes.push_back(file.size);
        total += file.size;
    }
    if (options.progress) options.progress(0, total);
    const auto digests = hashFiles(paths, sizes, options);
    std::vector<std::string> damaged;
    // An empty path counts as damaged whatever the hasher returned for it. The recorded digest is
    // put in lower case before the comparison; the computed one is used as it is.
    for (std::size_t i = 0; i < record.files.size(); ++i)
        if (paths[i].empty() || !digests[i] || *digests[i] != asciiLower(record.files[i].sha256))
            damaged.push_back(record.files[i].path);
    if (damaged.empty()) {
        log.info("Imported model {} verified", id);
        return {LocalModelVerificationResult::intact(), {}};
    }
    // One damaged file removes the whole imported model; there is no relinking step as for
    // catalogue models.
    storage.removeModel(id);
    log.error("Imported model {}: {} damaged file(s), model removed", id, damaged.size());
    return {LocalModelVerificationResult::removed(damaged), {id}};
}

namespace {
// At most two verifications run at once; with the default width of up to 4 that means at most 8
// hashing threads. The pool is created on first use and never destroyed, so no destructor waits
// for its work at exit.
QThreadPool& verificationPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}
}  // namespace

// The task owns its model and options but holds the storage by reference, so the storage must
// outlive the returned future's work.
QFuture<VerificationOutcome> startCatalogueVerification(LocalModelStorage& storage, CatalogueModel model,
                                                        VerificationOptions options)
{
    return runHandedOver(&verificationPool(), [&storage, model = std::move(model), options = std::move(options)] {
        return verifyCatalogueModel(storage, model, options);
    });
}

// The record is taken by value, so later changes to the caller's copy do not affect a running
// check. The storage is again held by reference.
QFuture<VerificationOutcome> startImportedVerification(LocalModelStorage& storage, std::string id,
                                                       ImportedRecord record, VerificationOptions options)
{
    return runHandedOver(&verificationPool(), [&storage, id = std::move(id), record = std::move(record),
                                                   options = std::move(options)] {
        return verifyImportedModel(storage, id, record, options);
    });
}

}  // namespace vardel
