/*
 * Turns an architecture record into one plan per component folder. Small builders append output
 * tensors in storage order and note the source tensor and shape that a recipe reads; larger
 * builders combine them into a whole component. The order matters, because shardGroups cuts the
 * list into consecutive runs and the converter numbers the shard files by those runs. Source
 * tensors without an output go into droppedSources, since the converter refuses a tensor that has
 * neither a destination nor an entry there.
 */
#include "LocalWorker/klein/convert/klein_convert_plan.h"

#include <cmath>
#include <cstring>

namespace lumagen {

// Shards are grouped by this count and the converter compares copied tensors with it, so it must
// match the stored dtype: {128} as BF16 and {64} as F32 are both 256 bytes.
int64_t KleinPlannedTensor::byteCount() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n * (dtype == "BF16" ? 2 : 4);
}

void KleinComponentPlan::addQuantizedLinear(const std::string& name, int64_t out, int64_t input,
                                            const std::string& sourcePrefix) {
  const std::string s = (sourcePrefix.empty() ? name : sourcePrefix) + ".weight";
  using P = KleinTensorRecipe::Part;
  // Eight 4-bit values fit one U32, and a group of 64 values has one scale and one bias, so input
  // has to be a multiple of 64. With out 3072 and input 256 the weight is {3072, 32}, and scales
  // and biases are {3072, 4}.
  tensors.push_back({name + ".weight", "U32", {out, input / 8}, KleinTensorRecipe::quantized(s, P::weight)});
  tensors.push_back({name + ".scales", "BF16", {out, input / 64}, KleinTensorRecipe::quantized(s, P::scales)});
  tensors.push_back({name + ".biases", "BF16", {out, input / 64}, KleinTensorRecipe::quantized(s, P::biases)});
  // One source matrix feeds all three recipes, so it is recorded once, with its unpacked shape.
  sources[s] = {out, input};
}

void KleinComponentPlan::addCopy(const std::string& name, int64_t count, const std::string& source) {
  tensors.push_back({name, "BF16", {count}, KleinTensorRecipe::copy(source)});
  sources[source] = {count};
}

void KleinComponentPlan::addNorm(const std::string& name, int64_t channels) {
  addCopy(name + ".bias", channels, name + ".bias");
  addCopy(name + ".weight", channels, name + ".weight");
}

void KleinComponentPlan::addWeight(const std::string& name, int64_t count) {
  addCopy(name + ".weight", count, name + ".weight");
}

void KleinComponentPlan::addConvolution(const std::string& name, int64_t out, int64_t input, int64_t kernel) {
  // The output moves the input-channel axis last: a source of {64, 32, 3, 3} becomes {64, 3, 3,
  // 32}. The byte count stays the same, which the converter checks.
  tensors.push_back({name + ".weight", "BF16", {out, kernel, kernel, input}, KleinTensorRecipe::transposedConv(name + ".weight")});
  sources[name + ".weight"] = {out, input, kernel, kernel};
  addCopy(name + ".bias", out, name + ".bias");
}

void KleinComponentPlan::addResnetBlock(const std::string& name, int64_t input, int64_t output) {
  addNorm(name + ".norm1", input);
  addConvolution(name + ".conv1", output, input, 3);
  addNorm(name + ".norm2", output);
  addConvolution(name + ".conv2", output, output, 3);
  // With equal channel counts no shortcut kernel is planned, and a source that holds one would be
  // refused as having no destination.
  if (input != output) addConvolution(name + ".conv_shortcut", output, input, 1);
}

void KleinComponentPlan::addMidBlock(const std::string& name, int64_t c) {
  addResnetBlock(name + ".resnets.0", c, c);
  addResnetBlock(name + ".resnets.1", c, c);
  const std::string a = name + ".attentions.0";
  addNorm(a + ".group_norm", c);
  for (const char* x : {"to_q", "to_k", "to_v"}) {
    addQuantizedLinear(a + "." + x, c, c);
    addCopy(a + "." + x + ".bias", c, a + "." + x + ".bias");
  }
  // The source numbers this layer to_out.0 and the output drops the index, so the source name has
  // to be given for both weight and bias.
  addQuantizedLinear(a + ".to_out", c, c, a + ".to_out.0");
  addCopy(a + ".to_out.bias", c, a + ".to_out.0.bias");
}

