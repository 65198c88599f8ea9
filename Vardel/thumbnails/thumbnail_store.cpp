/*
 * Keeps thumbnail pictures in a sharded folder tree and decides whether the files there still
 * match a content key. A write makes the shard folder, encodes the picture, publishes image and
 * sidecar by rename, then refreshes the file index and the in-memory keys. Lookups go the other
 * way: the cheap checks ask memory and index, the strict one reads the sidecar and opens the
 * image. Write results also feed one saving-problem state, guarded by a mutex with an atomic flag
 * in front, and changes to it are passed to an observer outside that lock.
 */
#include "Vardel/thumbnails/thumbnail_store.h"

#include "Vardel/thumbnails/thumbnail_heif_encoder.h"
#include "Vardel/imaging/plain_png.h"
#include "Vardel/support/app_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace vardel {

namespace {

// The read buffer is one byte longer than this, so a file of 4096 bytes is accepted and one of
// 4097 is recognised as too large.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// File names are built from this upper-case form, and shardName() has to give the same first two
// characters.
std::string idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// The first two characters of the id's upper-case text, without formatting all of it.
std::string shardName(const QUuid& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // data1 holds the first eight hex digits of the id, so its top byte is the first two:
    // 0x3FA1B2C3 gives 0x3F and the folder "3F".
    const unsigned top = id.data1 >> 24;
    return std::string{hex[top >> 4], hex[top & 15]};
}

// The whole of a small file; none when it cannot be read or is larger than the cap.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
    // waiting for a writer if the name turns out to be a pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    char buffer[kMaxKeyFileBytes + 1];
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
        // A full buffer already proves the file is over the cap, so the rest is not read. Going on
        // would ask for zero bytes and look like the end of the file.
        if (length == sizeof buffer) break;
    }
    ::close(fd);
    if (length > kMaxKeyFileBytes) return std::nullopt;
    return std::string(buffer, length);
}

// Unlike readSmallFile(), this follows symbolic links, so a link to a regular file counts.
bool isRegularFileAt(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The result is ignored on purpose: callers remove files that may not exist, such as the marker of
// an id that has a picture.
void removeFile(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Takes just the 36-character form without braces that idText() writes. A null id stands for text
// that did not parse, so a file named after the null id is skipped as well.
std::optional<QUuid> uuidFromStem(const std::string& stem) {
    if (stem.size() != 36) return std::nullopt;
    const QUuid id = QUuid::fromString(QByteArrayView(stem.data(), static_cast<qsizetype>(stem.size())));
    if (id.isNull()) return std::nullopt;
    return id;
}

// Expects components in 0...1 and returns all three values in 0...1, the hue as a fraction of a
// full turn. Greys have no spread between components and get hue 0.
HSBColor hsbFromRGB(double r, double g, double b) {
    const double maxC = std::max({r, g, b});
    const double minC = std::min({r, g, b});
    const double delta = maxC - minC;
    double hue = 0;
    if (delta > 0) {
        // fmod keeps the sign, so a red with more blue than green comes out negative and is
        // wrapped below: (1, 0, 0.5) gives -0.5, then -0.083 after the division, then 0.917.
        if (maxC == r) hue = std::fmod((g - b) / delta, 6.0);
        else if (maxC == g) hue = (b - r) / delta + 2.0;
        else hue = (r - g) / delta + 4.0;
        hue /= 6.0;
        if (hue < 0) hue += 1.0;
    }
    // Black has a maximum of 0, and the test avoids dividing by it.
    const double saturation = maxC > 0 ? delta / maxC : 0;
    return {hue, saturation, maxC};
}

}  // namespace

// index_ is initialised from root_, which works because root_ is declared before it in the class.
// Keep that order.
ThumbnailStore::ThumbnailStore(std::filesystem::path root, WriteCall write)
    : root_(std::move(root)), write_(std::move(write)) {
    // An empty function would throw when called, so the system's write takes its place here.
    if (!write_) write_ = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
}

ThumbnailStore& ThumbnailStore::shared() {
    static ThumbnailStore store(defaultRoot());
    return store;
}

std::filesystem::path ThumbnailStore::defaultRoot() {
    std::filesystem::path base;
    // Only absolute paths are accepted; a relative one would put the cache somewhere that depends
    // on the working directory.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::filesystem::path(home) / ".cache";
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        AppLogger::fileSystem().error("No caches folder; thumbnails are kept under {}", priv(base.string()));
    }
    return base / "Vardel" / "Thumbnails";
}

