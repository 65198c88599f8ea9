// Writes an embedding as the upscaler's release ships it, a file saved by libtorch in the format
// torch.save writes: vardel_upscale_release_embedding FILE KIND. KIND is float32, bfloat16,
// float16-batched ([1, 58, 5120]), transposed (not laid out row by row), narrow ([58, 4096]),
// dict (a dictionary of one float32 tensor) or integer. Beside FILE it writes FILE.expected:
// the tensor's values in row-major order as float16, converted by libtorch, for the tests to
// compare the installed file with.

#include <ATen/ATen.h>
#include <ATen/core/Dict.h>
#include <torch/csrc/jit/serialization/pickle.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE KIND\n", argv[0]);
        return 2;
    }
    try {
        const std::string kind = argv[2];
        at::manual_seed(5);
        // Values of the size of a text embedding's, some beyond float16's finest steps.
        at::Tensor t = at::randn({58, 5120}, at::kFloat) * 3.0;
        if (kind == "bfloat16") t = t.to(at::kBFloat16);
        else if (kind == "float16-batched") t = t.to(at::kHalf).unsqueeze(0);
        else if (kind == "transposed") t = at::randn({5120, 58}, at::kFloat).t();
        else if (kind == "narrow") t = at::randn({58, 4096}, at::kFloat);
        else if (kind == "integer") t = at::ones({58, 5120}, at::kInt);
        else if (kind != "float32" && kind != "dict") throw std::runtime_error("unknown kind " + kind);
        c10::IValue value = t;
        if (kind == "dict") {
            c10::Dict<std::string, at::Tensor> dict;
            dict.insert("embedding", t);
            value = dict;
        }
        const auto bytes = torch::jit::pickle_save(value);
        std::ofstream(argv[1], std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (kind != "integer") {
            const at::Tensor half = t.to(at::kHalf).contiguous();
            std::ofstream(std::string(argv[1]) + ".expected", std::ios::binary)
                .write(static_cast<const char*>(half.data_ptr()), static_cast<std::streamsize>(half.numel() * 2));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
