#pragma once

// Image files of the worker: 8-bit pixels to PNG and JPEG bytes, and prepared RGB images read back.
// Encoding and decoding go through libpng and libjpeg-turbo; nothing here keeps state between calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumagen {

struct ImageOutput {
  ImageOutput() = delete;

  // An 8-bit RGB raster: rows top to bottom, pixels left to right, three bytes (red, green, blue)
  // per pixel, no row padding, no alpha. Building one whose sizes do not match its bytes is a
  // programming error and aborts the process.
  class RGBImage {
   public:
    RGBImage() = default;  // the empty 0 x 0 image
    RGBImage(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    friend bool operator==(const RGBImage&, const RGBImage&) = default;

   private:
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::vector<std::uint8_t> bytes_;
  };

  // The one error of these operations; what() is the message alone.
  class ImageError : public std::runtime_error {
   public:
    enum class Kind { invalid };
    static constexpr const char* kindName = "ImageError";

    explicit ImageError(const std::string& message) : std::runtime_error(message) {}
    Kind kind() const { return Kind::invalid; }
    std::string message() const { return what(); }
  };

  // Header facts of a PNG file with its size and SHA-256 digest (64 lowercase hex digits).
  struct PNGInfo {
    std::int64_t width = 0;
    std::int64_t height = 0;
    int bitDepth = 0;
    int colorType = 0;
    std::int64_t bytes = 0;
    std::string sha256;

    // Reads the whole file. Fails with ImageError "<name> is not a PNG" when it is shorter than 33
    // bytes, lacks the PNG signature or has no IHDR at offset 12; errors of reading the file are
    // std::system_error.
    static PNGInfo contentsOf(const std::filesystem::path& file);

    friend bool operator==(const PNGInfo&, const PNGInfo&) = default;
  };

  // A view of a pixel array as the tensor layer hands it over: the element type's name ("uint8",
  // "float32", "bfloat16", ...), the shape, and, for uint8 arrays, the row-major bytes. The encoders
  // accept only [H, W, 3] uint8 with H x W x 3 bytes; anything else fails with
  // "PNG needs [H, W, 3] uint8 pixels, got <type> [<shape>]".
  struct PixelArray {
    std::string elementType;
    std::vector<std::int64_t> shape;
    std::span<const std::uint8_t> bytes;

    static PixelArray of(const RGBImage& image);
  };

  // Largest number of pixels that readRGBPNG decodes; checked from the header before any pixel
  // data is inflated.
  static constexpr std::int64_t maxDecodedPixels = std::int64_t{8192} * 8192;

  // PNG bytes of an 8-bit truecolour image without alpha and without text chunks.
  static std::vector<std::uint8_t> pngData(const PixelArray& pixels);
  static std::vector<std::uint8_t> pngData(const RGBImage& image);

  // Writes pngData(pixels) to the file in one plain write (no temporary file; an existing file is
  // replaced). Errors of the file system are std::system_error.
  static void writePNG(const PixelArray& pixels, const std::filesystem::path& file);

  // JPEG bytes (quality 70) of the image scaled down so that its larger side is at most
  // maxPixelSize (never enlarged; each side at least 1).
  static std::vector<std::uint8_t> jpegPreview(const PixelArray& pixels, std::int64_t maxPixelSize);
  static std::vector<std::uint8_t> jpegPreview(const RGBImage& image, std::int64_t maxPixelSize);

  // Size of the preview that jpegPreview makes for a width x height image.
  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  static Size previewSize(std::int64_t width, std::int64_t height, std::int64_t maxPixelSize);

  // Reads a single-image file that decodes to 8-bit RGB without alpha (PNG of any interlace, palette
  // PNG without transparency, or baseline/progressive colour JPEG). Fails with
  // "cannot decode <name>", "<name>: expected 8-bit RGB without alpha, got <bits>-bit, <bpp> bpp,
  // alpha <info>", or the pixel-limit message for an image of more than maxDecodedPixels.
  static RGBImage readRGBPNG(const std::filesystem::path& file);

  // Bounds a caller sets on what it decodes, beyond maxDecodedPixels.
  struct ReadLimits {
    // Larger files fail with "<name>: <bytes> bytes exceed the limit of <limit> bytes" before reading.
    std::int64_t maxFileBytes = std::numeric_limits<std::int64_t>::max();
    // Called with the width and height from the header, before any pixel data is decoded; what it
    // throws ends the read.
    std::function<void(std::int64_t width, std::int64_t height)> checkSize;
  };
  static RGBImage readRGBPNG(const std::filesystem::path& file, const ReadLimits& limits);
};

void to_json(nlohmann::json& json, const ImageOutput::PNGInfo& info);
void from_json(const nlohmann::json& json, ImageOutput::PNGInfo& info);

}  // namespace lumagen
