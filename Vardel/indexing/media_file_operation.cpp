#include "Vardel/indexing/media_file_operation.h"

#include "Vardel/indexing/expected_file_changes.h"
#include "Vardel/indexing/file_placement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

bool copyBytes(int in, int out, std::error_code& error) {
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

bool readFully(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Whether the two files hold the same bytes.
bool sameContents(const std::filesystem::path& a, const std::filesystem::path& b, std::error_code& error) {
    Fd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Fd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fa.fd < 0 || fb.fd < 0) {
        error = lastError();
        return false;
    }
    struct stat sa {}, sb {};
    if (::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) {
        error = lastError();
        return false;
    }
    if (sa.st_size != sb.st_size) return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (off_t left = sa.st_size; left > 0;) {
        const size_t chunk = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(ba.size())));
        if (!readFully(fa.fd, ba.data(), chunk) || !readFully(fb.fd, bb.data(), chunk)) {
            error = std::make_error_code(std::errc::io_error);
            return false;
        }
        if (std::memcmp(ba.data(), bb.data(), chunk) != 0) return false;
        left -= static_cast<off_t>(chunk);
    }
    return true;
}

}  // namespace

bool copyFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& error) {
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) {
        error = lastError();
        return false;
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) {
        error = lastError();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        return false;
    }
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0) {
        error = std::make_error_code(std::errc::file_exists);
        return false;
    }
    const std::filesystem::path temp =
        destination.parent_path() /
        ("." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".partial");
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) {
        error = lastError();
        return false;
    }
    auto fail = [&](std::error_code ec) {
        ::unlink(temp.c_str());
        error = ec;
        return false;
    };
    std::error_code ec;
    if (!copyBytes(in.fd, out.fd, ec)) return fail(ec);
    ::fchmod(out.fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    if (::fsync(out.fd) != 0) return fail(lastError());
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return fail(lastError());
    if (!renameNoReplace(temp, destination, ec)) return fail(ec);
    error.clear();
    return true;
}

bool moveFileByCopying(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::error_code& error) {
    if (!copyFileNoReplace(source, destination, error)) return false;
    std::error_code ec;
    if (!sameContents(source, destination, ec)) {
        // The copy is ours and not what the source holds: it goes, the source stays.
        ::unlink(destination.c_str());
        error = ec ? ec : std::make_error_code(std::errc::io_error);
        return false;
    }
    if (::unlink(source.c_str()) != 0) {
        // Both copies are intact; the copy is removed so the move did not happen.
        error = lastError();
        ::unlink(destination.c_str());
        return false;
    }
    error.clear();
    return true;
}

bool moveFileNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                       const std::optional<QUuid>& projectID, std::error_code& error) {
    std::error_code ec;
    if (moveItemExpectingChanges(source, destination, projectID, &ec)) {
        error.clear();
        return true;
    }
    if (ec.value() != EXDEV) {
        error = ec;
        return false;
    }
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = ec;
        return false;
    }
    if (projectID) ExpectedFileChanges::shared().expect({source, destination}, *projectID, ExpectedFileChanges::Clock::now());
    if (moveFileByCopying(source, destination, error)) return true;
    if (projectID) ExpectedFileChanges::shared().withdraw({source, destination}, *projectID);
    return false;
}

}  // namespace vardel
