#pragma once

// The decode path of the full-size viewer, its prefetch and the compare tiles: the size a picture
// is decoded at (the viewport's longest side in pixels at the current zoom, rounded up to 256), the
// key under which the shared decoded-image cache keeps it, the bound that keeps a huge picture from
// being decoded whole, and the decode itself, off the GUI thread behind the shared decode gate.

#include "Vardel/imaging/decoded_image_cache.h"

#include <QFuture>
#include <QImage>
#include <QSizeF>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QThreadPool;

namespace vardel {

inline constexpr int kDecodeBucketStep = 256;
inline constexpr int kMaxDecodeBucket = 16384;
// No decode yields more pixels than this (64 Mpx, 256 MiB as RGBA): a larger picture is decoded
// smaller, whatever size was asked for.
inline constexpr std::int64_t kMaxDecodedPixels = 64LL * 1024 * 1024;

// The bucket for a viewport in points on a screen of the given scale at a zoom (below 1 counts as
// 1); with an unknown viewport (either side not above 0) the screen's longest side in pixels,
// without zoom or limit. Always a multiple of 256.
int decodeBucket(QSizeF viewport, double screenScale, double zoom, int screenPixelLength);

// The primary screen's device pixel ratio (2 without a screen), and its longest side in pixels
// (5120 without a screen).
double mainScreenScale();
int maxScreenPixelLength();

// The cache key of a decode: the file's path, its content key joined with the file's current
// modification time and size (so a file changed on disk never hits an old picture), and the
// size asked for (0 for full resolution). Reads the file's status.
DecodedImageCache::Key decodeCacheKey(const std::filesystem::path& file, const std::string& contentKey,
                                      std::optional<int> maxPixelSize);

// The longest side to decode a picture of width × height at, for a request of maxPixelSize (none:
// full resolution, which falls back to fallbackSize when the picture is too large), so that the
// result stays within kMaxDecodedPixels. Never above the picture's own longest side.
int boundedDecodeSize(int width, int height, std::optional<int> maxPixelSize, int fallbackSize);

// Files of these lower-cased extensions may hold an animation.
const std::set<std::string>& animatedImageExtensions();
bool hasAnimatedImageExtension(const std::filesystem::path& file);
// More than one frame (reads the file's header; not on the GUI thread).
bool isAnimatedImage(const std::filesystem::path& file);

// A decoded picture as the views paint it, sharing the decoded pixels (RGB32 when opaque, else
// ARGB32_Premultiplied, or RGBA8888, after the decode's layout).
QImage displayImage(const DecodedImage& decoded);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ViewerDecodeRequest {
    std::filesystem::path file;
    std::string contentKey;
    std::optional<int> maxPixelSize;  // none = full resolution
    // The size a too large full-resolution request falls back to.
    int fallbackSize = 4096;
    // With a protected path the picture goes into the cache so that making room spares that file.
    std::optional<std::string> protectedPath;
    // The threads the decode may use: 2 decodes a few rows ahead of the resampling; more (for the
    // picture on screen, which someone is waiting for) decode and resample a JPEG in parallel.
    int threads = 2;
};

// Looks the picture up in the shared cache, else decodes it behind the shared decode gate on the
// pool and caches it. Every step is a continuation: no pool thread waits for the gate. A cancelled
// request finishes with none and caches nothing; so does a file that cannot be decoded.
QFuture<std::optional<QImage>> decodeViewerImage(ViewerDecodeRequest request, CancelFlag cancelled, QThreadPool* pool);

// The same into the cache only, at the bucket (never at full resolution).
QFuture<void> prefetchViewerImage(ViewerDecodeRequest request, CancelFlag cancelled, QThreadPool* pool);

// The pools the viewer decodes on: one for what is on screen, a smaller one for prefetches.
QThreadPool& viewerDecodePool();
QThreadPool& viewerPrefetchPool();

}  // namespace vardel
