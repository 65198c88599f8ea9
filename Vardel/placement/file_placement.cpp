/*
 * Puts files under their final names without replacing what is there, either by moving an existing
 * item or by writing new bytes to a hidden temporary file first. New data passes from
 * writeNewFile, which checks and opens the folder, to writeNewFileInFolder, which fills, flushes
 * and marks the temporary file, and then to renameIntoFreeName, which tries numbered names until a
 * rename succeeds. When a project is given, each rename is announced to the shared
 * ExpectedFileChanges beforehand and withdrawn if it fails.
 */
#include "Vardel/placement/file_placement.h"

#include "Vardel/placement/expected_file_changes.h"
#include "Vardel/placement/media_file_operation.h"
#include "Vardel/placement/partial_copies.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/support/safe_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vardel {

bool renameNoReplace(const std::filesystem::path& src, const std::filesystem::path& dst, std::error_code& error) {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
        error.clear();
        return true;
    }
    error = std::error_code(errno, std::generic_category());
    return false;
}

bool moveItemExpectingChanges(const std::filesystem::path& src, const std::filesystem::path& dst,
                              const std::optional<QUuid>& projectID, std::error_code* error) {
    // Announced before the rename, because a watcher on another thread may see the event before
    // the call returns. Both paths are listed since a move changes both places.
    if (projectID) ExpectedFileChanges::shared().expect({src, dst}, *projectID, ExpectedFileChanges::Clock::now());
    std::error_code ec;
    if (renameNoReplace(src, dst, ec)) return true;
    // Without this, a genuine outside change to either path within the entry's lifetime would be
    // taken for the application's own.
    if (projectID) ExpectedFileChanges::shared().withdraw({src, dst}, *projectID);
    if (error) *error = ec;
    return false;
}

namespace {
bool itemExists(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the link itself, so a link with a missing target still takes its name.
    return ::lstat(path.c_str(), &st) == 0;
}

[[noreturn]] void fail(int e, const char* what) { throw std::system_error(e, std::generic_category(), what); }

// Attempts at free names before a placement gives up with EEXIST.
constexpr unsigned long maximumNameAttempts = 100'000;
}  // namespace

std::string numberedFileName(const std::string& name, unsigned long n, bool preservingExtension,
                             bool underscoreSeparator) {
    if (n < 2) return name;
    std::string base = name, ext;
    if (preservingExtension) {
        const auto dot = name.rfind('.');
        // A leading or final dot starts no extension: ".notes" becomes ".notes 2" and "a." becomes
        // "a. 2", while "a.tar.gz" splits at the last dot into "a.tar 2.gz".
        if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
            base = name.substr(0, dot);
            ext = "." + name.substr(dot + 1);
        }
    }
    const std::string suffix = (underscoreSeparator ? "_" : " ") + std::to_string(n) + ext;
    // Only the base gives up bytes, so the number and extension survive whole: for "photo.jpg"
    // with n = 12 and an underscore, the suffix "_12.jpg" reserves 7 bytes of the limit. Names
    // with n below 2 have already returned and are never shortened here.
    if (base.size() + suffix.size() > maximumNameBytes) {
        std::size_t keep = suffix.size() < maximumNameBytes ? maximumNameBytes - suffix.size() : 0;
        keep = std::min(keep, base.size());
        // Cut before a UTF-8 character, never inside one.
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
        base.resize(keep);
    }
    return base + suffix;
}

std::string uniqueFileName(const std::string& name, const std::filesystem::path& folder, bool preservingExtension,
                           bool underscoreSeparator) {
    // Attempt 1 is the name itself, then come 2, 3 and so on. The answer holds only at the moment
    // of the check, so a caller still needs a rename or create that refuses to replace.
    for (unsigned long n = 1;; ++n) {
        std::string candidate = numberedFileName(name, n, preservingExtension, underscoreSeparator);
        if (!itemExists(folder / candidate)) return candidate;
    }
}

