/*
 * Gives a copy's hidden file its names and its lock, and later decides what becomes of one left
 * behind. A writer calls createPartialCopy, fills the file, calls markPartialCopyComplete and does
 * the final rename itself, with removePartialCopy as its way out on failure. recoverLeftoverCopy
 * reads the same names back and takes the same flock. Since opening and locking are two steps,
 * both sides check after locking that the name still leads to the file they hold.
 */
#include "Vardel/placement/partial_copies.h"

#include "Vardel/placement/file_placement.h"
#include "Vardel/placement/media_file_operation.h"
#include "Vardel/support/safe_name.h"

#include <QRandomGenerator>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

namespace vardel {

namespace {

// Neither suffix ends with the other, so ends_with tells the two kinds of name apart.
constexpr std::string_view suffix = ".partial";
// The name a copy's file is created under, before it is locked and renamed to its partial name.
constexpr std::string_view unlockedSuffix = ".partial-new";
constexpr const char* recoveredName = "Recovered copy";

// Eight digits, lowest four bits first: 0x1234abcd becomes "dcba4321". parsePartialCopyName
// insists on this length and on lower case.
std::string token() {
    static constexpr char hex[] = "0123456789abcdef";
    std::uint32_t value = QRandomGenerator::global()->generate();
    std::string out(8, '0');
    for (char& c : out) {
        c = hex[value & 0xF];
        value >>= 4;
    }
    return out;
}

bool isHex(std::string_view text) {
    return !text.empty() &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Owns a descriptor. Closing it also gives up the flock taken through it, so release() hands over
// file and lock together.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A symbolic link at the name is compared as itself, so a link to the file does not count.
bool nameIsFile(int dirFd, const std::string& name, const struct stat& file) {
    struct stat atName {};
    return ::fstatat(dirFd, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && sameItem(atName, file);
}

// The 2 stands for the dot and at least one digit, which also keeps the substr length from
// wrapping around.
bool isUnlockedName(std::string_view name) {
    if (name.size() < 2 + unlockedSuffix.size() || name.front() != '.' || !name.ends_with(unlockedSuffix)) return false;
    return isHex(name.substr(1, name.size() - 1 - unlockedSuffix.size()));
}

LeftoverRecovery failedWith(int error) { return {LeftoverRecovery::Kind::failed, {}, {error, std::generic_category()}}; }

}  // namespace

// "a.jpg" with 1234 bytes becomes ".a.jpg.1234-dcba4321.partial"; without room for the name it is
// ".1234-dcba4321.partial".
std::string partialCopyName(const std::string& finalName, std::int64_t size) {
    const std::string tail = "." + std::to_string(size) + "-" + token() + std::string(suffix);
    // Names are at most NAME_MAX bytes: a final name that does not fit is left out.
    if (1 + finalName.size() + tail.size() <= NAME_MAX) return "." + finalName + tail;
    return tail;
}

std::optional<PartialCopyName> parsePartialCopyName(std::string_view name) {
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
    std::string_view body = name.substr(1, name.size() - 1 - suffix.size());
    // Split at the last dot, because a final name may hold dots and dashes itself while size and
    // token hold no dot: "a.b-c.mp4.12-dcba4321" gives "a.b-c.mp4" and "12-dcba4321".
    const auto dot = body.rfind('.');
    const std::string_view finalName = dot == std::string_view::npos ? std::string_view() : body.substr(0, dot);
    const std::string_view sizeAndToken = dot == std::string_view::npos ? body : body.substr(dot + 1);
    const auto dash = sizeAndToken.find('-');
    if (dash == std::string_view::npos || !isHex(sizeAndToken.substr(dash + 1)) ||
        sizeAndToken.size() - dash - 1 != 8)
        return std::nullopt;
    PartialCopyName parsed;
    const auto [end, ec] = std::from_chars(sizeAndToken.data(), sizeAndToken.data() + dash, parsed.size);
    // The whole text before the dash must be a number that fits: "12x" stops early and is refused.
    if (ec != std::errc() || end != sizeAndToken.data() + dash || parsed.size < 0) return std::nullopt;
    // A name left out leaves one leading dot, so "..12-dcba4321.partial" is not accepted as that
    // form.
    if (dot != std::string_view::npos && finalName.empty()) return std::nullopt;
    parsed.finalName = std::string(finalName);
    return parsed;
}

int createPartialCopy(int dirFd, std::string& name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string unlocked = "." + token() + std::string(unlockedSuffix);
        Fd fd(::openat(dirFd, unlocked.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // Waits, since a scan may hold the lock for a moment.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int e = errno;
                ::unlinkat(dirFd, unlocked.c_str(), 0);
                errno = e;
                return -1;
            }
        }
        struct stat st {};
        // A scan that found the file before it was locked took it for a leftover and removed it.
        if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || !nameIsFile(dirFd, unlocked, st)) continue;
        name = unlocked;
        // The caller now holds the lock through this descriptor; closing it before the final
        // rename would make the file look abandoned.
        return fd.release();
    }
    errno = EEXIST;
    return -1;
}

// The size is taken from the file itself, so nothing may be written after this call. The lock
// stays with the open file across the rename. On failure name is unchanged and still fits
// removePartialCopy.
bool markPartialCopyComplete(int dirFd, std::string& name, const std::string& finalName, int fd,
                             std::error_code& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = {errno, std::generic_category()};
        return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string complete = partialCopyName(finalName, static_cast<std::int64_t>(st.st_size));
        // A taken name is retried with a new token; any other error ends the loop.
        if (::renameat2(dirFd, name.c_str(), dirFd, complete.c_str(), RENAME_NOREPLACE) == 0) {
            name = complete;
            return true;
        }
        if (errno != EEXIST) break;
    }
    error = {errno, std::generic_category()};
    return false;
}

