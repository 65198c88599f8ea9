// The converter's fixed tables and texts: plans against the loaders' layouts, shard splits, header
// and index bytes, the tokenizer rewrite and the progress records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "LocalWorker/klein/convert/klein_conversion_error.h"
#include "LocalWorker/klein/convert/klein_conversion_progress.h"
#include "LocalWorker/klein/convert/klein_convert_plan.h"
#include "LocalWorker/klein/convert/klein_converter.h"
#include "LocalWorker/klein/convert/klein_release_writer.h"
#include "LocalWorker/klein/convert/klein_shard_layout.h"
#include "LocalWorker/klein/convert/klein_source_file.h"
#include "LocalWorker/klein/convert/klein_tokenizer_rewrite.h"
#include "LocalWorker/klein/klein_component_weights.h"
#include "LocalWorker/klein/klein_layout.h"
#include "LocalWorker/model-core/safetensors_header.h"

namespace lumagen {
namespace {

// Keys a plan's outputs by name for comparison with a loader's table. The map drops the plan's
// order, and it would also hide a repeated name, so the result of emplace is checked.
std::map<std::string, TensorSpec> outputs(const KleinComponentPlan& plan) {
  std::map<std::string, TensorSpec> out;
  for (const auto& t : plan.tensors) EXPECT_TRUE(out.emplace(t.name, TensorSpec{t.dtype, t.shape}).second) << t.name;
  return out;
}

// Counts tensors per shard, not bytes, because the loaders' shard pins are tensor counts.
std::vector<size_t> shardSizes(const KleinConverter::ComponentLayout& layout) {
  std::vector<size_t> sizes;
  for (const auto& shard : layout.shards) sizes.push_back(shard.entries.size());
  return sizes;
}

// Runs f and returns the case of the KleinConversionError it throws, with the message copied to
// text when asked. An exception of another type passes through and fails the test in gtest. When
// nothing is thrown, the failure is recorded and the returned case is a mere filler, with text
// left as it was.
KleinConversionError::Case caseOf(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const KleinConversionError& e) {
    if (text) *text = e.what();
    return e.errorCase();
  }
  ADD_FAILURE() << "no KleinConversionError";
  return KleinConversionError::Case::cancelled;
}

// Compares each plan's names, dtypes and shapes with the table of the matching loader, so a tensor
// added, lost or reshaped on one side alone shows up here.
TEST(KleinConvertPlan, PlansProduceExactlyTheTensorsTheLoadersExpect) {
  const std::vector<KleinArchitecture> architectures = {KleinArchitecture::production(KleinVariant::klein9B),
                                                        KleinArchitecture::production(KleinVariant::klein4B),
                                                        KleinArchitecture::tiny()};
  for (const auto& a : architectures) {
    SCOPED_TRACE(a.name + " " + std::to_string(a.textEncoder.hiddenSize));
    const auto plans = KleinComponentPlan::plans(a);
    // An ASSERT, because the lines below index three plans and must not run on fewer.
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].folder, "vae");
    EXPECT_EQ(plans[1].folder, "transformer");
    EXPECT_EQ(plans[2].folder, "text_encoder");
    EXPECT_EQ(outputs(plans[0]), KleinVAELayout::tensors(a.vae));
    EXPECT_EQ(outputs(plans[1]), KleinTransformerTables::expectedTensors(a.transformer));
    EXPECT_EQ(outputs(plans[2]), a.textEncoder.expectedTensors());
    // Every recipe reads a recorded source of the output's size.
    for (const auto& plan : plans)
      for (const auto& t : plan.tensors) {
        // A constant carries its bytes in the recipe and has no source to look up, so its length
        // is checked directly.
        if (t.recipe.kind == KleinTensorRecipe::Kind::constant) {
          EXPECT_EQ(static_cast<int64_t>(t.recipe.bytes.size()), t.byteCount()) << t.name;
          continue;
        }
        ASSERT_TRUE(plan.sources.count(t.recipe.source)) << t.name;
        // Starting at 1 makes an empty shape count as one element, a scalar.
        int64_t elements = 1;
        for (int64_t d : plan.sources.at(t.recipe.source)) elements *= d;
        // The remaining recipes keep the element count at two bytes each: a source of shape {3}
        // must give 6 output bytes. Quantized outputs have sizes of their own and are left out.
        if (t.recipe.kind != KleinTensorRecipe::Kind::quantized) {
          EXPECT_EQ(elements * 2, t.byteCount()) << t.name;
        }
      }
  }
}

