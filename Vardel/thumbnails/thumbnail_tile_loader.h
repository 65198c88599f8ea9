#pragma once

// The loading of the thumbnail pictures of media records in grids, lists and cards, without
// widgets. A view owns one set of tiles (ThumbnailTiles, the widget kit's painter over this loader,
// in Vardel/thumbnails/views/) and tells it which records entered its visible band (appear), left
// it (disappear) or changed (update); its delegate paints each tile from content(), and repaints a
// tile when tileChanged names it. The tiles never render a thumbnail: they ask the thumbnail service for the file of the
// record's current content key and show it from the shared image cache; until then, or when there
// is none, they show the record's dominant colour, a neutral fill, or the waveform of an audio
// file. A thumbnail made for another version of the file is never shown.
//
// A record whose thumbnail was verified before in this process shows at once, without a call to
// the service; a record that gets its content hash keeps its picture under the new key; a
// thumbnail file that cannot be shown is made again once per content key; a load that was
// cancelled (the tile left the band, a newer load started) never changes what the tile shows. A
// thumbnail being made shows as soon as its picture is made, while its file is still being encoded
// and saved; it is taken down again when the file cannot be saved.

#include "Vardel/thumbnails/thumbnail_cache.h"
#include "Vardel/support/media_kind.h"

#include <QColor>
#include <QDateTime>
#include <QFuture>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QThreadPool>
#include <QUuid>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vardel {

class CancellationToken;
class MediaEntity;
class ThumbnailImageCache;
class ThumbnailService;

// What a tile reads of a media record, taken when the record changes (never while painting).
struct TileRecord {
    QUuid id;
    std::string relativePath;
    std::optional<std::string> fileHash;
    std::optional<QDateTime> fileDate;
    std::int64_t fileSize = 0;
    MediaKind kind = MediaKind::image;
    // Not deleted and still in its context.
    bool live = true;
    // The record's content key (kept current by makeKey()).
    std::string contentKey;

    // contentKey from the hash, date and size.
    void makeKey();
    static TileRecord from(const MediaEntity& media);
};

// A thumbnail ready to show: its file and the content key it was made for.
struct LoadedThumbnail {
    std::filesystem::path url;
    std::string contentKey;
    friend bool operator==(const LoadedThumbnail&, const LoadedThumbnail&) = default;

    // The same file under a new key; the cached picture under the old cache key is stored again
    // under the new one, so nothing is read or decoded.
    static LoadedThumbnail rekeying(const LoadedThumbnail& old, const std::string& newKey, const QUuid& id,
                                    ThumbnailImageCache& cache);
};

// What the tiles need of the thumbnail service and its store.
class ThumbnailTileSource {
public:
    virtual ~ThumbnailTileSource() = default;
    // Memory lookups, cheap on the GUI thread.
    virtual bool isVerified(const QUuid& id, const std::string& contentKey) = 0;
    virtual std::filesystem::path thumbnailURL(const QUuid& id) = 0;
    virtual std::optional<QColor> cachedDominantColor(const QUuid& id, const std::string& contentKey) = 0;
    // Reads the disk: never on the GUI thread.
    virtual bool thumbnailIsCurrent(const QUuid& id, const std::string& contentKey) = 0;
    // The service: the file of a current thumbnail, made when missing, asked at visible priority.
    virtual QFuture<std::optional<std::filesystem::path>> thumbnail(const QUuid& id, const std::filesystem::path& file,
                                                                    MediaKind kind, const std::string& contentKey,
                                                                    std::shared_ptr<CancellationToken> asker) = 0;
    // The same, handing the picture to picture (on any thread) as soon as it is made, before the
    // file is saved; a source that cannot do that answers as thumbnail() does.
    using PictureReady = std::function<void(QImage picture)>;
    virtual QFuture<std::optional<std::filesystem::path>> thumbnailShowingPicture(
        const QUuid& id, const std::filesystem::path& file, MediaKind kind, const std::string& contentKey,
        std::shared_ptr<CancellationToken> asker, PictureReady picture) {
        (void)picture;
        return thumbnail(id, file, kind, contentKey, std::move(asker));
    }
    // Forgets a thumbnail that could not be shown, unless a job is about to rewrite it. Blocks.
    virtual void discardThumbnail(const QUuid& id, const std::string& contentKey) = 0;
    // Whether the picture was made but could not be saved (the thumbnails' disk refuses it): a
    // tile showing it keeps it. A memory lookup.
    virtual bool isUnsaved(const QUuid& id, const std::string& contentKey) {
        (void)id;
        (void)contentKey;
        return false;
    }
};

