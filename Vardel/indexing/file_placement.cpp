#include "Vardel/indexing/file_placement.h"

#include "Vardel/indexing/expected_file_changes.h"
#include "Vardel/library/contained_path.h"
#include "Vardel/library/safe_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (projectID) ExpectedFileChanges::shared().expect({src, dst}, *projectID, ExpectedFileChanges::Clock::now());
    std::error_code ec;
    if (renameNoReplace(src, dst, ec)) return true;
    if (projectID) ExpectedFileChanges::shared().withdraw({src, dst}, *projectID);
    if (error) *error = ec;
    return false;
}

namespace {
bool itemExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

std::string uniqueFileName(const std::string& name, const std::filesystem::path& folder, bool preservingExtension,
                           bool underscoreSeparator) {
    if (!itemExists(folder / name)) return name;
    std::string base = name, ext;
    if (preservingExtension) {
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
            base = name.substr(0, dot);
            ext = name.substr(dot + 1);
        }
    }
    const std::string separator = underscoreSeparator ? "_" : " ";
    for (unsigned long n = 2;; ++n) {
        std::string candidate = base + separator + std::to_string(n);
        if (!ext.empty()) candidate += "." + ext;
        if (!itemExists(folder / candidate)) return candidate;
    }
}

std::string writeNewFile(const QByteArray& data, const std::string& name, const std::filesystem::path& folder,
                         const std::filesystem::path& projectRoot, bool underscoreSeparator,
                         const std::optional<QUuid>& projectID) {
    auto fail = [](int e, const char* what) { throw std::system_error(e, std::generic_category(), what); };
    if (!isSafePathComponent(name) || name[0] == '.') fail(EINVAL, "The name is not a valid file name.");
    if (!isInside(folder, projectRoot, true)) fail(EACCES, "The location is outside the project folder.");

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, "create folder");
    // Created folders could have been swapped for links meanwhile: check again before writing.
    if (!isInside(folder, projectRoot, true)) fail(EACCES, "The location is outside the project folder.");

    const std::string tempName = "." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".partial";
    const std::filesystem::path temp = folder / tempName;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, "write");
    auto removeTemp = [&] { ::unlink(temp.c_str()); };
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            removeTemp();
            fail(e, "write");
        }
        p += n;
        left -= n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int e = errno;
        removeTemp();
        fail(e, "flush");
    }

    // A name taken between the choice and the rename makes the rename fail; choose again.
    for (int attempt = 0;; ++attempt) {
        const std::string finalName = uniqueFileName(name, folder, true, underscoreSeparator);
        const std::filesystem::path target = folder / finalName;
        if (projectID) ExpectedFileChanges::shared().expect({temp, target}, *projectID, ExpectedFileChanges::Clock::now());
        if (renameNoReplace(temp, target, ec)) return finalName;
        if (projectID) ExpectedFileChanges::shared().withdraw({temp, target}, *projectID);
        if (ec.value() != EEXIST || attempt >= 8) {
            removeTemp();
            throw std::system_error(ec, "move into place");
        }
    }
}

}  // namespace vardel