// The format version is part of the stored text, so raising it makes every existing sidecar and
// marker stop matching, and thumbnails count as outdated without a migration step.
std::string ThumbnailStore::keyText(std::string_view contentKey) {
    std::string text = "v" + std::to_string(formatVersion) + "|";
    text.append(contentKey);
    return text;
}

bool ThumbnailStore::isKeyText(std::string_view text, std::string_view contentKey) {
    static const std::string prefix = keyText("");
    // Compares in place instead of building the full key text for each lookup. For the key "abc"
    // the text must be 6 characters long, so "v2|abcd" fails on its length alone.
    return text.size() == prefix.size() + contentKey.size() && text.starts_with(prefix) &&
           text.substr(prefix.size()) == contentKey;
}

std::filesystem::path ThumbnailStore::shardFolder(const QUuid& id) const { return root_ / shardName(id); }

// An id starting with 3fa1 and the extension "heic" give root/3F/3FA1….heic.
std::filesystem::path ThumbnailStore::fileURL(const QUuid& id, std::string_view extension) const {
    std::string name = idText(id);
    name += '.';
    name.append(extension);
    return shardFolder(id) / name;
}

std::filesystem::path ThumbnailStore::thumbnailURL(const QUuid& id) const { return fileURL(id, "heic"); }
std::filesystem::path ThumbnailStore::sidecarURL(const QUuid& id) const { return fileURL(id, "key"); }
std::filesystem::path ThumbnailStore::markerURL(const QUuid& id) const { return fileURL(id, "none"); }

bool ThumbnailStore::thumbnailIsCurrent(const QUuid& id, std::string_view contentKey) {
    // Each failed check drops whatever verified key is held for the id, even one recorded for a
    // different content key.
    const auto fail = [&] {
        verifiedKeys_.remove(id);
        return false;
    };
    // The checks run from cheap to costly: a stat, a small read, and the image header last.
    const auto image = thumbnailURL(id);
    if (!isRegularFileAt(image)) return fail();
    const auto sidecar = readSmallFile(sidecarURL(id));
    if (!sidecar || *sidecar != keyText(contentKey)) return fail();
    try {
        // From a file descriptor rather than the file name, so libvips' operation cache never
        // answers with the header of an earlier file under the same name.
        vips::VImage header = vips::VImage::new_from_source(vips::VSource::new_from_file(image.c_str()), "",
                                                            vips::VImage::option()->set("fail", true));
        if (header.width() <= 0 || header.height() <= 0) return fail();
    } catch (const vips::VError&) {
        return fail();
    }
    verifiedKeys_.set(id, std::string(contentKey));
    return true;
}

// A key remembered as having no picture answers at once, without the index. Otherwise the index is
// asked, with readFiles() as its way to load the files' state.
bool ThumbnailStore::hasCurrentThumbnailFile(const QUuid& id, std::string_view contentKey) {
    if (noThumbnailKeys_.holds(id, contentKey)) return true;
    bool marker = false;
    const bool current = index_.test(id, shardName(id), [&] { return readFiles(id); },
                                     [&](const ThumbnailKeyIndex::Files& files) {
                                         marker = files.marker && isKeyText(*files.marker, contentKey);
                                         return marker || (files.image && files.sidecar &&
                                                           isKeyText(*files.sidecar, contentKey));
                                     });
    // The predicate only sets a flag, and the key is remembered after the test, so that a later
    // call for the same marker returns at the top.
    if (marker) noThumbnailKeys_.set(id, std::string(contentKey));
    return current;
}

ThumbnailKeyIndex::Files ThumbnailStore::readFiles(const QUuid& id) const {
    ThumbnailKeyIndex::Files files;
    files.marker = readSmallFile(markerURL(id));
    files.sidecar = readSmallFile(sidecarURL(id));
    // Existence is enough here: an empty or damaged image still counts, and only
    // thumbnailIsCurrent() would notice.
    files.image = ::access(thumbnailURL(id).c_str(), F_OK) == 0;
    return files;
}

