// Whole conversions of a tiny release: the result loads through the klein loaders and holds exactly the
// converted source tensors; every fault ends with its error and leaves nothing behind.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <thread>

#include "LocalWorker/klein/convert/klein_source_snapshot.h"
#include "LocalWorker/klein/convert/klein_tokenizer_rewrite.h"
#include "LocalWorker/klein/convert/tests/klein_convert_fixture.h"
#include "LocalWorker/klein/klein_component_weights.h"
#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"
#include "LocalWorker/model-core/tensor/safetensors_file.h"

namespace fs = std::filesystem;

namespace lumagen {
namespace {

using Case = KleinConversionError::Case;

// Sums regular files only, at every depth, so folder entries add nothing. The cast to signed
// matches the int64_t byte counts that the converter reports.
int64_t bytesUnder(const fs::path& folder) {
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
  return total;
}

// Returns the raw 16-bit patterns, which compares values exactly where a float comparison would
// treat 0.0 and -0.0 as equal. The tensor's elements must be two bytes wide, as the copy takes
// numel * 2 bytes. contiguous() comes first because a permuted or sliced view does not keep its
// values in index order in memory.
std::vector<uint16_t> bits(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  std::vector<uint16_t> out(static_cast<size_t>(c.numel()));
  std::memcpy(out.data(), c.data_ptr(), out.size() * 2);
  return out;
}

// Reads in binary mode so that the shards' bytes arrive unaltered. A file that cannot be opened
// gives an empty string, not an error.
std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KleinConversion : public KleinConversionFixture {};

// Plants groups with known answers in the source, converts once, then checks the result from
// several sides: byte counts, progress, the loaders, hand-worked words, every recipe against the
// source tensors, and the exact text of the index and header.
TEST_F(KleinConversion, TinyReleaseConvertsToAFolderTheLoadersAccept) {
  // The worked group of the 4-bit format as the first group of a matrix: (i - 32) / 32.
  std::vector<uint16_t> ramp;
  // Gives -1.0 up to 0.96875 in steps of 1/32. Each value fits bfloat16 exactly, so the expected
  // codes below carry no rounding from the input.
  for (int i = 0; i < 64; ++i) ramp.push_back(KleinQ4Quantizer::bfloat16Bits(static_cast<float>(i - 32) / 32.0f));
  // The position counts values, not bytes, so a multiple of columns is the start of a row. patch
  // also has to keep the pinned digests in release_ in step with the changed file, since a
  // conversion refuses a weight file whose digest differs.
  patch("proj_out.weight", 0, ramp);
  // The constant groups of the format at the start of rows 1 to 3 (256 inputs: four groups a row).
  const int64_t columns = 128 * architecture().transformer.heads;
  patch("proj_out.weight", columns, std::vector<uint16_t>(64, 0x0000));
  patch("proj_out.weight", 2 * columns, std::vector<uint16_t>(64, KleinQ4Quantizer::bfloat16Bits(-2.0f)));
  patch("proj_out.weight", 3 * columns, std::vector<uint16_t>(64, KleinQ4Quantizer::bfloat16Bits(3.0f)));

  std::vector<KleinConversionProgress> reports;
  auto o = options();
  o.progress = [&](const KleinConversionProgress& p) { reports.push_back(p); };
  const auto result = KleinConverter::convert(source(), output(), o);

  // The size worked out from the release alone must equal both the size the conversion reports and
  // the bytes found on disk. The free-space check relies on that forecast being exact.
  EXPECT_EQ(result.outputByteCount, KleinConverter::outputByteCount(release_));
  EXPECT_EQ(result.outputByteCount, bytesUnder(output()));
  EXPECT_EQ(result.outputDirectory, output());
  EXPECT_EQ(result.sourceRepository, release_.repository);
  // Called without arguments, the listing includes the output folder itself, so a lone "klein"
  // means that no temporary folder stayed behind.
  EXPECT_EQ(entriesBesideOutput(), (std::vector<std::string>{"klein"}));
  ASSERT_FALSE(reports.empty());
  // Progress is counted in source weight bytes, not output bytes, and the last report must reach
  // the total. The strict comparison in the loop also rules out repeated reports.
  EXPECT_EQ(reports.back(), (KleinConversionProgress{release_.weightByteCount(), release_.weightByteCount()}));
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1].completedBytes, reports[i].completedBytes);

  const auto a = architecture();
  const auto transformer = KleinTransformerWeights::load(output(), KleinVariant::klein9B, a.transformerShards, a.transformer);
  const auto text = KleinTextWeights::load(output(), KleinVariant::klein9B, a.textEncoder);
  const auto vae = KleinVAEWeights::load(output(), KleinVariant::klein9B, KleinVAEWeights::pinnedShards(), a.vae);
  EXPECT_NO_THROW(QwenTokenizer(output(), release_.convertedTokenizerPins, "tiny"));

