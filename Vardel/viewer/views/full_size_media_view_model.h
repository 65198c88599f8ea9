#pragma once

// The model behind the full-size viewer of a project window. It follows the window's settled
// selection and publishes what the view draws: the picture of a still or animated image decoded at
// the size the viewport needs (re-decoded when a larger size is needed, full size in original-size
// mode), the previous picture that fades out under it, the player of a video or audio file, or why
// the file cannot be opened. Neighbours in the stepping order are decoded ahead into the shared
// cache, one after the other; a decode of the viewer takes over a prefetch of the same file and
// size that has started instead of decoding twice. Every result is applied only while it still
// belongs to the newest request and the file on screen. GUI thread only.

#include "Vardel/support/toolbar_item_id.h"
#include "Vardel/viewer/file_fingerprint.h"
#include "Vardel/viewer/prefetch_plan.h"
#include "Vardel/viewer/viewer_decode.h"
#include "Vardel/viewer/viewer_services.h"

#include <QFuture>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct MediaChangeSummary;
class MediaEntity;
class MediaPlayer;
class ProjectWindowState;
class VideoPlayback;

class FullSizeMediaViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(double contentOpacity READ contentOpacity NOTIFY changed)
    Q_PROPERTY(double previousImageOpacity READ previousImageOpacity NOTIFY changed)
    Q_PROPERTY(bool hasDisplayedImage READ hasDisplayedImage NOTIFY changed)
public:
    enum class OpenFailure { missing, undecodable };

    struct PrefetchKey {
        std::string path;
        int maxPixelSize = 0;
        friend auto operator<=>(const PrefetchKey&, const PrefetchKey&) = default;
    };
    // One neighbour's decode into the cache. It starts when the job before it in its plan has
    // finished; whoever waits for it (the next job, a decode that claims it) is called back once
    // it has finished, on the thread that finished it.
    struct PrefetchJob {
        std::mutex lock;
        bool started = false;  // written by the job under lock, read on claiming
        bool finished = false;
        std::vector<std::function<void()>> waiters;
        CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);

        bool isStarted();
        bool isFinished();
        // Runs then at once when the job has finished, else when it finishes.
        void whenFinished(std::function<void()> then);
        void finish();
    };

    using Decoder = std::function<QFuture<std::optional<QImage>>(ViewerDecodeRequest, CancelFlag)>;
    using Prefetcher = std::function<QFuture<void>(ViewerDecodeRequest, CancelFlag)>;

    FullSizeMediaViewModel(ProjectWindowState& window, ViewerServices services, QObject* parent = nullptr);
    ~FullSizeMediaViewModel() override;

    // Published values.
    const std::optional<std::filesystem::path>& resolvedURL() const { return resolvedURL_; }
    const std::shared_ptr<MediaEntity>& selectedMedia() const { return selectedMedia_; }
    const QImage& displayedImage() const { return displayedImage_; }
    bool hasDisplayedImage() const { return !displayedImage_.isNull(); }
    const QImage& previousImage() const { return previousImage_; }
    double previousImageOpacity() const { return previousImageOpacity_; }
    double contentOpacity() const { return contentOpacity_; }
    const std::optional<std::filesystem::path>& animatedURL() const { return animatedURL_; }
    const std::optional<OpenFailure>& openFailure() const { return openFailure_; }
    VideoPlayback& playback() const { return *playback_; }
    MediaPlayer* player() const;
    ProjectWindowState& windowState() const { return window_; }

    // Inputs from the view.
    void setViewportSize(QSizeF size) { viewportSize_ = size; }
    QSizeF viewportSize() const { return viewportSize_; }
    void viewportDidChange();
    void scalingModeDidChange(MediaScalingMode mode);
    // Binds to the window's selection on the first call; with folderChanged the open file is
    // loaded again (the project folder was resolved anew).
    void attach(bool folderChanged);
    void revealInFileManager();
    void retryAfterRescan();

    // The decode bucket now.
    int decodeBucket() const;
    int requestedBucket() const { return requestedBucket_; }
    std::optional<MediaScalingMode> requestedMode() const { return requestedMode_; }
    int decodeID() const { return decodeID_; }
    bool hasPendingViewportDecode() const { return viewportTimer_.isActive(); }
    const std::map<PrefetchKey, std::shared_ptr<PrefetchJob>>& prefetchJobs() const { return prefetchTasks_; }
    const PrefetchPlanner& prefetchPlanner() const { return planner_; }

    // Replaceable before the first load (tests wrap the real ones, benchmarks count them).
    void setDecoder(Decoder decoder) { decoder_ = std::move(decoder); }
    void setPrefetcher(Prefetcher prefetcher) { prefetcher_ = std::move(prefetcher); }
    void setScreen(double scale, int pixelLength) {
        screenScale_ = scale;
        screenPixelLength_ = pixelLength;
    }
    void setViewportDebounce(int milliseconds) { viewportTimer_.setInterval(milliseconds); }
    // Opens files and folders in the file manager (the desktop's when empty).
    void setRevealer(std::function<void(const std::filesystem::path&, bool select)> reveal) {
        reveal_ = std::move(reveal);
    }

    // The neighbour prefetch (called after a picture was applied in fit mode).
    void schedulePrefetch();
    // The started prefetch of exactly that file and size, else none; cancels the rest.
    std::shared_ptr<PrefetchJob> claimPrefetch(const std::filesystem::path& file, std::optional<int> maxPixelSize);
    void cancelPrefetches();

    static double frameDuration(const MediaEntity& media);

