#include "Vardel/viewer/views/compare_tile_model.h"

#include "Vardel/components/video_playback.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/media_entity.h"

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
    // The same record again keeps what it shows or is on its way: the mosaic loads every tile on each
    // of its refreshes, which a playing tile beside it brings several times a second, and a picture
    // decoded anew on each one would never arrive when its decode takes longer than that.
    // A video or audio tile that waits for focus holds nothing but its file: found once for the
    // record's path, it is not looked up again, and nothing changed to tell the mosaic, whose refresh
    // that would bring would load the tile again.
    const bool playable = media->mediaKind() != MediaKind::image;
    if (currentMediaID_ == media->id() &&
        (hasImage() || decoding_ || playback_->player() || playback_->cantOpen() || playback_->isChecking() ||
         (playable && file_ && fileRelativePath_ == media->relativePath())))
        return;
    if (currentMediaID_ != media->id()) reset();
    currentMediaID_ = media->id();
    media_ = media;
    if (!folder) return;
    file_ = containedURLForRelativePath(*folder, media->relativePath());
    fileRelativePath_ = media->relativePath();
    if (!file_) return;
    if (playable) {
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
    decoding_ = false;
    requestedBucket_ = 0;
    displayedBucket_ = 0;
    ++requestID_;
    currentMediaID_.reset();
    media_.reset();
    file_.reset();
    fileRelativePath_.clear();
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
    decoding_ = true;
    decodeViewerImage(ViewerDecodeRequest{file, contentKey, bucket, bucket, std::nullopt}, cancelled,
                      &viewerDecodePool())
        // Taking the future, the continuation runs however the decode ended (a cancelled or failed
        // one too), so the tile never waits for a decode that is over.
        .then(this, [this, serial, bucket](QFuture<std::optional<QImage>> done) {
            if (serial != requestID_) return;
            decoding_ = false;
            const std::optional<QImage> image =
                !done.isCanceled() && done.resultCount() > 0 ? done.result() : std::nullopt;
            // A failed decode keeps the picture shown before, if any.
            if (!image) return;
            displayedImage_ = *image;
            displayedBucket_ = bucket;
            Q_EMIT changed();
        });
}

}  // namespace vardel

#include "moc_compare_tile_model.cpp"