  // The worked group, bit for bit.
  const auto words = transformer.tensor("proj_out.weight");
  // With scale 0.125 and bias -1, value i gets the code i / 4, rounded. The first eight are 0,
  // 0.25, 0.5, 0.75, 1, 1.25, 1.5 and 1.75, giving 0 0 1 1 1 1 2 2. The first code sits in the
  // lowest four bits, so the word reads 0x22111100.
  EXPECT_EQ(static_cast<uint32_t>(words[0][0].item<int32_t>()), 0x22111100u);
  // Word 7 holds values 56 to 63, whose quotients run from 14 to 15.75. They round to 14 14 15 15
  // 15 15 and then 16 16, which are held at 15, the largest 4-bit code. The cast to unsigned keeps
  // the bits of what is a negative number as int32_t.
  EXPECT_EQ(static_cast<uint32_t>(words[0][7].item<int32_t>()), 0xFFFFFFEEu);
  // 0x3E00 is 0.125 in bfloat16 and 0xBF80 is -1.0, the lowest value of the group.
  EXPECT_EQ(bits(transformer.tensor("proj_out.scales"))[0], 0x3E00);
  EXPECT_EQ(bits(transformer.tensor("proj_out.biases"))[0], 0xBF80);
  const auto scales = bits(transformer.tensor("proj_out.scales"));
  const auto biases = bits(transformer.tensor("proj_out.biases"));
  // Scales and biases hold one entry per group of 64 inputs, row after row. With 256 columns that
  // is four a row, so entry 4 belongs to the start of row 1 and entry 8 to the start of row 2.
  const size_t groupsPerRow = static_cast<size_t>(columns / 64);
  // A group of zeros still gets a scale other than zero: 0xB3D7 is about -1e-7. Its bias is
  // exactly 0, so code 0 gives back 0.
  EXPECT_EQ(scales[groupsPerRow], 0xB3D7);
  EXPECT_EQ(biases[groupsPerRow], 0x0000);
  // 0x3E09 is 2/15 rounded to bfloat16, about 0.1338, and 0xC000 is -2.0. The scale is inexact,
  // but code 0 leaves only the bias, so the constant comes back exactly.
  EXPECT_EQ(scales[2 * groupsPerRow], 0x3E09);
  EXPECT_EQ(biases[2 * groupsPerRow], 0xC000);
  EXPECT_EQ(biases[3 * groupsPerRow], 0x4040);
  // Each constant group fills eight words of eight codes, and all of them must be code 0, because
  // the bias alone carries the value.
  for (int64_t row = 1; row <= 3; ++row)
    for (int64_t w = 0; w < 8; ++w) EXPECT_EQ(words[row][w].item<int32_t>(), 0) << row << " " << w;

  // Every recipe against the source tensors: quantised (one chunk, and the text encoder's
  // embedding in three chunks with a short last one), copied, transposed, constant.
  std::map<std::string, StoredTensor> sources;
  // Gathers the tensors of all shards under their names, so the checks below need not know which
  // source file holds a tensor.
  for (const auto& f : release_.weightFiles())
    for (auto& [name, t] : SafetensorsFile::load(source() / f.path).tensors) sources[name] = t;
  // Quantises the whole source matrix in one call and compares it with the converted tensors,
  // which were made chunk by chunk. A chunk that starts at the wrong row or loses its short tail
  // shows up here. The two names are passed separately because conversion renames some tensors,
  // for instance "to_out.0.weight" to "to_out.weight".
  const auto checkQuantized = [&](const std::map<std::string, StoredTensor>& converted, const std::string& name,
                                  const std::string& sourceName) {
    const at::Tensor s = sources.at(sourceName).tensor;
    const auto expected = KleinQ4Quantizer::quantize(bits(s), s.size(0), s.size(1));
    const at::Tensor w = converted.at(name + ".weight").tensor.contiguous();
    std::vector<uint32_t> words(static_cast<size_t>(w.numel()));
    std::memcpy(words.data(), w.data_ptr(), words.size() * 4);
    EXPECT_EQ(words, expected.weight) << name;
    EXPECT_EQ(bits(converted.at(name + ".scales").tensor), expected.scales) << name;
    EXPECT_EQ(bits(converted.at(name + ".biases").tensor), expected.biases) << name;
  };
  checkQuantized(transformer.tensors, "transformer_blocks.1.attn.to_out", "transformer_blocks.1.attn.to_out.0.weight");
  checkQuantized(text.tensors, "embed_tokens", "model.embed_tokens.weight");
  checkQuantized(vae.tensors, "decoder.mid_block.attentions.0.to_q", "decoder.mid_block.attentions.0.to_q.weight");
  EXPECT_TRUE(at::equal(transformer.tensor("single_transformer_blocks.2.attn.norm_k.weight"),
                        sources.at("single_transformer_blocks.2.attn.norm_k.weight").tensor));
  EXPECT_TRUE(at::equal(text.tensors.at("layers.35.post_attention_layernorm.weight").tensor,
                        sources.at("model.layers.35.post_attention_layernorm.weight").tensor));
  // Convolution weights move their second axis to the end: a source shape [o, i, h, w] becomes [o,
  // h, w, i]. Comparing with the permuted source checks the values as well as the shape.
  for (const char* conv : {"encoder.conv_in.weight", "decoder.up_blocks.3.resnets.0.conv_shortcut.weight"})
    EXPECT_TRUE(at::equal(vae.tensor(conv), sources.at(conv).tensor.permute({0, 2, 3, 1}))) << conv;
  const at::Tensor inv = text.tensors.at("rotary_emb.inv_freq").tensor.contiguous();
  const auto constant = KleinComponentPlan::rotaryInverseFrequencies(a.textEncoder);
  EXPECT_EQ(std::memcmp(inv.data_ptr(), constant.data(), constant.size()), 0);

