#include "Vardel/viewer/compare_tile_model.h"

#include "Vardel/components/video_playback.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/media_entity.h"

#include <algorithm>

namespace vardel {

namespace {
constexpr int kResizeDebounceMs = 150;
}

CompareTileModel::CompareTileModel(std::shared_ptr<const SettingsReader> settings, QObject* parent)
    : QObject(parent), playback_(std::make_unique<VideoPlayback>(std::move(settings))) {
    resizeTimer_.setSingleShot(true);
    resizeTimer_.setInterval(kResizeDebounceMs);
    connect(&resizeTimer_, &QTimer::timeout, this, [this] {
        if (file_ && media_ && requestedBucket_ < pendingBucket_)
            startDecode(*file_, media_->thumbnailContentKey(), pendingBucket_);
    });
    connect(playback_.get(), &VideoPlayback::playerChanged, this, &CompareTileModel::changed);
    connect(playback_.get(), &VideoPlayback::cantOpenChanged, this, &CompareTileModel::changed);
}

CompareTileModel::~CompareTileModel() {
    if (cancel_) cancel_->store(true);
    playback_->stop();
}

int CompareTileModel::bucketFor(int pixelSize) {
    const int p = std::max(pixelSize, 1);
    return (p + kDecodeBucketStep - 1) / kDecodeBucketStep * kDecodeBucketStep;
}

void CompareTileModel::load(const std::shared_ptr<MediaEntity>& media, const std::optional<std::filesystem::path>& folder,
                            int pixelSize) {
    if (!media) return;
    if (currentMediaID_ == media->id() &&
        (hasImage() || playback_->player() || playback_->cantOpen() || playback_->isChecking()))
        return;
    if (currentMediaID_ != media->id()) reset();
    currentMediaID_ = media->id();
    media_ = media;
    if (!folder) return;
    file_ = containedURLForRelativePath(*folder, media->relativePath());
    if (!file_) return;
    if (media->mediaKind() != MediaKind::image) {
        if (playsMedia_) startPlayback();
        Q_EMIT changed();
        return;
    }
    if (hasImage()) return;
    startDecode(*file_, media->thumbnailContentKey(), bucketFor(pixelSize));
}

void CompareTileModel::resize(const std::shared_ptr<MediaEntity>& media,
                              const std::optional<std::filesystem::path>& folder, int pixelSize) {
    if (!folder || !media || media->mediaKind() != MediaKind::image || currentMediaID_ != media->id() || !file_) return;
    const int b = bucketFor(pixelSize);
    if (requestedBucket_ < b) {
        pendingBucket_ = b;
        resizeTimer_.start();
    } else {
        // Smaller again (or within the bucket): the larger picture stays, nothing is decoded.
        resizeTimer_.stop();
    }
}

void CompareTileModel::reset() {
    if (cancel_) cancel_->store(true);
    cancel_.reset();
    resizeTimer_.stop();
    playback_->stop();
    displayedImage_ = QImage();
    requestedBucket_ = 0;
    displayedBucket_ = 0;
    ++requestID_;
    currentMediaID_.reset();
    media_.reset();
    file_.reset();
    Q_EMIT changed();
}

void CompareTileModel::setPlaysMedia(bool plays) {
    if (plays == playsMedia_) return;
    playsMedia_ = plays;
    if (!media_ || media_->mediaKind() == MediaKind::image) return;
    if (plays) {
        if (file_ && !playback_->player() && !playback_->isChecking()) startPlayback();
    } else {
        playback_->stop();
    }
    Q_EMIT changed();
}

void CompareTileModel::startPlayback() {
    if (!file_ || !media_) return;
    playback_->load(*file_, media_->mediaKind() == MediaKind::audio, [] {}, [] {}, [](MediaPlayer&) {});
}

void CompareTileModel::startDecode(const std::filesystem::path& file, const std::string& contentKey, int bucket) {
    if (cancel_) cancel_->store(true);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancel_ = cancelled;
    requestedBucket_ = bucket;
    const int serial = ++requestID_;
    ++decodesStarted_;
    decodeViewerImage(ViewerDecodeRequest{file, contentKey, bucket, bucket, std::nullopt}, cancelled,
                      &viewerDecodePool())
        .then(this, [this, serial, bucket](const std::optional<QImage>& image) {
            // A failed decode keeps the picture shown before, if any.
            if (serial != requestID_ || !image) return;
            displayedImage_ = *image;
            displayedBucket_ = bucket;
            Q_EMIT changed();
        });
}

}  // namespace vardel
