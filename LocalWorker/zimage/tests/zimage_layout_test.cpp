// The component tables of the architecture records, and folder checks on full-size layouts written as
// real headers over sparse data: one mutation per case, each with its exact message.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "LocalWorker/model-core/safetensors_header.h"
#include "LocalWorker/model-core/tensor/component_folder_writer.h"
#include "LocalWorker/zimage/zimage_model_writer.h"
#include "LocalWorker/zimage/zimage_weights.h"

namespace lumagen::zimage {
namespace {

namespace fs = std::filesystem;
using Layout = std::map<std::string, TensorSpec>;

const Architecture& production = Architecture::production();

int64_t countIf(const Layout& layout, const std::function<bool(const std::string&, const TensorSpec&)>& f) {
  int64_t n = 0;
  for (const auto& [name, spec] : layout) n += f(name, spec) ? 1 : 0;
  return n;
}

TEST(ZImageLayouts, TransformerTableHasTheCheckpointCounts) {
  const auto& t = production.transformer;
  const auto layout = TransformerLayout::expectedTensors(t);
  EXPECT_EQ(layout.size(), 1073u);
  EXPECT_EQ(TransformerLayout::quantizedLinears(t).size(), 276u);
  EXPECT_EQ(countIf(layout, [](const std::string& n, const TensorSpec&) { return n.ends_with(".bias"); }), 38);
  EXPECT_EQ(countIf(layout, [](const std::string&, const TensorSpec& s) { return s.dtype == "F32"; }), 0);
  EXPECT_EQ(TransformerLayout::blocks(t).size(), 34u);
  EXPECT_EQ(TransformerLayout::blocks(t)[2], (TransformerLayout::Block{"context_refiner.0.", false}));
  EXPECT_EQ(TransformerLayout::blocks(t).back(), (TransformerLayout::Block{"layers.29.", true}));
  EXPECT_EQ(TransformerLayout::blockLinears(t, "layers.0.", true).size(), 8u);
  EXPECT_EQ(TransformerLayout::blockLinears(t, "context_refiner.1.", false).size(), 7u);
  const std::vector<std::pair<std::string, TensorSpec>> examples = {
      {"layers.7.feed_forward.w2.weight", {"U32", {3840, 1280}}},
      {"layers.7.feed_forward.w2.scales", {"BF16", {3840, 160}}},
      {"noise_refiner.1.adaLN_modulation.0.bias", {"BF16", {15360}}},
      {"all_x_embedder.2-1.weight", {"U32", {3840, 8}}},
      {"context_refiner.0.attention.norm_k.weight", {"BF16", {128}}},
      {"x_pad_token", {"BF16", {1, 3840}}},
      {"cap_embedder.0.weight", {"BF16", {2560}}},
      {"t_embedder.linear2.weight", {"U32", {256, 128}}},
  };
  for (const auto& [name, spec] : examples) EXPECT_EQ(layout.at(name), spec) << name;
  EXPECT_FALSE(layout.contains("context_refiner.0.adaLN_modulation.0.weight"));
}

TEST(ZImageLayouts, VaeTableHasTheCheckpointCounts) {
  const auto layout = VAELayout::expectedTensors(production.vae);
  EXPECT_EQ(layout.size(), 260u);
  EXPECT_EQ(countIf(layout, [](const std::string& n, const TensorSpec&) { return n.starts_with("decoder."); }), 146);
  EXPECT_EQ(countIf(layout, [](const std::string& n, const TensorSpec&) { return n.starts_with("encoder."); }), 114);
  EXPECT_EQ(countIf(layout, [](const std::string&, const TensorSpec& s) { return s.dtype == "BF16"; }), 252);
  EXPECT_EQ(countIf(layout, [](const std::string&, const TensorSpec& s) { return s.dtype == "U32"; }), 8);
  EXPECT_EQ(VAELayout::quantizedLinears().size(), 8u);
  EXPECT_EQ(VAELayout::quantizedLinears().front(), "encoder.mid_block.attentions.0.to_q");
  EXPECT_EQ(layout.at("decoder.conv_in.conv.weight"), (TensorSpec{"BF16", {512, 3, 3, 16}}));
  EXPECT_EQ(layout.at("encoder.conv_out.conv2d.weight"), (TensorSpec{"BF16", {32, 3, 3, 512}}));
  EXPECT_EQ(layout.at("decoder.mid_block.attentions.0.to_out.0.weight"), (TensorSpec{"U32", {512, 64}}));
  EXPECT_EQ(layout.at("decoder.up_blocks.3.resnets.0.conv_shortcut.weight"), (TensorSpec{"BF16", {128, 1, 1, 256}}));
  // Only the first resnets of up blocks 2 and 3 change width; up block 3 has no upsampler.
  EXPECT_EQ(countIf(layout, [](const std::string& n, const TensorSpec&) {
              return n.starts_with("decoder.") && n.find("conv_shortcut") != std::string::npos;
            }),
            4);
  EXPECT_FALSE(layout.contains("decoder.up_blocks.3.upsamplers.0.conv.weight"));
  EXPECT_EQ(production.vae.upscale(), 8);
  EXPECT_EQ(textEncoderComponent(production.textEncoder).layout.size(), 905u);
}

TEST(ZImageLayouts, ArchitectureTableIsPinned) {
  const auto& p = production;
  EXPECT_EQ(Architecture::named("production"), &p);
  EXPECT_EQ(Architecture::named("tiny"), &Architecture::tiny());
  EXPECT_EQ(Architecture::named("Production"), nullptr);
  EXPECT_EQ(p.textEncoder, TextEncoderLayout::qwen3_4B);
  EXPECT_EQ(p.textEncoderLayersUsed, 35);
  EXPECT_TRUE(p.pinnedTokenizer);
  const auto& t = p.transformer;
  EXPECT_EQ((std::vector<int64_t>{t.hiddenSize, t.headCount, t.headDim, t.layerCount, t.refinerLayerCount,
                                  t.ffnHiddenSize, t.latentChannels, t.patchSize, t.framePatchSize,
                                  t.captionFeatureSize, t.frequencyEmbeddingSize, t.timestepHiddenSize,
                                  t.adaLNEmbeddingSize}),
            (std::vector<int64_t>{3840, 30, 128, 30, 2, 10240, 16, 2, 1, 2560, 256, 1024, 256}));
  EXPECT_EQ(t.axesDims, (std::array<int64_t, 3>{32, 48, 48}));
  EXPECT_EQ(t.axesLens, (std::array<int64_t, 3>{1024, 512, 512}));
  EXPECT_EQ(t.normEpsilon, 1e-5f);
  EXPECT_EQ(t.finalNormEpsilon, 1e-6f);
  EXPECT_EQ(t.ropeTheta, 256.0f);
  EXPECT_EQ(t.timestepScale, 1000.0f);
  EXPECT_EQ(t.maxPeriod, 10000.0);
  EXPECT_EQ(t.patchKey(), "2-1");
  const auto& v = p.vae;
  EXPECT_EQ(v.scalingFactor, 0.3611f);
  EXPECT_EQ(v.shiftFactor, 0.1159f);
  EXPECT_EQ(v.normGroups, 32);
  EXPECT_EQ(v.normEpsilon, 1e-6f);
  EXPECT_EQ(v.midChannels, 512);

  // Every record builds a consistent network: head sizes, rotary axes, 4-bit inputs in whole groups.
  for (const Architecture* a : {&Architecture::production(), &Architecture::tiny()}) {
    SCOPED_TRACE(a->name);
    const auto& tr = a->transformer;
    EXPECT_EQ(tr.headCount * tr.headDim, tr.hiddenSize);
    EXPECT_EQ(tr.axesDims[0] + tr.axesDims[1] + tr.axesDims[2], tr.headDim);
    EXPECT_EQ(tr.captionFeatureSize, a->textEncoder.hiddenSize);
    EXPECT_LT(a->textEncoderLayersUsed, a->textEncoder.layerCount);
    for (const auto& q : TransformerLayout::quantizedLinears(tr)) EXPECT_EQ(q.input % 64, 0) << q.name;
    for (const auto& q : a->textEncoder.quantizedLinears()) EXPECT_EQ(q.input % 64, 0) << q.name;
    EXPECT_EQ(a->vae.midChannels % 64, 0);
    for (const auto& b : a->vae.upBlocks) EXPECT_EQ(b.out % a->vae.normGroups, 0);
    EXPECT_EQ(a->vae.upscale(), 8);
  }
}

// Full-size folders: real headers over holes.
class FullSizeFolder : public ::testing::Test {
protected:
  void SetUp() override {
    model_ = fs::path(VARDEL_BINARY_DIR) / "zimage-test-tmp" /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(model_);
  }
  void TearDown() override { fs::remove_all(model_); }

