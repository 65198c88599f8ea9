#include "Vardel/indexing/media_file_reader.h"

#include "Vardel/library/file_digest.h"
#include "Vardel/library/media_kind.h"
#include "Vardel/library/upscale_scale.h"

#include "metadata/media_metadata_extractor.h"
#include "metadata/video_metadata_extractor.h"

#include <fcntl.h>
#include <unistd.h>

namespace vardel {

MediaReaders MediaReaders::standard() {
    MediaReaders r;
    r.image = [](const std::filesystem::path& p) {
        static const std::vector<provenix::PNGProvenanceMarker> markers{{"vardel", "Vardel"}};
        return provenix::MediaMetadataExtractor::extract(p, markers);
    };
    r.video = [](const std::filesystem::path& p) { return provenix::VideoMetadataExtractor::extract(p); };
    return r;
}

bool isFileReadable(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

MediaMetadata readMetadata(const ScannedFile& file, bool computeHash, const MediaReaders& readers,
                           const std::function<bool()>& isCancelled) {
    std::string ext = file.url.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    const auto kind = mediaKindForPathExtension(ext);

    provenix::ExtractedMediaMetadata x;
    if (kind == MediaKind::video) x = readers.video(file.url);
    else if (kind != MediaKind::audio) x = readers.image(file.url);

    MediaMetadata m;
    m.relativePath = file.relativePath;
    if (file.fileDate) m.fileDate = storedFileDate(*file.fileDate);
    m.fileDateNanoseconds = file.fileDate;
    m.fileSize = file.fileSize;
    m.prompt = x.prompt;
    m.negativePrompt = x.negativePrompt;
    m.model = x.model;
    m.sampler = x.sampler;
    m.scheduler = x.scheduler;
    m.seed = x.seed;
    m.sourcePlatform = x.sourcePlatform;
    m.aspectRatio = x.aspectRatio;
    m.steps = x.steps;
    m.denoise = x.denoise;
    m.guidanceScale = x.guidanceScale;
    m.width = x.width;
    m.height = x.height;
    m.duration = x.duration;
    m.frameRate = x.frameRate;
    m.codec = x.codec;
    m.mediaType = std::string(rawValue(kind.value_or(MediaKind::image)));
    if (computeHash) m.fileHash = sha256Hex(file.url, isCancelled ? CancellationCheck(isCancelled) : CancellationCheck());
    if (kind != MediaKind::video && kind != MediaKind::audio) m.upscaleScale = upscaleScale(file.url);
    m.readFailed = x.width == 0 && x.height == 0 && !isFileReadable(file.url);
    return m;
}

MetadataItem extractMetadata(const MetadataWorkItem& item, const MediaReaders& readers,
                             const std::function<bool()>& isCancelled) {
    MediaMetadata m = readMetadata(item.scanned, !item.deferHash, readers, isCancelled);
    if (item.isNew) return NewMetadataItem{std::move(m), QUuid::createUuid(), item.isHeld};
    return ChangedMetadataItem{item.path, std::move(m)};
}

}  // namespace vardel
