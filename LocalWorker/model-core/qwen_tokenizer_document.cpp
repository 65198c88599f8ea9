/*
 * Builds in memory a tokenizer.json that QwenTokenizer's structure and option checks accept, from
 * a list of merges and a list of special tokens. Both this builder and the sample merges take
 * their characters from QwenTokenizer::byteCharacters, so the vocabulary keys match the words the
 * tokenizer looks up.
 */
#include "LocalWorker/model-core/qwen_tokenizer_document.h"

#include "LocalWorker/model-core/qwen_tokenizer.h"

namespace lumagen {

namespace {

using Json = nlohmann::ordered_json;

// Must equal QwenTokenizer::qwenSplitPattern character for character, or the tokenizer stops
// cutting long prompts early.
const char* const splitPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
    "\\s+(?!\\S)|\\s+";

}  // namespace

std::vector<std::pair<std::string, std::string>> qwenSampleMerges() {
  // Byte 32 is outside the printable ranges, so its character is U+0120 (256 + 32), not a plain
  // space.
  const std::string space = QwenTokenizer::byteCharacters()[' '];
  return {{space, "a"}, {"t", "h"}, {"th", "e"}, {space, "the"}, {"i", "n"}, {"e", "r"}};
}

Json qwenTokenizerDocument(const std::vector<std::pair<std::string, std::string>>& merges,
                           const std::vector<QwenSpecialToken>& specials) {
  Json vocab = Json::object();
  const auto& bytes = QwenTokenizer::byteCharacters();
  for (int b = 0; b < 256; ++b) vocab[bytes[b]] = b;
  Json mergeList = Json::array();
  std::int64_t id = 256;
  for (const auto& [left, right] : merges) {
    // The id advances with every merge: the sample list gives "th" 257 and "the" 258. If two
    // merges spell the same text, the key keeps the later id.
    vocab[left + right] = id++;
    mergeList.push_back(Json::array({left, right}));
  }
  Json added = Json::array();
  for (const auto& special : specials) {
    added.push_back(Json{{"id", special.id}, {"content", special.content}, {"single_word", false},
                         {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", true}});
  }
  return Json{
      {"version", "1.0"},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         Json::array({Json{{"type", "Split"}, {"pattern", {{"Regex", splitPattern}}}, {"behavior", "Isolated"},
                           {"invert", false}},
                      Json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false},
                           {"use_regex", false}}})}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", mergeList}}},
  };
}

}  // namespace lumagen