KleinComponentPlan KleinComponentPlan::vae(const KleinVAEChannels& channels) {
  KleinComponentPlan p;
  p.folder = "vae";
  const int64_t mid = channels.mid();
  p.addConvolution("encoder.conv_in", channels.down[0], 3, 3);
  for (size_t b = 0; b < 4; ++b) {
    const std::string q = "encoder.down_blocks." + std::to_string(b);
    const int64_t c = channels.down[b];
    // Block 0 starts at its own width and a later block takes the previous block's width, so a
    // shortcut kernel appears just where the width changes.
    p.addResnetBlock(q + ".resnets.0", b == 0 ? channels.down[0] : channels.down[b - 1], c);
    p.addResnetBlock(q + ".resnets.1", c, c);
    if (b < 3) p.addConvolution(q + ".downsamplers.0.conv", c, c, 3);
  }
  p.addMidBlock("encoder.mid_block", mid);
  p.addNorm("encoder.conv_norm_out", mid);
  p.addConvolution("encoder.conv_out", 64, mid, 3);
  p.addConvolution("decoder.conv_in", mid, 32, 3);
  p.addMidBlock("decoder.mid_block", mid);
  for (size_t b = 0; b < 4; ++b) {
    const std::string q = "decoder.up_blocks." + std::to_string(b);
    const int64_t c = channels.up[b];
    p.addResnetBlock(q + ".resnets.0", b == 0 ? mid : channels.up[b - 1], c);
    p.addResnetBlock(q + ".resnets.1", c, c);
    p.addResnetBlock(q + ".resnets.2", c, c);
    if (b < 3) p.addConvolution(q + ".upsamplers.0.conv", c, c, 3);
  }
  p.addNorm("decoder.conv_norm_out", channels.up.back());
  p.addConvolution("decoder.conv_out", 3, channels.up.back(), 3);
  p.addConvolution("quant_conv", 64, 64, 1);
  p.addConvolution("post_quant_conv", 32, 32, 1);
  p.addCopy("bn.running_mean", 128, "bn.running_mean");
  p.addCopy("bn.running_var", 128, "bn.running_var");
  // No recipe reads this tensor, but it has to be listed or the converter stops with "has no
  // destination".
  p.droppedSources["bn.num_batches_tracked"] = {"I64", {}};
  return p;
}

KleinComponentPlan KleinComponentPlan::transformer(const KleinTransformerLayout& layout) {
  KleinComponentPlan p;
  p.folder = "transformer";
  // The linear layers inside the blocks are sized by multiples of d. With 24 heads d is 3072, so
  // ff.linear_in is 18432 x 3072 and ff.linear_out is 3072 x 9216.
  const int64_t d = 128 * layout.heads;
  p.addQuantizedLinear("time_guidance_embed.linear_1", d, 256, "time_guidance_embed.timestep_embedder.linear_1");
  p.addQuantizedLinear("time_guidance_embed.linear_2", d, d, "time_guidance_embed.timestep_embedder.linear_2");
  p.addQuantizedLinear("double_stream_modulation_img.linear", 6 * d, d);
  p.addQuantizedLinear("double_stream_modulation_txt.linear", 6 * d, d);
  p.addQuantizedLinear("single_stream_modulation.linear", 3 * d, d);
  p.addQuantizedLinear("x_embedder", d, 128);
  p.addQuantizedLinear("context_embedder", d, layout.jointAttentionDim);
  for (int64_t i = 0; i < layout.doubleBlocks; ++i) {
    const std::string q = "transformer_blocks." + std::to_string(i) + ".";
    for (const char* x : {"attn.to_q", "attn.to_k", "attn.to_v"}) p.addQuantizedLinear(q + x, d, d);
    p.addWeight(q + "attn.norm_q", 128);
    p.addWeight(q + "attn.norm_k", 128);
    p.addQuantizedLinear(q + "attn.to_out", d, d, q + "attn.to_out.0");
    p.addWeight(q + "attn.norm_added_q", 128);
    p.addWeight(q + "attn.norm_added_k", 128);
    for (const char* x : {"attn.add_q_proj", "attn.add_k_proj", "attn.add_v_proj", "attn.to_add_out"})
      p.addQuantizedLinear(q + x, d, d);
    p.addQuantizedLinear(q + "ff.linear_in", 6 * d, d);
    p.addQuantizedLinear(q + "ff.linear_out", d, 3 * d);
    p.addQuantizedLinear(q + "ff_context.linear_in", 6 * d, d);
    p.addQuantizedLinear(q + "ff_context.linear_out", d, 3 * d);
  }
  for (int64_t i = 0; i < layout.singleBlocks; ++i) {
    const std::string q = "single_transformer_blocks." + std::to_string(i) + ".attn.";
    p.addQuantizedLinear(q + "to_qkv_mlp_proj", 9 * d, d);
    p.addWeight(q + "norm_q", 128);
    p.addWeight(q + "norm_k", 128);
    p.addQuantizedLinear(q + "to_out", d, 4 * d);
  }
  p.addQuantizedLinear("norm_out.linear", 2 * d, d);
  p.addQuantizedLinear("proj_out", 128, d);
  return p;
}

