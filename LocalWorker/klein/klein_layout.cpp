#include "LocalWorker/klein/klein_layout.h"

#include <stdexcept>

namespace lumagen {

std::vector<KleinTransformerTables::Matrix> KleinTransformerTables::matrices(const KleinTransformerLayout& layout) {
  const int64_t d = 128 * layout.heads;
  std::vector<Matrix> out = {
      {"time_guidance_embed.linear_1", d, 256},
      {"time_guidance_embed.linear_2", d, d},
      {"double_stream_modulation_img.linear", 6 * d, d},
      {"double_stream_modulation_txt.linear", 6 * d, d},
      {"single_stream_modulation.linear", 3 * d, d},
      {"x_embedder", d, 128},
      {"context_embedder", d, layout.jointAttentionDim},
      {"norm_out.linear", 2 * d, d},
      {"proj_out", 128, d},
  };
  for (int64_t i = 0; i < layout.doubleBlocks; ++i) {
    const std::string p = "transformer_blocks." + std::to_string(i) + ".";
    for (const char* n : {"attn.to_q", "attn.to_k", "attn.to_v", "attn.to_out", "attn.add_q_proj", "attn.add_k_proj",
                          "attn.add_v_proj", "attn.to_add_out"})
      out.push_back({p + n, d, d});
    out.push_back({p + "ff.linear_in", 6 * d, d});
    out.push_back({p + "ff.linear_out", d, 3 * d});
    out.push_back({p + "ff_context.linear_in", 6 * d, d});
    out.push_back({p + "ff_context.linear_out", d, 3 * d});
  }
  for (int64_t j = 0; j < layout.singleBlocks; ++j) {
    const std::string p = "single_transformer_blocks." + std::to_string(j) + ".attn.";
    out.push_back({p + "to_qkv_mlp_proj", 9 * d, d});
    out.push_back({p + "to_out", d, 4 * d});
  }
  return out;
}

std::vector<std::string> KleinTransformerTables::normWeights(const KleinTransformerLayout& layout) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < layout.doubleBlocks; ++i)
    for (const char* n : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"})
      out.push_back("transformer_blocks." + std::to_string(i) + ".attn." + n + ".weight");
  for (int64_t j = 0; j < layout.singleBlocks; ++j)
    for (const char* n : {"norm_q", "norm_k"})
      out.push_back("single_transformer_blocks." + std::to_string(j) + ".attn." + n + ".weight");
  return out;
}

int64_t KleinTransformerTables::tensorCount(const KleinTransformerLayout& layout) {
  return 3 * static_cast<int64_t>(matrices(layout).size()) + static_cast<int64_t>(normWeights(layout).size());
}

std::map<std::string, TensorSpec> KleinTransformerTables::expectedTensors(const KleinTransformerLayout& layout) {
  std::map<std::string, TensorSpec> out;
  for (const Matrix& m : matrices(layout)) {
    out[m.name + ".weight"] = {"U32", {m.out, m.input / 8}};
    out[m.name + ".scales"] = {"BF16", {m.out, m.input / 64}};
    out[m.name + ".biases"] = {"BF16", {m.out, m.input / 64}};
  }
  for (const std::string& name : normWeights(layout)) out[name] = {"BF16", {128}};
  return out;
}

const KleinVAEChannels& KleinVAEChannels::production() {
  static const KleinVAEChannels channels;
  return channels;
}

std::vector<KleinVAELayout::Matrix> KleinVAELayout::matrices(const KleinVAEChannels& channels) {
  const int64_t m = channels.mid();
  std::vector<Matrix> out;
  for (const char* p : {"encoder", "decoder"})
    for (const char* n : {"to_q", "to_k", "to_v", "to_out"})
      out.push_back({std::string(p) + ".mid_block.attentions.0." + n, m, m});
  return out;
}

