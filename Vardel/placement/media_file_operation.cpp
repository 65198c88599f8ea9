#include "Vardel/placement/media_file_operation.h"

#include "Vardel/placement/expected_file_changes.h"
#include "Vardel/placement/file_placement.h"
#include "Vardel/placement/partial_copies.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace vardel {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads size bytes at offset; false at an early end or an error (error set for an error).
bool preadFully(int fd, char* data, size_t size, off_t offset, std::error_code& error) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = lastError();
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

std::mutex stepHookMutex;
FileStepHook stepHook;

void reachStep(FileStep step, int destinationDirFd, const std::string& name) {
    FileStepHook hook;
    {
        std::lock_guard lock(stepHookMutex);
        hook = stepHook;
    }
    if (hook) hook(step, destinationDirFd, name);
}

bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether name in dirFd is (without following a link) the file open as fd.
bool nameIsFile(int dirFd, const std::string& name, int fd) {
    struct stat atName {}, open {};
    return ::fstatat(dirFd, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           sameItem(atName, open);
}

struct Folder {
    Fd fd;
    std::string name;
};

// The folder of path (opened by its path) and the last name of path.
bool openParent(const std::filesystem::path& path, Folder& out, std::error_code& error) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    out.fd.fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.fd.fd < 0) {
        error = lastError();
        return false;
    }
    out.name = path.filename().string();
    if (out.name.empty() || out.name == "." || out.name == "..") {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return true;
}

}  // namespace

bool copyFileBytes(int in, int out, std::error_code& error) {
    // copy_file_range first (in-kernel, reflinks where the file system has them), plain reads
    // and writes where it is not supported between these two files.
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
        error = lastError();
        return false;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = lastError();
                return false;
            }
            done += w;
        }
    }
}

void setFileStepHook(FileStepHook hook) {
    std::lock_guard lock(stepHookMutex);
    stepHook = std::move(hook);
}

bool sameFileContents(int a, int b, std::error_code& error) {
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) {
        error = lastError();
        return false;
    }
    if (sa.st_size != sb.st_size) return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (off_t done = 0; done < sa.st_size;) {
        const size_t chunk = static_cast<size_t>(std::min<off_t>(sa.st_size - done, static_cast<off_t>(ba.size())));
        // An early end (error left clear) means one of them is shorter by now.
        if (!preadFully(a, ba.data(), chunk, done, error) || !preadFully(b, bb.data(), chunk, done, error))
            return false;
        if (std::memcmp(ba.data(), bb.data(), chunk) != 0) return false;
        done += static_cast<off_t>(chunk);
    }
    // Neither grew meanwhile.
    char extra = 0;
    return ::pread(a, &extra, 1, sa.st_size) == 0 && ::pread(b, &extra, 1, sa.st_size) == 0;
}

bool flushFolder(int dirFd, std::error_code& error) {
    Fd folder(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0 || ::fsync(folder.fd) != 0) {
        error = lastError();
        return false;
    }
    return true;
}