void ThumbnailStore::reindex(const QUuid& id) const {
    index_.reload(id, shardName(id), [&] { return readFiles(id); });
}

void ThumbnailStore::trimCaches() {
    // The kept decode buffers belong to ScratchBuffer and not to this store, so every user of them
    // is affected. The saving problem and its observer are left as they are.
    ScratchBuffer::releaseKept();
    verifiedKeys_.removeAll();
    noThumbnailKeys_.removeAll();
    colors_.removeAll();
    index_.clear();
}

// Readers see either the old target or the complete new one. On failure the temporary file is
// removed, the target stays as it was, and error says which call failed; on success error is not
// touched.
bool ThumbnailStore::writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                                     WriteError& error) const {
    // The temporary file shares the target's folder so that the rename stays within one file
    // system. The random part keeps parallel writers of one target apart, and the long name is not
    // a bare id, so thumbnailIDsOnDisk() skips leftovers even though they end in ".heic" or
    // ".key".
    const std::filesystem::path temporary =
        target.parent_path() /
        (".tmp-" + QUuid::createUuid().toString(QUuid::Id128).toStdString() + "-" + target.filename().string());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = {errno, std::strerror(errno)};
        return false;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from where the last one
        // stopped.
        const ssize_t n = write_(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is copied before close() and unlink(), which may overwrite it. A write of zero
            // bytes sets no errno and is recorded as number 0, which reason() has its own sentence
            // for.
            error = n < 0 ? WriteError{errno, std::strerror(errno)} : WriteError{0, "short write"};
            ::close(fd);
            removeFile(temporary);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write, such as an exceeded quota, only on close. Without
    // this check a truncated file could be renamed into place.
    if (::close(fd) != 0) {
        error = {errno, std::strerror(errno)};
        removeFile(temporary);
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        error = {errno, std::strerror(errno)};
        removeFile(temporary);
        return false;
    }
    return true;
}

bool ThumbnailStore::createFolders(const std::filesystem::path& folder, WriteError& error) const {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        error = {ec.value(), ec.message()};
        return false;
    }
    return true;
}

// Known disk errors get a fixed sentence. Others use the system's own text with a full stop added,
// so that message() can append its next sentence.
std::string ThumbnailSavingProblem::reason() const {
    switch (error) {
    case ENOSPC:
    case EDQUOT: return "Not enough disk space.";
    case EROFS: return "The disk is read-only.";
    case EACCES:
    case EPERM: return "Permission denied.";
    case 0: return "The disk took no more bytes.";
    default: break;
    }
    std::string text = std::strerror(error);
    return text + ".";
}

std::string ThumbnailSavingProblem::message() const {
    return "Thumbnails can't be saved: " + reason() + " They are shown meanwhile and saved once the disk takes them.";
}

