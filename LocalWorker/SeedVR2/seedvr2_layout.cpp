#include "LocalWorker/SeedVR2/seedvr2_layout.h"

#include <algorithm>

#include "LocalWorker/SeedVR2/seedvr2_request.h"

namespace lumagen {

namespace {

using Table = SeedVR2Layout::Table;

void add(Table& table, const std::string& name, std::vector<int64_t> shape) { table[name] = {"F16", std::move(shape)}; }

void norm(Table& t, const std::string& p, int64_t c) {
  add(t, p + ".weight", {c});
  add(t, p + ".bias", {c});
}

void conv(Table& t, const std::string& p, std::vector<int64_t> shape) {
  add(t, p + ".bias", {shape[0]});
  add(t, p + ".weight", std::move(shape));
}

void resnet(Table& t, const std::string& p, int64_t in, int64_t out) {
  norm(t, p + ".norm1", in);
  conv(t, p + ".conv1", {out, in, 3, 3, 3});
  norm(t, p + ".norm2", out);
  conv(t, p + ".conv2", {out, out, 3, 3, 3});
  if (in != out) conv(t, p + ".conv_shortcut", {out, in, 1, 1, 1});
}

void mid(Table& t, const std::string& p, int64_t c) {
  resnet(t, p + ".resnets.0", c, c);
  resnet(t, p + ".resnets.1", c, c);
  norm(t, p + ".attentions.0.group_norm", c);
  for (const char* n : {"to_q", "to_k", "to_v", "to_out.0"}) {
    add(t, p + ".attentions.0." + n + ".weight", {c, c});
    add(t, p + ".attentions.0." + n + ".bias", {c});
  }
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::string nameList(const std::vector<std::string>& names) {
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string s = "[";
  for (size_t i = 0; i < sorted.size() && i < 5; ++i) s += (i ? ", \"" : "\"") + sorted[i] + "\"";
  return s + "]";
}

}  // namespace

const SeedVR2Architecture& SeedVR2Architecture::seedVR2_3B() {
  static const SeedVR2Architecture architecture{"SeedVR2 3B"};
  return architecture;
}

const SeedVR2Architecture& SeedVR2Architecture::tiny() {
  static const SeedVR2Architecture architecture{"SeedVR2 tiny", 256, 2, 128, 4, 2, 256, 21, {32, 32, 64, 64}};
  return architecture;
}

Table SeedVR2Layout::transformer(const SeedVR2Architecture& a) {
  const int64_t d = a.width;
  Table t;
  add(t, "vid_in.proj.weight", {d, SeedVR2Architecture::videoInputChannels * SeedVR2Architecture::patchFeatures});
  add(t, "vid_in.proj.bias", {d});
  add(t, "txt_in.weight", {d, SeedVR2Architecture::textWidth});
  add(t, "txt_in.bias", {d});
  add(t, "emb_in.proj_in.weight", {d, SeedVR2Architecture::timestepWidth});
  add(t, "emb_in.proj_in.bias", {d});
  add(t, "emb_in.proj_hid.weight", {d, d});
  add(t, "emb_in.proj_hid.bias", {d});
  add(t, "emb_in.proj_out.weight", {a.modulationWidth(), d});
  add(t, "emb_in.proj_out.bias", {a.modulationWidth()});
  add(t, "vid_out_norm.weight", {d});
  add(t, "vid_out_ada.out_shift", {d});
  add(t, "vid_out_ada.out_scale", {d});
  add(t, "vid_out.proj.weight", {SeedVR2Architecture::latentChannels * SeedVR2Architecture::patchFeatures, d});
  add(t, "vid_out.proj.bias", {SeedVR2Architecture::latentChannels * SeedVR2Architecture::patchFeatures});
  const int64_t qkv = 3 * a.heads * a.headDimension;
  for (int64_t b = 0; b < a.blocks; ++b) {
    const std::string p = "blocks." + std::to_string(b);
    const std::vector<std::string> variants =
        b < a.separateBlocks ? std::vector<std::string>{"vid", "txt"} : std::vector<std::string>{"all"};
    for (const std::string& v : variants) {
      for (const char* n : {"attn_shift", "attn_scale", "attn_gate", "mlp_shift", "mlp_scale", "mlp_gate"})
        add(t, p + ".ada." + v + "." + n, {d});
      add(t, p + ".attn.norm_q." + v + ".weight", {a.headDimension});
      add(t, p + ".attn.norm_k." + v + ".weight", {a.headDimension});
      add(t, p + ".attn.proj_qkv." + v + ".weight", {qkv, d});
      add(t, p + ".attn.proj_out." + v + ".weight", {d, a.heads * a.headDimension});
      add(t, p + ".attn.proj_out." + v + ".bias", {d});
      add(t, p + ".mlp." + v + ".proj_in.weight", {a.hidden, d});
      add(t, p + ".mlp." + v + ".proj_in_gate.weight", {a.hidden, d});
      add(t, p + ".mlp." + v + ".proj_out.weight", {d, a.hidden});
    }
    add(t, p + ".attn.rope.rope.freqs", {a.ropeFrequencies});
  }
  return t;
}

Table SeedVR2Layout::vae(const SeedVR2Architecture& a) {
  const std::vector<int64_t>& ch = a.vaeChannels;
  const int64_t top = ch.back();
  Table t;
  conv(t, "encoder.conv_in", {ch[0], 3, 3, 3, 3});
  int64_t previous = ch[0];
  for (size_t i = 0; i < ch.size(); ++i) {
    const std::string p = "encoder.down_blocks." + std::to_string(i);
    resnet(t, p + ".resnets.0", previous, ch[i]);
    resnet(t, p + ".resnets.1", ch[i], ch[i]);
    if (i + 1 < ch.size()) conv(t, p + ".downsamplers.0.conv", {ch[i], ch[i], i == 0 ? 1 : 3, 3, 3});
    previous = ch[i];
  }
  mid(t, "encoder.mid_block", top);
  norm(t, "encoder.conv_norm_out", top);
  conv(t, "encoder.conv_out", {2 * SeedVR2Architecture::latentChannels, top, 3, 3, 3});

  conv(t, "decoder.conv_in", {top, SeedVR2Architecture::latentChannels, 3, 3, 3});
  mid(t, "decoder.mid_block", top);
  std::vector<int64_t> reversed(ch.rbegin(), ch.rend());
  previous = top;
  for (size_t i = 0; i < reversed.size(); ++i) {
    const int64_t e = reversed[i];
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    resnet(t, p + ".resnets.0", previous, e);
    resnet(t, p + ".resnets.1", e, e);
    resnet(t, p + ".resnets.2", e, e);
    if (i + 1 < reversed.size()) {
      conv(t, p + ".upsamplers.0.upscale_conv", {(i < 2 ? 8 : 4) * e, e, 1, 1, 1});
      conv(t, p + ".upsamplers.0.conv", {e, e, 3, 3, 3});
    }
    previous = e;
  }
  norm(t, "decoder.conv_norm_out", ch[0]);
  conv(t, "decoder.conv_out", {3, ch[0], 3, 3, 3});
  return t;
}

std::set<std::string> SeedVR2Layout::quantizedNames(const Table& layout) {
  std::set<std::string> names;
  for (const auto& [name, tensor] : layout)
    if (tensor.shape.size() == 2 && tensor.shape[1] % 64 == 0) names.insert(name);
  return names;
}

const std::set<std::string>& SeedVR2Layout::quantizedTransformerNames() {
  static const std::set<std::string> names = quantizedNames(transformer());
  return names;
}

const std::set<std::string>& SeedVR2Layout::quantizedVAENames() {
  static const std::set<std::string> names = quantizedNames(vae());
  return names;
}

void SeedVR2Layout::check(const std::map<std::string, SafetensorsEntry>& entries, const Table& expected,
                          const std::string& context, const std::string& layoutName) {
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  for (const auto& [name, tensor] : expected)
    if (!entries.contains(name)) missing.push_back(name);
  for (const auto& [name, entry] : entries)
    if (!expected.contains(name)) unexpected.push_back(name);
  if (!missing.empty() || !unexpected.empty()) {
    throw SeedVR2Error::invalidWeights(context + ": tensor names differ from the " + layoutName + " layout; missing " +
                                       nameList(missing) + ", unexpected " + nameList(unexpected));
  }
  for (const auto& [name, entry] : entries) {
    const Tensor& want = expected.at(name);
    if (entry.dtype != want.dtype || entry.shape != want.shape) {
      throw SeedVR2Error::invalidWeights(context + ": " + name + " is " + entry.dtype + " " + shapeText(entry.shape) +
                                         ", expected " + want.dtype + " " + shapeText(want.shape));
    }
  }
}

}  // namespace lumagen