std::string uniqueFileNameAt(int dirFd, const std::string& name, bool preservingExtension, bool underscoreSeparator) {
    for (unsigned long n = 1;; ++n) {
        std::string candidate = numberedFileName(name, n, preservingExtension, underscoreSeparator);
        struct stat st {};
        if (::fstatat(dirFd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return candidate;
    }
}

std::optional<std::string> renameIntoFreeName(int fromDir, const std::string& fromName,
                                              const std::filesystem::path& fromPath, const ContainedFolder& folder,
                                              const std::string& name, bool underscoreSeparator,
                                              const std::optional<QUuid>& projectID, std::error_code& error,
                                              const PlacementHooks& hooks) {
    for (unsigned long n = 1; n <= maximumNameAttempts; ++n) {
        const std::string candidate = numberedFileName(name, n, true, underscoreSeparator);
        const std::filesystem::path target = folder.path() / candidate;
        // Runs before the announcement and the rename, so a test can occupy this very candidate
        // and force the next number.
        if (hooks.beforePlacing) hooks.beforePlacing(folder, candidate);
        if (projectID)
            ExpectedFileChanges::shared().expect({fromPath, target}, *projectID, ExpectedFileChanges::Clock::now());
        const int rc = hooks.rename
                           ? hooks.rename(fromDir, fromName.c_str(), folder.descriptor(), candidate.c_str(),
                                          RENAME_NOREPLACE)
                           : ::renameat2(fromDir, fromName.c_str(), folder.descriptor(), candidate.c_str(),
                                         RENAME_NOREPLACE);
        if (rc == 0) {
            error.clear();
            return candidate;
        }
        // Saved at once, since withdrawing resolves paths and may overwrite errno.
        const int e = errno;
        if (projectID) ExpectedFileChanges::shared().withdraw({fromPath, target}, *projectID);
        // Only a taken name is worth another number. Other errors, such as EXDEV, do not come from
        // the candidate being taken, so they end the search.
        if (e != EEXIST) {
            error = std::error_code(e, std::generic_category());
            return std::nullopt;
        }
    }
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

std::string writeNewFileInFolder(const ContainedFolder& folder, const std::string& name,
                                 const std::function<void(int fd)>& fill, bool underscoreSeparator,
                                 const std::optional<QUuid>& projectID, const PlacementHooks& hooks) {
    if (!isSafePathComponent(name) || name[0] == '.') fail(EINVAL, "The name is not a valid file name.");
    const int dir = folder.descriptor();
    std::string tempName;
    // The writer's lock on the hidden file is held until the file has its final name.
    const int fd = createPartialCopy(dir, tempName);
    if (fd < 0) fail(errno, "write");
    // Closes the descriptor on every way out, after any removeTemp call, which still needs it
    // open.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeFile{fd};
    auto removeTemp = [&] { removePartialCopy(dir, tempName, fd); };
    try {
        fill(fd);
    } catch (...) {
        // Whatever fill throws reaches the caller unchanged, but only after the temporary file has
        // been removed.
        removeTemp();
        throw;
    }
    std::error_code ec;
    // The flush comes before the completion mark and the rename, so neither the mark nor the final
    // name is given to contents that have not been flushed.
    if (::fsync(fd) != 0) {
        // Kept because removeTemp makes calls of its own that may change errno before it is
        // reported.
        const int e = errno;
        removeTemp();
        fail(e, "flush");
    }
    if (!markPartialCopyComplete(dir, tempName, name, fd, ec)) {
        removeTemp();
        throw std::system_error(ec, "write");
    }
    const auto placed =
        renameIntoFreeName(dir, tempName, folder.path() / tempName, folder, name, underscoreSeparator, projectID, ec,
                           hooks);
    if (!placed) {
        removeTemp();
        throw std::system_error(ec, "move into place");
    }
    // The new name is durable before anyone relies on it (a move by copying removes its source).
    flushFolder(dir, ec);
    return *placed;
}

std::string writeNewFile(const QByteArray& data, const std::string& name, const std::filesystem::path& folder,
                         const std::filesystem::path& projectRoot, bool underscoreSeparator,
                         const std::optional<QUuid>& projectID) {
    // Checked here as well as in writeNewFileInFolder, so that a refused name fails before missing
    // folders are created.
    if (!isSafePathComponent(name) || name[0] == '.') fail(EINVAL, "The name is not a valid file name.");
    const auto root = canonicalPath(projectRoot);
    // A purely textual comparison: with root "/p", the folder "/p/a/../b/" gives "b/", trimmed
    // below to "b", and "/p" itself gives ".", which becomes empty and means the root.
    const std::filesystem::path relative = folder.lexically_normal().lexically_relative(projectRoot.lexically_normal());
    std::string relativeText = relative.generic_string();
    while (!relativeText.empty() && relativeText.back() == '/') relativeText.pop_back();
    if (relativeText == ".") relativeText.clear();
    if (!root || relative.empty() || relativeText.starts_with("..")) {
        fail(EACCES, "The location is outside the project folder.");
    }
    std::error_code ec;
    // The textual check cannot see links, so the folder is opened step by step from the resolved
    // root. ELOOP from a link on the way is reported below as a location outside the project.
    const auto opened = ContainedFolder::open(*root, relativeText, true, ec);
    if (!opened) {
        if (ec.value() == ELOOP || ec.value() == EINVAL) fail(EACCES, "The location is outside the project folder.");
        throw std::system_error(ec, "create folder");
    }
    return writeNewFileInFolder(
        *opened, name,
        [&data](int fd) {
            // write may take fewer bytes than asked, so the pointer and the remainder advance by
            // what was accepted: 10 bytes with 4 written leaves 6 for the next pass. Empty data
            // skips the loop and yields an empty file.
            const char* p = data.constData();
            qsizetype left = data.size();
            while (left > 0) {
                const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
                if (n < 0) {
                    // A signal interrupted the call before any byte was written, so the same range
                    // is tried again.
                    if (errno == EINTR) continue;
                    fail(errno, "write");
                }
                p += n;
                left -= n;
            }
        },
        underscoreSeparator, projectID);
}

}  // namespace vardel
