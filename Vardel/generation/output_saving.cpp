/*
 * Cleans the name and subfolder proposed for a generated output, checks where that folder lies and
 * puts the output there as a new file. A name is cut at slashes, decoded to scalars, filtered,
 * encoded again and capped last, when nothing after it can change its length. checkOutputFolder
 * only looks, while writeOutput opens the folder again with creation allowed and places the file
 * through that handle. writeOutput uses the name and subfolder as it gets them, so both have to be
 * cleaned before the call.
 */
#include "Vardel/generation/output_saving.h"

#include "Vardel/generation/unicode_scalars.h"
#include "Vardel/placement/media_file_operation.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/support/safe_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

namespace vardel {

namespace {

// The pieces are views into text and are valid only while its characters live. The last round sets
// start to size + 1, which ends the loop; "a//b/" gives "a" and "b".
std::vector<std::string_view> nonEmptyPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) pieces.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return pieces;
}

// Tab, line feed and U+0085 fall in these ranges, so they are erased wherever they stand and
// isWhiteSpace need not list them.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool isWhiteSpace(char32_t c) {
    return c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Shortens name to maximumNameBytes, keeping its extension and whole UTF-8 characters.
std::string cappedName(std::string name) {
    if (name.size() <= maximumNameBytes) return name;
    std::string ext;
    const auto dot = name.rfind('.');
    // An extension counts only with at most 31 bytes after its dot, which leaves most of the cap
    // to the base. A longer tail is cut like the rest of the name.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 32) {
        ext = name.substr(dot);
        name.resize(dot);
    }
    // Base and extension together exceed the cap, so the base is longer than keep and name[keep]
    // exists. If that byte continues a UTF-8 character, the cut moves back to the character's
    // first byte. With a 300-byte base and ".png", keep starts at 251.
    std::size_t keep = maximumNameBytes - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
    return name + ext;
}

}  // namespace

std::string safeOutputName(std::string_view name, std::string_view fallback) {
    const auto pieces = nonEmptyPieces(name);
    const std::string_view last = pieces.empty() ? std::string_view() : pieces.back();

    std::u32string scalars = decodeUtf8Scalars(last);
    std::erase_if(scalars, isControl);
    if (scalars.empty() || scalars == U"." || scalars == U"..") return std::string(fallback);

    std::size_t lead = 0;
    while (lead < scalars.size() && (scalars[lead] == U'.' || isWhiteSpace(scalars[lead]))) ++lead;
    if (lead == scalars.size()) return std::string(fallback);
    std::string result = encodeUtf8(std::u32string_view(scalars).substr(lead));
    // ".png" has lost its dot by now and reads "png", so the fallback goes in front; "..a.png"
    // became "a.png" and keeps its own base.
    if (lead > 0 && result.find('.') == std::string::npos) result = std::string(fallback) + "." + result;

    // Only a media file's extension stays one: a name such as x.desktop must not become a file
    // that a file manager runs or opens as something else.
    const auto dot = result.rfind('.');
    // Only the last dot changes: "a.tar.gz" becomes "a.tar_gz". A dot at the very end has no
    // extension after it and stays.
    if (dot != std::string::npos && dot > 0 && dot + 1 < result.size() &&
        !mediaKindForPathExtension(std::string_view(result).substr(dot + 1)))
        result[dot] = '_';
    return cappedName(std::move(result));
}

std::string normalizedSubfolder(std::string_view subfolder) {
    std::string out;
    for (const auto piece : nonEmptyPieces(subfolder)) {
        if (piece == "." || piece == "..") continue;
        if (!out.empty()) out += '/';
        out += piece;
    }
    return out;
}

std::string fallbackOutputName(GenerationBackendID backend) {
    std::string raw(rawValue(backend));
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(raw.begin(), raw.end(), raw.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return raw + "_output";
}

OutputFolderCheck checkOutputFolder(const std::filesystem::path& projectRoot, const std::string& subfolder) {
    std::error_code ec;
    if (ContainedFolder::open(projectRoot, subfolder, false, ec)) return OutputFolderCheck::inside;
    // Any other failure, such as a missing folder, counts as inside and is left to writeOutput,
    // which creates the folder or throws.
    return ec.value() == ELOOP || ec.value() == EINVAL ? OutputFolderCheck::escapes : OutputFolderCheck::inside;
}

std::string writeOutput(const GeneratedOutput& output, const std::string& name,
                        const std::filesystem::path& projectRoot, const std::string& subfolder,
                        const QUuid& projectID, const PlacementHooks& hooks) {
    std::error_code ec;
    const auto folder = ContainedFolder::open(projectRoot, subfolder, true, ec);
    if (!folder) throw std::system_error(ec, "create the output folder");

    if (const auto* data = output.data()) {
        return writeNewFileInFolder(
            *folder, name,
            [data](int fd) {
                const char* p = data->constData();
                qsizetype left = data->size();
                // write may take fewer bytes than asked, so the loop goes on from where it
                // stopped. Empty data writes nothing.
                while (left > 0) {
                    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        throw std::system_error(errno, std::generic_category(), "write");
                    }
                    p += n;
                    left -= n;
                }
            },
            true, projectID, hooks);
    }

    // An output without data must have a staged file, since its path is dereferenced here.
    const std::filesystem::path& staged = *output.stagedFile();
    if (const auto placed = renameIntoFreeName(AT_FDCWD, staged.string(), staged, *folder, name, true, projectID, ec,
                                               hooks))
        return *placed;
    if (ec.value() != EXDEV) throw std::system_error(ec, "move into place");

    // Another file system: copy into a partial file beside the destination, then remove the source.
    const int in = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) throw std::system_error(errno, std::generic_category(), "open the staged file");
    struct stat st {};
    // The check asks the open descriptor, not the path, so it concerns the very file that is
    // copied below.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        throw std::system_error(EINVAL, std::generic_category(), "the staged output is not a regular file");
    }
    std::string finalName;
    try {
        finalName = writeNewFileInFolder(
            *folder, name,
            [in](int fd) {
                std::error_code copyError;
                if (!copyFileBytes(in, fd, copyError)) throw std::system_error(copyError, "copy");
            },
            true, projectID, hooks);
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
    // The output is already in place, so a failed removal is only logged and the final name is
    // still returned.
    if (::unlink(staged.c_str()) != 0)
        AppLogger::generation().warning("Could not remove the staged output {}: {}", priv(staged.string()),
                                        std::generic_category().message(errno));
    return finalName;
}

}  // namespace vardel
