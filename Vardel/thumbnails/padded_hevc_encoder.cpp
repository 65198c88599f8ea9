/*
 * Offers libheif an HEVC encoder plugin that enlarges a picture to whole 32 x 32 units before
 * coding it. registerPaddedHevcEncoder() hands libheif a table of functions, and libheif then
 * drives them through an opaque pointer to a PaddedEncoder. The setters only store choices there;
 * encodeImage() checks the image, copies its planes to the padded size and sends them either to
 * the still-picture coder or to x265. Both routes leave NAL units without start codes in one
 * queue, which compressedData() empties a unit per call. Failures come back as heif_error values,
 * and the allocations made while storing options or encoding are guarded so that std::bad_alloc
 * does not cross libheif's C interface.
 */
#include "Vardel/thumbnails/padded_hevc_encoder.h"

#include "Vardel/thumbnails/hevc_still_encoder.h"

#include <libheif/heif_plugin.h>
#include <x265.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

namespace {

// Must stay a multiple of what encodeHevcStill() accepts, which is 32, and even, so that half a
// padded side is a whole number of chroma samples.
constexpr int kCodingUnit = 32;

// One encoder: its parameters, then the NAL units of the last encode, handed out one at a time.
struct PaddedEncoder {
    // 0 to 100, kept in that range by setQuality(); both coders derive their quantiser from it.
    int quality = 50;
    bool lossless = false;
    // Stored as given; a name x265 does not know shows up only when configure() fails during an
    // encode.
    std::string preset = "slow";
    // "still": colour pictures go to the still-picture coder (hevc_still_encoder.h) instead of
    // x265; grey pictures and alpha planes, which it does not code, stay with x265.
    bool still = false;
    // Names are held without their "x265:" prefix. Setting one twice keeps both entries, and
    // configure() parses them in turn.
    std::vector<std::pair<std::string, std::string>> options;  // x265's own, in the order given
    // Filled by encodeImage() in stream order and drained from the front by compressedData().
    std::deque<std::vector<std::uint8_t>> units;
    // Owns the bytes compressedData() last returned, since libheif receives only a pointer to
    // them.
    std::vector<std::uint8_t> handedOut;
    // Backs the message pointer of the last heif_error made by failure().
    std::string error;
};

PaddedEncoder* encoderOf(void* encoder) { return static_cast<PaddedEncoder*>(encoder); }

const heif_error kOk{heif_error_Ok, heif_suberror_Unspecified, "Success"};
const heif_error kUnsupported{heif_error_Usage_error, heif_suberror_Unsupported_parameter,
                              "Unsupported encoder parameter"};

// heif_error carries a bare pointer, so the text is kept in the encoder, where it outlives the
// return. It holds until the next failure replaces it or the encoder is freed.
heif_error failure(PaddedEncoder* encoder, const char* message) {
    encoder->error = message;
    return {heif_error_Encoder_plugin_error, heif_suberror_Unspecified, encoder->error.c_str()};
}

// Asks x265 for its 8-bit interface once and keeps the answer; null means this x265 cannot supply
// one.
const x265_api* x265Api() {
    static const x265_api* api = x265_api_get(8);
    return api;
}

// The string is static because the caller gets a pointer into it. The null test matters, as
// appending a null pointer to a std::string is undefined.
const char* pluginName() {
    static const std::string name = std::string("x265 HEVC encoder (") + (x265_version_str ? x265_version_str : "") +
                                    "), padded to whole coding units";
    return name.c_str();
}

// The nothrow form yields null instead of throwing, so lack of memory becomes an ordinary
// heif_error.
heif_error newEncoder(void** encoder) {
    *encoder = new (std::nothrow) PaddedEncoder;
    if (!*encoder) return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    return kOk;
}
void freeEncoder(void* encoder) { delete encoderOf(encoder); }

// A value outside 0 to 100 is refused and the earlier one stays in force.
heif_error setQuality(void* encoder, int quality) {
    if (quality < 0 || quality > 100) return {heif_error_Usage_error, heif_suberror_Invalid_parameter_value, "quality"};
    encoderOf(encoder)->quality = quality;
    return kOk;
}
heif_error getQuality(void* encoder, int* quality) {
    *quality = encoderOf(encoder)->quality;
    return kOk;
}
heif_error setLossless(void* encoder, int lossless) {
    encoderOf(encoder)->lossless = lossless != 0;
    return kOk;
}
heif_error getLossless(void* encoder, int* lossless) {
    *lossless = encoderOf(encoder)->lossless ? 1 : 0;
    return kOk;
}
// Levels are accepted and ignored, and the getter reports 0; configure() turns x265's own logging
// off regardless.
heif_error setLoggingLevel(void*, int) { return kOk; }
heif_error getLoggingLevel(void*, int* level) {
    *level = 0;
    return kOk;
}

// The list ends with a null pointer, so this one is empty: the names setString() takes are not
// advertised through it.
const heif_encoder_parameter** listParameters(void*) {
    static const heif_encoder_parameter* none[] = {nullptr};
    return none;
}

// Also serves as the boolean setter in kPlugin, so lossless can arrive by either route.
heif_error setInteger(void* encoder, const char* name, int value) {
    if (std::strcmp(name, heif_encoder_parameter_name_quality) == 0) return setQuality(encoder, value);
    if (std::strcmp(name, heif_encoder_parameter_name_lossless) == 0) return setLossless(encoder, value);
    return kUnsupported;
}
heif_error getInteger(void* encoder, const char* name, int* value) {
    if (std::strcmp(name, heif_encoder_parameter_name_quality) == 0) return getQuality(encoder, value);
    if (std::strcmp(name, heif_encoder_parameter_name_lossless) == 0) return getLossless(encoder, value);
    return kUnsupported;
}

// "preset", "coder" ("x265" or "still"), or "x265:name" for one of x265's own options, checked
// when the picture is encoded (as libheif's plugin does: an option x265 does not know fails that
// encode).
heif_error setString(void* raw, const char* name, const char* value) {
    PaddedEncoder* encoder = encoderOf(raw);
    // Copying the strings can allocate, and this function is called through libheif's C interface.
    try {
        if (std::strcmp(name, "preset") == 0) {
            encoder->preset = value;
            return kOk;
        }
        if (std::strcmp(name, "coder") == 0) {
            // Checked before the assignment, so an unknown coder leaves the present choice alone.
            if (std::strcmp(value, "still") != 0 && std::strcmp(value, "x265") != 0) return kUnsupported;
            encoder->still = std::strcmp(value, "still") == 0;
            return kOk;
        }
        // "x265:aq-mode" is stored as "aq-mode"; a bare "x265:" has no option name and falls
        // through to unsupported.
        if (std::strncmp(name, "x265:", 5) == 0 && name[5] != '\0') {
            encoder->options.emplace_back(name + 5, value);
            return kOk;
        }
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    return kUnsupported;
}
// String parameters can be set but not read back.
heif_error getString(void*, const char*, char*, int) { return kUnsupported; }

// The arguments hold the image's own format on entry and the wanted one on return. Grey stays grey
// and everything else becomes 4:2:0 YCbCr, the two forms encodeImage() accepts.
void inputColourspace(heif_colorspace* colourspace, heif_chroma* chroma) {
    if (*colourspace == heif_colorspace_monochrome) {
        *chroma = heif_chroma_monochrome;
        return;
    }
    *colourspace = heif_colorspace_YCbCr;
    *chroma = heif_chroma_420;
}
void inputColourspace2(void*, heif_colorspace* colourspace, heif_chroma* chroma) {
    inputColourspace(colourspace, chroma);
}

// Uses the same rounding as encodeImage(), so the size reported matches the size coded: 100 x 75
// gives 128 x 96.
void encodedSize(void*, std::uint32_t width, std::uint32_t height, std::uint32_t* encodedWidth,
                 std::uint32_t* encodedHeight) {
    *encodedWidth = static_cast<std::uint32_t>(paddedHevcSide(static_cast<int>(width)));
    *encodedHeight = static_cast<std::uint32_t>(paddedHevcSide(static_cast<int>(height)));
}

// The deleters carry the interface pointer because x265's functions are reached through that
// table, and an object must be released by the table that made it.
struct ParamDeleter {
    const x265_api* api;
    void operator()(x265_param* param) const { api->param_free(param); }
};
struct PictureDeleter {
    const x265_api* api;
    void operator()(x265_picture* picture) const { api->picture_free(picture); }
};
// In encodeImage() the encoder is declared after the parameters and the picture, so it is closed
// before either of them is freed.
struct EncoderCloser {
    const x265_api* api;
    void operator()(x265_encoder* encoder) const { api->encoder_close(encoder); }
};

// What a stream says of its picture's colour, from the image's profile as libheif 1.15's x265
// plugin reads it: the range always (full without a profile), and the primaries, transfer and
// matrix of a picture or a thumbnail, not of an alpha or depth plane. The codes otherwise stay
// "unspecified" (2).
struct StreamColour {
    bool fullRange = true;
    bool described = false;
    int primaries = 2;
    int transfer = 2;
    int matrix = 2;
};

// The profile libheif returns is owned by the caller, so it goes straight into a unique_ptr that
// frees it on whichever return is taken.
StreamColour streamColour(const heif_image* image, heif_image_input_class inputClass) {
    heif_color_profile_nclx* raw = nullptr;
    if (heif_image_get_nclx_color_profile(image, &raw).code != heif_error_Ok) raw = nullptr;
    const std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> nclx(
        raw, heif_nclx_color_profile_free);
    StreamColour colour;
    // No profile: full range, and no colour description is written.
    if (!nclx) return colour;
    colour.fullRange = nclx->full_range_flag != 0;
    if (inputClass == heif_image_input_class_normal || inputClass == heif_image_input_class_thumbnail) {
        colour.described = true;
        colour.primaries = nclx->color_primaries;
        colour.transfer = nclx->transfer_characteristics;
        colour.matrix = nclx->matrix_coefficients;
    }
    return colour;
}

// The parameters libheif 1.15's x265 plugin sets, in its order, then the encoder's own options.
bool configure(const x265_api* api, x265_param* param, const PaddedEncoder& encoder, const heif_image* image,
               heif_image_input_class inputClass, bool grey) {
    // This has to come first, because it resets the whole parameter set to defaults before
    // applying the preset and would wipe out anything set earlier.
    if (api->param_default_preset(param, encoder.preset.c_str(), "ssim") < 0) return false;
    if (api->param_apply_profile(param, "mainstillpicture") < 0) return false;
    param->logLevel = X265_LOG_NONE;
    param->fpsNum = 1;
    param->fpsDenom = 1;
    param->totalFrames = 1;
    param->internalCsp = grey ? X265_CSP_I400 : X265_CSP_I420;
    api->param_parse(param, "info", "0");
    api->param_parse(param, "limit-modes", "0");
    api->param_parse(param, "limit-refs", "0");
    api->param_parse(param, "ctu", "64");
    api->param_parse(param, "rskip", "0");

    const StreamColour colour = streamColour(image, inputClass);
    api->param_parse(param, "range", colour.fullRange ? "full" : "limited");
    // Without a description these options are left alone, so the stream does not claim colour
    // codes that the image never gave.
    if (colour.described) {
        api->param_parse(param, "colorprim", std::to_string(colour.primaries).c_str());
        api->param_parse(param, "transfer", std::to_string(colour.transfer).c_str());
        api->param_parse(param, "colormatrix", std::to_string(colour.matrix).c_str());
    }

    // quality 0 is CRF 50, 50 is CRF 25, 100 is CRF 0.
    param->rc.rfConstant = (100 - encoder.quality) / 2.0;
    // The rate factor set just above is a real number, so odd qualities keep their half step:
    // quality 75 gives 12.5.
    param->bLossless = encoder.lossless ? 1 : 0;
    api->param_parse(param, "tu-intra-depth", "2");
    // The caller's options come last so that they can override the values above, "tu-intra-depth"
    // for instance. The first one x265 rejects ends the encode.
    for (const auto& [name, value] : encoder.options)
        if (api->param_parse(param, name.c_str(), value.c_str()) < 0) return false;
    return true;
}

heif_error encodeImage(void* raw, const heif_image* image, heif_image_input_class inputClass) {
    PaddedEncoder* encoder = encoderOf(raw);
    // Units left over from an earlier picture must not be handed out ahead of this one's.
    encoder->units.clear();
    const x265_api* api = x265Api();
    if (!api) return failure(encoder, "x265's 8-bit encoder is missing");
    const bool grey = heif_image_get_colorspace(image) == heif_colorspace_monochrome;
    if (!grey && heif_image_get_chroma_format(image) != heif_chroma_420)
        return failure(encoder, "only 4:2:0 and monochrome pictures are encoded");
    // The planes are copied as one byte per sample, so a deeper image would be misread.
    if (heif_image_get_bits_per_pixel(image, heif_channel_Y) != 8)
        return failure(encoder, "only 8-bit pictures are encoded");
    const int width = heif_image_get_width(image, heif_channel_Y);
    const int height = heif_image_get_height(image, heif_channel_Y);
    if (width <= 0 || height <= 0) return failure(encoder, "empty picture");
    const int paddedWidth = paddedHevcSide(width), paddedHeight = paddedHevcSide(height);

    // Each plane copied out to the padded size, its last column and row repeated.
    static constexpr heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    // Both coders are given pointers into these buffers, so they must live, unresized, until
    // encoding has finished.
    std::vector<std::uint8_t> planes[3];
    try {
        for (int p = 0; p < (grey ? 1 : 3); ++p) {
            const bool chroma = p > 0;
            // Chroma sides round up for odd sizes: a width of 101 has 51 chroma samples. The
            // padded sides are multiples of 32, so halving them is exact.
            const int w = chroma ? (width + 1) / 2 : width, h = chroma ? (height + 1) / 2 : height;
            const int pw = chroma ? paddedWidth / 2 : paddedWidth, ph = chroma ? paddedHeight / 2 : paddedHeight;
            int stride = 0;
            const std::uint8_t* from = heif_image_get_plane_readonly(image, channels[p], &stride);
            // The copy below reads w bytes from each of h rows, so the plane must really have that
            // size and its stride must cover a full row.
            if (!from || stride < w || heif_image_get_width(image, channels[p]) != w ||
                heif_image_get_height(image, channels[p]) != h)
                return failure(encoder, "a plane of the picture is missing");
            planes[p].resize(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph));
            // For a height of 75 padded to 96, rows 75 to 95 are copies of row 74. For a width of
            // 100 padded to 128, 28 bytes repeat the last sample; with no padding that fill has
            // length zero. Repeating the edge avoids a sharp step there, which would cost bits and
            // could spill into the visible picture.
            for (int y = 0; y < ph; ++y) {
                const std::uint8_t* row =
                    from + static_cast<std::size_t>(std::min(y, h - 1)) * static_cast<std::size_t>(stride);
                std::uint8_t* to = planes[p].data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(pw);
                std::memcpy(to, row, static_cast<std::size_t>(w));
                std::memset(to + w, row[w - 1], static_cast<std::size_t>(pw - w));
            }
        }
    } catch (const std::bad_alloc&) {
        return failure(encoder, "out of memory");
    }

    // Lossless requests go to x265 because the still coder always quantises. On this route the
    // preset and the "x265:" options have no effect.
    if (encoder->still && !grey && !encoder->lossless) {
        HevcStillPicture still;
        for (int p = 0; p < 3; ++p) {
            still.planes[p] = planes[p].data();
            still.strides[p] = p == 0 ? paddedWidth : paddedWidth / 2;
        }
        still.width = paddedWidth;
        still.height = paddedHeight;
        // The quantiser uses integer division: quality 75 gives 25 / 2 - 3 = 9. Qualities from 94
        // up land on 0 through the clamp, and quality 0 gives 47, so the upper bound is not
        // reached.
        HevcStillSettings settings;
        // The quantiser x265 settles on for a thumbnail's single picture at the rate factor
        // configure() gives the same quality: quality 50 gives about 22 there, and sizes and
        // fidelity then match x265's to a few percent.
        settings.qp = std::clamp((100 - encoder->quality) / 2 - 3, 0, 51);
        const StreamColour colour = streamColour(image, inputClass);
        settings.fullRange = colour.fullRange;
        settings.colourDescription = colour.described;
        settings.colourPrimaries = colour.primaries;
        settings.transferCharacteristics = colour.transfer;
        settings.matrixCoefficients = colour.matrix;
        try {
            // The padded sides meet this coder's demand for multiples of 32. The rebuilt picture
            // is not asked for.
            HevcStillStream stream = encodeHevcStill(still, settings);
            for (auto& unit : stream.units) encoder->units.push_back(std::move(unit));
        } catch (const std::bad_alloc&) {
            // Drops the units already moved over, so that compressedData() cannot hand out part of
            // a stream.
            encoder->units.clear();
            return failure(encoder, "out of memory");
        }
        if (encoder->units.empty()) return failure(encoder, "the still-picture coder gave nothing");
        return kOk;
    }

    const std::unique_ptr<x265_param, ParamDeleter> param(api->param_alloc(), ParamDeleter{api});
    if (!param) return failure(encoder, "out of memory");
    if (!configure(api, param.get(), *encoder, image, inputClass, grey))
        return failure(encoder, "x265 does not take the encoder's parameters");
    // Set after configure(), so none of the caller's options can make x265's idea of the size or
    // depth differ from the planes prepared above.
    param->sourceWidth = paddedWidth;
    param->sourceHeight = paddedHeight;
    param->internalBitDepth = 8;

    const std::unique_ptr<x265_picture, PictureDeleter> picture(api->picture_alloc(), PictureDeleter{api});
    if (!picture) return failure(encoder, "out of memory");
    // Fills the picture with defaults taken from the parameters, so it must follow configure() and
    // precede the fields set below.
    api->picture_init(param.get(), picture.get());
    picture->bitDepth = 8;

    for (int p = 0; p < (grey ? 1 : 3); ++p) {
        // x265 is pointed at the padded copies, whose rows are packed: the stride equals the
        // padded width of the plane.
        picture->planes[p] = planes[p].data();
        picture->stride[p] = p == 0 ? paddedWidth : paddedWidth / 2;
    }

    const std::unique_ptr<x265_encoder, EncoderCloser> x265(api->encoder_open(param.get()), EncoderCloser{api});
    if (!x265) return failure(encoder, "x265 did not open");
    // The NAL units without their start codes, as libheif takes them.
    const auto take = [&](const x265_nal* units, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            // The payload is x265's memory and goes away with the encoder when this function
            // returns, so the bytes are copied into the queue.
            const std::uint8_t* data = units[i].payload;
            std::uint32_t size = units[i].sizeBytes;
            // A start code is 00 00 01 or 00 00 00 01. A unit beginning 00 00 00 01 40 is stored
            // from the 40 on; one with neither prefix is kept whole.
            if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
                data += 4;
                size -= 4;
            } else if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
                data += 3;
                size -= 3;
            }
            encoder->units.emplace_back(data, data + size);
        }
    };
    try {
        x265_nal* units = nullptr;
        std::uint32_t count = 0;
        // x265 may hold the picture back and return 0 here, which is not an error. A positive
        // result means units are ready, a negative one that encoding failed.
        int result = api->encoder_encode(x265.get(), &units, &count, picture.get(), nullptr);
        if (result > 0) take(units, count);
        // Passing no picture flushes what x265 still holds. The loop goes on while units come out,
        // stops at 0, and is not entered after a failed first call.
        while (result >= 0 && (result = api->encoder_encode(x265.get(), &units, &count, nullptr, nullptr)) > 0)
            take(units, count);
        if (result < 0) return failure(encoder, "x265 failed to encode");
    } catch (const std::bad_alloc&) {
        encoder->units.clear();
        return failure(encoder, "out of memory");
    }
    if (encoder->units.empty()) return failure(encoder, "x265 gave nothing");
    return kOk;
}

