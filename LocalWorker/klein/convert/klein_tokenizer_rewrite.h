#pragma once
// The two tokenizer files a converted folder gets from the release: "tokenizer.json" with its two
// ByteLevel blocks edited byte for byte (4 bytes shorter), and a fixed "tokenizer_config.json".

#include <cstdint>
#include <string>
#include <vector>

#include "LocalWorker/model-core/qwen_tokenizer.h"

namespace lumagen {

struct KleinTokenizerRewrite {
  static constexpr int64_t sizeChange = -4;

  // The fixed 376-byte "tokenizer_config.json".
  static const std::string& tokenizerConfigJSON();
  // The (old, new) block pairs, applied in order.
  static const std::vector<std::pair<std::string, std::string>>& rewrites();

  // Each old block must occur exactly once (invalidFile otherwise) and is replaced by its new one.
  static std::string applyRewrites(const std::string& text);
  // applyRewrites, then the digest compared with pins["tokenizer.json"] when that pin is known.
  static std::string rewrittenTokenizerJSON(const std::string& text, const QwenTokenizer::Pins& pins);
  // Starts of the non-overlapping occurrences, ascending.
  static std::vector<size_t> occurrences(const std::string& pattern, const std::string& text);
};

}  // namespace lumagen
