#include "Vardel/indexing/scan_diff.h"

#include <algorithm>

namespace vardel {

ScanDiff diffScan(const std::vector<ScannedFile>& files, const std::vector<SkippedFile>& skipped,
                  const std::vector<ExistingImageSnapshot>& existing) {
    ScanDiff d;
    d.scannedByPath.reserve(files.size());
    for (const auto& f : files) d.scannedByPath.insert_or_assign(f.relativePath, f);
    d.existingByPath.reserve(existing.size());
    for (const auto& e : existing) d.existingByPath.insert_or_assign(e.relativePath, e);

    for (const auto& [path, file] : d.scannedByPath) {
        auto it = d.existingByPath.find(path);
        if (it == d.existingByPath.end()) {
            d.newPaths.push_back(path);
            continue;
        }
        const auto& record = it->second;
        const bool sameDate = record.fileDateIsExact ? record.fileDate == file.fileDate
                                                    : sameStoredFileDate(record.fileDate, file.fileDate);
        if (!sameDate || record.fileSize != file.fileSize)
            d.changedPaths.push_back(path);
    }
    std::sort(d.newPaths.begin(), d.newPaths.end());
    std::sort(d.changedPaths.begin(), d.changedPaths.end());

    std::set<std::string> skippedPaths;
    std::vector<std::string> prefixes;
    for (const auto& s : skipped) {
        skippedPaths.insert(s.relativePath);
        prefixes.push_back(!s.relativePath.empty() && s.relativePath.back() == '/' ? s.relativePath
                                                                                   : s.relativePath + "/");
    }
    for (const auto& [path, record] : d.existingByPath) {
        if (d.scannedByPath.count(path)) continue;
        if (!skipped.empty()) {
            if (skippedPaths.count(path)) continue;
            if (std::any_of(prefixes.begin(), prefixes.end(),
                            [&](const std::string& p) { return path.compare(0, p.size(), p) == 0; }))
                continue;
        }
        d.removedPaths.insert(path);
    }

    const std::set<std::string> changed(d.changedPaths.begin(), d.changedPaths.end());
    for (const auto& [path, record] : d.existingByPath) {
        if (!d.scannedByPath.count(path) || changed.count(path)) continue;  // new and removed are not scanned+existing
        if (!record.fileHash) d.unhashedPaths.push_back(path);
        if (record.metadataVersion < currentMetadataVersion) d.staleMetadataPaths.push_back(path);
    }
    return d;
}

std::set<std::int64_t> moveCandidateSizes(const ScanDiff& diff) {
    std::set<std::int64_t> sizes;
    for (const auto& path : diff.removedPaths) sizes.insert(diff.existingByPath.at(path).fileSize);
    return sizes;
}

std::vector<MetadataWorkItem> workItems(const ScanDiff& diff, const std::set<std::int64_t>& sizes) {
    std::vector<MetadataWorkItem> main, held;
    for (const auto& path : diff.newPaths) {
        auto it = diff.scannedByPath.find(path);
        if (it == diff.scannedByPath.end()) continue;
        MetadataWorkItem item{path, it->second, true, false, true};
        if (!sizes.empty() && sizes.count(it->second.fileSize)) {
            item.isHeld = true;
            item.deferHash = false;
            held.push_back(std::move(item));
        } else {
            main.push_back(std::move(item));
        }
    }
    for (const auto& path : diff.changedPaths) {
        auto it = diff.scannedByPath.find(path);
        if (it == diff.scannedByPath.end() || !diff.existingByPath.count(path)) continue;
        main.push_back({path, it->second, false, false, true});
    }
    main.insert(main.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    return main;
}

}  // namespace vardel