// The source over the application's thumbnail service and its store.
class ServiceThumbnailTileSource final : public ThumbnailTileSource {
public:
    explicit ServiceThumbnailTileSource(ThumbnailService& service) : service_(service) {}
    bool isVerified(const QUuid& id, const std::string& contentKey) override;
    std::filesystem::path thumbnailURL(const QUuid& id) override;
    std::optional<QColor> cachedDominantColor(const QUuid& id, const std::string& contentKey) override;
    bool thumbnailIsCurrent(const QUuid& id, const std::string& contentKey) override;
    QFuture<std::optional<std::filesystem::path>> thumbnail(const QUuid& id, const std::filesystem::path& file,
                                                            MediaKind kind, const std::string& contentKey,
                                                            std::shared_ptr<CancellationToken> asker) override;
    QFuture<std::optional<std::filesystem::path>> thumbnailShowingPicture(
        const QUuid& id, const std::filesystem::path& file, MediaKind kind, const std::string& contentKey,
        std::shared_ptr<CancellationToken> asker, PictureReady picture) override;
    void discardThumbnail(const QUuid& id, const std::string& contentKey) override;
    bool isUnsaved(const QUuid& id, const std::string& contentKey) override;

private:
    ThumbnailService& service_;
};

class ThumbnailTileLoader : public QObject {
    Q_OBJECT
public:
    explicit ThumbnailTileLoader(std::shared_ptr<ThumbnailTileSource> source, ThumbnailImageCache* cache = nullptr,
                                 QObject* parent = nullptr);
    ~ThumbnailTileLoader() override;

    // The folder that relative paths are resolved against; none while unknown. A change reloads
    // every tile in the band that does not show its current thumbnail.
    void setProjectFolder(std::optional<std::filesystem::path> folder);
    const std::optional<std::filesystem::path>& projectFolder() const { return folder_; }

    // The record entered the visible band: its thumbnail is looked up or asked for.
    void appear(const TileRecord& record);
    // It left the band: its load is cancelled; what it showed is kept for a reappearance.
    void disappear(const QUuid& id);
    // It left the screen, staying in the band: a decode of its picture that has not started is
    // withdrawn (the next paint asks again).
    void leaveScreen(const QUuid& id);
    // While held, painting asks the image cache for no decodes: a tile whose picture is not
    // decoded shows its placeholder (a view holds them while it scrolls by faster than pictures
    // can be decoded, and repaints when it releases them).
    void setDecodesHeld(bool held) { decodesHeld_ = held; }
    bool decodesHeld() const { return decodesHeld_; }
    // The largest side, in device pixels, at which the tiles draw pictures; 0 (the default) when
    // not known. Tiles drawn no larger than a thumbnail file's small stored copy decode that copy
    // (kept in the image cache under a key of its own); a picture of the file's own size already
    // decoded serves them too.
    void setShownSide(int devicePixels) { shownSide_ = std::max(devicePixels, 0); }
    int shownSide() const { return shownSide_; }
    // Whether pictures are decoded from the files' small copies at the shown side (their image
    // cache keys are then smallThumbnailCacheKey's).
    bool decodesSmall() const;
    // Asks for the decode of the record's picture before its paint, when it has one to show and
    // decodes are not held: to be shown (the screen a view stopped on), or ahead (its rows just
    // off screen, decoded when nothing shown waits).
    void prefetch(const TileRecord& record, bool ahead = true);
    // Whether the service answered that it can make no thumbnail of the record's current content
    // (a file that no decoder reads); false while it has not answered.
    bool hasNoThumbnail(const TileRecord& record) const;
    // The record changed: a new content key loads again; a record that is no longer live stops.
    void update(const TileRecord& record);

