#pragma once

// A PNG's text chunks are not needed to show its picture, but libpng reads every one of them whole,
// whatever its size, for libvips to look at: a 50 MB prompt chunk then costs seconds and hundreds
// of megabytes for every decode. For a file that holds many such bytes the decoders get the file's
// bytes without them: the signature and every chunk the picture needs, in their order.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vardel {

// Text chunks (tEXt, zTXt, iTXt) and other ancillary chunks of at least this many bytes are left out.
inline constexpr std::size_t kBulkyPngChunkBytes = std::size_t{1} << 20;

// The PNG without its text and bulky ancillary chunks, read from the descriptor (from its start,
// with positioned reads); none when it is no PNG, when what would be left out is less than
// kBulkyPngChunkBytes (the file is then decoded as it is), when its chunks do not hold together,
// or when what is kept is over maxKeptBytes.
std::optional<std::string> pngWithoutBulkyChunks(int fd, std::size_t maxKeptBytes = std::size_t{512} << 20);
std::optional<std::string> pngWithoutBulkyChunks(const std::filesystem::path& path,
                                                 std::size_t maxKeptBytes = std::size_t{512} << 20);

}  // namespace vardel
