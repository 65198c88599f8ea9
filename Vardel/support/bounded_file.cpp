/*
 * Opens, checks and reads a file through one descriptor, so that the checks and the read concern
 * the same file even if the path is replaced meanwhile. Failures return through refused() with an
 * outcome and a phrase for the log, and the descriptor closes itself on every path.
 */
#include "Vardel/support/bounded_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vardel {

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

BoundedFileRead refused(BoundedFileRead::Outcome outcome, std::string reason) {
    BoundedFileRead r;
    r.outcome = outcome;
    r.reason = std::move(reason);
    return r;
}

std::string tooLargeReason(std::size_t limit) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    // A limit of 2097152 reads as "2 MiB", while 1500000 is given in bytes.
    if (limit >= mebibyte && limit % mebibyte == 0) return "is larger than " + std::to_string(limit / mebibyte) + " MiB";
    return "is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

BoundedFileRead readBoundedRegularFile(const std::filesystem::path& file, std::size_t limit, bool readBytes) {
    using O = BoundedFileRead::Outcome;
    Descriptor d;
    do {
        // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one.
        d.fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (d.fd < 0 && errno == EINTR);
    if (d.fd < 0) {
        // Saved first, since later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT) return refused(O::absent, "does not exist");
        return refused(O::unreadable, std::string("cannot be opened: ") + std::strerror(error));
    }
    struct stat st{};
    if (::fstat(d.fd, &st) != 0) return refused(O::unreadable, std::string("cannot be examined: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refused(O::notRegularFile, "is not a regular file");
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return refused(O::tooLarge, tooLargeReason(limit));

    BoundedFileRead result;
    result.outcome = O::read;
    // With readBytes off, success means only that the checks passed, and bytes stays empty.
    if (!readBytes) return result;
    // One byte past the bound tells a file that grew since the check from one that fits.
    result.bytes.resize(limit + 1);
    std::size_t have = 0;
    // read() may deliver less than asked, so it repeats until end of file or a full buffer.
    while (have < result.bytes.size()) {
        const ssize_t n = ::read(d.fd, result.bytes.data() + have, result.bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refused(O::unreadable, std::string("cannot be read: ") + std::strerror(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // With a limit of 100 the buffer holds 101 bytes, so have can reach 101 only if the file grew.
    if (have > limit) return refused(O::tooLarge, tooLargeReason(limit));
    result.bytes.resize(have);
    return result;
}

}  // namespace vardel
