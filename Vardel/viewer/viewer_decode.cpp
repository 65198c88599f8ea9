#include "Vardel/viewer/viewer_decode.h"

#include "Vardel/imaging/decode_gate.h"
#include "Vardel/support/pool_handover.h"

#include <QGuiApplication>
#include <QScreen>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <charconv>
#include <cmath>

namespace vardel {

namespace fs = std::filesystem;

int decodeBucket(QSizeF viewport, double screenScale, double zoom, int screenPixelLength) {
    int b = 0;
    if (viewport.width() > 0 && viewport.height() > 0) {
        const double z = std::max(1.0, zoom);
        const auto p = static_cast<std::int64_t>(screenScale * std::max(viewport.width(), viewport.height()));
        const double c = std::min(z * static_cast<double>(p), static_cast<double>(kMaxDecodeBucket));
        b = std::max(1, static_cast<int>(c));
    } else {
        b = std::max(1, screenPixelLength);
    }
    return (b + kDecodeBucketStep - 1) / kDecodeBucketStep * kDecodeBucketStep;
}

double mainScreenScale() {
    const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                ? QGuiApplication::primaryScreen()
                                : nullptr;
    return screen ? screen->devicePixelRatio() : 2.0;
}

int maxScreenPixelLength() {
    const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                ? QGuiApplication::primaryScreen()
                                : nullptr;
    if (!screen) return 5120;
    const QSize size = screen->geometry().size();
    return static_cast<int>(std::max(size.width(), size.height()) * screen->devicePixelRatio());
}

DecodedImageCache::Key decodeCacheKey(const fs::path& file, const std::string& contentKey,
                                      std::optional<int> maxPixelSize) {
    std::error_code ec;
    double seconds = 0;
    const auto time = fs::last_write_time(file, ec);
    if (!ec) {
        const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
        seconds = std::chrono::duration<double>(since).count();
    }
    const auto bytes = fs::file_size(file, ec);
    const std::uintmax_t size = ec ? 0 : bytes;
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 6);
    std::string key = contentKey;
    key += '|';
    key.append(buffer, written.ptr);
    key += '|';
    key += std::to_string(size);
    return DecodedImageCache::Key{file.string(), std::move(key), maxPixelSize.value_or(0)};
}

int boundedDecodeSize(int width, int height, std::optional<int> maxPixelSize, int fallbackSize) {
    const int longest = std::max(width, height);
    if (longest <= 0) return maxPixelSize.value_or(fallbackSize);
    const auto pixelsAt = [&](int side) {
        const double f = std::min(1.0, static_cast<double>(side) / longest);
        return static_cast<double>(width) * f * static_cast<double>(height) * f;
    };
    int side = maxPixelSize ? std::min(*maxPixelSize, longest) : longest;
    if (!maxPixelSize && pixelsAt(side) > static_cast<double>(kMaxDecodedPixels)) side = std::min(fallbackSize, longest);
    if (pixelsAt(side) > static_cast<double>(kMaxDecodedPixels)) {
        const double f = std::sqrt(static_cast<double>(kMaxDecodedPixels) / (static_cast<double>(width) * height));
        side = std::max(1, static_cast<int>(std::floor(longest * f)));
    }
    return side;
}

const std::set<std::string>& animatedImageExtensions() {
    static const std::set<std::string> extensions{"gif", "webp"};
    return extensions;
}

bool hasAnimatedImageExtension(const fs::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return animatedImageExtensions().count(ext) != 0;
}

bool isAnimatedImage(const fs::path& file) {
    const auto header = readImageHeader(file);
    return header && header->pages > 1;
}

QImage displayImage(const DecodedImage& decoded) {
    if (decoded.width <= 0 || decoded.height <= 0) return {};
    // The picture shares the cached pixels: no copy and no conversion on the way to the screen.
    auto* holder = new QByteArray(decoded.pixels);
    // An opaque picture's words are 0xFFRRGGBB, which is also RGB32: told so, the painter knows that
    // nothing shows through it.
    QImage::Format format = QImage::Format_RGBA8888;
    if (decoded.layout == PixelLayout::premultipliedArgb32)
        format = decoded.opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
    return QImage(reinterpret_cast<const uchar*>(holder->constData()), decoded.width, decoded.height,
                  4 * decoded.width, format,
                  [](void* data) { delete static_cast<QByteArray*>(data); }, holder);
}

