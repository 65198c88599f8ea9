#include "LocalWorker/zimage/zimage_text_encoder.h"

#include "LocalWorker/model-core/tensor/quantized_component_folder.h"

namespace lumagen::zimage {

TextEncoder::TextEncoder(const Architecture& architecture, const TensorStore& store)
    : model_(architecture.textEncoder, store, headNormEpsilon), layersUsed_(architecture.textEncoderLayersUsed) {}

at::Tensor TextEncoder::forward(const TokenizedPrompt& prompt, const Checkpoint& checkpoint) const {
  c10::InferenceMode guard;
  if (prompt.inputIDs.empty()) {
    throw WeightLoadError("empty prompt has no embedding (the reference tokenizer returns a [1, 0] batch)",
                          "text encoder weights: ");
  }
  const int64_t n = prompt.validTokenCount();
  const auto ids = at::tensor(prompt.inputIDs, at::kLong).reshape({1, -1}).narrow(1, 0, n);
  const auto mask = at::tensor(prompt.attentionMask, at::kLong).reshape({1, -1}).narrow(1, 0, n);
  return model_.hiddenStates(ids, mask, layersUsed_, {}, checkpoint).to(at::kBFloat16)[0].contiguous();
}

at::Tensor TextEncoder::hiddenStates(const at::Tensor& ids, const at::Tensor& mask, const Qwen3TextModel::Trace& trace) const {
  c10::InferenceMode guard;
  return model_.hiddenStates(ids, mask, layersUsed_, trace).to(at::kBFloat16);
}

}  // namespace lumagen::zimage
