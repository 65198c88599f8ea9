#include "LocalWorker/zimage/zimage_memory.h"

#include <algorithm>
#include <system_error>

#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/tensor/qwen3_text_model.h"
#include "LocalWorker/zimage/zimage_transformer.h"
#include "LocalWorker/zimage/zimage_vae.h"

namespace lumagen::zimage {

namespace {

// libtorch, the thread stacks and the allocator's slack.
constexpr int64_t runtimeReserve = int64_t{512} << 20;

int64_t decoderConvolutionBytes(const VAEArchitecture& a) {
  int64_t elements = 0;
  for (const auto& [name, spec] : VAELayout::expectedTensors(a)) {
    if (name.rfind("decoder.", 0) != 0 || spec.shape.size() != 4) continue;
    int64_t n = 1;
    for (int64_t d : spec.shape) n *= d;
    elements += n;
  }
  return 4 * elements;
}

}  // namespace

int64_t componentFolderBytes(const std::filesystem::path& modelDirectory) {
  int64_t total = 0;
  for (const char* component : {"text_encoder", "transformer", "vae"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(modelDirectory / component, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() != ".safetensors") continue;
      const auto size = it->file_size(ec);
      if (!ec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

MemoryEstimate estimateMemory(const Architecture& a, const std::filesystem::path& modelDirectory, int64_t width,
                              int64_t height, bool guided) {
  MemoryEstimate e;
  e.modelBytes = componentFolderBytes(modelDirectory) + decoderConvolutionBytes(a.vae);
  const int64_t h = height / 8;
  const int64_t w = width / 8;
  const auto& t = a.transformer;
  const int64_t imageTokens = (h / t.patchSize) * (w / t.patchSize);
  const int64_t captionTokens = QwenTokenizer::maxLength;
  const int64_t textEncoder = Qwen3TextModel::scratchBytes(a.textEncoder, captionTokens);
  // With guidance the conditional prediction is kept while the unconditional one runs.
  const int64_t prediction = 4 * t.latentChannels * h * w;
  const int64_t transformer =
      Transformer::scratchBytes(t, imageTokens, captionTokens) + (guided ? 2 : 1) * prediction;
  const int64_t decoder = VAEDecoder::peakBytes(a.vae, h, w);
  e.workingBytes = std::max({textEncoder, transformer, decoder}) + runtimeReserve;
  return e;
}

}  // namespace lumagen::zimage