  // Index text: fixed layout and plan order; shard headers open with the metadata.
  const std::string index = fileText(output() / "transformer" / "model.safetensors.index.json");
  // rfind with position 0 can match only at the very start, so this is a prefix test; anything
  // else gives npos. The index puts quantization_level before mflux_version, while the shard
  // header further down has them the other way round.
  EXPECT_EQ(index.rfind("{\n  \"metadata\": {\n    \"quantization_level\": \"4\",\n    \"mflux_version\": \"0.20.0\"\n  },\n"
                        "  \"weight_map\": {\n    \"time_guidance_embed.linear_1.weight\": \"0.safetensors\",\n",
                        0),
            0u);
  EXPECT_TRUE(index.ends_with(",\n    \"proj_out.biases\": \"0.safetensors\"\n  }\n}"));
  std::vector<std::string> order;
  // ordered_json keeps the keys in file order. The plain json type sorts them, which would hide
  // the order that is being compared with the plan.
  const auto parsed = nlohmann::ordered_json::parse(index);
  for (const auto& [name, file] : parsed.at("weight_map").items()) order.push_back(name);
  std::vector<std::string> planned;
  for (const auto& t : KleinComponentPlan::transformer(a.transformer).tensors) planned.push_back(t.name);
  EXPECT_EQ(order, planned);
  // A safetensors file begins with eight bytes that hold the header length, so the JSON starts at
  // offset 8. The expected text is 68 characters long.
  EXPECT_EQ(fileText(output() / "vae" / "0.safetensors").substr(8, 68),
            "{\"__metadata__\":{\"mflux_version\":\"0.20.0\",\"quantization_level\":\"4\"},");
  EXPECT_EQ(fileText(output() / "tokenizer" / "tokenizer_config.json"), KleinTokenizerRewrite::tokenizerConfigJSON());
}

// Runs the same source once with the default chunk size and once with a small one, then compares
// the shards byte for byte.
TEST_F(KleinConversion, ChunkSizeDoesNotChangeTheResult) {
  KleinConverter::convert(source(), output(), options());
  auto o = options();
  // A row of 256 two-byte values takes 512 bytes, so five whole rows fit in 3000 with a remainder.
  // Chunk ends therefore do not fall on an even division of the byte limit.
  o.quantizationChunkBytes = 3000;  // a few rows per chunk, one row where a row is longer
  const fs::path second = root_ / "models" / "again";
  KleinConverter::convert(source(), second, o);
  // The comparison sits inside EXPECT_TRUE so that a failure prints the shard's name and not the
  // binary contents of two files, as EXPECT_EQ would.
  for (const char* shard : {"vae/0.safetensors", "transformer/0.safetensors", "text_encoder/0.safetensors"})
    EXPECT_TRUE(fileText(output() / shard) == fileText(second / shard)) << shard;
}

