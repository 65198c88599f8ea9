/*
 * Private folders are made with mkdir first and examined afterwards, so a new folder and one
 * already there pass the same check. Nothing is cached: each call checks again.
 */
#include "Vardel/modelstore/private_work_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vardel {

namespace {
bool isPrivateFolder(const std::filesystem::path& dir)
{
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    // Wider permissions are narrowed, not refused: 0755 & 077 leaves 055, so the mode is set to
    // 0700. This applies to the runtime folder itself too.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

std::optional<std::filesystem::path> makePrivate(const std::filesystem::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!isPrivateFolder(dir)) return std::nullopt;
    return dir;
}
}  // namespace

std::optional<std::filesystem::path> privateWorkFolder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        // If either check fails, control falls through to the temporary directory.
        if (isPrivateFolder(runtime))
            if (auto dir = makePrivate(std::filesystem::path(runtime) / "Vardel")) return dir;
    }
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::nullopt;
    return makePrivate(temp / ("vardel-runtime-" + std::to_string(::getuid())));
}

std::filesystem::path makePrivateTemporaryFolder(const std::string& prefix)
{
    const auto base = privateWorkFolder();
    if (!base) throw std::system_error(EACCES, std::generic_category(), "No private work folder");
    std::string pattern = (*base / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "Could not make a temporary folder");
    return pattern;
}

}  // namespace vardel