std::vector<uint8_t> KleinComponentPlan::rotaryInverseFrequencies(const TextEncoderLayout& layout) {
  static const uint32_t released[64] = {
      0x3F800000, 0x3F4E4BAD, 0x3F263DE0, 0x3F05F6EF, 0x3ED7E89B, 0x3EADFCFE, 0x3E8C3504, 0x3E61F835,
      0x3E361887, 0x3E12BD91, 0x3DEC7FD4, 0x3DBE94C6, 0x3D99940D, 0x3D778511, 0x3D47763E, 0x3D20BC1D,
      0x3D0186E3, 0x3CD0C1A7, 0x3CA8398A, 0x3C879007, 0x3C5A7BF2, 0x3C301051, 0x3C0DE12D, 0x3BE4AA46,
      0x3BB8449C, 0x3B947DAD, 0x3B6F520C, 0x3B40DAC5, 0x3B1B690D, 0x3AFA78F0, 0x3AC9D75C, 0x3AA2A6F6,
      0x3A83126F, 0x3A533F28, 0x3A2A3B43, 0x3A092E02, 0x39DD1725, 0x39B229FA, 0x398F9272, 0x39676490,
      0x393A7753, 0x39164323, 0x38F22CE2, 0x38C327B4, 0x389D43A4, 0x387D75D4, 0x384C3FBC, 0x382497AA,
      0x3804A2B2, 0x37D5C441, 0x37AC431D, 0x378AD0ED, 0x375FBA4F, 0x37344A0D, 0x371148E3, 0x36EA2732,
      0x36BCB0C1, 0x36980E01, 0x36751070, 0x36457BAB, 0x361F23E3, 0x36003DEC, 0x35CEAF78, 0x35A68E4B};
  const int64_t n = layout.headDimension / 2;
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * 4);
  for (int64_t i = 0; i < n; ++i) {
    uint32_t bits;
    // The table has 64 entries and a head size of 128 gives n = 64, so the index stays in range.
    // Another theta takes the formula even at that head size.
    if (layout.headDimension == 128 && layout.ropeTheta == 1000000.0f) {
      bits = released[i];
    } else {
      const float v = static_cast<float>(
          1.0 / std::pow(static_cast<double>(layout.ropeTheta), 2.0 * static_cast<double>(i) / static_cast<double>(layout.headDimension)));
      std::memcpy(&bits, &v, 4);
    }
    // Shifts put the low byte first whatever the host byte order: 1.0 has the bits 0x3F800000 and
    // is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes[static_cast<size_t>(4 * i + b)] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

KleinComponentPlan KleinComponentPlan::textEncoder(const TextEncoderLayout& layout) {
  KleinComponentPlan p;
  p.folder = "text_encoder";
  const int64_t h = layout.hiddenSize;
  p.addQuantizedLinear("embed_tokens", layout.vocabularySize, h, "model.embed_tokens");
  for (int64_t l = 0; l < layout.layerCount; ++l) {
    const std::string q = "layers." + std::to_string(l) + ".";
    const auto linears = layout.quantizedLinears(l);
    p.addCopy(q + "input_layernorm.weight", h, "model." + q + "input_layernorm.weight");
    // Relies on quantizedLinears returning at least seven entries: the first four go before the q
    // and k norms, the last three after the post-attention norm. The order affects shard
    // placement, not the lookup of sources, which goes by name.
    for (size_t i = 0; i < 4; ++i) p.addQuantizedLinear(linears[i].name, linears[i].out, linears[i].input, "model." + linears[i].name);
    p.addCopy(q + "self_attn.q_norm.weight", layout.headDimension, "model." + q + "self_attn.q_norm.weight");
    p.addCopy(q + "self_attn.k_norm.weight", layout.headDimension, "model." + q + "self_attn.k_norm.weight");
    p.addCopy(q + "post_attention_layernorm.weight", h, "model." + q + "post_attention_layernorm.weight");
    for (size_t i = 4; i < 7; ++i) p.addQuantizedLinear(linears[i].name, linears[i].out, linears[i].input, "model." + linears[i].name);
  }
  p.addCopy("norm.weight", h, "model.norm.weight");
  // Made from the layout, so it has no entry in sources; the converter writes it before the pass
  // over the source files.
  p.tensors.push_back({"rotary_emb.inv_freq", "F32", {layout.headDimension / 2},
                       KleinTensorRecipe::constant(rotaryInverseFrequencies(layout))});
  // Has the shape of the embedding matrix but gets no output; the converter still hashes its bytes
  // as part of the file.
  p.droppedSources["lm_head.weight"] = {"BF16", {layout.vocabularySize, h}};
  return p;
}

std::vector<KleinComponentPlan> KleinComponentPlan::plans(const KleinArchitecture& a) {
  return {vae(a.vae), transformer(a.transformer), textEncoder(a.textEncoder)};
}

std::vector<std::vector<size_t>> KleinComponentPlan::shardGroups(const std::vector<int64_t>& byteCounts, int64_t limit) {
  std::vector<std::vector<size_t>> shards;
  std::vector<size_t> current;
  int64_t total = 0;
  for (size_t i = 0; i < byteCounts.size(); ++i) {
    // A tensor larger than limit still gets a shard of its own. With a limit of 10, the counts 6,
    // 5, 4, 20, 1 give {0}, {1, 2}, {3}, {4}.
    if (!current.empty() && total + byteCounts[i] > limit) {
      shards.push_back(std::move(current));
      current.clear();
      total = 0;
    }
    current.push_back(i);
    total += byteCounts[i];
  }
  if (!current.empty()) shards.push_back(std::move(current));
  return shards;
}

}  // namespace lumagen
