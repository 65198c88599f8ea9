#pragma once

// The comparison of one scan's listing with the library's snapshot, by relative path (exact
// bytes), date and size, and the metadata work items it leads to. Pure computation.

#include "Vardel/indexing/scan_records.h"

#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vardel {

struct ScanDiff {
    std::unordered_map<std::string, ScannedFile> scannedByPath;
    std::unordered_map<std::string, ExistingImageSnapshot> existingByPath;
    std::vector<std::string> newPaths;      // ascending
    std::vector<std::string> changedPaths;  // ascending
    std::set<std::string> removedPaths;
    std::vector<std::string> unhashedPaths;
    std::vector<std::string> staleMetadataPaths;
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

ScanDiff diffScan(const std::vector<ScannedFile>& files, const std::vector<SkippedFile>& skipped,
                  const std::vector<ExistingImageSnapshot>& existing);

// The sizes of the vanished records: a new file of one of these sizes may be a moved record.
std::set<std::int64_t> moveCandidateSizes(const ScanDiff& diff);

// New files, then changed files, then the held move candidates.
std::vector<MetadataWorkItem> workItems(const ScanDiff& diff, const std::set<std::int64_t>& moveCandidateSizes);

}  // namespace vardel
