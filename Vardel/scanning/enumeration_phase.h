#pragma once

// The body of a scan's worker: list the folder, compare with the snapshot, read what is new or
// changed (streaming batches to the library), and say what the final apply has to do. Writes the
// two timing lines of the "ScanPerf" log.

#include "Vardel/scanning/folder_enumerator.h"
#include "Vardel/scanning/metadata_extraction.h"
#include "Vardel/support/app_logger.h"

namespace vardel {

const AppLogger& scanPerfLogger();

// The library's records of the scanned scope, asked for once the folder is listed: the caller may
// read them while the listing is made. Null when they could not be read; the scan then ends
// before it changes anything, on the drive or in the library.
using SnapshotSource = std::function<const std::vector<ExistingImageSnapshot>*()>;

// folderFd is an open descriptor of folder: the listing is made from it. Unfinished copies left in
// the listed folders (partial_copies.h) are recovered or removed before the listing is compared.
// holdsNoRecords, given, tells (waiting for the library's answer, not for the whole snapshot)
// whether the library holds no record of the project: the first scan of a whole folder then lists
// it on a thread of its own while the files listed so far are read and stored.
FileScanOutput scanFiles(int folderFd, const std::filesystem::path& folder, const SnapshotSource& snapshot,
                         const ScanScope& scope,
                         const ScanControl* control, const StreamingApply& applyBatch, std::size_t batchSize,
                         MediaWorkLimiter& limiter, const MediaReaders& readers,
                         const std::shared_ptr<CancellationToken>& cancellation, const ScanStageHook& stageHook = {},
                         const std::function<bool()>& holdsNoRecords = {});

// Recovers or removes the leftover copies of a listing (relative paths below folderFd) and adds the
// media files that recovery published to the listing. Logs what it did.
void recoverLeftoverCopies(int folderFd, EnumerationOutcome& listing, ListedURLs urls,
                           const std::filesystem::path& folder);

// Seconds as the logs show them: two decimals.
std::string formatSeconds(double seconds);

}  // namespace vardel