TEST_F(KleinConversion, ConversionsSideBySideShareNothing) {
  // Two conversions into one parent at once: their own temporary folders, the same bytes.
  const fs::path a = root_ / "models" / "a", b = root_ / "models" / "b";
  // An exception that leaves a thread's function ends the whole process, so each thread stores its
  // own in its own slot. The block around the threads makes both jthreads join at its end, before
  // the slots are read.
  std::exception_ptr errors[2];
  {
    std::jthread first([&] {
      try {
        KleinConverter::convert(source(), a, options());
      } catch (...) {
        errors[0] = std::current_exception();
      }
    });
    std::jthread second([&] {
      try {
        KleinConverter::convert(source(), b, options());
      } catch (...) {
        errors[1] = std::current_exception();
      }
    });
  }
  for (auto& e : errors) EXPECT_FALSE(e);
  auto beside = entriesBesideOutput();
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"a", "b"}));
  for (const char* file : {"vae/0.safetensors", "transformer/0.safetensors", "text_encoder/0.safetensors",
                           "text_encoder/model.safetensors.index.json", "tokenizer/tokenizer.json"})
    EXPECT_TRUE(fileText(a / file) == fileText(b / file)) << file;
}

// Each fault starts from a newly written release, is applied alone, and must give its own error
// case and text with nothing left beside the output.
TEST_F(KleinConversion, SourceFaultsGiveTheirErrorAndLeaveNothing) {
  struct Fault {
    const char* what;
    std::function<void(KleinConversionFixture&)> apply;
    Case expected;
    std::string text;  // the start of the error's text
  };
  const std::string shard = "text_encoder/model-00002-of-00004.safetensors";
  // The faults reach different checks: the file list, then sizes, digests, tensor values, and last
  // the converted tokenizer files. In bfloat16, 0x7FC0 is a NaN, 0x7F80 is infinity and 0xFF80 is
  // negative infinity. The last entry alters the digest expected of a converted file, so the
  // source itself passes and the conversion fails on its own output.
  const std::vector<Fault> faults = {
      {"missing", [](auto& f) { fs::remove(f.source() / "vae/config.json"); }, Case::missingFile, "missing file: vae/config.json"},
      {"stray", [](auto& f) { std::ofstream(f.source() / "transformer/notes.txt") << "x"; }, Case::unexpectedFile,
       "unexpected file: transformer/notes.txt"},
      {"longer", [&](auto& f) { std::ofstream(f.source() / shard, std::ios::app | std::ios::binary) << 'x'; }, Case::sizeMismatch,
       shard + " differs from the official release (" +
           std::to_string(release_.file(shard)->byteCount + 1) + " bytes, expected " +
           std::to_string(release_.file(shard)->byteCount) + ")"},
      {"changed", [&](auto& f) {
         const auto [path, offset] = f.locate("model.layers.20.mlp.up_proj.weight");
         // Writes straight to the file and not through patch, so the pinned digest stays the old
         // one. Opening without truncation keeps the size, which leaves the digest as the only
         // difference. Offset 10 is the sixth two-byte value of the tensor.
         const int fd = ::open((f.source() / path).c_str(), O_WRONLY);
         const uint16_t value = 0x3F80;
         EXPECT_EQ(::pwrite(fd, &value, 2, offset + 10), 2);
         ::close(fd);
       },
       Case::hashMismatch, "text_encoder/model-000"},
      {"NaN", [](auto& f) { f.patch("transformer_blocks.0.ff.linear_in.weight", 300, {0x7FC0}); }, Case::invalidFile,
       ": tensor transformer_blocks.0.ff.linear_in.weight holds a NaN or infinite value"},
      {"infinity", [](auto& f) { f.patch("transformer_blocks.1.attn.norm_added_q.weight", 5, {0x7F80}); }, Case::invalidFile,
       ": tensor transformer_blocks.1.attn.norm_added_q.weight holds a NaN or infinite value"},
      {"-infinity", [](auto& f) { f.patch("decoder.conv_out.weight", 0, {0xFF80}); }, Case::invalidFile,
       "vae/diffusion_pytorch_model.safetensors: tensor decoder.conv_out.weight holds a NaN or infinite value"},
      {"tokenizer pin", [](auto& f) { f.release_.convertedTokenizerPins["chat_template.jinja"] = std::string(64, '0'); },
       Case::hashMismatch, "tokenizer/chat_template.jinja (converted) differs from the official release (SHA-256 "},
  };
  const KleinOfficialRelease pristine = release_;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    // Writing the release anew removes the previous fault's files and resets the pins in release_.
    // The assertion confirms that the rewrite gives the same required files, so the fault is the
    // only change.
    fs::remove_all(source());
    release_ = KleinReleaseWriter::write(source(), architecture(), 7);
    ASSERT_EQ(release_.requiredFiles, pristine.requiredFiles);
    fault.apply(*this);
    const auto error = convertFailing(options());
    EXPECT_EQ(error.errorCase(), fault.expected) << error.what();
    const std::string text = error.what();
    // A text that begins with a colon is looked for anywhere in the message, because the path of
    // the shard comes before it. Other texts must open the message.
    if (fault.text[0] == ':') {
      EXPECT_NE(text.find(fault.text), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.rfind(fault.text, 0), 0u) << text;
    }
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_EQ(entriesBesideOutput(), std::vector<std::string>{});
  }
}

