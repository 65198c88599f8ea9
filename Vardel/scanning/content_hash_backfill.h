#pragma once

// Fills in the content hashes (SHA-256) of media records that a scan stored without one. Runs
// after the scan, at the lowest work priority (deferred permits of the media work limiter, so no
// file is hashed while a scan is inside the limiter's scan bracket) and on a thread with lowered
// CPU and I/O priority. A hash is written only while the record still has the path, date and size
// that were hashed, and only when the file still has that date and size after hashing; writing it
// moves the record's thumbnail to its hash-based content key, and a failed save moves it back.
// A stored relative path that leads outside the project folder is never opened.

#include "Vardel/scanning/cancellation_token.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/scanning/scanned_file.h"
#include "Vardel/scanning/thumbnail_hooks.h"

#include <QFuture>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

class LibraryStore;
class ObjectContext;

// One record waiting for its hash, as read from the library.
struct HashBackfillItem {
    std::string path;
    QUuid id;
    std::optional<FileTimeNanoseconds> fileDate;
    bool fileDateIsExact = false;  // the record kept nanoseconds; else it is compared at milliseconds
    std::int64_t fileSize = 0;
    friend bool operator==(const HashBackfillItem&, const HashBackfillItem&) = default;
};

class ContentHashBackfill {
public:
    struct Options {
        std::shared_ptr<LibraryStore> store;
        MediaWorkLimiter* limiter = nullptr;  // the shared limiter when null
        std::shared_ptr<ThumbnailHooks> thumbnails;
        std::size_t batchSize = 300;
        // Called after an item's file was hashed and before it is compared again (tests change
        // the file here).
        std::function<void(const HashBackfillItem&)> afterHash;
        // Called once the hashes are in their records and before they are saved (tests change
        // the records here).
        std::function<void()> beforeStore;
    };

    // Hands out the next batch of relative paths; none when nothing is left.
    using NextBatch = std::function<std::optional<std::vector<std::string>>()>;

    explicit ContentHashBackfill(Options options);

    // One cycle over the batches next hands out, on the calling thread: hashes are written every
    // batchSize results and once at the end. A cancelled cycle stops at once: a write being
    // prepared saves the records it holds, and the results not yet in a write are dropped (their
    // records keep no hash and are hashed by a later pass). Gives the number written.
    int runCycle(const QUuid& projectId, const std::filesystem::path& folder, const NextBatch& next,
                 const std::shared_ptr<CancellationToken>& cancellation = {});
    // One pass over paths of the project whose folder is folder, on the calling thread. Gives the
    // number of hashes written.
    int runPass(const QUuid& projectId, const std::filesystem::path& folder, const std::vector<std::string>& paths,
                const std::shared_ptr<CancellationToken>& cancellation = {});
    // The same on the background pass pool, with the thread's priority lowered.
    QFuture<int> startPass(const QUuid& projectId, const std::filesystem::path& folder,
                           std::vector<std::string> paths, std::shared_ptr<CancellationToken> cancellation = {});

    // The records at paths that have no hash yet.
    static std::vector<HashBackfillItem> readBackfillItems(const QUuid& projectId,
                                                           const std::vector<std::string>& paths,
                                                           ObjectContext& context);
    // Whether the file still has the item's date and size.
    static bool fileStillMatches(const HashBackfillItem& item, const std::filesystem::path& file);
    // Writes the hashes whose records did not change, also not while they are written: the write
    // is conditional on the path, date and size that were hashed and on the record still having
    // no hash. Gives the number written (0 when the save failed). After a cancellation no more
    // records are prepared: those prepared so far (their thumbnails moved) are saved.
    int storeHashes(const std::vector<std::pair<HashBackfillItem, std::string>>& results,
                    const std::shared_ptr<CancellationToken>& cancellation = {});

private:
    std::optional<std::string> hashItem(const HashBackfillItem& item, const std::filesystem::path& folder,
                                        const std::shared_ptr<CancellationToken>& cancellation);
    Options options_;
};

}  // namespace vardel
