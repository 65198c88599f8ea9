#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {

const TextEncoderLayout TextEncoderLayout::qwen3_4B{2560, 9728};
const TextEncoderLayout TextEncoderLayout::qwen3_8B{4096, 12288};

std::vector<TextEncoderLayout::Quantized> TextEncoderLayout::quantizedLinears(int64_t layer) const {
  const std::string prefix = "layers." + std::to_string(layer) + ".";
  const int64_t queryWidth = attentionHeadCount * headDimension;
  const int64_t keyValueWidth = keyValueHeadCount * headDimension;
  const int64_t h = hiddenSize;
  const int64_t i = intermediateSize;
  return {
      {prefix + "self_attn.q_proj", queryWidth, h},    {prefix + "self_attn.k_proj", keyValueWidth, h},
      {prefix + "self_attn.v_proj", keyValueWidth, h}, {prefix + "self_attn.o_proj", h, queryWidth},
      {prefix + "mlp.gate_proj", i, h},                {prefix + "mlp.up_proj", i, h},
      {prefix + "mlp.down_proj", h, i},
  };
}

std::vector<TextEncoderLayout::Quantized> TextEncoderLayout::quantizedLinears() const {
  std::vector<Quantized> all{{"embed_tokens", vocabularySize, hiddenSize}};
  for (int64_t layer = 0; layer < layerCount; ++layer) {
    for (auto& q : quantizedLinears(layer)) all.push_back(std::move(q));
  }
  return all;
}

std::map<std::string, TensorSpec> TextEncoderLayout::expectedTensors() const {
  std::map<std::string, TensorSpec> tensors;
  auto addTriplet = [&](const Quantized& q) {
    tensors[q.name + ".weight"] = {"U32", {q.out, q.input * bits / 32}};
    tensors[q.name + ".scales"] = {"BF16", {q.out, q.input / groupSize}};
    tensors[q.name + ".biases"] = {"BF16", {q.out, q.input / groupSize}};
  };
  addTriplet({"embed_tokens", vocabularySize, hiddenSize});
  tensors["norm.weight"] = {"BF16", {hiddenSize}};
  tensors["rotary_emb.inv_freq"] = {"F32", {headDimension / 2}};
  for (int64_t layer = 0; layer < layerCount; ++layer) {
    const std::string prefix = "layers." + std::to_string(layer) + ".";
    tensors[prefix + "input_layernorm.weight"] = {"BF16", {hiddenSize}};
    tensors[prefix + "post_attention_layernorm.weight"] = {"BF16", {hiddenSize}};
    tensors[prefix + "self_attn.q_norm.weight"] = {"BF16", {headDimension}};
    tensors[prefix + "self_attn.k_norm.weight"] = {"BF16", {headDimension}};
    for (const auto& q : quantizedLinears(layer)) addTriplet(q);
  }
  return tensors;
}

}  // namespace lumagen
