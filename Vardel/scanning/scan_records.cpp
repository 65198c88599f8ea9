/*
 * Decides how much of a project folder a scan has to look at, and gathers the paths that a scan's
 * output touches. Scopes are combined as values: merging joins two of them and passes the union
 * through the normalizing step, which prunes entries already under a listed tree or gives up on a
 * partial scope. The functions keep no state between calls.
 */
#include "Vardel/scanning/scan_records.h"

namespace vardel {

// The size test comes first so that the index stays in range and a path is not below itself.
// "sub/a.png" is below "sub", while "subway/a.png" is not, because its fourth character is "w".
bool liesBelow(const std::string& path, const std::string& tree) {
    // A proper ancestor of path is a prefix ending just before a "/".
    return path.size() > tree.size() && path[tree.size()] == '/' && path.compare(0, tree.size(), tree) == 0;
}

ScanScope ScanScope::partial(std::set<std::string> files, std::set<std::string> trees) {
    ScanScope s;
    s.full_ = false;
    s.files_ = std::move(files);
    s.trees_ = std::move(trees);
    return s;
}

// Costs one lookup per ancestor however many trees there are: "a/b/c.png" looks up "a", then
// "a/b".
static bool belowAny(const std::string& path, const std::set<std::string>& trees) {
    // Walk the proper ancestors of path, each looked up in trees.
    for (std::size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
        if (trees.count(path.substr(0, i))) return true;
    return false;
}

ScanScope ScanScope::normalizedPartial(const std::set<std::string>& files, const std::set<std::string>& trees) {
    if (trees.count("")) return full();
    // Counted before pruning, so 600 files and 401 trees become a full scope even if one tree
    // holds the files.
    if (files.size() + trees.size() > maximumPartialPaths) return full();
    std::set<std::string> keptFiles, keptTrees;
    for (const auto& f : files)
        if (!belowAny(f, trees)) keptFiles.insert(f);
    for (const auto& t : trees)
        if (!belowAny(t, trees)) keptTrees.insert(t);
    return partial(std::move(keptFiles), std::move(keptTrees));
}

ScanScope ScanScope::merging(const ScanScope& other) const {
    if (full_ || other.full_) return full();
    std::set<std::string> files = files_, trees = trees_;
    files.insert(other.files_.begin(), other.files_.end());
    trees.insert(other.trees_.begin(), other.trees_.end());
    return normalizedPartial(files, trees);
}

bool ScanScope::isCovered(const ScanScope& other) const {
    if (other.full_) return true;
    // A full scope is covered only by another full one, however much a partial scope lists.
    if (full_) return false;
    auto belowOtherTree = [&](const std::string& p) {
        for (const auto& t : other.trees_)
            if (liesBelow(p, t)) return true;
        return false;
    };
    for (const auto& f : files_)
        if (!other.files_.count(f) && !belowOtherTree(f)) return false;
    for (const auto& t : trees_)
        if (!other.trees_.count(t) && !belowOtherTree(t)) return false;
    return true;
}

std::string unsavedRecordsReason(SaveFailure::Kind kind) {
    switch (kind) {
    case SaveFailure::Kind::diskFull: return "Not enough disk space.";
    case SaveFailure::Kind::readOnly: return "Permission denied.";
    case SaveFailure::Kind::other: break;
    }
    return "Changes could not be saved to the database.";
}

std::set<std::string> FileScanOutput::touchedPaths() const {
    std::set<std::string> paths = removedPaths;
    for (const auto& [path, metadata] : changedEntries) paths.insert(path);
    for (const auto& [metadata, id] : newEntries) paths.insert(metadata.relativePath);
    return paths;
}

bool FileScanOutput::touchesNoPath() const {
    return removedPaths.empty() && changedEntries.empty() && newEntries.empty();
}

}  // namespace vardel