  struct Mutation {
    std::function<void(Layout&)> layout;  // stored tensors
    std::function<void(std::vector<ComponentFolderWriter::Shard>&)> shards;  // the shard files, not the index
    std::function<void(nlohmann::json&)> index;
  };

  // The component's layout in shards of about 1 GiB, mutated, written sparse; the inspection error.
  std::string inspectError(Component component, const Mutation& m = {}) {
    fs::remove_all(model_);
    const auto c = componentOf(component, production);
    Layout stored = c.layout;
    if (m.layout) m.layout(stored);
    auto shards = ComponentFolderWriter::plan(stored, int64_t{1} << 30,
                                              {{"quantization_level", "4"}, {"mflux_version", "0.9.0"}});
    const fs::path folder = model_ / c.folder;
    ComponentFolderWriter::writeIndex(folder, shards, {{"quantization_level", "4"}});
    if (m.shards) m.shards(shards);
    if (m.index) {
      nlohmann::json index = nlohmann::json::parse(std::ifstream(folder / QuantizedComponentFolder::indexFileName));
      m.index(index);
      std::ofstream(folder / QuantizedComponentFolder::indexFileName, std::ios::trunc) << index.dump();
    }
    ComponentFolderWriter::writeShards(folder, shards, nullptr);
    try {
      inspectComponent(model_, component, production);
    } catch (const WeightLoadError& e) {
      return e.what();
    }
    return "(inspected)";
  }