TEST(KleinConvertPlan, ReleasedPlansHaveTheirCountsAndRenames) {
  const auto nine = KleinComponentPlan::plans(KleinArchitecture::production(KleinVariant::klein9B));
  const auto four = KleinComponentPlan::plans(KleinArchitecture::production(KleinVariant::klein4B));
  // Each row is a plan, its output count and its source count. A quantized source feeds a weight,
  // a scales and a biases output, which is why the first number is larger.
  const std::vector<std::tuple<const KleinComponentPlan*, size_t, size_t>> counts = {
      {&nine[0], 266, 250}, {&nine[1], 539, 233}, {&nine[2], 905, 398}, {&four[0], 266, 250}, {&four[1], 387, 169}, {&four[2], 905, 398}};
  for (const auto& [plan, tensors, sources] : counts) {
    EXPECT_EQ(plan->tensors.size(), tensors) << plan->folder;
    EXPECT_EQ(plan->sources.size(), sources) << plan->folder;
  }
  // Finds a recipe by output name. An unknown name records a failure and returns a default recipe,
  // so the test goes on to the other names.
  const auto recipeOf = [](const KleinComponentPlan& p, const std::string& name) {
    for (const auto& t : p.tensors)
      if (t.name == name) return t.recipe;
    ADD_FAILURE() << name;
    return KleinTensorRecipe{};
  };
  using P = KleinTensorRecipe::Part;
  // These samples cover the renames: the output drops the ".0" after to_out, the
  // "timestep_embedder" level and the leading "model.", while the recipe keeps the release's name
  // as its source. A convolution weight such as encoder.conv_in.weight keeps its name but needs
  // the transposing recipe, not a plain copy.
  EXPECT_EQ(recipeOf(nine[1], "transformer_blocks.3.attn.to_out.scales"),
            KleinTensorRecipe::quantized("transformer_blocks.3.attn.to_out.0.weight", P::scales));
  EXPECT_EQ(recipeOf(nine[1], "time_guidance_embed.linear_1.weight"),
            KleinTensorRecipe::quantized("time_guidance_embed.timestep_embedder.linear_1.weight", P::weight));
  EXPECT_EQ(recipeOf(nine[0], "decoder.mid_block.attentions.0.to_out.bias"),
            KleinTensorRecipe::copy("decoder.mid_block.attentions.0.to_out.0.bias"));
  EXPECT_EQ(recipeOf(nine[0], "encoder.conv_in.weight"), KleinTensorRecipe::transposedConv("encoder.conv_in.weight"));
  EXPECT_EQ(recipeOf(nine[2], "layers.35.mlp.down_proj.biases"),
            KleinTensorRecipe::quantized("model.layers.35.mlp.down_proj.weight", P::biases));
  // Tensors the release holds but the outputs do without are still recorded with dtype and shape;
  // the empty shape is a scalar.
  EXPECT_EQ(nine[0].droppedSources.at("bn.num_batches_tracked"), (TensorSpec{"I64", {}}));
  EXPECT_EQ(nine[2].droppedSources.at("lm_head.weight"), (TensorSpec{"BF16", {151936, 4096}}));
  // Collected in plan order, so the comparison fixes the order, encoder before decoder, as well as
  // the names.
  std::vector<std::string> shortcuts;
  for (const auto& t : nine[0].tensors)
    if (t.name.find("conv_shortcut.weight") != std::string::npos) shortcuts.push_back(t.name);
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"encoder.down_blocks.1.resnets.0.conv_shortcut.weight",
                                                 "encoder.down_blocks.2.resnets.0.conv_shortcut.weight",
                                                 "decoder.up_blocks.2.resnets.0.conv_shortcut.weight",
                                                 "decoder.up_blocks.3.resnets.0.conv_shortcut.weight"}));
}