// Tries a file, an empty folder and a path inside the source in turn. The first two are removed
// again after their check, so that the last listing can be empty.
TEST_F(KleinConversion, ExistingOrUnsafeDestinationsAreRefusedUntouched) {
  fs::create_directories(output().parent_path());
  {
    std::ofstream(output()) << "mine";
    EXPECT_EQ(convertFailing(options()).what(), "output folder already exists: " + output().string());
    EXPECT_EQ(fileText(output()), "mine");
    fs::remove(output());
  }
  {
    // Even an empty folder counts as an existing output, although a rename could take its place
    // without losing data.
    fs::create_directory(output());
    EXPECT_EQ(convertFailing(options()).errorCase(), Case::outputExists);
    EXPECT_TRUE(fs::is_empty(output()));
    fs::remove(output());
  }
  {
    // convertFailing always aims at output(), so this destination needs its own call. If nothing
    // is thrown the text becomes "converted", which fails the prefix test below with a readable
    // message.
    const auto error = [&] {
      try {
        KleinConverter::convert(source(), source() / "converted" / "klein", options());
      } catch (const KleinConversionError& e) {
        return std::string(e.what());
      }
      return std::string("converted");
    }();
    EXPECT_EQ(error.rfind("I/O error: cannot write the converted snapshot inside its source folder", 0), 0u) << error;
    // The refusal has to come before any parent folder is made, or "converted" would now exist
    // inside the source.
    EXPECT_FALSE(fs::exists(source() / "converted"));
  }
  EXPECT_EQ(entriesBesideOutput(), std::vector<std::string>{});
}

TEST_F(KleinConversion, AFolderAppearingAtTheDestinationIsNeverReplaced) {
  // An empty folder made at the destination while the pass runs: a plain rename would replace it.
  auto o = options();
  std::atomic<bool> made{false};
  o.progress = [&](const KleinConversionProgress&) {
    // exchange returns the earlier value, so the folder is made only at the first report. By then
    // the check for an existing output has passed, and only the final step can still notice the
    // folder.
    if (!made.exchange(true)) fs::create_directory(output());
  };
  EXPECT_EQ(convertFailing(o).errorCase(), Case::outputExists);
  EXPECT_TRUE(fs::is_directory(output()) && fs::is_empty(output()));
  EXPECT_EQ(entriesBesideOutput({"klein"}), std::vector<std::string>{});
}

TEST_F(KleinConversion, CancellationDuringOrAfterThePassPublishesNothing) {
  for (const bool afterPass : {false, true}) {
    SCOPED_TRACE(afterPass ? "after the pass" : "during the pass");
    auto o = options();
    std::atomic<bool> cancelled{false};
    o.progress = [&](const KleinConversionProgress& p) {
      // In the first round any report cancels. In the second only the report with completedBytes
      // equal to totalBytes does, so the conversion must ask again between the end of the pass and
      // publishing.
      if (!afterPass || p.completedBytes == p.totalBytes) cancelled = true;
    };
    o.isCancelled = [&] { return cancelled.load(); };
    EXPECT_EQ(convertFailing(o).errorCase(), Case::cancelled);
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_EQ(entriesBesideOutput(), std::vector<std::string>{});
  }
}

TEST_F(KleinConversion, WriteFailuresEndTheConversionInterruptionsDoNot) {
  for (const int error : {EIO, ENOSPC, EINTR}) {
    SCOPED_TRACE(error);
    auto o = options();
    std::atomic<int> writes{0};
    // The hook returns an errno value to simulate, or 0 for none. The name is tested first, so
    // only writes to files called 0.safetensors are counted. The count equals 40 just once, so a
    // repeated write after EINTR goes through.
    o.writeFault = [&](const std::string& name, int64_t) { return name == "0.safetensors" && ++writes == 40 ? error : 0; };
    // An interrupted write is to be tried again, so this conversion must succeed. The EIO and
    // ENOSPC rounds fail at the same write, which shows that the fortieth write is really reached.
    if (error == EINTR) {
      EXPECT_NO_THROW(KleinConverter::convert(source(), output(), o));
      EXPECT_TRUE(fs::exists(output()));
      fs::remove_all(output());
      continue;
    }
    const auto e = convertFailing(o);
    EXPECT_EQ(std::string(e.what()), std::string("I/O error: cannot write 0.safetensors: ") + std::strerror(error));
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_EQ(entriesBesideOutput(), std::vector<std::string>{});
  }
}