  fs::path model_;
};

TEST_F(FullSizeFolder, ValidFoldersInspectWithTheirCounts) {
  struct Case {
    Component component;
    int64_t tensors, linears;
  } cases[] = {{Component::transformer, 1073, 276}, {Component::vae, 260, 8}, {Component::textEncoder, 905, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(inspectError(c.component), "(inspected)");
    const auto [inspection, shards] = inspectComponent(model_, c.component, production);
    EXPECT_EQ(inspection.tensorCount, c.tensors);
    if (c.component != Component::textEncoder) {
      EXPECT_EQ(inspection.quantizedLinearCount, c.linears);
      EXPECT_EQ(inspection.mfluxVersion, "0.9.0");
    }
    EXPECT_EQ(inspection.bits, 4);
    EXPECT_EQ(inspection.groupSize, 64);
    EXPECT_EQ(inspection.quantizationLevel, "4");
    int64_t sum = 0;
    for (const auto& [file, count] : inspection.shards) sum += count;
    EXPECT_EQ(sum, c.tensors);
    EXPECT_EQ(shards.size(), inspection.shards.size());
  }
  // The transformer's 3.5 GB of 4-bit weights take several 1 GiB shards.
  EXPECT_GT(inspectComponent(model_, Component::textEncoder, production).second.size(), 1u);
}

TEST_F(FullSizeFolder, EachMutationFailsWithItsMessage) {
  auto retype = [](const std::string& name, TensorSpec spec) {
    return [name, spec](Layout& l) { l[name] = spec; };
  };
  auto remove = [](std::vector<std::string> names) {
    return [names](Layout& l) {
      for (const auto& n : names) l.erase(n);
    };
  };
  auto add = [](const std::string& name, TensorSpec spec) { return [name, spec](Layout& l) { l[name] = spec; }; };
  struct Case {
    const char* what;
    Component component;
    Mutation mutation;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dtype", Component::vae, {retype("decoder.mid_block.attentions.0.group_norm.weight", {"F32", {512}}), {}, {}},
       "vae decoder.mid_block.attentions.0.group_norm.weight: stored F32 [512], expected BF16 [512]"},
      {"shape", Component::transformer, {retype("x_pad_token", {"BF16", {3840}}), {}, {}},
       "transformer x_pad_token: stored BF16 [3840], expected BF16 [1, 3840]"},
      {"8-bit codes", Component::transformer, {retype("t_embedder.linear1.weight", {"U32", {1024, 64}}), {}, {}},
       "transformer t_embedder.linear1.weight: stored U32 [1024, 64], expected U32 [1024, 32]"},
      {"8-bit VAE projection", Component::vae,
       {retype("decoder.mid_block.attentions.0.to_q.weight", {"U32", {512, 128}}), {}, {}},
       "vae decoder.mid_block.attentions.0.to_q.weight: stored U32 [512, 128], expected U32 [512, 64]"},
      {"missing name", Component::transformer, {remove({"layers.29.adaLN_modulation.0.bias"}), {}, {}},
       "transformer: index tensor names differ from the Z-Image layout; missing [\"layers.29.adaLN_modulation.0.bias\"], "
       "unexpected []"},
      {"context refiner with modulation", Component::transformer,
       {[](Layout& l) {
          for (const char* s : {".weight", ".scales", ".biases", ".bias"}) {
            l[std::string("context_refiner.0.adaLN_modulation.0") + s] = {"BF16", {1}};
          }
        },
        {}, {}},
       "transformer: index tensor names differ from the Z-Image layout; missing [], unexpected "
       "[\"context_refiner.0.adaLN_modulation.0.bias\", \"context_refiner.0.adaLN_modulation.0.biases\", "
       "\"context_refiner.0.adaLN_modulation.0.scales\", \"context_refiner.0.adaLN_modulation.0.weight\"]"},
      {"missing shortcut", Component::vae,
       {remove({"decoder.up_blocks.2.resnets.0.conv_shortcut.weight", "decoder.up_blocks.2.resnets.0.conv_shortcut.bias"}),
        {}, {}},
       "vae: index tensor names differ from the Z-Image VAE layout; missing "
       "[\"decoder.up_blocks.2.resnets.0.conv_shortcut.bias\", \"decoder.up_blocks.2.resnets.0.conv_shortcut.weight\"], "
       "unexpected []"},
      {"extra shortcut", Component::vae,
       {add("decoder.up_blocks.1.resnets.0.conv_shortcut.weight", {"BF16", {512, 1, 1, 512}}), {}, {}},
       "vae: index tensor names differ from the Z-Image VAE layout; missing [], unexpected "
       "[\"decoder.up_blocks.1.resnets.0.conv_shortcut.weight\"]"},
      {"index level", Component::transformer,
       {{}, {}, [](nlohmann::json& i) { i["metadata"]["quantization_level"] = "8"; }},
       "transformer: index quantization_level 8, expected 4"},
      {"index level missing", Component::vae, {{}, {}, [](nlohmann::json& i) { i["metadata"].erase("quantization_level"); }},
       "vae: index quantization_level nil, expected 4"},
      {"index level as a number", Component::vae, {{}, {}, [](nlohmann::json& i) { i["metadata"]["quantization_level"] = 4; }},
       "vae: unreadable model.safetensors.index.json"},
      {"shard level", Component::transformer,
       {{}, [](auto& shards) { shards[1].metadata.erase("quantization_level"); }, {}},
       "transformer: model-00002-of-00004.safetensors metadata quantization_level nil"},
      {"versions disagree", Component::transformer,
       {{}, [](auto& shards) { shards[2].metadata["mflux_version"] = "0.10.1"; }, {}},
       "transformer: shards disagree on mflux_version (0.9.0 vs 0.10.1)"},
      {"shard assignment", Component::transformer,
       {{},
        [](auto& shards) {
          // A tensor that the index keeps in shard 1 lies in shard 3: the first of the two fails.
          shards[2].tensors.push_back(shards[0].tensors.back());
          shards[0].tensors.pop_back();
        },
        {}},
       "transformer: model-00001-of-00004.safetensors tensors do not match the index assignment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspectError(c.component, c.mutation), c.message) << c.what;
  }
}

}  // namespace
}  // namespace lumagen::zimage
