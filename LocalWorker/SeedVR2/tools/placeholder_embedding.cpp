// Writes the stand-in for the upscaler's positive-prompt embedding: "pos_emb.safetensors" with one
// float16 tensor "embedding" [58, 5120], marked in its metadata as "stand_in": "random". The released
// embedding is a file of the installed model; these values are fixed pseudo-random numbers (mean 0,
// deviation about 0.1) of the same layout, so that the tiny test architecture runs end to end. The
// released architecture refuses a marked file: with it, the worker needs the real embedding in the
// model folder.
//
//   seedvr2_placeholder_embedding <output file>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// float32 to float16 bits, round to nearest, ties to even (finite, normal-range inputs only).
uint16_t halfBits(float value) {
  const uint32_t f = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (f >> 16) & 0x8000u;
  const int32_t exponent = static_cast<int32_t>((f >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = f & 0x7FFFFFu;
  if (exponent <= 0) return static_cast<uint16_t>(sign);  // values this small do not occur here
  uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  constexpr int64_t rows = 58;
  constexpr int64_t columns = 5120;
  constexpr int64_t count = rows * columns;
  std::string header = "{\"__metadata__\":{\"stand_in\":\"random\"},\"embedding\":{\"dtype\":\"F16\",\"shape\":[58,5120],\"data_offsets\":[0," +
                       std::to_string(count * 2) + "]}}";
  while (header.size() % 8 != 0) header.push_back(' ');

  std::vector<uint16_t> values(static_cast<size_t>(count));
  uint64_t state = 0x5EED5EED2024ull;
  const auto uniform = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (auto& v : values) {
    // Box-Muller from two uniforms in (0, 1].
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    v = halfBits(static_cast<float>(0.1 * normal));
  }

  const std::filesystem::path target = argv[1];
  std::filesystem::create_directories(target.parent_path());
  const auto temporary = target.string() + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xFF));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (uint16_t v : values) {
      out.put(static_cast<char>(v & 0xFF));
      out.put(static_cast<char>(v >> 8));
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::filesystem::rename(temporary, target);
  return 0;
}
