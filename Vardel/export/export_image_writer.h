#pragma once

// One source image file into the bytes of one export copy: decoded upright (first frame) at the
// resolution the copy needs, cropped, padded and scaled by the layout, encoded in the recipe's
// format with libvips, its metadata carried over or stripped with exiv2. An unchanged copy whose
// metadata is kept and whose type stays is the source's bytes. The type of a source is the one its
// libvips loader reports, not its name's extension. Returns bytes; writes no file. Thread-safe.

#include "Vardel/export/export_geometry.h"
#include "Vardel/export/export_recipe.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <filesystem>
#include <optional>

namespace vardel {

enum class ImageExportError { unreadable, unencodable, tooLarge };

class ImageExportFailure : public std::exception {
public:
    explicit ImageExportFailure(ImageExportError error) : error_(error) {}
    ImageExportError error() const { return error_; }
    const char* what() const noexcept override;

private:
    ImageExportError error_;
};

enum class ExportImageType { png, jpeg, heic, tiff, other };

// A decoded image as the sheet draws it: 8-bit sRGB, 3 or 4 bands, row after row.
struct ExportBitmap {
    int width = 0;
    int height = 0;
    int bands = 0;
    QByteArray pixels;
    bool isNull() const { return width <= 0 || height <= 0 || bands <= 0; }
};

struct ExportDecoded {
    ExportBitmap image;
    ExportPixelSize sourceSize;
    ExportImageType sourceType = ExportImageType::png;
    // Bits per channel of the source's samples: 16 for a 16-bit PNG or TIFF, else 8.
    int sourceBits = 8;
};

namespace ExportImageWriter {

// The type of the file's content as libvips' loader sees it; by the name's extension when no
// loader takes the file; PNG when that is unknown too.
ExportImageType sourceType(const std::filesystem::path& source);
ExportImageType outputType(ExportImageType source, ExportFormat format);
// Without dot: the source's own extension when the type stays and that extension names that type
// ("JPG", "jpeg", "tif" stay as they are); else "jpg", "png", "heic" or "tiff".
QString fileExtension(const std::filesystem::path& source, const ExportRecipe& recipe);

// Whether the copy is the source's own bytes, byte for byte: its type stays, its metadata is kept and
// its layout changes nothing. Reads only the header of the open file (it moves the descriptor's file
// offset); throws ImageExportFailure as encode does when the file is no readable image or the copy
// would be too large.
bool isUnchangedCopy(int sourceDescriptor, const ExportRecipe& recipe, const std::optional<ExportRect>& crop);

// Whether a copy of this type holds 16 bits per channel (PNG and TIFF); a 16-bit source copied into
// another type (JPEG, HEIC) has 8.
bool holdsSixteenBits(ExportImageType type);

// The bytes of the copy; throws ImageExportFailure. threads: how many threads libvips may run the
// copy's pipeline on (0: its own number, one per core), for callers that make several copies at once
// and have already spread them over the cores.
QByteArray encode(const std::filesystem::path& source, const ExportRecipe& recipe, const std::optional<ExportRect>& crop,
                  int threads = 0);

// The upright pixel size of the file's first frame; none when it is no readable image.
std::optional<ExportPixelSize> pixelSize(const std::filesystem::path& source);
// The first frame upright, its longer side at most maxPixelSize and never above the source's.
std::optional<ExportDecoded> decodedPreview(const std::filesystem::path& source, int maxPixelSize);
// The decoded image laid out on the canvas with its padding (the region measured in source pixels
// of sourceWidth); none when the region misses the image.
std::optional<ExportBitmap> compose(const ExportBitmap& decoded, const ExportLayout& layout, ExportPadding padding,
                                    double sourceWidth);

}  // namespace ExportImageWriter
}  // namespace vardel
