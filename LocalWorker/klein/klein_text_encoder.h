#pragma once
// The text side of FLUX.2 klein: the pinned Qwen tokenizer with the klein chat template, the Qwen3
// text encoder cut after the deepest hidden state asked for, and the prompt embedding the transformer
// reads as its text stream (states 9, 18 and 27 side by side for every token) with its position ids.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LocalWorker/klein/klein_component_weights.h"
#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/qwen3_text_model.h"

namespace lumagen {

struct KleinTokenizer {
  static constexpr int64_t maxLength = 512;

  // The tokenizer files of the folder checked against the pins, with the variant's model name in the
  // digest message; the tokenizer's errors pass through.
  static QwenTokenizer load(const std::filesystem::path& directory, const KleinVariant& variant,
                            const QwenTokenizer::Pins& pins);
  // The user turn, then an assistant turn that opens with an empty think block.
  static std::string chatPrompt(const std::string& prompt);
  // 512 ids of the templated prompt (cut, or right-padded with 151643), or two empty lists.
  static TokenizedPrompt encode(const std::string& prompt, QwenTokenizer& tokenizer);
};

class KleinTextEncoder {
public:
  static inline const std::vector<int64_t> hiddenStateLayers{9, 18, 27};
  // The per-head query and key norms' epsilon, as this encoder was trained (the same 1e-6 as its
  // other norms, held as a 32-bit float).
  static constexpr double headNormEpsilon = static_cast<float>(1e-6);

  explicit KleinTextEncoder(const KleinTextWeights& weights);

  // Hidden state k is the residual stream after k decoder layers (0: the token embedding), without the
  // final norm; only the layers up to the deepest requested state run. ids and mask integer [B, L];
  // each state [B, L, hidden] bfloat16. The set must be non-empty with indices of at most the layer
  // count (std::invalid_argument otherwise). The checkpoint is reached between layers.
  std::map<int64_t, at::Tensor> hiddenStates(const at::Tensor& ids, const at::Tensor& mask,
                                             const std::set<int64_t>& layers, const Checkpoint& checkpoint = {}) const;

  // Ids or a mask as an integer tensor of the shape; an empty list gives zeros of that shape.
  static at::Tensor tokenArray(const std::vector<int64_t>& values, std::vector<int64_t> shape, at::ScalarType dtype);
  // [s9, s18, s27], each [B, L, H], to [B, L, 3H]: per token the three states one after another.
  static at::Tensor promptEmbedding(const std::vector<at::Tensor>& states);

  const TextEncoderLayout& layout() const { return model_.layout(); }
  const Qwen3TextModel& model() const { return model_; }

private:
  Qwen3TextModel model_;
};

struct KleinPromptEncoding {
  std::map<int64_t, at::Tensor> states;  // 0, 9, 18, 27
  at::Tensor promptEmbeds;               // [1, L, 3 x hidden] bfloat16
  at::Tensor textIDs;                    // int32 [1, L, 4]
};

struct KleinPromptEncoder {
  static constexpr int64_t maxTokens = 512;
  static constexpr int64_t embeddingWidth(int64_t hiddenSize) { return 3 * hiddenSize; }

  // Accepts only the klein tokenizer's forms (512 int64 ids, or the empty int32 prompt); refusals are
  // KleinError::invalidInput.
  static KleinPromptEncoding encode(const TokenizedPrompt& prompt, const KleinTextEncoder& encoder,
                                    const Checkpoint& checkpoint = {});
  // int32 [batch, length, 4]: token l carries (0, 0, 0, l).
  static at::Tensor textIDs(int64_t batch, int64_t length);
};

}  // namespace lumagen