    enum class ContentKind { notLive, picture, audioPlaceholder, colorPlaceholder };
    struct Content {
        ContentKind kind = ContentKind::colorPlaceholder;
        const QPixmap* picture = nullptr;  // picture: the decoded thumbnail; null while it is decoded
        QColor color;                      // the placeholder's fill (also under a picture being decoded)
    };
    // What the tile shows now, placeholder the fill of a tile with nothing else to show. A picture
    // that is not decoded yet is asked of the image cache.
    Content content(const TileRecord& record, const QColor& placeholder);

    // What the tile holds for an id; none when it holds nothing.
    std::optional<LoadedThumbnail> loaded(const QUuid& id) const;
    bool isLoading(const QUuid& id) const;
    // The content key whose display failure was retried.
    std::optional<std::string> retriedContentKey(const QUuid& id) const;
    ThumbnailImageCache& imageCache() const { return *cache_; }

Q_SIGNALS:
    // The tile of this record shows something else now: repaint it.
    void tileChanged(const QUuid& id);

protected:
    // The picture as the painter last scaled it to its tile, kept with the tile's state (dropped
    // when the tile leaves the band or its file is made again).
    struct Scaled {
        qint64 sourceKey = 0;
        QSize size;
        bool fillsFrame = false;
        qreal cornerRadius = 0;
        qreal devicePixelRatio = 1;
        QPixmap pixmap;
    };
    // The scaled copy of a tile whose content() is a decoded picture.
    Scaled& scaledCopy(const QUuid& id) { return states_.find(id)->second.scaled; }

private:
    struct Task {
        std::shared_ptr<CancellationToken> token;
        std::uint64_t serial = 0;
    };
    struct State {
        TileRecord record;
        bool appeared = false;
        std::optional<LoadedThumbnail> loaded;
        QString cacheKey;  // of loaded
        std::optional<Task> task;
        std::optional<std::string> retriedContentKey;
        std::optional<std::string> recheckedContentKey;  // looked at again after its verification was lost
        QString requestedDecode;  // cache key asked of the image cache
        bool requestedAhead = false;  // asked ahead of its paint, behind the pictures shown
        QString failedDecode;     // cache key whose file could not be shown
        bool shownBeforeSaved = false;  // loaded holds a picture its task handed over before saving it
        std::optional<std::string> unavailableKey;  // the content key the service could make no thumbnail of
        Scaled scaled;
    };

    // The currency checks waiting for the check threads, drained by one task at a time, so that a
    // band of new tiles wakes one thread rather than one per tile.
    struct CheckRequest;
    struct CheckResult;
    struct CheckQueue;

    State& stateFor(const TileRecord& record);
    void queueCheck(CheckRequest request);
    void finishChecks(std::vector<CheckResult> results);
    void setLoaded(const QUuid& id, State& state, std::optional<LoadedThumbnail> loaded);
    void load(const QUuid& id, State& state);
    void cancelGeneration(State& state);
    void finishCurrencyCheck(CheckResult result);
    void pictureArrived(const QUuid& id, std::uint64_t serial, QImage picture);
    void finishRequest(const QUuid& id, std::uint64_t serial, std::optional<std::filesystem::path> url);
    void decodeFinished(const QUuid& id, const QString& cacheKey, bool ok);
    void requestDecode(const QUuid& id, State& state, bool ahead = false);
    // The image-cache key of the picture a decode for the state makes: cacheKey, or its small one.
    QString decodeKey(const State& state) const;
    void withdrawDecode(State& state);
    void retryAfterDisplayFailure(const QUuid& id, const std::string& failedKey);
    State* findCurrentTask(const QUuid& id, std::uint64_t serial);
    void forgetOldStates();

    std::shared_ptr<ThumbnailTileSource> source_;
    ThumbnailImageCache* cache_;
    std::optional<std::filesystem::path> folder_;
    std::unordered_map<QUuid, State, QUuidHash> states_;
    std::uint64_t nextSerial_ = 1;
    bool decodesHeld_ = false;
    int shownSide_ = 0;
    std::shared_ptr<CheckQueue> checkQueue_;
    QThreadPool checks_;
};

}  // namespace vardel