Q_SIGNALS:
    void changed();
    // New content is ready: the view fades it in (animated unless reduce motion is on).
    void crossfadeStarted(bool animated);

private:
    void scheduleSelection();
    void applySelection(const std::shared_ptr<MediaEntity>& media);
    void snapshotPreviousImage();
    void loadSelectedMedia();
    void clearContent();
    void crossfade();
    void requestDecode(const std::filesystem::path& file);
    void applyDecode(int serial, const std::filesystem::path& file, std::optional<int> maxPixelSize,
                     std::optional<QImage> image);
    void loadPlayback(const std::filesystem::path& file, const MediaEntity& media);
    void playbackDidStart(double frameDuration);
    void playbackCannotOpen(const std::filesystem::path& file);
    void playbackDidFail();
    QFuture<OpenFailure> determineOpenFailure(const std::filesystem::path& file);
    std::optional<std::filesystem::path> fileURL(const MediaEntity& media) const;
    void windowChanged();
    void mediaChanged(const MediaChangeSummary& summary);
    void cancelDecode();

    ProjectWindowState& window_;
    ViewerServices services_;
    bool attached_ = false;

    std::optional<std::filesystem::path> resolvedURL_;
    std::shared_ptr<MediaEntity> selectedMedia_;
    QImage displayedImage_;
    QImage previousImage_;
    double previousImageOpacity_ = 0;
    double contentOpacity_ = 0;
    std::optional<std::filesystem::path> animatedURL_;
    std::optional<OpenFailure> openFailure_;
    std::unique_ptr<VideoPlayback> playback_;
    std::optional<FileFingerprint> loadedFingerprint_;

    QSizeF viewportSize_;
    int requestedBucket_ = 0;
    std::optional<MediaScalingMode> requestedMode_;
    int decodeID_ = 0;
    CancelFlag decodeCancel_;
    QTimer viewportTimer_;
    QTimer crossfadeCleanup_;
    // The outgoing picture waits this long for the next one to cross-fade with; a slow decode or a
    // file that cannot be read does not leave it on screen under the new selection.
    QTimer previousHold_;
    int selectionSerial_ = 0;
    Decoder decoder_;
    Prefetcher prefetcher_;
    double screenScale_;
    int screenPixelLength_;
    std::function<void(const std::filesystem::path&, bool)> reveal_;

    std::map<PrefetchKey, std::shared_ptr<PrefetchJob>> prefetchTasks_;
    PrefetchPlanner planner_;

    // What the window showed when last looked at.
    double seenZoom_ = 1.0;
    MediaScalingMode seenMode_ = MediaScalingMode::fit;
    std::optional<std::filesystem::path> seenFolder_;
};

}  // namespace vardel