namespace {

struct DecodeSteps {
    ViewerDecodeRequest request;
    CancelFlag cancelled;
    DecodedImageCache::Key key;
    bool store = true;  // false for a picture the cache refuses anyway
};

bool isCancelled(const CancelFlag& flag) { return flag && flag->load(); }

// The decode itself, holding a place of the gate; releases it whatever happens.
std::optional<DecodedImage> decodeHoldingGate(const DecodeSteps& steps) {
    struct Release {
        ~Release() { DecodeGate::shared().release(); }
    } release;
    if (isCancelled(steps.cancelled)) return std::nullopt;
    int side = steps.request.maxPixelSize.value_or(0);
    bool full = !steps.request.maxPixelSize;
    {
        const auto header = readImageHeader(steps.request.file);
        if (!header) return std::nullopt;
        const int bounded = boundedDecodeSize(header->width, header->height, steps.request.maxPixelSize,
                                              steps.request.fallbackSize);
        const int longest = std::max(header->width, header->height);
        if (full && bounded < longest) full = false;
        side = bounded;
    }
    // Decoded in the layout the raster painter draws as it is, so no paint converts it.
    auto decoded = decodeImage(steps.request.file, side, full, steps.cancelled.get(), PixelLayout::premultipliedArgb32,
                               steps.request.threads);
    if (!decoded || isCancelled(steps.cancelled)) return std::nullopt;
    if (steps.store)
        DecodedImageCache::shared().insert(*decoded, steps.key, decoded->cost(), steps.request.protectedPath);
    return decoded;
}

// Cache hit at once; else the gate, then the decode on the pool.
QFuture<std::optional<DecodedImage>> cachedOrDecoded(DecodeSteps steps, QThreadPool* pool) {
    if (isCancelled(steps.cancelled)) return QtFuture::makeReadyFuture(std::optional<DecodedImage>());
    if (auto hit = DecodedImageCache::shared().image(steps.key)) return QtFuture::makeReadyFuture(std::move(hit));
    QFuture<void> gate = DecodeGate::shared().acquire();
    // The steps made here are read by the task that the gate's continuation starts on the pool, from
    // whichever thread passes the gate on (see DecodeGate::release).
    handOver(pool);
    return handingOver([&] {
        return gate.then(pool, takingOver(pool, [steps = std::move(steps)] { return decodeHoldingGate(steps); }));
    });
}

// The decode's answer unwrapped. Qt makes the unwrapping continuation here and runs it on the pool
// thread that ends the decode, handed over under the future's own lock; it runs nothing of ours.
QFuture<std::optional<DecodedImage>> unwrappedHere(QFuture<QFuture<std::optional<DecodedImage>>> decode) {
    return handingOver([&] { return decode.unwrap(); });
}

}  // namespace

QFuture<std::optional<QImage>> decodeViewerImage(ViewerDecodeRequest request, CancelFlag cancelled, QThreadPool* pool) {
    return unwrappedHere(runHandedOver(pool,
                             [request = std::move(request), cancelled, pool] {
                                 DecodeSteps steps{request, cancelled,
                                                   decodeCacheKey(request.file, request.contentKey,
                                                                  request.maxPixelSize)};
                                 return cachedOrDecoded(std::move(steps), pool);
                             }))
        // Wrapping the pixels copies nothing: done on the thread that has them, not handed to the
        // pool once more (on a busy machine each hand-over is a wait for a thread to wake).
        .then(QtFuture::Launch::Sync, [cancelled](const std::optional<DecodedImage>& decoded) -> std::optional<QImage> {
            if (!decoded || isCancelled(cancelled)) return std::nullopt;
            QImage image = displayImage(*decoded);
            if (image.isNull()) return std::nullopt;
            return image;
        });
}

QFuture<void> prefetchViewerImage(ViewerDecodeRequest request, CancelFlag cancelled, QThreadPool* pool) {
    if (!request.maxPixelSize) return QtFuture::makeReadyFuture();
    return unwrappedHere(runHandedOver(pool,
                             [request = std::move(request), cancelled, pool] {
                                 DecodeSteps steps{request, cancelled,
                                                   decodeCacheKey(request.file, request.contentKey,
                                                                  request.maxPixelSize)};
                                 return cachedOrDecoded(std::move(steps), pool);
                             }))
        .then(QtFuture::Launch::Sync, [](const std::optional<DecodedImage>&) {});
}

QThreadPool& viewerDecodePool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

QThreadPool& viewerPrefetchPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        p->setThreadPriority(QThread::LowPriority);
        return p;
    }();
    return *pool;
}

}  // namespace vardel