TEST(KleinConvertPlan, RotaryTableIsTheReleasedOneAtHeadSize128) {
  // A head size of 128 gives 64 frequencies of 4 bytes each, 256 bytes. Entry i is 1 /
  // 1e6^(2i/128): entry 0 is exactly 1.0 and entry 1 is about 0.806. The words are compared as
  // bits, so even a difference in the last bit of rounding fails.
  const auto bytes = KleinComponentPlan::rotaryInverseFrequencies(TextEncoderLayout::qwen3_8B);
  ASSERT_EQ(bytes.size(), 256u);
  // memcpy reads the float's bits from the byte buffer without needing an aligned pointer or a
  // type-punning cast.
  const auto word = [&](size_t i) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + 4 * i, 4);
    return w;
  };
  EXPECT_EQ(word(0), 0x3F800000u);
  EXPECT_EQ(word(1), 0x3F4E4BADu);
  EXPECT_EQ(word(63), 0x35A68E4Bu);
  const auto tiny = KleinComponentPlan::rotaryInverseFrequencies(KleinArchitecture::tiny().textEncoder);
  // 32 bytes are 8 floats, so the head size is 16; the last entry has index 7, starts at byte 28
  // and has the exponent 2 * 7 / 16.
  ASSERT_EQ(tiny.size(), 32u);
  float last;
  std::memcpy(&last, tiny.data() + 28, 4);
  EXPECT_FLOAT_EQ(last, static_cast<float>(1.0 / std::pow(1e6, 14.0 / 16.0)));
}

TEST(KleinShardSplit, NewShardOnlyWhenTheLimitWouldBePassed) {
  using Groups = std::vector<std::vector<size_t>>;
  const std::vector<std::pair<std::vector<int64_t>, Groups>> cases = {
      {{4, 6}, {{0, 1}}},          // exactly the limit stays one shard
      {{4, 7}, {{0}, {1}}},        // one byte more moves the last tensor
      {{11}, {{0}}},               // an oversized first tensor opens the first shard
      {{1, 11, 1}, {{0}, {1}, {2}}},
      {{}, {}},
  };
  // The limit here is 10. In {1, 11, 1} the second tensor would bring the shard to 12 and the
  // third would bring the next one to 12 again, so each gets its own shard. No tensors give no
  // shard, not one empty shard.
  for (const auto& [counts, groups] : cases) EXPECT_EQ(KleinComponentPlan::shardGroups(counts, 10), groups);
}

