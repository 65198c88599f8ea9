#pragma once

// The picture format that a file's first bytes announce, without asking any decoder: a file whose
// bytes name no picture format (a file of zeros named .jpg) is decided here, before a library's
// sniffing of every format it knows reads it through.

#include <filesystem>
#include <string_view>

namespace vardel {

enum class ImageSignature { none, jpeg, png, gif, webp, heif, tiff };

// From the first bytes of a file; 12 are enough for every format here.
ImageSignature imageSignature(std::string_view head);
// From the first bytes of the open descriptor, read at offset 0 (the file offset is not moved).
ImageSignature imageSignatureOfDescriptor(int descriptor);
// From a regular file, opened without blocking; none for anything else (a folder, a FIFO, a device).
ImageSignature imageSignatureOfFile(const std::filesystem::path& file);

}  // namespace vardel
