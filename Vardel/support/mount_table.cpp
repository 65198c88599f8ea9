/*
 * Turns the kernel's mount list into entries and finds the entry that holds a path.
 * ProcMountTable::mounts reads the text anew on each call, has parse make the entries, then adds
 * UUIDs by device number. mountContaining works on whatever list it is given and relies on that
 * list being in mount order. FixedMountTable keeps its own list behind a mutex and hands out
 * copies.
 */
#include "Vardel/support/mount_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace vardel {

namespace {

// mountinfo writes space, tab, newline and backslash in paths as three octal digits after "\".
std::string unescapeMountField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound still admits an escape that ends the field: in "a\040" the backslash is at 1,
        // and 1 + 3 is the last index of 5 characters.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            bool octal = true;
            int value = 0;
            for (const char c : digits) {
                if (c < '0' || c > '7')
                    octal = false;
                // For "040" the value goes 0, 4, 32, which is a space. A character that is not an
                // octal digit spoils the value, but then octal is false and the value is not used.
                value = value * 8 + (c - '0');
            }
            // "\777" would be 511, which does not fit in a byte, so it stays in the text as
            // written.
            if (octal && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Runs of spaces count as one separator, so no field is ever empty. The fields are views into line
// and last only as long as its text.
std::vector<std::string_view> splitSpaces(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        const std::size_t end = line.find(' ', pos);
        if (pos < line.size())
            fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos)
            break;
        pos = end;
    }
    return fields;
}

// Each number must fill its side of the colon: "8:1" gives major 8 and minor 1, while "8:" and
// "8:1x" are refused. device is written only on success.
bool parseDevice(std::string_view text, dev_t& device)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    unsigned major = 0, minor = 0;
    const auto a = std::from_chars(text.data(), text.data() + colon, major);
    const auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
    if (a.ec != std::errc() || b.ec != std::errc() || a.ptr != text.data() + colon ||
        b.ptr != text.data() + text.size())
        return false;
    device = makedev(major, minor);
    return true;
}

bool isAncestorOrSelf(const std::string& mountPoint, const std::string& path)
{
    // The root already ends in a slash, so the test for a slash after the mount point would
    // wrongly refuse "/home" here.
    if (mountPoint == "/")
        return !path.empty() && path.front() == '/';
    if (path.compare(0, mountPoint.size(), mountPoint) != 0)
        return false;
    // The next character must be a slash, so "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace

std::optional<MountEntry> MountTable::mountContaining(const std::vector<MountEntry>& mounts, const fs::path& path)
{
    const std::string text = path.string();
    const MountEntry* best = nullptr;
    for (const MountEntry& entry : mounts) {
        if (!isAncestorOrSelf(entry.mountPoint, text))
            continue;
        // Two ancestors of one path with equal length are the same mount point, so >= lets the
        // later of stacked mounts win; with > the hidden one would be returned.
        if (best == nullptr || entry.mountPoint.size() >= best->mountPoint.size())
            best = &entry;
    }
    if (best == nullptr)
        return std::nullopt;
    return *best;
}

ProcMountTable::ProcMountTable(fs::path mountInfo, fs::path uuidLinks)
    : mountInfo_(std::move(mountInfo)), uuidLinks_(std::move(uuidLinks))
{
}

std::vector<MountEntry> ProcMountTable::parse(std::string_view mountInfo)
{
    std::vector<MountEntry> entries;
    std::size_t pos = 0;
    while (pos < mountInfo.size()) {
        const std::size_t end = mountInfo.find('\n', pos);
        const std::string_view line =
            mountInfo.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Moved on before any check, so that every continue below goes to the next line instead of
        // repeating this one.
        pos = end == std::string_view::npos ? mountInfo.size() : end + 1;

        // id parent major:minor root mount-point options [optional...] - type source super-options
        const std::vector<std::string_view> fields = splitSpaces(line);
        // The optional fields start at index 6 and vary in number, so the type and source can only
        // be located from the "-" that ends them.
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        if (fields.size() < 7 || separator + 1 >= fields.size())
            continue;
        MountEntry entry;
        if (!parseDevice(fields[2], entry.device))
            continue;
        // Unescaped only after the split, since a decoded space would otherwise cut the path in
        // two.
        entry.mountPoint = unescapeMountField(fields[4]);
        if (entry.mountPoint.empty() || entry.mountPoint.front() != '/')
            continue;
        entry.fileSystemType = unescapeMountField(fields[separator + 1]);
        entry.source = separator + 2 < fields.size() ? unescapeMountField(fields[separator + 2]) : std::string();
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MountEntry> ProcMountTable::mounts() const
{
    std::ifstream in(mountInfo_);
    if (!in)
        return {};
    std::stringstream text;
    text << in.rdbuf();
    std::vector<MountEntry> entries = parse(text.str());

    std::map<dev_t, std::string> uuids;
    std::error_code ec;
    // With the error code, a missing link folder ends the loop instead of throwing, and the mounts
    // are returned without UUIDs.
    for (fs::directory_iterator it(uuidLinks_, ec), endIt; !ec && it != endIt; it.increment(ec)) {
        struct stat st {};
        // stat follows the link to the block device. st_rdev is the number of that device itself;
        // st_dev would name the file system that holds the device node.
        if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            uuids.emplace(st.st_rdev, it->path().filename().string());
    }
    for (MountEntry& entry : entries) {
        const auto found = uuids.find(entry.device);
        if (found != uuids.end())
            entry.fileSystemUuid = found->second;
    }
    return entries;
}

FixedMountTable::FixedMountTable(std::vector<MountEntry> mounts) : mounts_(std::move(mounts)) {}

std::vector<MountEntry> FixedMountTable::mounts() const
{
    std::lock_guard lock(mutex_);
    return mounts_;
}

void FixedMountTable::setMounts(std::vector<MountEntry> mounts)
{
    std::lock_guard lock(mutex_);
    mounts_ = std::move(mounts);
}

}  // namespace vardel
