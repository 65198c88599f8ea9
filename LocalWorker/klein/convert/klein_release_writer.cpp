/*
 * Builds a synthetic klein release folder and returns the KleinOfficialRelease table that
 * describes it. Tensor names and shapes come from the component plans of an architecture, are
 * shared out into the shard names of a release and are written as safetensors files by one thread
 * per file. The configs, tokenizer files and weight indexes follow once those threads have ended.
 * Sizes are then read back from disk and paired with the digests gathered during writing, so the
 * table matches the bytes in the folder. Weight values depend on the seed alone, so equal
 * arguments give equal weight files.
 */
#include "LocalWorker/klein/convert/klein_release_writer.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "LocalWorker/klein/convert/klein_convert_plan.h"
#include "LocalWorker/klein/convert/klein_tokenizer_rewrite.h"
#include "LocalWorker/klein/klein_model_writer.h"

namespace fs = std::filesystem;

namespace lumagen {

namespace {

using Json = nlohmann::ordered_json;

// The stream is checked after close() because buffered bytes may reach the disk only then, and a
// failed flush shows up as a failed stream. Binary mode keeps the file equal to the text, which
// write() relies on when it hashes the string instead of the file.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Takes the tokenizer KleinModelWriter produces and changes its byte-level settings: `converted`
// selects between the release's form and the form expected after conversion. Both forms share
// everything else.
Json tokenizerWithByteLevel(bool converted) {
  // Process id and thread hash go into the folder name so that parallel processes or threads don't
  // delete each other's scratch files.
  const fs::path scratch = fs::temp_directory_path() / ("klein-release-tokenizer-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  KleinModelWriter::writeTokenizer(scratch);
  std::ifstream in(scratch / "tokenizer" / "tokenizer.json", std::ios::binary);
  Json base = Json::parse(in);
  in.close();
  fs::remove_all(scratch);
  // Replaces the second pre-tokenizer entry whole; the other entries stay as they were written.
  base["pre_tokenizer"]["pretokenizers"][1] =
      Json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", converted}, {"use_regex", false}};
  // The object is rebuilt key by key because ordered_json keeps insertion order: this puts
  // "decoder" directly before "model", and key order is part of the text that gets hashed.
  Json out;
  for (auto it = base.begin(); it != base.end(); ++it) {
    if (it.key() == "model")
      out["decoder"] = Json{{"type", "ByteLevel"}, {"add_prefix_space", converted}, {"trim_offsets", converted},
                            {"use_regex", converted}};
    out[it.key()] = it.value();
  }
  return out;
}

std::string sha256(const std::string& bytes) { return KleinHashing::sha256Hex(std::string_view(bytes)); }

// Dropped sources are listed first and keep their stored dtype; the sources the plan uses are all
// written as BF16. This list order becomes the order of the data in the files.
std::vector<KleinReleaseWriter::Tensor> planSources(const KleinComponentPlan& plan) {
  std::vector<KleinReleaseWriter::Tensor> out;
  for (const auto& [name, stored] : plan.droppedSources) out.push_back({name, stored.dtype, stored.shape});
  for (const auto& [name, shape] : plan.sources) out.push_back({name, "BF16", shape});
  return out;
}

// Knows two element widths: 2 bytes for BF16 and 8 for any other dtype. BF16 [3, 4] gives 24
// bytes; an empty shape counts as one element.
int64_t bytesOf(const KleinReleaseWriter::Tensor& t) {
  int64_t n = 1;
  for (int64_t d : t.shape) n *= d;
  return n * (t.dtype == "BF16" ? 2 : 8);
}

// Shares tensors (in name order) out into `count` files of about equal size.
std::vector<std::vector<KleinReleaseWriter::Tensor>> split(std::vector<KleinReleaseWriter::Tensor> tensors, size_t count) {
  int64_t total = 0;
  for (const auto& t : tensors) total += bytesOf(t);
  std::vector<std::vector<KleinReleaseWriter::Tensor>> files(count);
  int64_t running = 0;
  for (auto& t : tensors) {
    // The file is chosen by where the tensor starts in the running total, so a tensor is never
    // cut. Four tensors of 10 bytes in two files start at 0, 10, 20 and 30 of 40, giving indexes
    // 0, 0, 1, 1. The min catches an empty tensor at the very end, whose start equals the total;
    // the max avoids dividing by zero.
    const size_t index = std::min(count - 1, static_cast<size_t>(running * static_cast<int64_t>(count) / std::max<int64_t>(total, 1)));
    running += bytesOf(t);
    files[index].push_back(std::move(t));
  }
  return files;
}

}  // namespace

std::string KleinReleaseWriter::officialTokenizerJSON() { return tokenizerWithByteLevel(false).dump(2); }
std::string KleinReleaseWriter::convertedTokenizerJSON() { return tokenizerWithByteLevel(true).dump(2); }

// Relies on the plan order VAE, transformer, text encoder. The paths must agree with
// KleinOfficialRelease::requiredPaths(), since write() looks up a size and digest for every path
// there and throws if one is missing.
std::map<std::string, std::vector<KleinReleaseWriter::Tensor>> KleinReleaseWriter::weightFiles(const KleinArchitecture& a) {
  const auto plans = KleinComponentPlan::plans(a);
  std::map<std::string, std::vector<Tensor>> files;
  files["vae/diffusion_pytorch_model.safetensors"] = planSources(plans[0]);
  auto transformer = split(planSources(plans[1]), 2);
  files["transformer/diffusion_pytorch_model-00001-of-00002.safetensors"] = transformer[0];
  files["transformer/diffusion_pytorch_model-00002-of-00002.safetensors"] = transformer[1];
  auto text = split(planSources(plans[2]), 4);
  for (size_t i = 0; i < 4; ++i)
    files["text_encoder/model-0000" + std::to_string(i + 1) + "-of-00004.safetensors"] = text[i];
  return files;
}

// Returns the SHA-256 of the whole file in hex, computed while writing so the file isn't read
// again. A sparse file gets a real header but no written data, and returns an empty digest, which
// the release table treats as unknown.
std::string KleinReleaseWriter::writeSafetensors(const fs::path& file, const std::vector<Tensor>& tensors, uint64_t seed,
                                                 bool sparse) {
  Json header = Json::object();
  header["__metadata__"] = Json{{"format", "pt"}};
  int64_t offset = 0;
  for (const auto& t : tensors) {
    // Offsets count from the start of the data section, not of the file, and run without gaps in
    // list order. The data loop below must therefore visit the tensors in the same order.
    header[t.name] = Json{{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytesOf(t)}}};
    offset += bytesOf(t);
  }
  std::string text = header.dump();
  while ((text.size() + 8) % 8 != 0) text += ' ';
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
  const auto put = [&](const void* data, size_t n) {
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(hash, data, n);
  };
  uint8_t prefix[8];
  // The header length is stored as 8 bytes, least significant first, and includes the padding
  // spaces. A 61-byte header is padded to 64, so the data starts at byte 72.
  for (int b = 0; b < 8; ++b) prefix[b] = static_cast<uint8_t>(static_cast<uint64_t>(text.size()) >> (8 * b));
  put(prefix, 8);
  put(text.data(), text.size());
  if (sparse) {
    out.close();
    EVP_MD_CTX_free(hash);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    // Growing the file gives it its full size, with the added range reading as zeros, so size
    // checks see the same length as for a full file.
    fs::resize_file(file, 8 + text.size() + static_cast<uint64_t>(offset));
    return "";
  }
  // The + 1 gives seed 0 a non-zero start; a zero state would stay zero through every xorshift
  // step.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  // Holds 4,194,304 values, or 8 MiB, so large tensors are generated and hashed in pieces.
  std::vector<uint16_t> block(size_t{1} << 22);
  for (const auto& t : tensors) {
    int64_t remaining = bytesOf(t);
    if (t.dtype != "BF16") {
      const std::vector<uint8_t> zeros(static_cast<size_t>(remaining), 0);
      put(zeros.data(), zeros.size());
      continue;
    }
    while (remaining > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(remaining / 2, static_cast<int64_t>(block.size())));
      for (size_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Uniform in [-0.05, 0.05): exact in float, rounded to BF16 by truncation of a random mantissa.
        const float v = (static_cast<float>(state >> 40) / 16777216.0f - 0.5f) * 0.1f;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Keeps the sign, exponent and top 7 mantissa bits of the float. A draw of 0 gives -0.05,
        // bits 0xBD4CCCCD, stored as 0xBD4C.
        block[i] = static_cast<uint16_t>(bits >> 16);
      }
      put(block.data(), n * 2);
      remaining -= static_cast<int64_t>(n) * 2;
    }
  }
  out.close();
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash, digest, &length);
  EVP_MD_CTX_free(hash);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return KleinHashing::hexString({digest, length});
}

