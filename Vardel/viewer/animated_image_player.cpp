/*
 * Decodes an animated image into ready-to-paint frames on a pool and plays them with a timer. play
 * shows the caller's first frame at once and starts the decoding; framesArrived swaps in the
 * decoded frames, and advance then steps through them, restarting the timer with each frame's own
 * delay. A run number, raised by play and stop, marks results of an earlier request so that they
 * are dropped.
 */
#include "Vardel/viewer/animated_image_player.h"

#include "Vardel/imaging/vips_api.h"
#include "Vardel/viewer/viewer_decode.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"
#include "metadata/vips_startup.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

// All frames together stay below this many pixels; a longer animation is decoded smaller.
constexpr std::int64_t kMaxAnimationPixels = 96LL * 1024 * 1024;
// Caps the decoding work as well as the memory: pages past this count are not loaded, and the
// animation loops without them.
constexpr int kMaxFrames = 1000;
// Browsers treat tiny delays as 100 ms; so does this player.
constexpr int kMinimumDelayMs = 20;
constexpr int kDefaultDelayMs = 100;

}  // namespace

// Works in two passes: the header gives the page count and size from which the scale is chosen,
// then the pages are loaded and cut into frames. No value means a libvips error, an invalid size
// or a frame with an unexpected byte count. It uses no player state, so it can run on a pool
// thread.
std::optional<AnimationFrames> loadAnimationFrames(const std::filesystem::path& file, int maxPixelSize) {
    provenix::startVips();
    try {
        const vips::VImage header = vips::VImage::new_from_file(file.c_str());
        int pages = 1;
        // A type of 0 means the field is absent, and reading an absent field would throw, so each
        // optional field is tested first.
        if (vips_image_get_typeof(header.get_image(), "n-pages") != 0) pages = header.get_int("n-pages");
        pages = std::clamp(pages, 1, kMaxFrames);
        const int frameHeight = vips_image_get_typeof(header.get_image(), "page-height") != 0
                                    ? header.get_int("page-height")
                                    : header.height();
        const int width = header.width();
        if (width <= 0 || frameHeight <= 0) return std::nullopt;
        // Fits the longer side and never enlarges: 2000 x 1000 with a limit of 1000 gives 0.5,
        // while a 300 x 200 image stays at 1.0.
        double scale = std::min(1.0, static_cast<double>(maxPixelSize) / std::max(width, frameHeight));
        const double pixels = static_cast<double>(width) * frameHeight * pages * scale * scale;
        // The square root is needed because scale acts on both sides. With 400 frames of 2000 x
        // 1000 at 0.5 the total is 200,000,000 pixels against 100,663,296 allowed, so scale falls
        // to about 0.355 and the frames become 709 x 354.
        if (pixels > static_cast<double>(kMaxAnimationPixels)) scale *= std::sqrt(kMaxAnimationPixels / pixels);

        // With n set, libvips returns the pages stacked in one tall image, which the loop below
        // cuts apart.
        vips::VImage all = vips::VImage::new_from_file(
            file.c_str(), vips::VImage::option()->set("n", pages));
        std::vector<int> delays;
        if (vips_image_get_typeof(all.get_image(), "delay") != 0) delays = all.get_array_int("delay");
        AnimationFrames out;
        if (vips_image_get_typeof(all.get_image(), "loop") != 0) out.loopCount = all.get_int("loop");
        all = all.colourspace(VIPS_INTERPRETATION_sRGB);
        // Adds an opaque alpha band, so that images with and without transparency reach
        // displayImage in the same layout.
        if (!all.has_alpha()) all = all.bandjoin_const({255});
        if (all.format() != VIPS_FORMAT_UCHAR) all = all.cast(VIPS_FORMAT_UCHAR);
        const int frameW = std::max(1, static_cast<int>(width * scale));
        const int frameH = std::max(1, static_cast<int>(frameHeight * scale));
        for (int i = 0; i < pages; ++i) {
            // Frame i starts at row i * frameHeight, so with a height of 100 the third frame
            // begins at row 200.
            vips::VImage frame = all.extract_area(0, i * frameHeight, width, frameHeight);
            if (scale < 1.0) frame = frame.resize(scale, vips::VImage::option()->set("vscale", scale));
            frame = frame.copy_memory();
            DecodedImage decoded;
            decoded.width = frame.width();
            decoded.height = frame.height();
            std::size_t size = 0;
            // The buffer belongs to the caller and has to be released with g_free. QByteArray
            // makes its own copy first.
            void* memory = frame.write_to_memory(&size);
            decoded.pixels = QByteArray(static_cast<const char*>(memory), static_cast<qsizetype>(size));
            g_free(memory);
            if (decoded.pixels.size() != decoded.cost()) return std::nullopt;
            QImage image = displayImage(decoded);
            // The resize may round a side differently from the truncation above, so the size is
            // evened out and all frames have the same dimensions.
            if (image.size() != QSize(frameW, frameH)) image = image.scaled(frameW, frameH);
            // Converted here, on the pool, rather than by every paint of the frame.
            image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            out.frames.push_back(std::move(image));
            // The delay list can be shorter than the frames; those without an entry get the
            // default. A stored 10 ms becomes 100 ms, while 20 ms is kept.
            const int delay = i < static_cast<int>(delays.size()) ? delays[static_cast<std::size_t>(i)] : kDefaultDelayMs;
            out.delaysMs.push_back(delay < kMinimumDelayMs ? kDefaultDelayMs : delay);
        }
        return out;
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

AnimatedImagePlayer::AnimatedImagePlayer(QObject* parent) : QObject(parent) {
    // Frames have individual delays, so the timer fires once and is started anew for each frame.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &AnimatedImagePlayer::advance);
}

void AnimatedImagePlayer::play(const std::filesystem::path& file, const QImage& firstFrame, int maxPixelSize) {
    // Asking again for the current file changes nothing, even after its loops have ended. To start
    // it over, call stop first.
    if (playingURL_ == file) return;
    const int run = ++run_;
    playingURL_ = file;
    timer_.stop();
    frames_ = {};
    index_ = 0;
    loopsDone_ = 0;
    current_ = firstFrame;
    Q_EMIT frameChanged();
    // The decoding lambda captures copies and not the player, and the result is matched by run
    // number, so a slow load cannot replace the frames of a later file.
    thenQueued(runHandedOver(&viewerDecodePool(), [file, maxPixelSize] { return loadAnimationFrames(file, maxPixelSize); }), this, [this, run](std::optional<AnimationFrames> frames) { framesArrived(run, std::move(frames)); });
}

void AnimatedImagePlayer::stop() {
    // Invalidates a load still under way. current_ keeps the last picture, and no frameChanged is
    // sent.
    ++run_;
    playingURL_.reset();
    timer_.stop();
    frames_ = {};
}

void AnimatedImagePlayer::framesArrived(int run, std::optional<AnimationFrames> frames) {
    // A failed load or a single frame leaves the first frame from play on show, with the timer
    // stopped.
    if (run != run_ || !frames || frames->frames.size() < 2) return;
    frames_ = std::move(*frames);
    index_ = 0;
    current_ = frames_.frames.front();
    ++framesShown_;
    Q_EMIT frameChanged();
    timer_.start(frames_.delaysMs.front());
}

void AnimatedImagePlayer::advance() {
    if (frames_.frames.empty()) return;
    if (index_ + 1 >= frames_.frames.size()) {
        ++loopsDone_;
        // Returning without a timer start ends the playback. With a loopCount of 2 and three
        // frames the order is 0, 1, 2, 0, 1, 2 and then rest; a count of 0 repeats without end.
        if (frames_.loopCount > 0 && loopsDone_ >= frames_.loopCount) return;  // the last frame stays
        index_ = 0;
    } else {
        ++index_;
    }
    current_ = frames_.frames[index_];
    ++framesShown_;
    Q_EMIT frameChanged();
    // delaysMs has one entry per frame, filled in the same loop as the frames, so index_ is valid
    // for both.
    timer_.start(frames_.delaysMs[index_]);
}

}  // namespace vardel

#include "moc_animated_image_player.cpp"
