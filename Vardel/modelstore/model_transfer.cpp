/*
 * Lists a chosen folder, matches the listing against the catalogue, and copies model folders out
 * through a temporary name. The matching goes by size first, then by path suffix, and hashes files
 * only to break a tie, so its candidates are still unproven when returned. Converted output, by
 * contrast, is hashed file by file. The copying reports failures as exceptions carrying errno and
 * gives the folder its final name only once the whole tree is written.
 */
#include "Vardel/modelstore/model_transfer.h"

#include "Vardel/modelstore/local_model_convert_error.h"
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/modelstore/model_files.h"

#include <QUuid>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vardel {

namespace fs = std::filesystem;

namespace {

// The error number is passed in rather than read here, because a close() before the throw may
// overwrite errno.
std::system_error fileError(int error, const std::string& what, const fs::path& path)
{
    return std::system_error(error, std::generic_category(), what + " " + path.string());
}

bool isHidden(const fs::path& path)
{
    const auto name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

// Compares characters, not path components: "old-config.json" also ends with "config.json". In the
// matching below this affects only the order of candidates.
bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The tally for one catalogue model. Each of its files counts once, as found or as absent; missing
// holds the absent ones that the store lacks too. The model pointer borrows from the catalogue
// passed to bestImportMatch and must not outlive it.
struct Match {
    const LocalModelDescriptor* model = nullptr;
    std::map<std::string, std::vector<fs::path>> candidates;
    std::vector<std::string> missing;
    int found = 0;
    int absent = 0;
};

// The tied model whose smallest distinguishing file has a listed candidate with its digest.
const Match& resolveTie(const std::vector<const Match*>& tied, const FileHasher& hasher)
{
    // Digests that every tied model lists cannot tell them apart, so the intersection is built
    // first and left out of the choice of files to hash.
    std::set<std::string> common;
    bool first = true;
    for (const auto* match : tied) {
        std::set<std::string> digests;
        for (const auto& file : match->model->catalogOrigin()->files) digests.insert(asciiLower(file.sha256));
        if (first) {
            common = digests;
            first = false;
        } else {
            std::set<std::string> both;
            std::set_intersection(common.begin(), common.end(), digests.begin(), digests.end(),
                                  std::inserter(both, both.begin()));
            common = both;
        }
    }
    for (const auto* match : tied) {
        const LocalModelFile* smallest = nullptr;
        for (const auto& file : match->model->catalogOrigin()->files)
            if (!common.count(asciiLower(file.sha256)) && (!smallest || file.size < smallest->size)) smallest = &file;
        // A model whose files are all shared with the others has nothing of its own to prove it,
        // so it cannot win here, only through the fallback below.
        if (!smallest) continue;
        // Candidates are keyed by the digest as the catalogue spells it, so the lookup uses it
        // unchanged; only the comparison with the computed digest is in lower case.
        const auto entry = match->candidates.find(smallest->sha256);
        if (entry == match->candidates.end()) continue;
        for (const auto& candidate : entry->second) {
            const auto digest = hasher(candidate, {});
            if (digest && *digest == asciiLower(smallest->sha256)) return *match;
        }
    }
    // No digest settled it: the first tied model in catalogue order is taken.
    return *tied.front();
}

}  // namespace

std::vector<ImportInventoryItem> importInventory(const fs::path& folder)
{
    std::vector<ImportInventoryItem> items;
    std::error_code ec;
    const fs::path base = folder.lexically_normal();
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
    if (ec) return items;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (isHidden(path)) {
            // Skipping the entry alone would still let the iterator descend into it, so recursion
            // is switched off for hidden folders.
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        // stat follows links: a link to a regular file is listed with its target's size, while a
        // dangling link fails here and is left out.
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        if (::access(path.c_str(), R_OK) != 0) continue;
        // The base may or may not end with a slash, so the prefix is cut by length and leftover
        // slashes are trimmed afterwards.
        std::string relative = path.lexically_normal().string().substr(base.string().size());
        while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        items.push_back({path, relative, static_cast<std::int64_t>(target.st_size)});
    }
    return items;
}

ImportChoice bestImportMatch(const std::vector<LocalModelDescriptor>& catalog,
                             const std::vector<ImportInventoryItem>& items, const std::set<std::string>& blobNames,
                             const FileHasher& hasher)
{
    // Holds pointers into items, which stays unchanged for the whole call.
    std::map<std::int64_t, std::vector<const ImportInventoryItem*>> bySize;
    for (const auto& item : items) bySize[item.size].push_back(&item);

    std::vector<Match> matches;
    for (const auto& model : catalog) {
        const auto* origin = model.catalogOrigin();
        if (!origin || origin->files.empty()) continue;
        Match match;
        match.model = &model;
        for (const auto& file : origin->files) {
            std::vector<fs::path> urls;
            const auto group = bySize.find(file.size);
            if (group != bySize.end()) {
                // Two passes over the same size group: files whose path fits come first, then the
                // rest, so a renamed file remains a candidate but is tried later.
                for (const auto* item : group->second)
                    if (endsWith(item->relativePath, file.path)) urls.push_back(item->url);
                for (const auto* item : group->second)
                    if (std::find(urls.begin(), urls.end(), item->url) == urls.end()) urls.push_back(item->url);
            }
            if (!urls.empty()) {
                ++match.found;
            } else {
                ++match.absent;
                // A file already in the store still counts as absent in the ranking; it is only
                // kept out of the list that makes the import fail.
                if (!blobNames.count(asciiLower(file.sha256))) match.missing.push_back(file.path);
            }
            auto& entry = match.candidates[file.sha256];
            entry.insert(entry.end(), urls.begin(), urls.end());
        }
        // At least one listed file must fit, even if the store holds all the model's blobs.
        if (match.found > 0) matches.push_back(std::move(match));
    }
    if (matches.empty()) throw LocalModelTransferError(LocalModelTransferError::Case::noSupportedModel);

    const Match* best = &matches.front();
    // Fewest absent files win, then most found. A model with 3 of 3 files beats one with 5 of 6,
    // since 0 absent is less than 1; with none absent in either, 5 found beats 3.
    for (const auto& match : matches)
        if (match.absent < best->absent || (match.absent == best->absent && match.found > best->found)) best = &match;
    std::vector<const Match*> tied;
    // The best match meets its own condition, so two or more entries mean a real tie.
    for (const auto& match : matches)
        if (match.found == best->found && match.absent == best->absent) tied.push_back(&match);
    const Match& chosen = tied.size() >= 2 ? resolveTie(tied, hasher) : *best;
    if (!chosen.missing.empty()) throw LocalModelTransferError::incomplete(chosen.model->displayName, chosen.missing);
    return {chosen.model->id, chosen.candidates};
}

namespace {

void copyFile(const fs::path& from, const fs::path& to)
{
    // O_NOFOLLOW refuses a link in the last component, so a file swapped for a link after the
    // directory was listed is not followed. O_EXCL below likewise refuses a target that already
    // exists.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) throw fileError(errno, "Could not open", from);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        throw fileError(error, "Could not create", to);
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so the rest of the buffer is offered again until
        // all n are written.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            done += w;
        }
        if (error) break;
    }
    // Data is flushed before the file counts as copied, and close is checked as well, since a
    // write error can surface that late. The first error is the one reported.
    if (!error && ::fsync(out) != 0) error = errno;
    ::close(in);
    if (::close(out) != 0 && !error) error = errno;
    if (error) throw fileError(error, "Could not copy to", to);
}

