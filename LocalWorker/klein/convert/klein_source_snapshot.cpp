/*
 * Checks a release folder before conversion and returns a snapshot of what it found, running the
 * cheap checks before the expensive ones. inspect first has detectVariant identify the model from
 * its JSON configuration, then picks the release record that the later steps compare against. File
 * set, sizes, digests of the smaller files and tensor headers follow in that order, and weight
 * digests come last, on request, with one thread per file. A failed check leaves as a
 * KleinConversionError, so a snapshot is returned only when the requested checks have passed.
 */
#include "LocalWorker/klein/convert/klein_source_snapshot.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <openssl/evp.h>

#include "LocalWorker/klein/convert/klein_conversion_error.h"
#include "LocalWorker/klein/convert/klein_source_file.h"
#include "LocalWorker/klein/klein_component_weights.h"

namespace fs = std::filesystem;

namespace lumagen {

namespace {

using Json = nlohmann::json;

// A candidate that detectVariant compares with the transformer configuration.
struct Column {
  KleinVariant variant;
  KleinArchitecture architecture;
};

std::optional<int64_t> integer(const std::string& key, const Json& o) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return it->get<int64_t>();
}

// Integers are accepted too, so an mlp_ratio written as 3 equals 3.0.
std::optional<double> number(const std::string& key, const Json& o) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// For error messages: the value as JSON text, so a string keeps its quotes and can be told from a
// number.
std::string valueText(const std::string& key, const Json& o) {
  const auto it = o.find(key);
  return it == o.end() ? "missing" : it->dump();
}

std::string signatureText(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "?"; }

// Parsing runs without exceptions: a syntax error gives a discarded value, and a stream that
// failed before its end is turned into null. Both then fail the object test and give the same
// invalidFile error. Reaching the end of the file is normal and must not count as a failure.
Json readObject(const fs::path& file, const std::string& relative) {
  std::ifstream in(file, std::ios::binary);
  Json j = Json::parse(in, nullptr, false);
  if (!in.good() && !in.eof()) j = Json();
  if (j.is_discarded() || !j.is_object()) throw KleinConversionError::invalidFile(relative, "not a JSON object");
  return j;
}

std::string sha256OfFile(const fs::path& file) { return KleinHashing::sha256HexOfFile(file); }

bool endsWith(const std::string& s, const std::string& tail) {
  // The length test comes first because the unsigned subtraction would wrap for a string shorter
  // than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs as the body of a thread, where an escaping exception would end the process. Everything
// thrown inside is therefore caught and handed to firstError, which inspect reads after the
// threads have joined.
void verifyWeightFile(const fs::path& file, const KleinOfficialRelease::File& pin, KleinFirstError& firstError,
                      const KleinCancellationTest& isCancelled) {
  try {
    KleinSourceFile source(file);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<uint8_t> buffer(KleinHashing::readChunk);
    for (int64_t h = 0; h < source.byteCount();) {
      // Tested before each chunk, so a failure in one file or a cancellation stops the other
      // threads within about one chunk instead of after the rest of their files.
      if (firstError.holdsError() || isCancelled()) {
        EVP_MD_CTX_free(context);
        throw KleinConversionError::cancelled();
      }
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(buffer.size()), source.byteCount() - h);
      try {
        source.read(h, buffer.data(), n);
      } catch (...) {
        EVP_MD_CTX_free(context);
        throw;
      }
      EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(n));
      // The hashed chunk leaves the page cache here; otherwise reading the large weight files
      // would push out other cached data.
      source.releasePages(h, h + n);
      h += n;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    const std::string actual = KleinHashing::hexString({digest, length});
    // A pin with an empty digest has nothing to compare against, so the computed one is not
    // checked.
    if (!pin.sha256.empty() && actual != pin.sha256) throw KleinConversionError::hashMismatch(pin.path, pin.sha256, actual);
  } catch (...) {
    // Once cancellation is requested, whatever was caught is recorded as cancelled, so a read
    // error that coincides with it does not surface as the cause.
    firstError.record(isCancelled() ? std::make_exception_ptr(KleinConversionError::cancelled()) : std::current_exception());
  }
}

}  // namespace