void removePartialCopy(int dirFd, const std::string& name, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && nameIsFile(dirFd, name, st)) ::unlinkat(dirFd, name.c_str(), 0);
}

LeftoverRecovery recoverLeftoverCopy(int dirFd, const std::string& name) {
    using Kind = LeftoverRecovery::Kind;
    const auto parsed = parsePartialCopyName(name);
    const bool unlocked = !parsed && isUnlockedName(name);
    if (!parsed && !unlocked) return {};
    // O_NONBLOCK keeps a FIFO under such a name from stalling the scan; a link fails with ELOOP
    // and counts as not a copy.
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT || errno == ELOOP ? LeftoverRecovery{} : failedWith(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failedWith(errno);
    if (!S_ISREG(st.st_mode)) return {};
    // Does not wait: a held lock means a copy in progress, which could take long.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? LeftoverRecovery{Kind::inUse, {}, {}} : failedWith(errno);
    // Locked: no writer works on it. Its writer may have finished with it just before.
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || !nameIsFile(dirFd, name, st)) return {};

    // With 1000 recorded and 600 bytes found, the copy is removed. Testing unlocked first matters,
    // as parsed is empty then.
    if (unlocked || st.st_size != parsed->size) {
        // Its writer stopped before the copy was complete; the source was never removed.
        if (::unlinkat(dirFd, name.c_str(), 0) != 0) return failedWith(errno);
        return {Kind::unfinished, {}, {}};
    }

    std::string target = parsed->finalName;
    // A leading dot would publish the copy as a hidden file, which might even pass for a leftover
    // again.
    if (!isSafePathComponent(target) || target.front() == '.' || !isValidUtf8(target)) target = recoveredName;
    struct stat existing {};
    if (::fstatat(dirFd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
        Fd other(::openat(dirFd, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::error_code ignored;
        // A failed comparison counts as different, so the copy is kept and published under another
        // name.
        if (other.get() >= 0 && sameFileContents(fd.get(), other.get(), ignored)) {
            if (::unlinkat(dirFd, name.c_str(), 0) != 0) return failedWith(errno);
            return {Kind::duplicate, target, {}};
        }
    }
    // The chosen name can be taken before the rename, which then fails with EEXIST instead of
    // replacing; the next round picks again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string chosen = uniqueFileNameAt(dirFd, target, true, false);
        if (::renameat2(dirFd, name.c_str(), dirFd, chosen.c_str(), RENAME_NOREPLACE) == 0) {
            std::error_code flushError;
            flushFolder(dirFd, flushError);
            // The rename has happened even if the flush failed, so the kind stays published and
            // the error travels with it.
            return {Kind::published, chosen, flushError};
        }
        if (errno != EEXIST) return failedWith(errno);
    }
    return failedWith(EEXIST);
}

}  // namespace vardel
