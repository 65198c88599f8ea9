/*
 * Sorts the listing and the library's records by path and walks them side by side, sorting every
 * path into new, changed, removed or unchanged; unchanged records may still be noted for a missing
 * hash or old metadata. The work items are then built by looking the new and changed paths up
 * again in the sorted listing. That lookup needs diff.scanned to stay sorted and complete until
 * the items exist, and takeWorkItems empties it, so it comes last.
 */
#include "Vardel/scanning/scan_diff.h"

#include <algorithm>

namespace vardel {

namespace {

// Sorts by path and keeps, of several entries with one path, the one that came last.
template <typename T, typename Path>
void sortKeepingLast(std::vector<T>& entries, Path path) {
    const auto byPath = [&](const T& a, const T& b) { return path(a) < path(b); };
    // The sort must be stable: entries with equal paths keep their input order, so the last of a
    // run is the last one given. Input already in order skips the sort.
    if (!std::is_sorted(entries.begin(), entries.end(), byPath)) std::stable_sort(entries.begin(), entries.end(), byPath);
    auto out = entries.begin();
    for (auto it = entries.begin(); it != entries.end();) {
        auto last = it;
        while (std::next(last) != entries.end() && path(*std::next(last)) == path(*it)) ++last;
        // Entries a1, a2, b become a2, b: out trails the reading position. The check avoids moving
        // an entry onto itself when nothing has been dropped yet.
        if (out != last) *out = std::move(*last);
        ++out;
        it = std::next(last);
    }
    entries.erase(out, entries.end());
}

}  // namespace

ScanDiff diffScan(std::vector<ScannedFile> files, const std::vector<SkippedFile>& skipped,
                  const std::vector<ExistingImageSnapshot>& existing) {
    ScanDiff d;
    d.scanned = std::move(files);
    sortKeepingLast(d.scanned, [](const ScannedFile& f) -> const std::string& { return f.relativePath; });
    std::vector<const ExistingImageSnapshot*> records;
    records.reserve(existing.size());
    for (const auto& e : existing) records.push_back(&e);
    sortKeepingLast(records, [](const ExistingImageSnapshot* e) -> const std::string& { return e->relativePath; });

    std::vector<std::string> prefixes;
    std::set<std::string, std::less<>> skippedPaths;
    for (const auto& s : skipped) {
        skippedPaths.insert(s.relativePath);
        // The closing slash limits the match to whole folder names: skipping "a/b" covers
        // "a/b/c.png" but not "a/bc.png".
        prefixes.push_back(!s.relativePath.empty() && s.relativePath.back() == '/' ? s.relativePath
                                                                                   : s.relativePath + "/");
    }
    auto vanished = [&](const ExistingImageSnapshot& record) {
        const std::string& path = record.relativePath;
        if (!skipped.empty()) {
            // A skipped path is missing from the listing without being gone, so its record, and
            // those below it, are not reported as removed.
            if (skippedPaths.count(path)) return;
            if (std::any_of(prefixes.begin(), prefixes.end(),
                            [&](const std::string& p) { return path.compare(0, p.size(), p) == 0; }))
                return;
        }
        d.removedPaths.insert(path);
        d.removedSizes.insert(record.fileSize);
    };

    auto file = d.scanned.cbegin();
    auto record = records.cbegin();
    while (file != d.scanned.cend() || record != records.cend()) {
        // The end checks come before the comparison, so neither iterator is read past its end. The
        // smaller path advances alone: a file without a record is new, a record without a file has
        // vanished.
        if (record == records.cend() || (file != d.scanned.cend() && file->relativePath < (*record)->relativePath)) {
            d.newPaths.push_back(file->relativePath);
            ++file;
            continue;
        }
        if (file == d.scanned.cend() || (*record)->relativePath < file->relativePath) {
            vanished(**record);
            ++record;
            continue;
        }
        const ExistingImageSnapshot& r = **record;
        // Only a record with an exact date is compared by equality; for the others
        // sameStoredFileDate decides.
        const bool sameDate =
            r.fileDateIsExact ? r.fileDate == file->fileDate : sameStoredFileDate(r.fileDate, file->fileDate);
        if (!sameDate || r.fileSize != file->fileSize) {
            d.changedPaths.push_back(file->relativePath);
        } else {
            // Only unchanged files are checked here, since a changed one becomes a work item
            // anyway. One record can land in both lists.
            if (!r.fileHash) d.unhashedPaths.push_back(r.relativePath);
            if (r.metadataVersion < currentMetadataVersion) d.staleMetadataPaths.push_back(r.relativePath);
        }
        ++file;
        ++record;
    }
    return d;
}

std::set<std::int64_t> moveCandidateSizes(const ScanDiff& diff) { return diff.removedSizes; }

namespace {

// The listing entries of the new paths, then of the changed paths, and how many are new.
std::pair<std::vector<std::size_t>, std::size_t> workEntries(const ScanDiff& diff) {
    std::vector<std::size_t> entries;
    entries.reserve(diff.newPaths.size() + diff.changedPaths.size());
    std::size_t newCount = 0;
    for (const auto* paths : {&diff.newPaths, &diff.changedPaths}) {
        for (const auto& path : *paths) {
            auto it = std::lower_bound(diff.scanned.begin(), diff.scanned.end(), path,
                                       [](const ScannedFile& f, const std::string& p) { return f.relativePath < p; });
            if (it != diff.scanned.end() && it->relativePath == path)
                entries.push_back(static_cast<std::size_t>(it - diff.scanned.begin()));
        }
        // Marks where the new entries end: with 3 new and 2 changed paths found, newCount is 3,
        // and positions 0 to 2 are the new ones.
        if (paths == &diff.newPaths) newCount = entries.size();
    }
    return {std::move(entries), newCount};
}

template <typename Diff, typename Take>
std::vector<MetadataWorkItem> collectWorkItems(Diff& diff, const std::set<std::int64_t>& sizes, Take take) {
    const auto [entries, newCount] = workEntries(diff);
    std::vector<MetadataWorkItem> main, held;
    main.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& scanned = diff.scanned[entries[i]];
        // Copied before take runs, because take may move the whole entry away, its path included.
        std::string path = scanned.relativePath;
        const bool isNew = i < newCount;
        MetadataWorkItem item{std::move(path), take(scanned), isNew, false, true};
        // A new file as large as a vanished record may be that record moved, so its hash is not
        // deferred: moves are matched by hash and size, or date and size. Changed files are never
        // held.
        if (isNew && !sizes.empty() && sizes.count(item.scanned.fileSize)) {
            item.isHeld = true;
            item.deferHash = false;
            held.push_back(std::move(item));
        } else {
            main.push_back(std::move(item));
        }
    }
    main.insert(main.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    return main;
}

}  // namespace

std::vector<MetadataWorkItem> workItems(const ScanDiff& diff, const std::set<std::int64_t>& sizes) {
    return collectWorkItems(diff, sizes, [](const ScannedFile& f) { return f; });
}

std::vector<MetadataWorkItem> takeWorkItems(ScanDiff& diff, const std::set<std::int64_t>& sizes) {
    auto items = collectWorkItems(diff, sizes, [](ScannedFile& f) { return std::move(f); });
    // Swapping with an empty vector gives the memory back, which clear() need not do. The items
    // own their paths and entries, so nothing refers to the released lists.
    std::vector<ScannedFile>().swap(diff.scanned);
    std::vector<std::string>().swap(diff.newPaths);
    std::vector<std::string>().swap(diff.changedPaths);
    return items;
}

}  // namespace vardel