// Checks both sides of the limit: one byte too few is refused, and exactly the needed amount is
// accepted.
TEST_F(KleinConversion, AnOutputThatCannotFitIsRefusedBeforeAnythingIsWritten) {
  const int64_t needed = KleinConverter::outputByteCount(release_);
  auto o = options();
  std::vector<fs::path> asked;
  std::atomic<int> writes{0};
  // The comma expression counts the call and returns 0, so the hook only observes and causes no
  // fault.
  o.writeFault = [&](const std::string&, int64_t) { return ++writes, 0; };
  o.freeBytes = [&](const fs::path& folder) { return asked.push_back(folder), needed - 1; };
  const auto e = convertFailing(o);
  EXPECT_EQ(e.errorCase(), Case::io);
  EXPECT_NE(std::string(e.what()).find("only"), std::string::npos) << e.what();
  EXPECT_NE(std::string(e.what()).find("are free in " + output().parent_path().string()), std::string::npos) << e.what();
  // Free space is asked for once, for the parent folder, as the output folder does not exist yet.
  EXPECT_EQ(asked, std::vector<fs::path>{output().parent_path()});
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(entriesBesideOutput(), std::vector<std::string>{});

  o.freeBytes = [&](const fs::path&) { return needed; };
  KleinConverter::convert(source(), output(), o);
  EXPECT_EQ(bytesUnder(output()), needed);
}

TEST_F(KleinConversion, ASourceShrinkingDuringThePassIsAnErrorNotACrash) {
  // Sizes were checked before the pass; the files lose half their bytes when it starts. A file being
  // read gives a read error; one opened afterwards fails its header check.
  auto o = options();
  std::atomic<bool> truncated{false};
  // The cancellation hook serves as a way into the running conversion. Its first call cuts every
  // weight file to half, and it returns false each time so that the conversion goes on and meets
  // the short files.
  o.isCancelled = [&] {
    if (!truncated.exchange(true))
      for (const auto& f : release_.weightFiles()) fs::resize_file(source() / f.path, static_cast<uintmax_t>(f.byteCount / 2));
    return false;
  };
  std::string text;
  try {
    KleinConverter::convert(source(), output(), o);
    ADD_FAILURE() << "the conversion succeeded";
  } catch (const KleinConversionError& e) {
    text = e.what();
    // A read under way while its file shrinks can still return its whole length, the cut bytes read
    // as zeros; when that was the file's last read, the file is reported as differing instead.
    if (e.errorCase() != Case::hashMismatch) {
      EXPECT_EQ(e.errorCase(), Case::io);
      EXPECT_NE(text.find("(it changed while it was converted)"), std::string::npos) << text;
    }
  } catch (const SafetensorsError& e) {
    // A shard opened after the cut may fail with a safetensors error of another kind, but its
    // header must not be reported as malformed.
    EXPECT_NE(e.kind(), SafetensorsError::Kind::malformedHeader) << e.what();
  }
  // Confirms that the hook ran; without the cut, the checks above would prove nothing about
  // shrinking files.
  EXPECT_TRUE(truncated);
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_EQ(entriesBesideOutput(), std::vector<std::string>{});
}

TEST_F(KleinConversion, StaleTemporaryFoldersOfThisDestinationAreRemoved) {
  const fs::path parent = output().parent_path();
  const std::string stale = ".klein.converting-0A1B2C3D-0000-4000-8000-00000000ABCD";
  const std::string held = ".klein.converting-11111111-2222-4333-8444-555555555555";
  // Each of these differs from the removable folder in one way: its lock is held, its suffix is
  // not a full identifier, it belongs to another destination, or its hex digits are lowercase.
  const std::vector<std::string> kept = {held, ".klein.converting-partial", ".other.converting-0A1B2C3D-0000-4000-8000-00000000ABCD",
                                         ".klein.converting-0a1b2c3d-0000-4000-8000-00000000abcd"};
  // The stale folder has a subfolder and a file in it, so removing it must be recursive.
  fs::create_directories(parent / stale / "vae");
  std::ofstream(parent / stale / "vae" / "0.safetensors") << "half";
  for (const auto& name : kept) fs::create_directory(parent / name);
  // A conversion still running holds a lock on its folder.
  const int lock = ::open((parent / held).c_str(), O_RDONLY | O_DIRECTORY);
  // flock locks belong to the open file description, so a second open of the folder conflicts with
  // this one even within the same process. The descriptor stays open until the conversion has
  // ended, because closing it releases the lock.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  KleinConverter::convert(source(), output(), options());
  ::close(lock);
  auto beside = entriesBesideOutput({"klein"});
  std::sort(beside.begin(), beside.end());
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(beside, expected);
}

