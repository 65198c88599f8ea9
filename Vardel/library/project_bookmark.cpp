/*
 * Turns a project folder into a compact binary record and back. forFolder collects the resolved
 * path, device, inode, birth time and mount details; encode writes them in a fixed order, and
 * decode reads them in that same order through a bounds-checked Reader. Any change to the layout
 * has to be made in both and needs a new version number. decode yields a complete bookmark or
 * nothing.
 */
#include "Vardel/library/project_bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vardel {

namespace {

constexpr char magic[4] = {'V', 'D', 'B', 'K'};
constexpr std::uint32_t maximumFieldBytes = PATH_MAX;

// Writes the lowest byte first whatever the machine's byte order: a 16-bit 0x0102 becomes 02 01.
// Negative values keep their two's complement bytes.
template <typename T>
void appendInteger(QByteArray& out, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.append(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
}

void appendText(QByteArray& out, const std::string& text)
{
    appendInteger<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    out.append(text.data(), qsizetype(text.size()));
}

// Reads from a view it does not own, so the bytes must outlive it. pos_ never passes the end,
// which keeps the remaining-size subtractions from going negative.
class Reader {
public:
    explicit Reader(QByteArrayView bytes) : bytes_(bytes) {}

    template <typename T>
    bool integer(T& value)
    {
        if (bytes_.size() - pos_ < qsizetype(sizeof(T)))
            return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= std::uint64_t(static_cast<unsigned char>(bytes_[pos_ + qsizetype(i)])) << (8 * i);
        pos_ += qsizetype(sizeof(T));
        value = static_cast<T>(v);
        return true;
    }

    bool text(std::string& value)
    {
        std::uint32_t length = 0;
        // The length is checked against the limit and the remaining bytes before anything is
        // copied, so a corrupt length cannot cause a large allocation or a read past the end.
        if (!integer(length) || length > maximumFieldBytes || bytes_.size() - pos_ < qsizetype(length))
            return false;
        value.assign(bytes_.data() + pos_, length);
        pos_ += length;
        // An embedded NUL is rejected because C path functions would stop there and see a
        // different, shorter path.
        return value.find('\0') == std::string::npos;
    }

    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    QByteArrayView bytes_;
    qsizetype pos_ = 0;
};

}  // namespace

std::optional<FileBirthTime> FileBirthTime::of(int dirfd, const char* path, int flags)
{
    struct statx sx {};
    // statx can succeed on a file system that records no birth time, so the mask has to be checked
    // too.
    if (::statx(dirfd, path, flags, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    return FileBirthTime{static_cast<std::int64_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec};
}

QByteArray ProjectBookmark::encode() const
{
    QByteArray out;
    out.append(magic, 4);
    // Writes the current version rather than the member, so a bookmark decoded from an older
    // format is upgraded when encoded again.
    appendInteger<std::uint16_t>(out, currentVersion);
    appendInteger<std::uint64_t>(out, device);
    appendInteger<std::uint64_t>(out, inode);
    // The flag tells an unknown time from a real zero. Both time fields are written either way, so
    // the part before the texts is 35 bytes long; a path "/a" then adds 4 length bytes and 2
    // characters.
    appendInteger<std::uint8_t>(out, birthTime ? 1 : 0);
    appendInteger<std::int64_t>(out, birthTime ? birthTime->seconds : 0);
    appendInteger<std::uint32_t>(out, birthTime ? birthTime->nanoseconds : 0);
    appendText(out, path);
    appendText(out, mountPoint);
    appendText(out, fileSystemUuid);
    return out;
}

std::optional<ProjectBookmark> ProjectBookmark::decode(QByteArrayView bytes)
{
    if (bytes.size() < 4 || std::memcmp(bytes.data(), magic, 4) != 0)
        return std::nullopt;
    Reader reader(bytes.sliced(4));
    ProjectBookmark bookmark;
    if (!reader.integer(bookmark.version) || bookmark.version == 0 || bookmark.version > currentVersion)
        return std::nullopt;
    if (!reader.integer(bookmark.device) || !reader.integer(bookmark.inode))
        return std::nullopt;
    // Version 1 has no birth fields, so its texts follow the inode directly and birthTime stays
    // unset.
    if (bookmark.version >= 2) {
        std::uint8_t known = 0;
        FileBirthTime birth;
        if (!reader.integer(known) || known > 1 || !reader.integer(birth.seconds) ||
            !reader.integer(birth.nanoseconds) || birth.nanoseconds >= 1'000'000'000u)
            return std::nullopt;
        if (known)
            bookmark.birthTime = birth;
    }
    if (!reader.text(bookmark.path) ||
        !reader.text(bookmark.mountPoint) || !reader.text(bookmark.fileSystemUuid) || !reader.atEnd())
        return std::nullopt;
    // Both paths must be absolute, while the file system UUID may be empty because forFolder
    // cannot always supply one.
    if (bookmark.path.empty() || bookmark.path.front() != '/' || bookmark.mountPoint.empty() ||
        bookmark.mountPoint.front() != '/')
        return std::nullopt;
    return bookmark;
}

std::optional<ProjectBookmark> ProjectBookmark::forFolder(const std::filesystem::path& folder,
                                                          const MountTable& mounts, std::error_code& ec)
{
    ec.clear();
    char resolved[PATH_MAX];
    // realpath resolves symbolic links and fails if the folder does not exist. An empty path is
    // caught first and gets ENOENT, since errno would not have been set.
    if (folder.empty() || ::realpath(folder.c_str(), resolved) == nullptr) {
        ec = std::error_code(folder.empty() ? ENOENT : errno, std::generic_category());
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        ec = std::error_code(ENOTDIR, std::generic_category());
        return std::nullopt;
    }
    ProjectBookmark bookmark;
    bookmark.path = resolved;
    bookmark.device = static_cast<std::uint64_t>(st.st_dev);
    bookmark.inode = static_cast<std::uint64_t>(st.st_ino);
    // An unknown birth time is not an error; the bookmark is made without it.
    bookmark.birthTime = FileBirthTime::of(AT_FDCWD, resolved, 0);
    const auto mount = MountTable::mountContaining(mounts.mounts(), bookmark.path);
    // Falling back to the root keeps the mount point absolute, as decode demands.
    bookmark.mountPoint = mount ? mount->mountPoint : std::string("/");
    if (mount)
        bookmark.fileSystemUuid = mount->fileSystemUuid;
    return bookmark;
}

}  // namespace vardel
