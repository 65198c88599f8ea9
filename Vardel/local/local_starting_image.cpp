/*
 * Checks a chosen picture and turns it into the exact-size PNG for a job, and converts between a
 * denoise fraction, a count of changing steps and an image strength. Measuring and preparing both
 * go through the same header check, so they refuse a file for the same reasons. Preparing then
 * decodes to memory, crops the centre to the job's shape, scales, and moves a temporary file into
 * place. libvips failures are caught at each stage, its error buffer is cleared, and a
 * StartingImageError is thrown instead.
 */
#include "Vardel/local/local_starting_image.h"

#include "Vardel/imaging/vips_api.h"
#include "metadata/vips_startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vardel {

namespace {

using vips::VImage;

// Only the two unsupported cases use the payload, as the name of the model or template; the others
// ignore it.
std::string describe(StartingImageError::Case c, const std::string& payload) {
    using C = StartingImageError::Case;
    switch (c) {
    case C::unsupportedModel:
        return payload + " cannot use a starting image yet. Choose FLUX.2 Klein or remove the starting image.";
    case C::unsupportedTemplate:
        return "The " + payload +
               " template cannot use a starting image. Choose a template that starts from an empty latent image, or "
               "remove the starting image.";
    case C::missing:
        return "The starting image's file is missing or cannot be accessed. Replace it or remove it to generate without "
               "one.";
    case C::unreadable:
        return "The starting image could not be read as a still image. Replace it or remove it to generate without one.";
    case C::tooLarge:
        return "The starting image is too large to prepare (more than 100 megapixels). Replace it with a smaller image "
               "or remove it to generate without one.";
    case C::needsMoreSteps: return "A starting image needs at least 2 steps, so there is something left to change.";
    case C::invalidChange: return "The amount of change is out of range for the number of steps.";
    case C::cannotPrepare:
        return "The starting image could not be prepared. Nothing was generated; try again or replace it.";
    }
    return {};
}

// The source opened for its header: a readable regular file that a libvips loader recognises.
VImage openHeader(const std::filesystem::path& source) {
    // libvips started with the program's settings (or its start awaited) before the first use.
    provenix::startVips();
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(source.c_str(), R_OK) != 0)
        throw StartingImageError::missing();
    // A failed loader search leaves text in libvips's shared error buffer, which is cleared so
    // that it does not show up in a later, unrelated error.
    if (st.st_size == 0 || !vips_foreign_find_load(source.c_str())) {
        vips_error_clear();
        throw StartingImageError::unreadable();
    }
    try {
        // Opening reads the header, and pixels are decoded only when something asks for them, so
        // the size limit below applies before that cost.
        VImage header = VImage::new_from_file(source.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if (header.width() <= 0 || header.height() <= 0) throw StartingImageError::unreadable();
        // The product is widened to 64 bits first, since 65,500 × 65,500 would overflow an int.
        // Exactly 100,000,000 pixels still passes. The errors thrown inside this block are not
        // VError, so they leave it unchanged.
        if (static_cast<std::int64_t>(header.width()) * header.height() > LocalStartingImage::maxSourcePixels)
            throw StartingImageError::tooLarge();
        return header;
    } catch (const vips::VError&) {
        vips_error_clear();
        throw StartingImageError::unreadable();
    }
}

// A picture with no orientation field, or one that cannot be read as an integer, counts as 1,
// which means already upright.
int orientationOf(const VImage& image) {
    if (image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
    try {
        return image.get_int(VIPS_META_ORIENTATION);
    } catch (const vips::VError&) {
        vips_error_clear();
        return 1;
    }
}

long roundHalfAway(double v) { return std::lround(v); }

// Removes the temporary file on every way out of the scope. After a successful rename the path no
// longer exists and the removal does nothing; the error_code overload keeps the destructor from
// throwing.
struct PartialFile {
    std::filesystem::path path;
    ~PartialFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

// The description is built from payload_, because the parameter has already been moved from. This
// depends on payload_ being declared before description_ in the class.
StartingImageError::StartingImageError(Case c, std::string payload)
    : case_(c), payload_(std::move(payload)), description_(describe(c, payload_)) {}

std::pair<int, int> LocalStartingImage::checkedPixelSize(const std::filesystem::path& source) {
    VImage header = openHeader(source);
    const int o = orientationOf(header);
    // Orientations 5 to 8 include a quarter turn, so a stored 4000 × 3000 with orientation 6 is
    // reported as 3000 × 4000.
    if (o >= 5 && o <= 8) return {header.height(), header.width()};
    return {header.width(), header.height()};
}

// With 8 steps, a denoise of 0.6 gives 4.8 and so 5 changing steps; 1.0 gives 8, held to 7, and 0
// is raised to 1. A NaN or infinite fraction also gives 1, as rounding it to an integer would have
// no defined result.
int LocalStartingImage::changeSteps(int steps, double denoise) {
    if (steps < 2) return 1;
    long n = std::isfinite(denoise) ? roundHalfAway(denoise * steps) : 1;
    return static_cast<int>(std::min<long>(steps - 1, std::max<long>(1, n)));
}

std::optional<double> LocalStartingImage::imageStrength(int steps, int change) {
    if (steps < 2 || change < 1 || change >= steps) return std::nullopt;
    // The half step places the value midway between two step boundaries, so rounding error cannot
    // tip it into a neighbouring step. For 8 steps and 5 changing, 4/8 − 0.5/8 = 0.4375, between
    // 3/8 and 4/8.
    return (static_cast<double>(steps) - change + 1.0) / steps - 0.5 / steps;
}

void LocalStartingImage::writePrepared(const std::filesystem::path& source, int width, int height,
                                       const std::filesystem::path& destination) {
    // Also protects the divisions by height and by the target ratio further down.
    if (width < 1 || height < 1) throw StartingImageError::cannotPrepare();
    openHeader(source);  // missing, unreadable and too large are told apart before decoding

    VImage decoded;
    try {
        // The full image, turned upright, at most decodeLimit on its longer side (never enlarged);
        // a truncated or damaged file fails instead of giving a partial picture.
        decoded = VImage::thumbnail(source.c_str(), decodeLimit,
                                    VImage::option()
                                        ->set("height", decodeLimit)
                                        ->set("size", VIPS_SIZE_DOWN)
                                        ->set("fail_on", VIPS_FAIL_ON_ERROR));
        decoded = decoded.colourspace(VIPS_INTERPRETATION_sRGB);
        // Transparent areas are blended onto white; dropping the alpha band alone would expose
        // whatever colour lies hidden beneath it.
        if (decoded.has_alpha())
            decoded = decoded.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
        if (decoded.bands() > 3) decoded = decoded.extract_band(0, VImage::option()->set("n", 3));
        decoded = decoded.cast(VIPS_FORMAT_UCHAR);
        // Decode now: the crop below must see the real size and a broken file must fail here.
        decoded = decoded.copy_memory();
    } catch (const vips::VError&) {
        vips_error_clear();
        throw StartingImageError::unreadable();
    }

    const int iw = decoded.width(), ih = decoded.height();
    const double target = static_cast<double>(width) / height;
    int cx = 0, cy = 0, cw = iw, ch = ih;
    // A source wider than the target loses its sides, otherwise its top and bottom. A 4000 × 3000
    // picture for a 1024 × 1024 job keeps cw = 3000 starting at cx = 500. The clamp keeps at least
    // one pixel for extreme shapes, and equal ratios take the second branch with the full height.
    if (static_cast<double>(iw) / ih > target) {
        cw = static_cast<int>(std::clamp<long>(roundHalfAway(target * ih), 1, iw));
        cx = (iw - cw) / 2;
    } else {
        ch = static_cast<int>(std::clamp<long>(roundHalfAway(iw / target), 1, ih));
        cy = (ih - ch) / 2;
    }

    // Declared before the try block so that a failed save and a failed rename both clean up. The
    // name sits beside the destination, which keeps the rename within one directory.
    PartialFile partial{destination.string() + ".partial"};
    try {
        VImage crop = decoded.extract_area(cx, cy, cw, ch);
        // The two axes get separate scales because the crop was rounded to whole pixels and may
        // differ slightly from the target ratio.
        VImage sized = crop.resize(static_cast<double>(width) / cw,
                                   VImage::option()
                                       ->set("vscale", static_cast<double>(height) / ch)
                                       ->set("kernel", VIPS_KERNEL_LANCZOS3));
        // Rounding in the scale can leave a pixel over or short: the exact size is made here.
        if (sized.width() != width || sized.height() != height) {
            // Placed at the top left, an extra row or column is cut off and a missing one is
            // filled by repeating the edge pixels.
            sized = sized.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        sized = sized.cast(VIPS_FORMAT_UCHAR);
        // Saving is what runs the crop and resize, so their pixel errors surface here too and are
        // reported as cannotPrepare, not as an unreadable source.
        sized.pngsave(partial.path.c_str(), VImage::option()->set("strip", true)->set("bitdepth", 8));
    } catch (const vips::VError&) {
        vips_error_clear();
        throw StartingImageError::cannotPrepare();
    }
    std::error_code ec;
    // The result of this removal is ignored, as there may be no earlier copy; the rename alone
    // decides success.
    std::filesystem::remove(destination, ec);
    if (std::rename(partial.path.c_str(), destination.c_str()) != 0) throw StartingImageError::cannotPrepare();
}

}  // namespace vardel