TEST_F(KleinConversion, InspectionRefusesWhatIsNotThisRelease) {
  struct Check {
    const char* what;
    std::function<void(nlohmann::ordered_json& index, nlohmann::ordered_json& transformer)> edit;
    // True passes no release to inspect, which then goes by its built-in pins; false passes the
    // tiny release of the fixture.
    bool builtInPins;
    std::string text;
  };
  // Values that are absent still appear in the messages: a missing class name as "none", a missing
  // joint attention width as "?". The 4B entry has a transformer that is recognised, so the
  // refusal comes one step later, from the text encoder's hidden size.
  const std::vector<Check> checks = {
      {"pipeline", [](auto& i, auto&) { i["_class_name"] = "FluxPipeline"; }, false,
       "not a FLUX.2 Klein snapshot: model_index.json names pipeline FluxPipeline, not Flux2KleinPipeline"},
      {"no pipeline", [](auto& i, auto&) { i.erase("_class_name"); }, false,
       "not a FLUX.2 Klein snapshot: model_index.json names pipeline none, not Flux2KleinPipeline"},
      {"vae class", [](auto& i, auto&) { i["vae"] = {"diffusers", "AutoencoderKL"}; }, false,
       "not a FLUX.2 Klein snapshot: model_index.json vae is [\"diffusers\",\"AutoencoderKL\"], expected AutoencoderKLFlux2"},
      {"base model", [](auto& i, auto&) { i["is_distilled"] = false; }, false,
       "unsupported FLUX.2 Klein variant: a FLUX.2 Klein base (non-distilled) model; only the distilled models are supported"},
      {"other transformer", [](auto&, auto& t) {
         t["num_layers"] = 8;
         t["num_single_layers"] = 24;
         t["num_attention_heads"] = 32;
         t.erase("joint_attention_dim");
       },
       true, "unsupported FLUX.2 Klein variant: a transformer with 8 double and 24 single blocks, 32 heads and joint attention width ?"},
      {"tiny with the built-in pins", [](auto&, auto&) {}, true,
       "unsupported FLUX.2 Klein variant: a transformer with 2 double and 3 single blocks, 2 heads and joint attention width 192"},
      {"4B", [](auto&, auto& t) {
         t["num_layers"] = 5;
         t["num_single_layers"] = 20;
         t["num_attention_heads"] = 24;
         t["joint_attention_dim"] = 7680;
       },
       true, "text_encoder/config.json: hidden_size 64 does not match FLUX.2 Klein 4B"},
      {"rope", [](auto&, auto& t) { t["rope_theta"] = 10000; }, false,
       "transformer/config.json: rope_theta 10000 does not match FLUX.2 Klein 9B"},
  };
  const auto readJSON = [&](const char* path) {
    std::ifstream in(source() / path);
    return nlohmann::ordered_json::parse(in);
  };
  const auto index0 = readJSON("model_index.json");
  const auto transformer0 = readJSON("transformer/config.json");
  for (const auto& c : checks) {
    SCOPED_TRACE(c.what);
    // Every check edits fresh copies of the original JSON and writes both files, which also undoes
    // the edit before it. The pins are not updated, so these errors must come before any complaint
    // about the config files' digests.
    auto index = index0, transformer = transformer0;
    c.edit(index, transformer);
    std::ofstream(source() / "model_index.json") << index.dump(2);
    std::ofstream(source() / "transformer/config.json") << transformer.dump(2);
    // Stays in place if inspect throws nothing, so a check that wrongly passes shows "inspected"
    // in the failure.
    std::string text = "inspected";
    try {
      KleinSourceSnapshot::inspect(source(), false, c.builtInPins ? std::nullopt : std::optional(release_));
    } catch (const KleinConversionError& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(KleinConversion, InspectionAcceptsEquivalentConfigsAndHiddenFiles) {
  {
    std::ifstream in(source() / "transformer/config.json");
    auto t = nlohmann::ordered_json::parse(in);
    // Dumped as the integer 3, which has to be accepted as the same ratio.
    t["mlp_ratio"] = 3;
    std::ofstream(source() / "transformer/config.json") << t.dump(2);
  }
  // The rewritten config has other bytes, so its pin must follow or the inspection would stop at
  // the file and not at its values.
  repin("transformer/config.json");
  // A hidden file inside a component folder and an ordinary one at the top level are both
  // tolerated, whereas an ordinary stray file inside transformer is refused.
  std::ofstream(source() / "transformer" / ".DS_Store") << "x";
  std::ofstream(source() / "notes.txt") << "x";
  const auto snapshot = KleinSourceSnapshot::inspect(source(), true, release_);
  EXPECT_TRUE(snapshot.weightHashesVerified);
  EXPECT_EQ(snapshot.sourceByteCount(), release_.weightByteCount());
  EXPECT_FALSE(KleinSourceSnapshot::inspect(source(), false, release_).weightHashesVerified);
  // Weight digests are compared only when asked for.
  const auto stale = release_;
  patch("proj_out.weight", 0, {0x3F80});
  EXPECT_NO_THROW(KleinSourceSnapshot::inspect(source(), false, stale));
  try {
    KleinSourceSnapshot::inspect(source(), true, stale);
    ADD_FAILURE() << "the changed weight passed";
  } catch (const KleinConversionError& e) {
    EXPECT_EQ(e.errorCase(), Case::hashMismatch) << e.what();
  }
}

TEST_F(KleinConversion, InspectionChecksEveryWeightHeader) {
  const auto files = KleinReleaseWriter::weightFiles(architecture());
  const std::string vaePath = "vae/diffusion_pytorch_model.safetensors";
  const std::string second = "transformer/diffusion_pytorch_model-00002-of-00002.safetensors";
  struct Edit {
    const char* what;
    std::string path;
    // Builds the altered tensor list for the file at path; the unaltered lists stay in files for
    // restoring it.
    std::function<std::vector<KleinReleaseWriter::Tensor>()> tensors;
    std::string text;
  };
  const std::vector<Edit> edits = {
      {"missing", vaePath,
       [&] {
         auto t = files.at(vaePath);
         // Drops seven tensors, those at positions 10 to 16, as the end of the range is not
         // included.
         t.erase(t.begin() + 10, t.begin() + 17);
         return t;
       },
       "vae: missing tensors "},
      {"twice", second,
       [&] {
         auto t = files.at(second);
         // The first tensor of shard 1 is added to shard 2. The error names the second file, where
         // the repeated name is met.
         t.push_back(files.at("transformer/diffusion_pytorch_model-00001-of-00002.safetensors").front());
         return t;
       },
       second + ": " + files.at("transformer/diffusion_pytorch_model-00001-of-00002.safetensors").front().name +
           " is stored in more than one file"},
      {"dtype", second,
       [&] {
         auto t = files.at(second);
         t.back().dtype = "I64";
         return t;
       },
       second + ": " + files.at(second).back().name + " is I64 "},
      {"extra", vaePath,
       [&] {
         auto t = files.at(vaePath);
         t.push_back({"encoder.extra.weight", "BF16", {4}});
         return t;
       },
       vaePath + ": unexpected tensor encoder.extra.weight"},
  };
  const KleinOfficialRelease pristine = release_;
  for (const auto& e : edits) {
    SCOPED_TRACE(e.what);
    release_ = pristine;
    KleinReleaseWriter::writeSafetensors(source() / e.path, e.tensors(), 3);
    // The altered file has a new size and digest, so it is pinned again; otherwise the inspection
    // could stop there before it reads the header. Each round begins from the pristine pins, and
    // the file is written back at its end.
    repin(e.path);
    std::string text;
    try {
      KleinSourceSnapshot::inspect(source(), false, release_);
    } catch (const KleinConversionError& error) {
      text = error.what();
    }
    EXPECT_EQ(text.rfind(e.text, 0), 0u) << text;
    KleinReleaseWriter::writeSafetensors(source() / e.path, files.at(e.path), 3);
  }
  // Seven missing: the message names the first five, sorted.
  auto t = files.at(vaePath);
  std::vector<std::string> removed;
  // Takes names off the end in file order. Sorting and cutting to five afterwards gives the list
  // that the message must show, and the whole text is compared, not just its start.
  for (int i = 0; i < 7; ++i) {
    removed.push_back(t.back().name);
    t.pop_back();
  }
  std::sort(removed.begin(), removed.end());
  removed.resize(5);
  KleinReleaseWriter::writeSafetensors(source() / vaePath, t, 3);
  release_ = pristine;
  repin(vaePath);
  try {
    KleinSourceSnapshot::inspect(source(), false, release_);
    ADD_FAILURE();
  } catch (const KleinConversionError& error) {
    EXPECT_EQ(std::string(error.what()), "vae: missing tensors " + kleinNameList(removed));
  }
}

}  // namespace
}  // namespace lumagen
