#pragma once
// The caption features of a prompt: the hidden states of the 4-bit Qwen3 text encoder after all but its
// last layer, without the final norm, for the prompt's real tokens.

#include <ATen/ATen.h>

#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/tensor/qwen3_text_model.h"
#include "LocalWorker/zimage/zimage_architecture.h"

namespace lumagen::zimage {

class TextEncoder {
public:
  // The per-head query and key norms' epsilon, as this encoder was trained.
  static constexpr double headNormEpsilon = 1e-5;

  TextEncoder(const Architecture& architecture, const TensorStore& store);

  // [n, hidden] bfloat16 for the n real tokens. The tokenizer pads at the end and attention is causal,
  // so the real tokens never see the padding: only they are run. An empty prompt fails with the
  // component's WeightLoadError.
  at::Tensor forward(const TokenizedPrompt& prompt, const Checkpoint& checkpoint = {}) const;

  // Hidden states [B, L, hidden] in bfloat16 after the used layers, for ids and mask int64 [B, L].
  at::Tensor hiddenStates(const at::Tensor& ids, const at::Tensor& mask, const Qwen3TextModel::Trace& trace = {}) const;

  const Qwen3TextModel& model() const { return model_; }
  int64_t layersUsed() const { return layersUsed_; }

private:
  Qwen3TextModel model_;
  int64_t layersUsed_;
};

}  // namespace lumagen::zimage