TEST(KleinShardSplit, ReleasedComponentsSplitAsTheLoadersPinThem) {
  const auto nine = KleinConverter::makeComponentLayouts(KleinComponentPlan::plans(KleinArchitecture::production(KleinVariant::klein9B)),
                                                         KleinVariant::klein9B);
  const auto four = KleinConverter::makeComponentLayouts(KleinComponentPlan::plans(KleinArchitecture::production(KleinVariant::klein4B)),
                                                         KleinVariant::klein4B);
  // The counts of a component add up to its plan's outputs, for instance 341 + 136 + 62 = 539 and
  // 422 + 483 = 905. A change in tensor order, size or limit can move a boundary and break the
  // agreement with the loaders.
  EXPECT_EQ(shardSizes(nine[0]), (std::vector<size_t>{266}));
  EXPECT_EQ(shardSizes(nine[1]), (std::vector<size_t>{341, 136, 62}));
  EXPECT_EQ(shardSizes(nine[2]), (std::vector<size_t>{422, 483}));
  EXPECT_EQ(shardSizes(four[1]), (std::vector<size_t>{375, 12}));
  EXPECT_EQ(shardSizes(four[2]), (std::vector<size_t>{850, 55}));
  for (const auto& [layouts, variant] : {std::pair{&nine, KleinVariant::klein9B}, std::pair{&four, KleinVariant::klein4B}}) {
    // Rebuilds the loader's pin table from the layout, taking the shard's position as its file
    // name, so a missing or extra shard fails as well as a wrong count.
    std::map<std::string, int64_t> pins;
    for (size_t n = 0; n < (*layouts)[1].shards.size(); ++n)
      pins[std::to_string(n) + ".safetensors"] = static_cast<int64_t>((*layouts)[1].shards[n].entries.size());
    EXPECT_EQ(pins, variant.transformerShards());
    EXPECT_EQ(KleinVAEWeights::pinnedShards().at("0.safetensors"), static_cast<int64_t>((*layouts)[0].shards[0].entries.size()));
  }
  // Every released shard header parses, its ranges tile the data section, and it opens with the metadata.
  for (const auto& layout : nine)
    for (const auto& shard : layout.shards) {
      // The first 8 bytes are the length prefix; the JSON text starts after them.
      const std::string header(shard.headerBytes.begin() + 8, shard.headerBytes.end());
      // rfind with position 0 tests for a prefix. The metadata comes first here because header
      // keys are in byte order and '_' sorts before the lower-case letters that tensor names start
      // with.
      EXPECT_EQ(header.rfind("{\"__metadata__\":{\"mflux_version\":\"0.20.0\",\"quantization_level\":\"4\"},", 0), 0u);
      // headerBytes includes the length prefix, so the difference is the size of the data section
      // alone, which is what the parser checks the ranges against.
      const auto parsed = SafetensorsHeader::parse(header, shard.fileByteCount - static_cast<int64_t>(shard.headerBytes.size()), "x");
      EXPECT_EQ(parsed.entries.size(), shard.entries.size());
      // The limit applies to the tensor data; the header comes on top of it.
      EXPECT_LE(shard.fileByteCount - static_cast<int64_t>(shard.headerBytes.size()), KleinConverter::shardDataLimit);
    }
}

TEST(KleinShardLayout, HeaderBytesAreExact) {
  // Data follows the order given, while the header's keys are sorted by byte. b.weight takes 2 * 4
  // = 8 bytes at 0, the scalar Zeta 4 bytes up to 12, and a.bias 3 * 2 = 6 bytes up to 18, yet
  // Zeta is listed first because upper case sorts before '_' and lower case. The metadata keys are
  // sorted too.
  const auto layout = KleinShardLayout::make({{"b.weight", "U32", {2, 1}, KleinTensorRecipe::copy("s")},
                                              {"a.bias", "BF16", {3}, KleinTensorRecipe::copy("t")},
                                              {"Zeta", "F32", {}, KleinTensorRecipe::copy("u")}},
                                             {{"quantization_level", "4"}, {"mflux_version", "0.20.0"}});
  const std::string expected =
      "{\"Zeta\":{\"data_offsets\":[8,12],\"dtype\":\"F32\",\"shape\":[]},"
      "\"__metadata__\":{\"mflux_version\":\"0.20.0\",\"quantization_level\":\"4\"},"
      "\"a.bias\":{\"data_offsets\":[12,18],\"dtype\":\"BF16\",\"shape\":[3]},"
      "\"b.weight\":{\"data_offsets\":[0,8],\"dtype\":\"U32\",\"shape\":[2,1]}}";
  ASSERT_EQ(layout.headerBytes.size(), 8 + expected.size());
  EXPECT_EQ(std::string(layout.headerBytes.begin() + 8, layout.headerBytes.end()), expected);
  uint64_t n = 0;
  // The prefix is little-endian, so the bytes are taken from the highest, index 7, down to 0; this
  // does not depend on the machine's byte order.
  for (int b = 7; b >= 0; --b) n = (n << 8) | layout.headerBytes[static_cast<size_t>(b)];
  EXPECT_EQ(n, expected.size());
  // The file is the 8-byte prefix, the header text and 18 bytes of data, with no padding between
  // them.
  EXPECT_EQ(layout.fileByteCount, static_cast<int64_t>(8 + expected.size() + 18));
  // A repeated name would give two entries under one JSON key, so make refuses it.
  EXPECT_THROW(KleinShardLayout::make({{"a", "BF16", {1}, {}}, {"a", "BF16", {1}, {}}}, {{"k", "v"}}), KleinConversionError);
}

