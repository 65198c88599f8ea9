/*
 * Reads one media file into a metadata value, with the file extension alone choosing the route:
 * video goes to the video reader, audio to no reader, and everything else, unknown extensions
 * included, to the image reader. extractMetadata wraps readMetadata and labels the result as a new
 * or a changed item. readMetadata asks skipsContentHash before it hashes. It falls back on
 * isFileReadable only when no dimensions came back and it had not opened the file itself.
 */
#include "Vardel/scanning/media_file_reader.h"

#include "Vardel/support/file_digest.h"
#include "Vardel/support/image_signature.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/scanning/upscale_scale.h"

#include "metadata/bounded_file.h"
#include "metadata/media_metadata_extractor.h"
#include "metadata/video_metadata_extractor.h"

#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace vardel {

namespace {

const std::vector<provenix::PNGProvenanceMarker>& provenanceMarkers() {
    // Built once on first use; the language makes other threads wait for that initialisation.
    static const std::vector<provenix::PNGProvenanceMarker> markers{{"vardel", "Vardel"}};
    return markers;
}

// The metadata module's image reader. readMetadata() knows it: with it, a file is opened once for
// its generation settings, its size and the upscale scale together.
struct StandardImageReader {
    provenix::ExtractedMediaMetadata operator()(const std::filesystem::path& p) const {
        return provenix::MediaMetadataExtractor::extract(p, provenanceMarkers());
    }
};

}  // namespace

MediaReaders MediaReaders::standard() {
    MediaReaders r;
    // The named type has to be stored as it is: readMetadata looks for it with target(), and a
    // lambda wrapped around it would lose the route that opens the file once.
    r.image = StandardImageReader();
    r.video = [](const std::filesystem::path& p) { return provenix::VideoMetadataExtractor::extract(p); };
    return r;
}

bool isFileReadable(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOFOLLOW makes a
    // symbolic link as the last path component fail to open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool isPictureNameWithoutPicture(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (mediaKindForPathExtension(ext) != MediaKind::image) return false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    char head[16] = {};
    // A file shorter than 16 bytes yields fewer, so the view below covers only what was read. A
    // directory can be opened read-only but fails here, which gives false.
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (got < 0) return false;
    return imageSignature(std::string_view(head, static_cast<std::size_t>(got))) == ImageSignature::none;
}

bool skipsContentHash(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // The size is tested first, so a file of up to 16 * 1048576 = 16777216 bytes is not opened for
    // this. If the size cannot be read the answer is false, and the caller goes on to hash.
    return !ec && static_cast<std::int64_t>(size) > kLargestHashedNonPicture && isPictureNameWithoutPicture(file);
}

MediaMetadata readMetadata(const ScannedFile& file, bool computeHash, const MediaReaders& readers,
                           const std::function<bool()>& isCancelled) {
    std::string ext = file.url.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    const auto kind = mediaKindForPathExtension(ext);

    const bool isPicture = kind != MediaKind::video && kind != MediaKind::audio;
    provenix::ExtractedMediaMetadata x;
    std::optional<double> upscale;
    // Whether the file is known to open; unknown (absent) when it was not opened here.
    std::optional<bool> opened;
    if (kind == MediaKind::video) {
        x = readers.video(file.url);
    } else if (isPicture && readers.image.target<StandardImageReader>() != nullptr) {
        auto open = provenix::BoundedFile::open(file.url);
        if (open) {
            x = provenix::MediaMetadataExtractor::extract(*open, file.url, provenanceMarkers());
            upscale = upscaleScale(*open);
            opened = true;
        } else {
            // opened stays absent on this route, so a result without dimensions makes readFailed
            // test the file itself.
            x = readers.image(file.url);
            upscale = upscaleScale(file.url);
        }
    } else if (isPicture) {
        x = readers.image(file.url);
        upscale = upscaleScale(file.url);
    }

    MediaMetadata m;
    m.relativePath = file.relativePath;
    if (file.fileDate) m.fileDate = storedFileDate(*file.fileDate);
    m.fileDateNanoseconds = file.fileDate;
    m.fileSize = file.fileSize;
    m.prompt = std::move(x.prompt);
    m.negativePrompt = std::move(x.negativePrompt);
    m.model = std::move(x.model);
    m.sampler = std::move(x.sampler);
    m.scheduler = std::move(x.scheduler);
    m.seed = std::move(x.seed);
    m.sourcePlatform = std::move(x.sourcePlatform);
    m.aspectRatio = std::move(x.aspectRatio);
    // The numbers are copied, not moved, so x.width and x.height can still be read for readFailed
    // below.
    m.steps = x.steps;
    m.denoise = x.denoise;
    m.guidanceScale = x.guidanceScale;
    m.width = x.width;
    m.height = x.height;
    m.duration = x.duration;
    m.frameRate = x.frameRate;
    m.codec = std::move(x.codec);
    m.mediaType = std::string(rawValue(kind.value_or(MediaKind::image)));
    if (computeHash && !skipsContentHash(file.url))
        m.fileHash = sha256Hex(file.url, isCancelled ? CancellationCheck(isCancelled) : CancellationCheck());
    m.upscaleScale = upscale;
    // Missing dimensions alone are no failure: a file that opens but yields 0 x 0 is not flagged,
    // while one that yields 0 x 0 and cannot be opened is.
    m.readFailed = x.width == 0 && x.height == 0 && !(opened ? *opened : isFileReadable(file.url));
    return m;
}

MetadataItem extractMetadata(const MetadataWorkItem& item, const MediaReaders& readers,
                             const std::function<bool()>& isCancelled) {
    // With deferHash set the content hash is left out here, whether the item is new or changed.
    MediaMetadata m = readMetadata(item.scanned, !item.deferHash, readers, isCancelled);
    if (item.isNew) return NewMetadataItem{std::move(m), QUuid::createUuid(), item.isHeld};
    return ChangedMetadataItem{item.path, std::move(m)};
}

}  // namespace vardel