// stat follows symbolic links, so a linked weight file reports the size of its target. The -1 on
// failure cannot be confused with an empty file's 0.
int64_t KleinSourceSnapshot::fileSize(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Works from general to specific so that the error fits the problem: a wrong pipeline is notKlein,
// a base model or unknown transformer size is unsupportedVariant, and a known size with a
// deviating setting is invalidFile. With a release record, its architecture is the sole candidate;
// without one, the two production architectures are tried.
KleinVariant KleinSourceSnapshot::detectVariant(const fs::path& directory, const KleinOfficialRelease* release) {
  if (!fs::exists(directory / "model_index.json")) throw KleinConversionError::notKlein("no model_index.json");
  const Json index = readObject(directory / "model_index.json", "model_index.json");
  const auto className = index.find("_class_name");
  if (className == index.end() || !className->is_string() || *className != "Flux2KleinPipeline")
    throw KleinConversionError::notKlein("model_index.json names pipeline " +
                                         (className != index.end() && className->is_string() ? className->get<std::string>() : "none") +
                                         ", not Flux2KleinPipeline");
  for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{{"transformer", "Flux2Transformer2DModel"},
                                                                                      {"text_encoder", "Qwen3ForCausalLM"},
                                                                                      {"vae", "AutoencoderKLFlux2"},
                                                                                      {"tokenizer", "Qwen2TokenizerFast"}}) {
    // Each component is an array of strings whose last element is the class name, as in
    // ["diffusers", "Flux2Transformer2DModel"]. The emptiness test has to precede back(), which
    // needs an element.
    const auto it = index.find(key);
    bool ok = it != index.end() && it->is_array() && !it->empty();
    if (ok)
      for (const auto& e : *it) ok = ok && e.is_string();
    if (!ok || it->back() != expected)
      throw KleinConversionError::notKlein("model_index.json " + key + " is " + valueText(key, index) + ", expected " + expected);
  }
  const auto distilled = index.find("is_distilled");
  // An absent or non-boolean flag is treated like false, so the model must state that it is
  // distilled.
  if (distilled == index.end() || !distilled->is_boolean() || !distilled->get<bool>())
    throw KleinConversionError::unsupportedVariant(
        "a FLUX.2 Klein base (non-distilled) model; only the distilled models are supported");
  for (const char* path : {"transformer/config.json", "text_encoder/config.json"})
    if (!fs::exists(directory / path)) throw KleinConversionError::missingFile(path);

  std::vector<Column> columns;
  if (release) {
    columns.push_back({release->variant, release->architecture});
  } else {
    columns.push_back({KleinVariant::klein9B, KleinArchitecture::production(KleinVariant::klein9B)});
    columns.push_back({KleinVariant::klein4B, KleinArchitecture::production(KleinVariant::klein4B)});
  }
  const Json t = readObject(directory / "transformer/config.json", "transformer/config.json");
  const auto layers = integer("num_layers", t), single = integer("num_single_layers", t),
             heads = integer("num_attention_heads", t), joint = integer("joint_attention_dim", t);
  // Points into columns, which must not grow or shrink from here until the function returns.
  const Column* found = nullptr;
  for (const Column& c : columns) {
    const auto& l = c.architecture.transformer;
    // These four numbers pick the candidate, and all must agree. A key missing from the file
    // equals no candidate, and the error below shows it as "?".
    if (layers == l.doubleBlocks && single == l.singleBlocks && heads == l.heads && joint == l.jointAttentionDim) {
      found = &c;
      break;
    }
  }
  if (!found)
    throw KleinConversionError::unsupportedVariant("a transformer with " + signatureText(layers) + " double and " +
                                                   signatureText(single) + " single blocks, " + signatureText(heads) +
                                                   " heads and joint attention width " + signatureText(joint));
  const std::string display = found->variant.modelName();
  // Builds the error without throwing it; the callers throw. It names the file, the key, the value
  // found and the matched model.
  const auto mismatch = [&](const std::string& file, const std::string& key, const Json& o) {
    return KleinConversionError::invalidFile(file, key + " " + valueText(key, o) + " does not match " + display);
  };
  for (const auto& [key, value] : std::vector<std::pair<std::string, int64_t>>{
           {"attention_head_dim", 128}, {"in_channels", 128}, {"timestep_guidance_channels", 256}}) {
    if (integer(key, t) != value) throw mismatch("transformer/config.json", key, t);
  }
  if (number("mlp_ratio", t) != 3.0) throw mismatch("transformer/config.json", "mlp_ratio", t);
  if (number("rope_theta", t) != 2000.0) throw mismatch("transformer/config.json", "rope_theta", t);
  {
    const auto it = t.find("axes_dims_rope");
    // Four axes of 32 add up to 128, the attention_head_dim required above. This test wants JSON
    // integers, so 32.0 is refused here although integer() would accept it.
    bool ok = it != t.end() && it->is_array() && it->size() == 4;
    if (ok)
      for (const auto& e : *it) ok = ok && e.is_number_integer() && e.get<int64_t>() == 32;
    if (!ok) throw mismatch("transformer/config.json", "axes_dims_rope", t);
  }
  {
    const auto it = t.find("guidance_embeds");
    // Must be present and false; a missing key is refused as well.
    if (it == t.end() || !it->is_boolean() || it->get<bool>()) throw mismatch("transformer/config.json", "guidance_embeds", t);
  }
  if (integer("patch_size", t) != 1) throw mismatch("transformer/config.json", "patch_size", t);

  const Json e = readObject(directory / "text_encoder/config.json", "text_encoder/config.json");
  const TextEncoderLayout& te = found->architecture.textEncoder;
  // The expected values come from the matched architecture, so a transformer of one size paired
  // with the text encoder of another is caught here.
  for (const auto& [key, value] : std::vector<std::pair<std::string, int64_t>>{{"hidden_size", te.hiddenSize},
                                                                               {"intermediate_size", te.intermediateSize},
                                                                               {"num_hidden_layers", te.layerCount},
                                                                               {"num_attention_heads", te.attentionHeadCount},
                                                                               {"num_key_value_heads", te.keyValueHeadCount},
                                                                               {"head_dim", te.headDimension},
                                                                               {"vocab_size", te.vocabularySize}}) {
    if (integer(key, e) != value) throw mismatch("text_encoder/config.json", key, e);
  }
  if (number("rope_theta", e) != static_cast<double>(te.ropeTheta)) throw mismatch("text_encoder/config.json", "rope_theta", e);
  {
    const auto it = e.find("model_type");
    if (it == e.end() || !it->is_string() || *it != "qwen3") throw mismatch("text_encoder/config.json", "model_type", e);
  }
  return found->variant;
}

