/*
 * Checks a picked file and builds the selection from it: a file that cannot be used ends in an
 * exception, while a failed thumbnail only leaves that field empty.
 */
#include "Vardel/genfields/starting_image_selection.h"

#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/local/local_starting_image.h"

#include <system_error>

namespace vardel {

StartingImageSelection loadStartingImageSelection(const std::filesystem::path& url, const std::string& name) {
    // With an error code, is_directory returns false instead of throwing, so a path it cannot
    // query goes on to checkedPixelSize.
    std::error_code error;
    // The reader opens what it is given; a folder is no image.
    if (std::filesystem::is_directory(url, error)) throw StartingImageError::unreadable();
    const auto [width, height] = LocalStartingImage::checkedPixelSize(url);
    StartingImageSelection selection;
    selection.id = QUuid::createUuid();
    selection.url = url;
    selection.name = name;
    selection.width = width;
    selection.height = height;
    if (const auto decoded = decodeImage(url, kStartingImageThumbnailSide, false, nullptr, PixelLayout::premultipliedArgb32)) {
        // Four bytes per pixel must be present before QImage reads the buffer; 4LL keeps the
        // product in 64 bits.
        if (decoded->width > 0 && decoded->height > 0 &&
            decoded->pixels.size() >= static_cast<qsizetype>(4LL * decoded->width * decoded->height)) {
            QImage image(reinterpret_cast<const uchar*>(decoded->pixels.constData()), decoded->width, decoded->height,
                         4 * decoded->width, QImage::Format_ARGB32_Premultiplied);
            // The QImage above only borrows the decoded bytes, so the deep copy is what lets the
            // thumbnail outlive them.
            selection.thumbnail = image.copy();
        }
    }
    return selection;
}

std::string startingImageFailureText(const std::string& name, const std::string& reason) {
    return name + " cannot be used as a starting image. " + reason;
}

}  // namespace vardel