void copyTree(const fs::path& from, const fs::path& to)
{
    // An existing folder is an error, so a copy never merges into one.
    if (::mkdir(to.c_str(), 0755) != 0) throw fileError(errno, "Could not create", to);
    for (const auto& entry : fs::directory_iterator(from)) {
        // The status is that of the entry itself, so links are neither followed nor copied.
        const auto status = entry.symlink_status();
        if (fs::is_directory(status))
            copyTree(entry.path(), to / entry.path().filename());
        else if (fs::is_regular_file(status))
            copyFile(entry.path(), to / entry.path().filename());
    }
}

}  // namespace

std::vector<ModelFile> readBackConvertedFiles(const fs::path& folder, const FileHasher& hasher)
{
    using E = LocalModelConvertError;
    std::vector<ModelFile> files;
    std::error_code ec;
    const std::string root = folder.lexically_normal().string();
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) throw E(E::Case::outputUnreadable);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw E(E::Case::outputUnreadable);
        const auto status = it->symlink_status(ec);
        if (ec) throw E(E::Case::outputUnreadable);
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) throw E(E::Case::outputUnreadable);
        const auto size = fs::file_size(it->path(), ec);
        if (ec) throw E(E::Case::outputUnreadable);
        const auto digest = hasher(it->path(), {});
        if (!digest) throw E(E::Case::outputUnreadable);
        std::string path = it->path().lexically_normal().string().substr(root.size());
        while (!path.empty() && path.front() == '/') path.erase(path.begin());
        while (!path.empty() && path.back() == '/') path.pop_back();
        files.push_back({path, static_cast<std::int64_t>(size), *digest});
    }
    if (files.empty()) throw E(E::Case::outputUnreadable);
    std::sort(files.begin(), files.end(), [](const ModelFile& a, const ModelFile& b) { return a.path < b.path; });
    return files;
}

fs::path exportModelFolder(const fs::path& source, const fs::path& destination, const std::string& id)
{
    const std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    // The temporary folder lies inside the destination, so the final step is a rename within one
    // folder instead of a second copy. Its leading dot also makes importInventory pass over it.
    const fs::path temporary = destination / ("." + id + "-" + uuid + ".partial");
    try {
        copyTree(source, temporary);
    } catch (...) {
        // A failed clean-up is ignored so that the caller sees the error that stopped the copy.
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw;
    }
    for (int n = 1;; ++n) {
        const fs::path candidate = destination / (n == 1 ? id : id + " " + std::to_string(n));
        std::error_code ec;
        // Looks at the entry itself, so even a dangling link makes the name taken.
        if (fs::exists(fs::symlink_status(candidate, ec))) continue;
        // The check above can be outdated by now; RENAME_NOREPLACE makes the kernel refuse a name
        // that has just appeared, and EEXIST moves on to the next number. Other errors remove the
        // copy and end the search.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
        const int error = errno;
        if (error == EEXIST) continue;
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw fileError(error, "Could not name the copy", candidate);
    }
}

}  // namespace vardel