// Two-way check: each required file must exist, and each regular file found in the five component
// folders must be required or optional. Optional files may be absent. Files directly in the
// release's top folder are not searched for strangers.
void KleinSourceSnapshot::checkFiles(const fs::path& directory, const KleinOfficialRelease& release) {
  std::set<std::string> known(release.optionalFiles.begin(), release.optionalFiles.end());
  for (const auto& f : release.requiredFiles) {
    if (!fs::exists(directory / f.path)) throw KleinConversionError::missingFile(f.path);
    known.insert(f.path);
  }
  std::error_code ec;
  const fs::path root = fs::canonical(directory, ec);
  // The trailing slash makes the prefix test below stop at a folder boundary: with root /m/klein,
  // a file in /m/klein-old does not count as inside.
  const std::string rootText = (ec ? fs::absolute(directory).lexically_normal() : root).string() + "/";
  for (const char* folder : {"transformer", "text_encoder", "vae", "tokenizer", "scheduler"}) {
    std::error_code walk;
    fs::recursive_directory_iterator it(directory / folder, walk), end;
    // A folder that cannot be opened is skipped; required files have already been looked up above.
    if (walk) continue;
    for (; it != end; it.increment(walk)) {
      if (walk) break;
      const std::string name = it->path().filename().string();
      // Hidden files are ignored, and hidden folders are not entered, so their contents are never
      // reported as unexpected.
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory(walk)) it.disable_recursion_pending();
        continue;
      }
      std::error_code attributes;
      if (!it->is_regular_file(attributes) || attributes) continue;
      std::error_code resolve;
      // Links are resolved before the lookup. A file that resolves inside the root is judged by
      // its real relative path; one whose target lies outside, such as a link into a shared
      // download cache, is judged by the folder and its own name.
      const fs::path resolved = fs::canonical(it->path(), resolve);
      std::string relative;
      const std::string resolvedText = resolved.string();
      if (!resolve && resolvedText.rfind(rootText, 0) == 0) relative = resolvedText.substr(rootText.size());
      else relative = std::string(folder) + "/" + name;
      if (!known.count(relative)) throw KleinConversionError::unexpectedFile(relative);
    }
  }
}