std::map<std::string, TensorSpec> KleinVAELayout::tensors(const KleinVAEChannels& channels) {
  const int64_t mid = channels.mid();
  std::map<std::string, TensorSpec> out;
  const auto add = [&](const std::string& name, const char* dtype, std::vector<int64_t> shape) {
    if (!out.emplace(name, TensorSpec{dtype, std::move(shape)}).second) throw std::logic_error("duplicate " + name);
  };
  const auto resnet = [&](const std::string& p, int64_t a, int64_t b) {
    add(p + ".norm1.weight", "BF16", {a});
    add(p + ".norm1.bias", "BF16", {a});
    add(p + ".conv1.weight", "BF16", {b, 3, 3, a});
    add(p + ".conv1.bias", "BF16", {b});
    add(p + ".norm2.weight", "BF16", {b});
    add(p + ".norm2.bias", "BF16", {b});
    add(p + ".conv2.weight", "BF16", {b, 3, 3, b});
    add(p + ".conv2.bias", "BF16", {b});
    if (a != b) {
      add(p + ".conv_shortcut.weight", "BF16", {b, 1, 1, a});
      add(p + ".conv_shortcut.bias", "BF16", {b});
    }
  };
  const auto groupNorm = [&](const std::string& p, int64_t c) {
    add(p + ".weight", "BF16", {c});
    add(p + ".bias", "BF16", {c});
  };
  const auto conv = [&](const std::string& p, std::vector<int64_t> shape) {
    const int64_t o = shape.front();
    add(p + ".weight", "BF16", std::move(shape));
    add(p + ".bias", "BF16", {o});
  };
  for (const std::string p : {"encoder", "decoder"}) {
    resnet(p + ".mid_block.resnets.0", mid, mid);
    resnet(p + ".mid_block.resnets.1", mid, mid);
    groupNorm(p + ".mid_block.attentions.0.group_norm", mid);
  }
  for (const Matrix& m : matrices(channels)) {
    add(m.name + ".weight", "U32", {m.output, m.input / 8});
    add(m.name + ".scales", "BF16", {m.output, m.input / 64});
    add(m.name + ".biases", "BF16", {m.output, m.input / 64});
    add(m.name + ".bias", "BF16", {m.output});
  }
  conv("encoder.conv_in", {channels.down[0], 3, 3, 3});
  int64_t previous = channels.down[0];
  for (int64_t i = 0; i < 4; ++i) {
    const std::string p = "encoder.down_blocks." + std::to_string(i);
    const int64_t c = channels.down[static_cast<size_t>(i)];
    resnet(p + ".resnets.0", previous, c);
    resnet(p + ".resnets.1", c, c);
    if (i < 3) conv(p + ".downsamplers.0.conv", {c, 3, 3, c});
    previous = c;
  }
  groupNorm("encoder.conv_norm_out", mid);
  conv("encoder.conv_out", {64, 3, 3, mid});
  conv("decoder.conv_in", {mid, 3, 3, 32});
  previous = mid;
  for (int64_t i = 0; i < 4; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    const int64_t c = channels.up[static_cast<size_t>(i)];
    resnet(p + ".resnets.0", previous, c);
    resnet(p + ".resnets.1", c, c);
    resnet(p + ".resnets.2", c, c);
    if (i < 3) conv(p + ".upsamplers.0.conv", {c, 3, 3, c});
    previous = c;
  }
  groupNorm("decoder.conv_norm_out", channels.up.back());
  conv("decoder.conv_out", {3, 3, 3, channels.up.back()});
  conv("quant_conv", {64, 1, 1, 64});
  conv("post_quant_conv", {32, 1, 1, 32});
  add("bn.running_mean", "BF16", {128});
  add("bn.running_var", "BF16", {128});
  return out;
}

int64_t kleinDataBytes(const std::map<std::string, TensorSpec>& table) {
  int64_t total = 0;
  for (const auto& [name, spec] : table) {
    int64_t count = 1;
    for (int64_t d : spec.shape) count *= d;
    total += count * (spec.dtype == "BF16" || spec.dtype == "F16" ? 2 : 4);
  }
  return total;
}

}  // namespace lumagen
