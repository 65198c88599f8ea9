#include "LocalWorker/zimage/zimage_architecture.h"

#include "LocalWorker/model-core/tensor/layout_builder.h"
#include "LocalWorker/model-core/tensor/quantized_component_folder.h"

namespace lumagen::zimage {

namespace {

Architecture makeProduction() {
  Architecture a;
  a.name = "production";
  a.textEncoder = TextEncoderLayout::qwen3_4B;
  a.textEncoderLayersUsed = 35;
  return a;
}

Architecture makeTiny() {
  Architecture a;
  a.name = "tiny";
  a.textEncoder = TextEncoderLayout{64, 128, 3, 4, 2, 16, TextEncoderLayout::qwen3_4B.vocabularySize, 1000000.0f};
  a.textEncoderLayersUsed = 2;
  TransformerArchitecture& t = a.transformer;
  t.hiddenSize = 64;
  t.headCount = 2;
  t.headDim = 32;
  t.layerCount = 2;
  t.refinerLayerCount = 2;
  t.ffnHiddenSize = 128;
  t.captionFeatureSize = 64;
  t.frequencyEmbeddingSize = 64;
  t.timestepHiddenSize = 64;
  t.adaLNEmbeddingSize = 64;
  t.axesDims = {8, 12, 12};
  VAEArchitecture& v = a.vae;
  v.normGroups = 8;
  v.midChannels = 64;
  v.upBlocks = {{64, 64, true}, {64, 64, true}, {64, 32, true}, {32, 32, false}};
  v.downBlocks = {{32, 32, true}, {32, 64, true}, {64, 64, true}, {64, 64, false}};
  a.pinnedTokenizer = false;
  return a;
}

void addResnet(LayoutBuilder& b, const std::string& name, int64_t in, int64_t out) {
  b.affineNorm(name + ".norm1", in);
  b.conv2d(name + ".conv1", out, 3, in);
  b.affineNorm(name + ".norm2", out);
  b.conv2d(name + ".conv2", out, 3, out);
  if (in != out) b.conv2d(name + ".conv_shortcut", out, 1, in);
}

void addMiddle(LayoutBuilder& b, const std::string& name, int64_t channels) {
  addResnet(b, name + ".resnets.0", channels, channels);
  addResnet(b, name + ".resnets.1", channels, channels);
  b.affineNorm(name + ".attentions.0.group_norm", channels);
  for (const char* p : {"to_q", "to_k", "to_v", "to_out.0"}) {
    b.quantizedLinear(name + ".attentions.0." + p, channels, channels, true);
  }
}

}  // namespace

int64_t VAEArchitecture::upscale() const {
  int64_t factor = 1;
  for (const auto& block : upBlocks) factor *= block.resample ? 2 : 1;
  return factor;
}

const Architecture& Architecture::production() {
  static const Architecture a = makeProduction();
  return a;
}

const Architecture& Architecture::tiny() {
  static const Architecture a = makeTiny();
  return a;
}

const Architecture* Architecture::named(std::string_view name) {
  if (name == "production") return &production();
  if (name == "tiny") return &tiny();
  return nullptr;
}

std::vector<TransformerLayout::Block> TransformerLayout::blocks(const TransformerArchitecture& a) {
  std::vector<Block> out;
  for (int64_t i = 0; i < a.refinerLayerCount; ++i) out.push_back({"noise_refiner." + std::to_string(i) + ".", true});
  for (int64_t i = 0; i < a.refinerLayerCount; ++i) out.push_back({"context_refiner." + std::to_string(i) + ".", false});
  for (int64_t i = 0; i < a.layerCount; ++i) out.push_back({"layers." + std::to_string(i) + ".", true});
  return out;
}

std::vector<TransformerLayout::Quantized> TransformerLayout::blockLinears(const TransformerArchitecture& a,
                                                                          const std::string& p, bool modulated) {
  const int64_t h = a.hiddenSize;
  const int64_t f = a.ffnHiddenSize;
  std::vector<Quantized> out = {
      {p + "attention.to_q", h, h, false},     {p + "attention.to_k", h, h, false},
      {p + "attention.to_v", h, h, false},     {p + "attention.to_out.0", h, h, false},
      {p + "feed_forward.w1", f, h, false},    {p + "feed_forward.w2", h, f, false},
      {p + "feed_forward.w3", f, h, false},
  };
  if (modulated) out.push_back({p + "adaLN_modulation.0", 4 * h, a.adaLNEmbeddingSize, true});
  return out;
}

std::vector<TransformerLayout::Quantized> TransformerLayout::quantizedLinears(const TransformerArchitecture& a) {
  const std::string k = a.patchKey();
  std::vector<Quantized> out = {
      {"all_x_embedder." + k, a.hiddenSize, a.tokenWidth(), true},
      {"all_final_layer." + k + ".adaLN_modulation.0", a.hiddenSize, a.adaLNEmbeddingSize, true},
      {"all_final_layer." + k + ".linear", a.tokenWidth(), a.hiddenSize, true},
      {"cap_embedder.1", a.hiddenSize, a.captionFeatureSize, true},
      {"t_embedder.linear1", a.timestepHiddenSize, a.frequencyEmbeddingSize, true},
      {"t_embedder.linear2", a.adaLNEmbeddingSize, a.timestepHiddenSize, true},
  };
  for (const auto& block : blocks(a)) {
    for (auto& q : blockLinears(a, block.prefix, block.modulated)) out.push_back(std::move(q));
  }
  return out;
}

std::map<std::string, TensorSpec> TransformerLayout::expectedTensors(const TransformerArchitecture& a) {
  LayoutBuilder b;
  for (const auto& q : quantizedLinears(a)) b.quantizedLinear(q.name, q.out, q.input, q.bias);
  b.add("cap_embedder.0.weight", "BF16", {a.captionFeatureSize});
  b.add("x_pad_token", "BF16", {1, a.hiddenSize});
  b.add("cap_pad_token", "BF16", {1, a.hiddenSize});
  for (const auto& block : blocks(a)) {
    for (const char* norm : {"attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"}) {
      b.add(block.prefix + norm + ".weight", "BF16", {a.hiddenSize});
    }
    b.add(block.prefix + "attention.norm_q.weight", "BF16", {a.headDim});
    b.add(block.prefix + "attention.norm_k.weight", "BF16", {a.headDim});
  }
  return b.tensors;
}

QuantizedComponent TransformerLayout::component(const TransformerArchitecture& a) {
  QuantizedComponent c;
  c.folder = "transformer";
  c.componentPrefix = "transformer: ";
  c.tensorPrefix = "transformer ";
  c.layoutName = "Z-Image layout";
  c.layout = expectedTensors(a);
  for (const auto& q : quantizedLinears(a)) c.quantizedLinears.emplace_back(q.name, q.input);
  return c;
}

std::vector<std::string> VAELayout::quantizedLinears() {
  std::vector<std::string> out;
  for (const char* half : {"encoder", "decoder"}) {
    for (const char* p : {"to_q", "to_k", "to_v", "to_out.0"}) {
      out.push_back(std::string(half) + ".mid_block.attentions.0." + p);
    }
  }
  return out;
}

std::map<std::string, TensorSpec> VAELayout::expectedTensors(const VAEArchitecture& a) {
  LayoutBuilder b;
  const int64_t m = a.midChannels;
  b.conv2d("decoder.conv_in.conv", m, 3, a.latentChannels);
  addMiddle(b, "decoder.mid_block", m);
  for (size_t i = 0; i < a.upBlocks.size(); ++i) {
    const auto& block = a.upBlocks[i];
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    for (int64_t j = 0; j < a.decoderResnets; ++j) {
      addResnet(b, p + ".resnets." + std::to_string(j), j == 0 ? block.in : block.out, block.out);
    }
    if (block.resample) b.conv2d(p + ".upsamplers.0.conv", block.out, 3, block.out);
  }
  const int64_t decoderOut = a.upBlocks.back().out;
  b.affineNorm("decoder.conv_norm_out.norm", decoderOut);
  b.conv2d("decoder.conv_out.conv", a.imageChannels, 3, decoderOut);

  b.conv2d("encoder.conv_in.conv2d", a.downBlocks.front().in, 3, a.imageChannels);
  for (size_t i = 0; i < a.downBlocks.size(); ++i) {
    const auto& block = a.downBlocks[i];
    const std::string p = "encoder.down_blocks." + std::to_string(i);
    for (int64_t j = 0; j < a.encoderResnets; ++j) {
      addResnet(b, p + ".resnets." + std::to_string(j), j == 0 ? block.in : block.out, block.out);
    }
    if (block.resample) b.conv2d(p + ".downsamplers.0.conv", block.out, 3, block.out);
  }
  addMiddle(b, "encoder.mid_block", m);
  b.affineNorm("encoder.conv_norm_out.norm", m);
  b.conv2d("encoder.conv_out.conv2d", 2 * a.latentChannels, 3, m);
  return b.tensors;
}

QuantizedComponent VAELayout::component(const VAEArchitecture& a) {
  QuantizedComponent c;
  c.folder = "vae";
  c.componentPrefix = "vae: ";
  c.tensorPrefix = "vae ";
  c.layoutName = "Z-Image VAE layout";
  c.layout = expectedTensors(a);
  for (const auto& name : quantizedLinears()) c.quantizedLinears.emplace_back(name, a.midChannels);
  return c;
}

QuantizedComponent textEncoderComponent(const TextEncoderLayout& layout) { return QuantizedComponent::textEncoder(layout); }

}  // namespace lumagen::zimage
