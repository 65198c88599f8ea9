#pragma once

// The comparison of one scan's listing with the library's snapshot, by relative path (exact
// bytes), date and size, and the metadata work items it leads to. Pure computation.

#include "Vardel/scanning/scan_records.h"

#include <set>
#include <string>
#include <variant>
#include <vector>

namespace vardel {

// The listing and the snapshot are compared as two lists sorted by path, so a scan of a large
// folder holds no map of either.
struct ScanDiff {
    std::vector<ScannedFile> scanned;       // the listing by path, ascending, one entry per path
    std::vector<std::string> newPaths;      // ascending
    std::vector<std::string> changedPaths;  // ascending
    std::set<std::string> removedPaths;
    std::set<std::int64_t> removedSizes;    // the sizes of the records of removedPaths
    std::vector<std::string> unhashedPaths;       // ascending
    std::vector<std::string> staleMetadataPaths;  // ascending
};

struct MetadataWorkItem {
    std::string path;
    ScannedFile scanned;
    bool isNew = false;
    bool isHeld = false;     // a move candidate: hashed now, kept for the final apply
    bool deferHash = false;  // stored without a hash; the back-fill hashes it
};

struct NewMetadataItem {
    MediaMetadata metadata;
    QUuid id;
    bool held = false;
};
struct ChangedMetadataItem {
    std::string path;
    MediaMetadata metadata;
};
using MetadataItem = std::variant<NewMetadataItem, ChangedMetadataItem>;

// Takes the listing in: its entries move into scannedByPath.
ScanDiff diffScan(std::vector<ScannedFile> files, const std::vector<SkippedFile>& skipped,
                  const std::vector<ExistingImageSnapshot>& existing);

// The sizes of the vanished records: a new file of one of these sizes may be a moved record.
std::set<std::int64_t> moveCandidateSizes(const ScanDiff& diff);

// New files, then changed files, then the held move candidates.
std::vector<MetadataWorkItem> workItems(const ScanDiff& diff, const std::set<std::int64_t>& moveCandidateSizes);
// The same, moving the listing's entries out of the diff and then releasing the listing and the
// new and changed path lists, which nothing needs once the work items exist.
std::vector<MetadataWorkItem> takeWorkItems(ScanDiff& diff, const std::set<std::int64_t>& moveCandidateSizes);

}  // namespace vardel
