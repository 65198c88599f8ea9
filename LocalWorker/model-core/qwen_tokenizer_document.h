#pragma once
// The tokenizer.json document of a small byte-level BPE tokenizer in the Qwen3 layout (NFC normaliser, the
// Qwen split pattern, byte-level pre-tokeniser), for writers of test and benchmark model folders.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace lumagen {

struct QwenSpecialToken {
  std::string content;
  std::int64_t id = 0;
};

// The vocabulary is the 256 byte characters as ids 0…255, then the result of each merge in order from 256.
nlohmann::ordered_json qwenTokenizerDocument(const std::vector<std::pair<std::string, std::string>>& merges,
                                             const std::vector<QwenSpecialToken>& specials);

// A handful of merges over common English letters ("Ġa", "th", "the", "Ġthe", "in", "er").
std::vector<std::pair<std::string, std::string>> qwenSampleMerges();

}  // namespace lumagen
