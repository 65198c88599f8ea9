#include "LocalWorker/klein/klein_text_encoder.h"

#include <stdexcept>

#include "LocalWorker/klein/klein_latent.h"

namespace lumagen {

QwenTokenizer KleinTokenizer::load(const std::filesystem::path& directory, const KleinVariant& variant,
                                   const QwenTokenizer::Pins& pins) {
  return QwenTokenizer(directory, pins, variant.modelName());
}

std::string KleinTokenizer::chatPrompt(const std::string& prompt) {
  return "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
}

TokenizedPrompt KleinTokenizer::encode(const std::string& prompt, QwenTokenizer& tokenizer) {
  return tokenizer.encode(prompt, chatPrompt);
}

KleinTextEncoder::KleinTextEncoder(const KleinTextWeights& weights)
    : model_(weights.layout, TensorStore(weights.tensors), headNormEpsilon) {}

std::map<int64_t, at::Tensor> KleinTextEncoder::hiddenStates(const at::Tensor& ids, const at::Tensor& mask,
                                                             const std::set<int64_t>& layers,
                                                             const Checkpoint& checkpoint) const {
  if (layers.empty() || *layers.begin() < 0 || *layers.rbegin() > model_.layout().layerCount) {
    throw std::invalid_argument("hidden states are numbered 0 to " + std::to_string(model_.layout().layerCount));
  }
  c10::InferenceMode guard;
  std::map<int64_t, at::Tensor> states;
  const auto keep = [&](int64_t state, const at::Tensor& value) {
    if (layers.contains(state)) states[state] = value.to(at::kBFloat16);
  };
  const int64_t deepest = *layers.rbegin();
  if (ids.size(1) == 0) {
    for (int64_t k : layers) states[k] = at::zeros({ids.size(0), 0, model_.layout().hiddenSize}, at::kBFloat16);
    return states;
  }
  // The model reports the embedding and the stream after every layer; the states asked for are kept.
  const Qwen3TextModel::Trace trace = [&](const std::string& name, const at::Tensor& value) {
    if (name == "embed") keep(0, value);
    else if (name.rfind("layer", 0) == 0 && name.size() > 5 && name[5] >= '0' && name[5] <= '9')
      keep(std::stoll(name.substr(5)) + 1, value);
  };
  const auto finalState = model_.hiddenStates(ids.to(at::kLong), mask.to(at::kLong), deepest, trace, checkpoint);
  keep(deepest, finalState);
  return states;
}

at::Tensor KleinTextEncoder::tokenArray(const std::vector<int64_t>& values, std::vector<int64_t> shape,
                                        at::ScalarType dtype) {
  if (values.empty()) return at::zeros(shape, dtype);
  return at::tensor(values, at::kLong).to(dtype).reshape(shape);
}

at::Tensor KleinTextEncoder::promptEmbedding(const std::vector<at::Tensor>& states) {
  const auto stacked = at::stack(states, 1);  // [B, 3, L, H]
  return stacked.permute({0, 2, 1, 3}).reshape({stacked.size(0), stacked.size(2), 3 * stacked.size(3)});
}

KleinPromptEncoding KleinPromptEncoder::encode(const TokenizedPrompt& prompt, const KleinTextEncoder& encoder,
                                               const Checkpoint& checkpoint) {
  const int64_t n = static_cast<int64_t>(prompt.inputIDs.size());
  const bool accepted = static_cast<int64_t>(prompt.attentionMask.size()) == n &&
                        ((n == maxTokens && prompt.dtype == "mlx.core.int64") || (n == 0 && prompt.dtype == "mlx.core.int32"));
  if (!accepted) {
    throw KleinError::invalidInput("tokenized prompt is " + prompt.dtype + " " +
                                   KleinLatent::shapeText({1, n}) + ", expected int64 [1, " + std::to_string(maxTokens) +
                                   "] or the empty int32 [1, 0]");
  }
  c10::InferenceMode guard;
  const at::ScalarType dtype = n > 0 ? at::kLong : at::kInt;
  const auto ids = KleinTextEncoder::tokenArray(prompt.inputIDs, {1, n}, dtype);
  const auto mask = KleinTextEncoder::tokenArray(prompt.attentionMask, {1, n}, dtype);
  KleinPromptEncoding out;
  out.states = encoder.hiddenStates(ids, mask, {0, 9, 18, 27}, checkpoint);
  std::vector<at::Tensor> chosen;
  for (int64_t k : KleinTextEncoder::hiddenStateLayers) chosen.push_back(out.states.at(k));
  out.promptEmbeds = KleinTextEncoder::promptEmbedding(chosen).contiguous();
  out.textIDs = textIDs(out.promptEmbeds.size(0), out.promptEmbeds.size(1));
  return out;
}

at::Tensor KleinPromptEncoder::textIDs(int64_t batch, int64_t length) {
  c10::InferenceMode guard;
  const auto zeros = at::zeros({length}, at::kInt);
  const auto one = at::stack({zeros, zeros, zeros, at::arange(length, at::kInt)}, -1);  // [L, 4]
  return one.unsqueeze(0).expand({batch, length, 4}).contiguous();
}

}  // namespace lumagen
