#pragma once
// The sizes of the three klein networks that a model folder must hold, with the pins its folder is
// checked against: the released klein 4B and 9B, or a tiny model of the same structure and tensor names
// for tests that run every network for real. No libtorch here.

#include <cstdint>
#include <string>
#include <string_view>
#include <map>
#include <optional>

#include "LocalWorker/klein/klein_layout.h"
#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {

using KleinShardPins = std::map<std::string, int64_t>;

struct KleinArchitecture {
  std::string name;  // "production" or "tiny"
  TextEncoderLayout textEncoder;
  KleinTransformerLayout transformer;
  KleinVAEChannels vae;
  // Tokenizer file name -> SHA-256 (empty: no digest check) and transformer shard -> tensor count.
  QwenTokenizer::Pins tokenizerPins;
  KleinShardPins transformerShards;

  // The released model of the variant, with its pins.
  static KleinArchitecture production(const KleinVariant& variant);
  // A few dozen channels per network, 36 text layers, two double- and three single-stream blocks; the
  // transformer in two shards as the released 4B has it, the tokenizer unpinned.
  static KleinArchitecture tiny();
  // "production" or "tiny"; nothing for any other name.
  static std::optional<KleinArchitecture> named(std::string_view name, const KleinVariant& variant);
};

}  // namespace lumagen
