#pragma once

// The upscaler's positive-prompt embedding as its release ships it, a PyTorch ".pt" file (a zip
// archive holding a pickle and the tensor's raw storage), turned into the safetensors file the
// worker loads: one float16 tensor "embedding" of [58, 5120].
//
// The pickle is never run. A small reader walks its opcodes and accepts only what a saved tensor
// is made of (the tensor rebuild call, the storage classes, an empty ordered dict, libtorch's type
// tag of a dictionary, plain numbers, strings and tuples); anything else is refused with an
// error, as are compressed or damaged archives, storages of another byte order, tensors that are
// not laid out row by row, and storages too short for the tensor.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardel {

// The file cannot be turned into the embedding; what() says why, for the install's failure text.
class ReleaseEmbeddingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReleaseTensor {
    enum class Type { float32, float16, bfloat16, float64 };
    Type type = Type::float32;
    std::vector<std::int64_t> shape;
    // The tensor's elements in row-major order, as float16 bits (rounded to nearest, ties to even).
    std::vector<std::uint16_t> halfValues;
};

struct ReleaseEmbedding {
    static constexpr std::int64_t length = 58;
    static constexpr std::int64_t width = 5120;
    // Release files larger than this are refused before they are read.
    static constexpr std::int64_t maximumFileBytes = 64LL * 1024 * 1024;

    // The one tensor of a file written by torch.save (or libtorch's pickle_save); a file whose
    // content is a dictionary of exactly one tensor gives that tensor.
    static ReleaseTensor read(const std::filesystem::path& file);
    // Reads the release file, checks the shape ([58, 5120], or [1, 58, 5120]) and writes the
    // safetensors file through a temporary name beside it, flushed before it takes its name.
    static void convert(const std::filesystem::path& releaseFile, const std::filesystem::path& output);
    // Whether a file is the embedding the worker loads: a safetensors file whose only tensor is
    // "embedding", F16, [58, 5120], with nothing after its data.
    static bool isConverted(const std::filesystem::path& file);

    // The installed name of a release file: its stem with ".safetensors".
    static std::string convertedName(const std::string& releaseName);
    static bool isReleaseFile(const std::string& name);
};

}  // namespace vardel