// Compares names, types and shapes from the headers alone, without reading tensor data. For each
// component, its files together must hold exactly the tensors the plan expects, each stored once.
void KleinSourceSnapshot::checkTensorHeaders(const fs::path& directory, const KleinOfficialRelease& release,
                                             const std::vector<KleinComponentPlan>& plans) {
  const auto weightFiles = release.weightFiles();
  for (const KleinComponentPlan& plan : plans) {
    // Tensors the plan drops are expected as well, with their own type and shape; the ones it uses
    // must be BF16.
    std::map<std::string, TensorSpec> expected = plan.droppedSources;
    for (const auto& [name, shape] : plan.sources) expected[name] = TensorSpec{"BF16", shape};
    // Kept across the files of one component, which is how a tensor repeated in a second shard is
    // noticed.
    std::set<std::string> seen;
    for (const auto& file : weightFiles) {
      if (file.path.rfind(plan.folder + "/", 0) != 0) continue;
      SafetensorsHeader header;
      try {
        header = SafetensorsHeader::contentsOf(directory / file.path);
      } catch (const std::exception& error) {
        throw KleinConversionError::invalidFile(file.path, error.what());
      }
      for (const auto& [name, entry] : header.entries) {
        const auto it = expected.find(name);
        if (it == expected.end()) throw KleinConversionError::invalidFile(file.path, "unexpected tensor " + name);
        if (entry.dtype != it->second.dtype || entry.shape != it->second.shape)
          throw KleinConversionError::invalidFile(file.path, name + " is " + entry.dtype + " " + kleinShapeText(entry.shape) +
                                                                 ", expected " + it->second.dtype + " " +
                                                                 kleinShapeText(it->second.shape));
        if (!seen.insert(name).second)
          throw KleinConversionError::invalidFile(file.path, name + " is stored in more than one file");
      }
    }
    // Can be worked out only after the component's last file, since a single shard holds just part
    // of the tensors. The error therefore names the folder and not a file.
    std::vector<std::string> missing;
    for (const auto& [name, stored] : expected)
      if (!seen.count(name)) missing.push_back(name);
    if (!missing.empty()) throw KleinConversionError::invalidFile(plan.folder, "missing tensors " + kleinNameList(missing, 5));
  }
}

// The order matters: the variant selects the record, the file check ensures the files exist before
// they are measured, and sizes are settled before the weight files are sorted by them.
KleinSourceSnapshot KleinSourceSnapshot::inspect(const fs::path& directory, bool verifyWeightHashes,
                                                 const std::optional<KleinOfficialRelease>& given,
                                                 const KleinCancellationTest& cancelled) {
  // An empty test is replaced by one that always answers false, so the threads can call it without
  // checking.
  const KleinCancellationTest isCancelled = cancelled ? cancelled : KleinCancellationTest([] { return false; });
  KleinSourceSnapshot snapshot;
  snapshot.directory = directory;
  snapshot.variant = detectVariant(directory, given ? &*given : nullptr);
  if (given) {
    snapshot.release = *given;
  } else if (auto pinned = KleinOfficialRelease::pinned(snapshot.variant)) {
    snapshot.release = *pinned;
  } else {
    // Reached when the variant was recognised but has no pinned record and the caller supplied
    // none.
    throw KleinConversionError::unsupportedVariant(std::string(snapshot.variant.modelName()) +
                                                   ": conversion is available for " + KleinVariant::klein9B.modelName());
  }
  // A reference, so sizes filled in below end up in the returned snapshot.
  KleinOfficialRelease& release = snapshot.release;
  checkFiles(directory, release);
  for (auto& f : release.requiredFiles) {
    const int64_t size = fileSize(directory / f.path);
    if (size < 0) throw KleinConversionError::io("cannot read the size of " + fs::path(f.path).filename().string());
    // A negative size means the record does not pin one; the measured size is taken over instead
    // of compared.
    if (f.byteCount < 0) f.byteCount = size;
    else if (size != f.byteCount) throw KleinConversionError::sizeMismatch(f.path, f.byteCount, size);
  }
  for (const auto& f : release.requiredFiles) {
    // Weight files are left to the optional step at the end because hashing them means reading
    // them in full.
    if (endsWith(f.path, ".safetensors") || f.sha256.empty()) continue;
    const std::string actual = sha256OfFile(directory / f.path);
    if (actual != f.sha256) throw KleinConversionError::hashMismatch(f.path, f.sha256, actual);
  }
  checkTensorHeaders(directory, release, KleinComponentPlan::plans(release.architecture));
  if (verifyWeightHashes) {
    auto files = release.weightFiles();
    // Smaller files get their threads first; equal sizes keep the record's order.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.byteCount < b.byteCount; });
    KleinFirstError firstError;
    {
      // Leaving this block joins the threads. That must happen before firstError is read, and
      // while the locals they refer to still exist.
      std::vector<std::jthread> tasks;
      for (const auto& f : files)
        tasks.emplace_back([&, f] { verifyWeightFile(directory / f.path, f, firstError, isCancelled); });
    }
    // Asked before the stored error, so a cancelled run is reported as cancelled even if a thread
    // failed first.
    if (isCancelled()) throw KleinConversionError::cancelled();
    if (auto error = firstError.stored()) std::rethrow_exception(error);
    snapshot.weightHashesVerified = true;
  }
  return snapshot;
}

}  // namespace lumagen