TEST(KleinShardLayout, IndexTextIsExact) {
  // Unlike the shard header, the index keeps the order it is given, in the metadata and in the
  // weight map: weight, scales, biases stay as passed. The text ends at the brace, without a
  // newline.
  EXPECT_EQ(KleinShardLayout::indexJSON({{"quantization_level", "4"}, {"mflux_version", "0.19.0"}},
                                        {{"proj_out.weight", "0.safetensors"},
                                         {"proj_out.scales", "0.safetensors"},
                                         {"proj_out.biases", "0.safetensors"}}),
            "{\n  \"metadata\": {\n    \"quantization_level\": \"4\",\n    \"mflux_version\": \"0.19.0\"\n  },\n"
            "  \"weight_map\": {\n    \"proj_out.weight\": \"0.safetensors\",\n    \"proj_out.scales\": \"0.safetensors\",\n"
            "    \"proj_out.biases\": \"0.safetensors\"\n  }\n}");
  // Empty maps are written as {} on one line, not as an opened and closed block.
  EXPECT_EQ(KleinShardLayout::indexJSON({}, {}), "{\n  \"metadata\": {},\n  \"weight_map\": {}\n}");
}

TEST(KleinShardLayout, StringsAreQuotedByTheEscapeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain/name", "\"plain/name\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(KleinShardLayout::quotedJSONString(text), quoted);
}

TEST(KleinConverterSize, PredictionNeedsPinnedSizes) {
  std::string text;
  // A variant without a pinned release is refused before any size is added up.
  EXPECT_EQ(caseOf([] { KleinConverter::outputByteCount(KleinVariant::klein4B); }, &text),
            KleinConversionError::Case::unsupportedVariant);
  EXPECT_EQ(text, "unsupported FLUX.2 Klein variant: FLUX.2 Klein 4B: no conversion pins");
  // The built-in release's tokenizer sizes are not known: no guess.
  EXPECT_EQ(caseOf([] { KleinConverter::outputByteCount(KleinVariant::klein9B); }, &text), KleinConversionError::Case::io);
  EXPECT_NE(text.find("tokenizer/tokenizer.json"), std::string::npos);
  auto release = KleinOfficialRelease::klein9B();
  // With every size set to 1000, the tokenizer part is 1000 - 4 for tokenizer.json, 1000 for the
  // chat template copied as it is, and 376 for the fixed configuration. The source weight sizes do
  // not enter the sum; the shards and index texts come from the layouts.
  for (auto& f : release.requiredFiles) f.byteCount = 1000;
  const auto layouts = KleinConverter::makeComponentLayouts(KleinComponentPlan::plans(release.architecture), release.variant);
  int64_t expected = 1000 - 4 + 1000 + 376;
  for (const auto& l : layouts) {
    expected += static_cast<int64_t>(l.index.size());
    for (const auto& s : l.shards) expected += s.fileByteCount;
  }
  EXPECT_EQ(KleinConverter::outputByteCount(release), expected);
}

TEST(KleinOfficialRelease, WeightFilesAreTheSevenRequiredShards) {
  // The order is checked along with the names: transformer, text encoder, then VAE.
  const auto files = KleinOfficialRelease::klein9B().weightFiles();
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"transformer/diffusion_pytorch_model-00001-of-00002.safetensors",
                                             "transformer/diffusion_pytorch_model-00002-of-00002.safetensors",
                                             "text_encoder/model-00001-of-00004.safetensors",
                                             "text_encoder/model-00002-of-00004.safetensors",
                                             "text_encoder/model-00003-of-00004.safetensors",
                                             "text_encoder/model-00004-of-00004.safetensors",
                                             "vae/diffusion_pytorch_model.safetensors"}));
  EXPECT_EQ(KleinOfficialRelease::klein9B().repository.size(), 33u);
  // No record exists for the 4B variant, which is why its size prediction throws above.
  EXPECT_FALSE(KleinOfficialRelease::pinned(KleinVariant::klein4B));
}

