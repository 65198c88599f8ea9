#pragma once

// What a model folder's own files say about the model, for a folder whose files the model hub
// cannot vouch for (offline, or a hub that refuses the repository): the safetensors headers of its
// weights (tensor names, dtypes, shapes and where their bytes lie) and its index files. The
// catalogue's models share one layout of paths, so the headers tell them apart: the klein
// transformer from the Z-Image one, and the 4B klein from the 9B one by the width of the text the
// transformer reads. Reads only headers, a few megabytes at most; blocks.

#include "Vardel/local/local_model_family.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardel {

struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t begin = 0;  // byte offsets in the data that follows the header
    std::int64_t end = 0;
};

// A file that is not a sound safetensors file, or not the model it is laid out as; the text names
// the file and what is wrong with it.
class ModelHeaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest header read: real headers of the catalogue's models are far below it.
inline constexpr std::int64_t safetensorsHeaderLimit = 64 * 1024 * 1024;

// The tensors of a safetensors file, by name ("__metadata__" left out). Checks that the header
// fits the file, that every dtype is one safetensors knows, that every tensor's bytes match its
// shape and dtype, and that they lie inside the file. Throws ModelHeaderError naming `name`.
std::map<std::string, SafetensorsTensor> readSafetensorsHeader(const std::filesystem::path& file,
                                                               const std::string& name);

// The family the files of the catalogue's layout (catalogue path -> file) belong to, by their
// headers; every weight file and index is checked on the way. Z-Image Turbo and Z-Image share one
// architecture and one layout, so both give zImageTurbo. Throws ModelHeaderError when a file
// is damaged or the files are no model of the catalogue (for example weights not quantised to 4
// bits, or a klein of another size).
LocalModelFamily familyFromHeaders(const std::map<std::string, std::filesystem::path>& layout);

}  // namespace vardel
