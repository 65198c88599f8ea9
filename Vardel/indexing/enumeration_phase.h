#pragma once

// The body of a scan's worker: list the folder, compare with the snapshot, read what is new or
// changed (streaming batches to the library), and say what the final apply has to do. Writes the
// two timing lines of the "ScanPerf" log.

#include "Vardel/indexing/metadata_extraction.h"
#include "Vardel/library/app_logger.h"

namespace vardel {

const AppLogger& scanPerfLogger();

FileScanOutput scanFiles(const std::filesystem::path& folder, const std::vector<ExistingImageSnapshot>& existing,
                         const ScanScope& scope, const ScanControl* control, const StreamingApply& applyBatch,
                         std::size_t batchSize, MediaWorkLimiter& limiter, const MediaReaders& readers,
                         const std::shared_ptr<CancellationToken>& cancellation);

// Seconds as the logs show them: two decimals.
std::string formatSeconds(double seconds);

}  // namespace vardel