TEST(KleinTokenizerRewrite, EditsBothBlocksOrRefuses) {
  const std::string official = KleinReleaseWriter::officialTokenizerJSON();
  const std::string converted = KleinTokenizerRewrite::applyRewrites(official);
  EXPECT_EQ(converted, KleinReleaseWriter::convertedTokenizerJSON());
  // The size prediction relies on this constant instead of running the edit, so the two have to
  // agree.
  EXPECT_EQ(static_cast<int64_t>(converted.size()) - static_cast<int64_t>(official.size()), KleinTokenizerRewrite::sizeChange);

  std::string crlf;
  // The patterns span several lines joined by a bare '\n', so a text with "\r\n" line endings
  // matches none of them.
  for (char c : official) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string first = KleinTokenizerRewrite::rewrites()[0].first;
  // A second conversion finds no first block, since its trim_offsets is already true. The doubled
  // block is refused before anything is replaced, because there would be no telling which one to
  // edit.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {converted, "found 0"}, {crlf, "found 0"}, {first + "\n" + first, "found 2"}};
  for (const auto& [text, count] : refused) {
    std::string message;
    EXPECT_EQ(caseOf([&] { KleinTokenizerRewrite::applyRewrites(text); }, &message), KleinConversionError::Case::invalidFile);
    EXPECT_EQ(message, "tokenizer/tokenizer.json: expected one ByteLevel block to update, " + count);
  }
  std::string message;
  // The official text passes both edits, so the error can come from the digest comparison alone;
  // the pin is not empty and therefore is compared.
  EXPECT_EQ(caseOf([&] { KleinTokenizerRewrite::rewrittenTokenizerJSON(official, {{"tokenizer.json", std::string(64, 'a')}}); },
                   &message),
            KleinConversionError::Case::hashMismatch);
  // The test compares the message up to the digests and leaves those out.
  EXPECT_EQ(message.rfind("tokenizer/tokenizer.json (converted) differs from the official release (SHA-256 ", 0), 0u);
  // A match is skipped whole, so "aa" is found at 0 and 2 but not at 1.
  EXPECT_EQ(KleinTokenizerRewrite::occurrences("aa", "aaaa"), (std::vector<size_t>{0, 2}));
  EXPECT_TRUE(KleinTokenizerRewrite::occurrences("", "aaaa").empty());
  EXPECT_TRUE(KleinTokenizerRewrite::occurrences("aaaaa", "aaaa").empty());
  // Exact lengths catch a changed indent or line in a block, which would stop it from matching the
  // release's text.
  EXPECT_EQ(KleinTokenizerRewrite::rewrites()[0].first.size(), 148u);
  EXPECT_EQ(KleinTokenizerRewrite::rewrites()[0].second.size(), 147u);
  EXPECT_EQ(KleinTokenizerRewrite::rewrites()[1].first.size(), 125u);
  EXPECT_EQ(KleinTokenizerRewrite::rewrites()[1].second.size(), 122u);
  EXPECT_EQ(KleinTokenizerRewrite::tokenizerConfigJSON().size(), 376u);
  EXPECT_EQ(KleinTokenizerRewrite::tokenizerConfigJSON().back(), '\n');
}