bool copyIntoFolder(int sourceFd, int destinationDirFd, const std::string& name, std::error_code& error,
                    struct stat* published) {
    struct stat st {};
    if (::fstat(sourceFd, &st) != 0) {
        error = lastError();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        return false;
    }
    struct stat existing {};
    if (::fstatat(destinationDirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        error = std::make_error_code(std::errc::file_exists);
        return false;
    }
    std::string temp;
    Fd out(createPartialCopy(destinationDirFd, temp));
    if (out.fd < 0) {
        error = lastError();
        return false;
    }
    auto fail = [&](std::error_code ec) {
        removePartialCopy(destinationDirFd, temp, out.fd);
        error = ec;
        return false;
    };
    std::error_code ec;
    if (::lseek(sourceFd, 0, SEEK_SET) != 0) return fail(lastError());
    if (!copyFileBytes(sourceFd, out.fd, ec)) return fail(ec);
    ::fchmod(out.fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    if (::fsync(out.fd) != 0) return fail(lastError());
    reachStep(FileStep::copied, destinationDirFd, name);
    // Compared before the copy gets its name: a source written to while it was copied leaves
    // nothing behind at the destination.
    if (!sameFileContents(sourceFd, out.fd, ec)) return fail(ec ? ec : std::make_error_code(std::errc::io_error));
    struct stat copied {};
    if (::fstat(out.fd, &copied) != 0) return fail(lastError());
    if (!markPartialCopyComplete(destinationDirFd, temp, name, out.fd, ec)) return fail(ec);
    if (::renameat2(destinationDirFd, temp.c_str(), destinationDirFd, name.c_str(), RENAME_NOREPLACE) != 0)
        return fail(lastError());
    // The rename is made durable before anyone may rely on the copy (a move removes its source).
    if (!flushFolder(destinationDirFd, ec)) {
        if (nameIsFile(destinationDirFd, name, out.fd)) ::unlinkat(destinationDirFd, name.c_str(), 0);
        error = ec;
        return false;
    }
    if (published) *published = copied;
    error.clear();
    return true;
}

namespace {

// The cross-file-system move: copy, then remove the source while it is still what was copied.
// refusal is the error for a source that is not a regular file.
bool moveByCopying(int sourceDirFd, const std::string& sourceName, int destinationDirFd, const std::string& name,
                   std::error_code refusal, std::error_code& error) {
    Fd in(::openat(sourceDirFd, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
        error = errno == ELOOP ? refusal : lastError();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = refusal;
        return false;
    }
    struct stat copy {};
    if (!copyIntoFolder(in.fd, destinationDirFd, name, error, &copy)) return false;
    reachStep(FileStep::published, destinationDirFd, name);
    struct stat now {};
    if (::fstatat(sourceDirFd, sourceName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameItem(now, st)) {
        // The source is no longer at its name (moved or replaced by someone else meanwhile): the
        // copy holds its bytes and stays; whatever sits at the name now is not this move's.
        error.clear();
        return true;
    }
    if (::unlinkat(sourceDirFd, sourceName.c_str(), 0) != 0) {
        error = lastError();
        // Both copies are intact: the copy goes again, so the move did not happen, but only while
        // the destination's name is still the copy.
        struct stat atName {};
        if (::fstatat(destinationDirFd, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 && sameItem(atName, copy))
            ::unlinkat(destinationDirFd, name.c_str(), 0);
        return false;
    }
    error.clear();
    return true;
}

}  // namespace

bool moveIntoFolder(int sourceDirFd, const std::string& sourceName, int destinationDirFd, const std::string& name,
                    std::error_code& error) {
    if (::renameat2(sourceDirFd, sourceName.c_str(), destinationDirFd, name.c_str(), RENAME_NOREPLACE) == 0) {
        error.clear();
        return true;
    }
    if (errno != EXDEV) {
        error = lastError();
        return false;
    }
    return moveByCopying(sourceDirFd, sourceName, destinationDirFd, name, lastError(), error);
}

bool copyFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& error) {
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) {
        error = lastError();
        return false;
    }
    Folder to{Fd(-1), {}};
    if (!openParent(destination, to, error)) return false;
    return copyIntoFolder(in.fd, to.fd.fd, to.name, error);
}

bool moveFileByCopying(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& error) {
    Folder from{Fd(-1), {}}, to{Fd(-1), {}};
    if (!openParent(source, from, error) || !openParent(destination, to, error)) return false;
    return moveByCopying(from.fd.fd, from.name, to.fd.fd, to.name, std::make_error_code(std::errc::invalid_argument),
                         error);
}

bool moveFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       const std::optional<QUuid>& projectID, std::error_code& error) {
    Folder from{Fd(-1), {}}, to{Fd(-1), {}};
    if (!openParent(source, from, error) || !openParent(destination, to, error)) return false;
    if (projectID) ExpectedFileChanges::shared().expect({source, destination}, *projectID, ExpectedFileChanges::Clock::now());
    if (moveIntoFolder(from.fd.fd, from.name, to.fd.fd, to.name, error)) return true;
    if (projectID) ExpectedFileChanges::shared().withdraw({source, destination}, *projectID);
    return false;
}

}  // namespace vardel