std::optional<ThumbnailSavingProblem> ThumbnailStore::savingProblem() const {
    // The flag only spares the lock in the usual case. The value itself is read under the lock and
    // may be empty if a write cleared it in between.
    if (!hasSavingProblem_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(savingMutex_);
    return savingProblem_;
}

// Replaces the earlier observer. The new one is not told of a problem that already holds; it hears
// the next change.
void ThumbnailStore::setSavingObserver(SavingObserver observer) {
    std::lock_guard lock(savingMutex_);
    savingObserver_ = std::move(observer);
}

// Every failure goes to the log limiter, but only some errors change the saving state. The
// observer is called when the error differs from the one held: ENOSPC, ENOSPC, EROFS makes two
// calls.
void ThumbnailStore::noteWriteFailure(const WriteError& error) {
    if (const auto line = failureLines_.admit("Failed to write thumbnail: " + error.text))
        AppLogger::fileSystem().error("{}", *line);
    // Only what keeps every later thumbnail from being saved is a problem to tell and to wait out;
    // a folder removed under a write, say, is not.
    switch (error.number) {
    case 0:
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EIO:
    case EACCES:
    case EPERM: break;
    default: return;
    }
    SavingObserver observer;
    const ThumbnailSavingProblem problem{error.number};
    {
        std::lock_guard lock(savingMutex_);
        if (savingProblem_ == problem) return;
        savingProblem_ = problem;
        hasSavingProblem_.store(true, std::memory_order_release);
        // The observer is copied under the lock and called after it is released, so it may call
        // savingProblem() or setSavingObserver() without deadlock. An observer that is being
        // replaced can therefore still get one last call.
        observer = savingObserver_;
    }
    if (observer) observer(problem);
}

void ThumbnailStore::noteWriteSuccess() {
    if (!hasSavingProblem_.load(std::memory_order_acquire)) return;
    SavingObserver observer;
    {
        std::lock_guard lock(savingMutex_);
        // Several writes can pass the flag test together. Only the first to take the lock finds
        // the problem set, so the recovery is logged and told once.
        if (!savingProblem_) return;
        savingProblem_.reset();
        hasSavingProblem_.store(false, std::memory_order_release);
        observer = savingObserver_;
    }
    AppLogger::fileSystem().notice("Thumbnails are saved again");
    if (observer) observer(std::nullopt);
}

bool ThumbnailStore::probeSaving() {
    // About the size of a stored thumbnail: a disk with room for this has room for the next few.
    static const std::string probe(64 * 1024, '\0');
    WriteError error;
    const std::filesystem::path target = root_ / ".saving-probe";
    // A failed probe is neither logged nor noted, so the problem already held stays unchanged.
    const bool written = createFolders(root_, error) && writeAtomically(target, probe, error);
    // Removed after a failure too, in case an earlier probe was left behind.
    removeFile(target);
    if (!written) return false;
    noteWriteSuccess();
    return true;
}

vips::VImage ThumbnailStore::normalised(const vips::VImage& picture) {
    vips::VImage image = picture;
    // Pictures that are already 8-bit sRGB skip the conversion. One tagged sRGB with a single band
    // keeps that band, so callers must still handle one or two bands.
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    // Keeps the first four bands, which are then read as RGB and alpha.
    if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    return image;
}

std::optional<std::string> ThumbnailStore::encodeHEIC(const vips::VImage& picture) {
    try {
        vips::VImage image = normalised(picture);
        // Grey pictures become RGB; the encoder takes RGB or RGBA.
        // (The list form of bandjoin is static: it joins the listed images only.)
        if (image.bands() == 1) image = vips::VImage::bandjoin({image, image, image});
        else if (image.bands() == 2) {
            const vips::VImage grey = image.extract_band(0);
            // Grey with alpha becomes RGBA by repeating the grey band three times, with the alpha
            // last as the encoder expects.
            image = vips::VImage::bandjoin({grey, grey, grey, image.extract_band(1)});
        }
        // The pixels in place when the picture is already in memory (rendered pictures are);
        // computed into memory otherwise.
        const void* memory = image.data();
        if (!memory) return std::nullopt;
        // The pixels belong to image, which must outlive the encode call. Rows are packed without
        // padding: 320 RGB pixels make a stride of 960 bytes.
        const ThumbnailPixels pixels{static_cast<const std::uint8_t*>(memory), image.width(), image.height(),
                                     image.bands(),
                                     static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.bands())};
        return ThumbnailHeifEncoder::encode(pixels, heicQuality);
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

bool ThumbnailStore::writeThumbnail(const vips::VImage& picture, const QUuid& id, std::string_view contentKey) {
    WriteError error;
    // Done before encoding, so a disk that refuses the folder costs no encoding work.
    if (!createFolders(shardFolder(id), error)) {
        noteWriteFailure(error);
        return false;
    }
    const auto bytes = encodeHEIC(picture);
    if (!bytes) {
        // An encoding failure concerns this one picture, so it is logged but does not count as a
        // saving problem.
        AppLogger::fileSystem().error("Thumbnail finalize failed for {}", idText(id));
        return false;
    }
    return writeThumbnailData(*bytes, id, contentKey);
}

bool ThumbnailStore::writeThumbnailData(std::string_view heic, const QUuid& id, std::string_view contentKey) {
    WriteError error;
    const bool folder = createFolders(shardFolder(id), error);
    // The chain stops at the first step that fails, so error describes that step.
    const bool written = folder && writeAtomically(thumbnailURL(id), heic, error) &&
                         writeAtomically(sidecarURL(id), keyText(contentKey), error);
    // Refreshed even when a write failed, because the image may already have been replaced when
    // the sidecar fails.
    if (folder) reindex(id);
    if (!written) {
        noteWriteFailure(error);
        return false;
    }
    noteWriteSuccess();
    // The key is recorded without reading the files back; thumbnailIsCurrent() is what opens the
    // image.
    verifiedKeys_.set(id, std::string(contentKey));
    return true;
}

void ThumbnailStore::removeThumbnail(const QUuid& id) {
    removeFile(thumbnailURL(id));
    removeFile(sidecarURL(id));
    removeFile(markerURL(id));
    noThumbnailKeys_.remove(id);
    verifiedKeys_.remove(id);
    colors_.remove(id);
    index_.forget(id);
}

bool ThumbnailStore::removeThumbnail(const QUuid& id, std::string_view ifContentKey) {
    if (const auto sidecar = readSmallFile(sidecarURL(id))) {
        // A sidecar with another key means the thumbnail has since been made for different
        // content, so a caller holding the old key must not delete it.
        if (*sidecar != keyText(ifContentKey)) return false;
        removeThumbnail(id);
        return true;
    }
    // Without a readable sidecar only the memory of a verified key is forgotten: the picture the
    // caller failed to show may already be gone with its folder.
    return verifiedKeys_.removeIf(id, std::string(ifContentKey));
}

// Only the sidecar is rewritten and the image file stays untouched. Returns false when the keys
// are equal, the image is missing or the sidecar does not name the old key.
bool ThumbnailStore::rekeyThumbnail(const QUuid& id, std::string_view from, std::string_view to) {
    if (from == to) return false;
    if (!isRegularFileAt(thumbnailURL(id))) return false;
    const auto sidecar = readSmallFile(sidecarURL(id));
    if (!sidecar || *sidecar != keyText(from)) return false;
    WriteError error;
    const bool written = writeAtomically(sidecarURL(id), keyText(to), error);
    reindex(id);
    if (!written) {
        noteWriteFailure(error);
        return false;
    }
    // The verified key moves only if the old key was the one held. The colour can move as well
    // because the picture is the same.
    verifiedKeys_.replaceIf(id, std::string(from), std::string(to));
    if (const auto color = cachedDominantColor(id, from)) storeDominantColor(id, *color, to);
    return true;
}

std::set<QUuid> ThumbnailStore::thumbnailIDsOnDisk() const {
    std::map<QUuid, unsigned> seen;  // bit 1 image, 2 sidecar, 4 marker
    std::error_code ec;
    // A root that cannot be opened, for instance before the first thumbnail, gives an empty set
    // and not an error.
    std::filesystem::directory_iterator shards(root_, ec);
    if (ec) return {};
    for (const auto& shard : shards) {
        std::error_code shardError;
        std::filesystem::directory_iterator files(shard.path(), shardError);
        // Entries that cannot be listed as a folder, such as a stray file in the root, are passed
        // over.
        if (shardError) continue;
        for (const auto& file : files) {
            const auto name = file.path().filename();
            const auto extension = name.extension().string();
            unsigned bit = 0;
            if (extension == ".heic") bit = 1;
            else if (extension == ".key") bit = 2;
            else if (extension == ".none") bit = 4;
            else continue;
            if (const auto id = uuidFromStem(name.stem().string())) seen[*id] |= bit;
        }
    }
    std::set<QUuid> ids;
    // An image with its sidecar gives 1 + 2 = 3 and is listed, as is anything with a marker (4).
    // An image alone (1) or a sidecar alone (2) is not.
    for (const auto& [id, bits] : seen)
        if ((bits & 3) == 3 || (bits & 4)) ids.insert(id);
    return ids;
}

// Answers for markers only, where hasCurrentThumbnailFile() also accepts a picture. Only a
// positive answer is remembered.
bool ThumbnailStore::noThumbnailMarkerIsCurrent(const QUuid& id, std::string_view contentKey) {
    const std::string key(contentKey);
    if (noThumbnailKeys_.holds(id, key)) return true;
    const bool current = index_.test(id, shardName(id), [&] { return readFiles(id); },
                                     [&](const ThumbnailKeyIndex::Files& files) {
                                         return files.marker && isKeyText(*files.marker, contentKey);
                                     });
    if (!current) return false;
    noThumbnailKeys_.set(id, key);
    return true;
}

void ThumbnailStore::writeNoThumbnailMarker(const QUuid& id, std::string_view contentKey) {
    // The old picture goes first so that it does not stay beside the marker. This also clears the
    // remembered key, which is why that is set at the end.
    removeThumbnail(id);
    WriteError error;
    if (createFolders(shardFolder(id), error)) {
        if (!writeAtomically(markerURL(id), keyText(contentKey), error)) noteWriteFailure(error);
        reindex(id);
    } else {
        noteWriteFailure(error);
    }
    // Remembered even when the marker could not be written, so this process does not try the file
    // again while the entry is held.
    noThumbnailKeys_.set(id, std::string(contentKey));
}

void ThumbnailStore::removeNoThumbnailMarker(const QUuid& id) {
    removeFile(markerURL(id));
    noThumbnailKeys_.remove(id);
    index_.forget(id);
}

std::optional<HSBColor> ThumbnailStore::dominantColor(const vips::VImage& picture) {
    try {
        vips::VImage image = normalised(picture);
        if (image.width() <= 0 || image.height() <= 0) return std::nullopt;
        const bool alpha = image.bands() == 2 || image.bands() == 4;
        double means[3];
        if (image.bands() == 3) {
            // Opaque RGB: the band means straight from the pixels, without a libvips pass.
            const auto* p = static_cast<const std::uint8_t*>(image.data());
            if (!p) return std::nullopt;
            const std::size_t count = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height());
            // 32-bit sums could overflow beyond about 16.8 million bright pixels (255 each).
            std::uint64_t sums[3] = {0, 0, 0};
            for (std::size_t i = 0; i < count; ++i, p += 3) {
                sums[0] += p[0];
                sums[1] += p[1];
                sums[2] += p[2];
            }
            for (int i = 0; i < 3; ++i) means[i] = static_cast<double>(sums[i]) / static_cast<double>(count);
        } else {
            // Premultiplied like a drawing into a transparent one-pixel bitmap.
            if (alpha) image = image.premultiply().cast(VIPS_FORMAT_UCHAR);
            // Leaves the alpha band out: RGBA has 3 colour bands, grey with alpha has 1. For grey,
            // the index below is capped at 0, so the one mean fills red, green and blue.
            const int colourBands = alpha ? image.bands() - 1 : image.bands();
            // One pass over the pixels: row 1 + band of the statistics holds that band's mean (column 4).
            const vips::VImage stats = image.stats();
            for (int i = 0; i < 3; ++i) means[i] = stats.getpoint(4, 1 + std::min(i, colourBands - 1)).at(0);
        }
        double rgb[3];
        // Means are rounded to whole 8-bit levels before scaling to 0...1.
        for (int i = 0; i < 3; ++i) rgb[i] = std::round(means[i]) / 255.0;
        const HSBColor c = hsbFromRGB(rgb[0], rgb[1], rgb[2]);
        // Means of 200, 100 and 50 give hue 0.056, saturation 0.75 and brightness 0.784, returned
        // as 0.056, 0.525 and 0.196. The floor of 0.05 keeps a black picture from giving pure
        // black.
        return HSBColor{c.h, c.s * 0.7, std::max(c.b * 0.25, 0.05)};
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

std::optional<HSBColor> ThumbnailStore::cachedDominantColor(const QUuid& id, std::string_view contentKey) const {
    const auto box = colors_.value(id);
    // A colour taken from an earlier picture of the same id is not returned, but its entry stays.
    if (!box || box->contentKey != contentKey) return std::nullopt;
    return box->value;
}

void ThumbnailStore::storeDominantColor(const QUuid& id, const HSBColor& color, std::string_view contentKey) {
    colors_.set(id, HSBColorBox{color, std::string(contentKey)});
}

}  // namespace vardel
