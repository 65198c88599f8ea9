#include "LocalWorker/klein/klein_architecture.h"

namespace lumagen {

KleinArchitecture KleinArchitecture::production(const KleinVariant& variant) {
  KleinArchitecture a;
  a.name = "production";
  a.textEncoder = variant.textEncoderLayout();
  a.transformer = variant.transformerLayout();
  a.vae = KleinVAEChannels::production();
  a.tokenizerPins = KleinPins::tokenizerFiles();
  a.transformerShards = variant.transformerShards();
  return a;
}

KleinArchitecture KleinArchitecture::tiny() {
  KleinArchitecture a;
  a.name = "tiny";
  a.textEncoder = TextEncoderLayout{64, 128, 36, 4, 2, 16, TextEncoderLayout::qwen3_4B.vocabularySize, 1000000.0f};
  a.transformer = KleinTransformerLayout{2, 3, 2, 3 * 64};
  a.vae.down = {32, 64, 128, 128};
  a.vae.up = {128, 128, 64, 32};
  const int64_t count = KleinTransformerTables::tensorCount(a.transformer);
  a.transformerShards = {{"0.safetensors", count - 12}, {"1.safetensors", 12}};
  return a;
}

std::optional<KleinArchitecture> KleinArchitecture::named(std::string_view name, const KleinVariant& variant) {
  if (name == "production") return production(variant);
  if (name == "tiny") return tiny();
  return std::nullopt;
}

}  // namespace lumagen
