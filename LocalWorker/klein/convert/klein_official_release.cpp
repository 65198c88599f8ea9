#include "LocalWorker/klein/convert/klein_official_release.h"

#include "LocalWorker/klein/convert/klein_release_paths.h"

namespace lumagen {

std::vector<KleinOfficialRelease::File> KleinOfficialRelease::weightFiles() const {
  std::vector<File> out;
  for (const File& f : requiredFiles)
    if (f.path.size() >= 12 && f.path.compare(f.path.size() - 12, 12, ".safetensors") == 0) out.push_back(f);
  return out;
}

int64_t KleinOfficialRelease::weightByteCount() const {
  int64_t total = 0;
  for (const File& f : weightFiles()) total += f.byteCount;
  return total;
}

const KleinOfficialRelease::File* KleinOfficialRelease::file(const std::string& path) const {
  for (const File& f : requiredFiles)
    if (f.path == path) return &f;
  return nullptr;
}

std::vector<std::string> KleinOfficialRelease::requiredPaths() { return kleinReleaseRequiredPaths(); }

std::vector<std::string> KleinOfficialRelease::optionalPaths() {
  return {"LICENSE.md", "README.md", ".gitattributes", "editing.jpg", "others.jpg", "realism.jpg",
          "flux-2-klein-9b.safetensors", "scheduler/scheduler_config.json", "text_encoder/generation_config.json",
          "tokenizer/added_tokens.json", "tokenizer/special_tokens_map.json", "tokenizer/tokenizer_config.json",
          "tokenizer/vocab.json", "tokenizer/merges.txt"};
}

const KleinOfficialRelease& KleinOfficialRelease::klein9B() {
  // The build ships no revision, sizes or digests of the published release: the program reads them
  // from the model hub's listing of the repository and hands them over with the conversion request
  // (the conversion backend fills them in). Without them the sizes are measured and the digests not
  // compared. The converted tokenizer digests are KleinPins'.
  static const KleinOfficialRelease release = [] {
    KleinOfficialRelease r;
    r.variant = KleinVariant::klein9B;
    r.architecture = KleinArchitecture::production(KleinVariant::klein9B);
    r.repository = "black-forest-labs/FLUX.2-klein-9B";
    r.revision = "";
    for (const std::string& path : requiredPaths()) r.requiredFiles.push_back({path, -1, ""});
    r.optionalFiles = optionalPaths();
    r.convertedTokenizerPins = KleinPins::tokenizerFiles();
    return r;
  }();
  return release;
}

std::optional<KleinOfficialRelease> KleinOfficialRelease::pinned(const KleinVariant& variant) {
  if (variant == KleinVariant::klein9B) return klein9B();
  return std::nullopt;
}

}  // namespace lumagen
