#include "Vardel/genfields/starting_image_selection.h"

#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/local/local_starting_image.h"


namespace vardel {

StartingImageSelection loadStartingImageSelection(const std::filesystem::path& url, const std::string& name) {
    const auto [width, height] = LocalStartingImage::checkedPixelSize(url);
    StartingImageSelection selection;
    selection.id = QUuid::createUuid();
    selection.url = url;
    selection.name = name;
    selection.width = width;
    selection.height = height;
    const auto decoded = decodeImage(url, kStartingImageThumbnailSide, false, nullptr, PixelLayout::premultipliedArgb32);
    // A file whose header reads but whose pixels do not (a truncated download) would only fail
    // later, when the job prepares it: it is refused now, with the reader's reason.
    if (!decoded || decoded->width < 1 || decoded->height < 1 ||
        decoded->pixels.size() < static_cast<qsizetype>(4LL * decoded->width * decoded->height))
        throw StartingImageError::unreadable();
    QImage image(reinterpret_cast<const uchar*>(decoded->pixels.constData()), decoded->width, decoded->height,
                 4 * decoded->width, QImage::Format_ARGB32_Premultiplied);
    selection.thumbnail = image.copy();
    return selection;
}

std::string startingImageFailureText(const std::string& name, const std::string& reason) {
    return name + " cannot be used as a starting image. " + reason;
}

}  // namespace vardel