// A null pointer with size 0 tells libheif that the stream is finished. Otherwise the bytes belong
// to the encoder and stay valid only until the next call that returns a unit, or until the encoder
// is freed.
heif_error compressedData(void* raw, std::uint8_t** data, int* size, heif_encoded_data_type*) {
    PaddedEncoder* encoder = encoderOf(raw);
    if (encoder->units.empty()) {
        *data = nullptr;
        *size = 0;
        return kOk;
    }
    // Moved rather than copied; this releases the previous unit, whose pointer the caller must no
    // longer use.
    encoder->handedOut = std::move(encoder->units.front());
    encoder->units.pop_front();
    *data = encoder->handedOut.data();
    *size = static_cast<int>(encoder->handedOut.size());
    return kOk;
}

// The entries are positional, so their order must follow heif_encoder_plugin exactly. The version
// tells libheif how much of the table it may read and must cover the last entry, encodedSize. The
// table is static because libheif keeps the pointer after registration.
const heif_encoder_plugin kPlugin{
    /* plugin_api_version */ 3,
    /* compression_format */ heif_compression_HEVC,
    /* id_name */ kPaddedHevcEncoderId,
    /* priority: below libheif's own encoders, which stay the ones picked by format */ 0,
    /* supports_lossy_compression */ 1,
    /* supports_lossless_compression */ 1,
    pluginName,
    /* init_plugin */ nullptr,
    /* cleanup_plugin */ nullptr,
    newEncoder,
    freeEncoder,
    setQuality,
    getQuality,
    setLossless,
    getLossless,
    setLoggingLevel,
    getLoggingLevel,
    listParameters,
    setInteger,
    getInteger,
    /* set_parameter_boolean */ setInteger,
    /* get_parameter_boolean */ getInteger,
    setString,
    getString,
    inputColourspace,
    encodeImage,
    compressedData,
    inputColourspace2,
    encodedSize,
};

}  // namespace

// Rounds up to the next multiple of 32: 1 gives 32, 32 stays 32, 33 gives 64, and 0 stays 0.
int paddedHevcSide(int side) { return (side + kCodingUnit - 1) / kCodingUnit * kCodingUnit; }

// The static initialiser runs once even if several threads call together, so the plugin is not
// registered twice. Later calls repeat the first result, and a failure is not retried.
bool registerPaddedHevcEncoder() {
    static const bool registered = [] {
        // Without x265's 8-bit interface encodeImage() would refuse all pictures, even those meant
        // for the still coder, so the plugin is not offered at all.
        if (!x265Api()) return false;
        return heif_register_encoder_plugin(&kPlugin).code == heif_error_Ok;
    }();
    return registered;
}

}  // namespace vardel