// Writes the folder and fills in the table for it. With `sparse` the weight digests stay empty,
// while sizes and the digests of the text files are still recorded.
KleinOfficialRelease KleinReleaseWriter::write(const fs::path& directory, const KleinArchitecture& a, uint64_t seed,
                                               const KleinVariant& variant, bool sparse) {
  KleinOfficialRelease release;
  release.variant = variant;
  release.architecture = a;
  release.repository = "vardel-tests/klein-" + a.name;
  release.revision = std::string(40, '0');
  release.optionalFiles = KleinOfficialRelease::optionalPaths();

  std::map<std::string, std::string> texts;
  texts["model_index.json"] = Json{{"_class_name", "Flux2KleinPipeline"},
                                   {"_diffusers_version", "0.37.0"},
                                   {"is_distilled", true},
                                   {"scheduler", {"diffusers", "FlowMatchEulerDiscreteScheduler"}},
                                   {"text_encoder", {"transformers", "Qwen3ForCausalLM"}},
                                   {"tokenizer", {"transformers", "Qwen2TokenizerFast"}},
                                   {"transformer", {"diffusers", "Flux2Transformer2DModel"}},
                                   {"vae", {"diffusers", "AutoencoderKLFlux2"}}}
                                  .dump(2);
  const auto& l = a.transformer;
  texts["transformer/config.json"] = Json{{"_class_name", "Flux2Transformer2DModel"},
                                          {"attention_head_dim", 128},
                                          {"axes_dims_rope", {32, 32, 32, 32}},
                                          {"guidance_embeds", false},
                                          {"in_channels", 128},
                                          {"joint_attention_dim", l.jointAttentionDim},
                                          {"mlp_ratio", 3.0},
                                          {"num_attention_heads", l.heads},
                                          {"num_layers", l.doubleBlocks},
                                          {"num_single_layers", l.singleBlocks},
                                          {"patch_size", 1},
                                          {"rope_theta", 2000},
                                          {"timestep_guidance_channels", 256}}
                                         .dump(2);
  const auto& t = a.textEncoder;
  texts["text_encoder/config.json"] = Json{{"architectures", {"Qwen3ForCausalLM"}},
                                           {"head_dim", t.headDimension},
                                           {"hidden_size", t.hiddenSize},
                                           {"intermediate_size", t.intermediateSize},
                                           {"model_type", "qwen3"},
                                           {"num_attention_heads", t.attentionHeadCount},
                                           {"num_hidden_layers", t.layerCount},
                                           {"num_key_value_heads", t.keyValueHeadCount},
                                           {"rope_theta", static_cast<double>(t.ropeTheta)},
                                           {"vocab_size", t.vocabularySize}}
                                          .dump(2);
  texts["vae/config.json"] = Json{{"_class_name", "AutoencoderKLFlux2"}, {"block_out_channels", a.vae.down}}.dump(2);
  texts["tokenizer/tokenizer.json"] = officialTokenizerJSON();
  texts["tokenizer/chat_template.jinja"] =
      "{%- for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}<|im_end|>\n{%- endfor %}";

  const auto files = weightFiles(a);
  std::map<std::string, std::string> digests;
  std::vector<std::jthread> writers;
  // Sized before any thread starts and not resized afterwards, so each thread can write its own
  // slot without a lock.
  std::vector<std::string> results(files.size());
  std::vector<std::exception_ptr> errors(files.size());
  size_t i = 0;
  for (const auto& [path, tensors] : files) {
    // `i` is captured by value because the loop goes on to change it. `tensors` points into
    // `files`, which outlives the threads. Seed + i gives each file its own values, independent of
    // thread timing.
    writers.emplace_back([&, i, path = path, tensors = &tensors] {
      try {
        results[i] = writeSafetensors(directory / path, *tensors, seed + i, sparse);
      } catch (...) {
        // An exception leaving the thread function would end the process, so it is kept and
        // rethrown after the join.
        errors[i] = std::current_exception();
      }
    });
    ++i;
  }
  // Destroying the jthreads joins them; results and errors may be read only after this.
  writers.clear();
  i = 0;
  // Walks the map in the same order as the loop that started the threads, so slot i belongs to
  // this path. With several failures, the first in path order is thrown.
  for (const auto& [path, tensors] : files) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    digests[path] = results[i++];
    (void)tensors;
  }
  for (const char* component : {"transformer/diffusion_pytorch_model", "text_encoder/model"}) {
    Json map = Json::object();
    for (const auto& [path, tensors] : files) {
      // Keeps the files in the component's own folder: "transformer/" for the first,
      // "text_encoder/" for the second. The VAE has a single file and gets no index.
      if (path.rfind(fs::path(component).parent_path().string() + "/", 0) != 0) continue;
      // The map holds bare file names, relative to the folder the index lies in.
      for (const auto& tensor : tensors) map[tensor.name] = fs::path(path).filename().string();
    }
    texts[std::string(component) + ".safetensors.index.json"] = Json{{"metadata", {{"total_size", 0}}}, {"weight_map", map}}.dump(2);
  }
  for (const auto& [path, text] : texts) {
    writeText(directory / path, text);
    digests[path] = sha256(text);
  }
  // Runs last because it needs every file on disk and every digest recorded; the entries follow
  // the order of requiredPaths().
  for (const std::string& path : KleinOfficialRelease::requiredPaths())
    release.requiredFiles.push_back({path, static_cast<int64_t>(fs::file_size(directory / path)), digests.at(path)});
  // These pin the conversion's output, not the source. The chat template uses the source text's
  // digest, so it has to come through unchanged, while tokenizer.json is pinned to its converted
  // form.
  release.convertedTokenizerPins = {{"tokenizer.json", sha256(convertedTokenizerJSON())},
                                    {"tokenizer_config.json", sha256(KleinTokenizerRewrite::tokenizerConfigJSON())},
                                    {"chat_template.jinja", sha256(texts["tokenizer/chat_template.jinja"])}};
  return release;
}

}  // namespace lumagen
