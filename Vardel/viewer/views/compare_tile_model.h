#pragma once

// What one tile of the compare mosaic shows: a still decoded to the tile's size in steps of 256
// pixels (grown after a 150 ms pause, never shrunk), or the player of a video or audio file. In
// the mosaic only the focused tile plays: the others show their kind until they are focused. It
// shares the viewer's decode gate and decoded-image cache. GUI thread only.

#include "Vardel/viewer/viewer_decode.h"

#include <QImage>
#include <QObject>
#include <QTimer>
#include <QUuid>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vardel {

class MediaEntity;
class SettingsReader;
class VideoPlayback;

class CompareTileModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
public:
    explicit CompareTileModel(std::shared_ptr<const SettingsReader> settings, QObject* parent = nullptr);
    ~CompareTileModel() override;

    // max(p, 1) rounded up to a multiple of 256.
    static int bucketFor(int pixelSize);

    void load(const std::shared_ptr<MediaEntity>& media, const std::optional<std::filesystem::path>& folder,
              int pixelSize);
    void resize(const std::shared_ptr<MediaEntity>& media, const std::optional<std::filesystem::path>& folder,
                int pixelSize);
    void reset();
    // Whether a video or audio tile may play (the focused one); a tile that may not stops.
    void setPlaysMedia(bool plays);

    const QImage& displayedImage() const { return displayedImage_; }
    bool hasImage() const { return !displayedImage_.isNull(); }
    int requestedBucket() const { return requestedBucket_; }
    int displayedBucket() const { return displayedBucket_; }
    int requestID() const { return requestID_; }
    int decodesStarted() const { return decodesStarted_; }
    bool hasPendingResize() const { return resizeTimer_.isActive(); }
    const std::optional<QUuid>& currentMediaID() const { return currentMediaID_; }
    VideoPlayback& playback() const { return *playback_; }
    void setResizeDebounce(int milliseconds) { resizeTimer_.setInterval(milliseconds); }

Q_SIGNALS:
    void changed();

private:
    void startDecode(const std::filesystem::path& file, const std::string& contentKey, int bucket);
    void startPlayback();

    std::unique_ptr<VideoPlayback> playback_;
    QImage displayedImage_;
    int requestedBucket_ = 0;
    int displayedBucket_ = 0;
    int requestID_ = 0;
    int decodesStarted_ = 0;
    // A decode of the current record is under way.
    bool decoding_ = false;
    CancelFlag cancel_;
    QTimer resizeTimer_;
    std::optional<QUuid> currentMediaID_;
    std::shared_ptr<MediaEntity> media_;
    std::optional<std::filesystem::path> file_;
    // The record's path file_ was found for.
    std::string fileRelativePath_;
    bool playsMedia_ = false;
    int pendingBucket_ = 0;
};

}  // namespace vardel
