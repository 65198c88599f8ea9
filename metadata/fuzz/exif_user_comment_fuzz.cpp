// libFuzzer target: the raw EXIF user-comment readers (JPEG segments, RIFF chunks, TIFF walk).
#include "metadata/exif_user_comment.h"
#include "metadata/text_encoding.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = provenix::BoundedFile::overMemory({data, size});
    if (const auto comment = provenix::readRawUserComment(file)) {
        if (!provenix::TextEncoding::isValidUTF8(*comment)) {
            __builtin_trap();  // every comment comes back as UTF-8
        }
    }
    // The same bytes as a bare TIFF block.
    if (const auto comment = provenix::userCommentFromTIFF({data, size})) {
        if (!provenix::TextEncoding::isValidUTF8(*comment)) {
            __builtin_trap();
        }
    }
    return 0;
}