TEST(KleinConversionProgress, ReportsAreThrottledAndEndAtTheTotal) {
  struct Case {
    int64_t total;
    std::vector<int64_t> steps;
    std::vector<int64_t> reported;
  };
  // In the second case the running totals are 3, 4, 8 and 5000. The first report comes at 4, one
  // byte short of a full step; 8 is just 4 bytes further and stays silent; 5000 is the total.
  const std::vector<Case> cases = {
      {10, {3, 3, 4}, {3, 6, 10}},                    // below 1000: every advance
      {5000, {3, 1, 4, 4992}, {4, 5000}},             // a step of 5 bytes; the total always reported
  };
  for (const auto& c : cases) {
    std::vector<int64_t> seen;
    KleinProgressReporter reporter(c.total, [&](const KleinConversionProgress& p) {
      EXPECT_EQ(p.totalBytes, c.total);
      seen.push_back(p.completedBytes);
    });
    for (int64_t s : c.steps) reporter.advance(s);
    EXPECT_EQ(seen, c.reported) << c.total;
  }
  // Without a callback the reporter still counts.
  KleinProgressReporter silent(10, {});
  silent.advance(10);
  EXPECT_EQ(silent.completed(), 10);
  // A total of zero gives 0.0 instead of a division by zero, and the fraction is not capped at 1:
  // 3 of 2 bytes is 1.5.
  EXPECT_EQ((KleinConversionProgress{5, 0}.fraction()), 0.0);
  EXPECT_EQ((KleinConversionProgress{3, 2}.fraction()), 1.5);
}

TEST(KleinConversionProgress, FirstRecordedErrorWins) {
  KleinFirstError box;
  std::thread a([&] { box.record(std::make_exception_ptr(KleinConversionError::io("first"))); });
  // Joining before the second thread starts fixes the order of the two records, so the expected
  // winner is certain.
  a.join();
  std::thread b([&] { box.record(std::make_exception_ptr(KleinConversionError::cancelled())); });
  b.join();
  try {
    // rethrow_exception needs a non-null pointer; both threads have finished by now, so an error
    // has been recorded.
    std::rethrow_exception(box.stored());
  } catch (const KleinConversionError& e) {
    EXPECT_EQ(std::string(e.what()), "I/O error: first");
  }
}

}  // namespace
}  // namespace lumagen

namespace lumagen {
namespace {

TEST(KleinSourceFile, ReadsRangesOfARealFileAndRefusesBrokenOnes) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("klein-source-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "a.safetensors";
  // b takes 3 * 2 = 6 bytes and a takes 4 * 2 = 8. They are laid out in the order given, not by
  // name, so b opens the data section and a ends the file.
  KleinReleaseWriter::writeSafetensors(file, {{"b", "BF16", {3}}, {"a", "BF16", {2, 2}}}, 1);
  {
    KleinSourceFile source(file);
    const auto b = source.byteRange("b");
    const auto a = source.byteRange("a");
    ASSERT_TRUE(a && b);
    // Ranges are absolute positions in the file, not offsets into the data section.
    EXPECT_EQ(b->begin, source.dataOffset());
    EXPECT_EQ(b->end - b->begin, 6);
    EXPECT_EQ(a->end, source.byteCount());
    // An unknown tensor name gives an empty result, not an exception.
    EXPECT_FALSE(source.byteRange("c"));
    uint16_t values[4];
    source.read(a->begin, values, 8);
    EXPECT_NO_THROW(source.releasePages(a->begin, a->end));
    // a is the last tensor, so 10 bytes from its start reach 2 bytes past the end of the file.
    EXPECT_THROW(source.read(a->begin, values, 10), KleinConversionError);
    // Shrunk while open: the read fails, nothing is mapped that could fault.
    std::filesystem::resize_file(file, static_cast<uintmax_t>(a->begin + 2));
    try {
      source.read(a->begin, values, 8);
      ADD_FAILURE() << "read past the new end";
    } catch (const KleinConversionError& e) {
      // The message names the length the file has now, not the one it had when it was opened,
      // along with the byte the read had to reach.
      EXPECT_EQ(std::string(e.what()), "I/O error: cannot read a.safetensors: the file ends at byte " + std::to_string(a->begin + 2) +
                                           ", before byte " + std::to_string(a->begin + 8) + " (it changed while it was converted)");
    }
  }
  // The eight digits are taken as the header length, a huge number with no header behind it. The
  // temporary stream closes at the end of the statement, so the bytes are in the file before it is
  // opened below. The error is the header parser's own type, not a KleinConversionError.
  std::ofstream(folder / "short.safetensors") << "12345678";
  EXPECT_THROW(KleinSourceFile(folder / "short.safetensors"), SafetensorsError);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumagen
