/*
 * Builds the two tokenizer files of a converted folder as text in memory. One is a constant; the
 * other is the release's tokenizer text with two blocks swapped by exact byte match, with no JSON
 * parsing, so indentation and line endings have to agree. rewrittenTokenizerJSON calls
 * applyRewrites, which takes the pairs from rewrites() in order and has occurrences count each old
 * block. The digest is compared last, on the edited text. A wrong block count or digest throws, so
 * the caller gets no partly edited text.
 */
#include "LocalWorker/klein/convert/klein_tokenizer_rewrite.h"

#include "LocalWorker/klein/convert/klein_conversion_error.h"
#include "LocalWorker/klein/klein_types.h"

namespace lumagen {

namespace {

// Each line is its indent in spaces plus its text, joined by '\n' with none at the end: {6, "{"}
// and {4, "]"} give six spaces, "{", a newline, four spaces and "]".
std::string block(const std::vector<std::pair<int, const char*>>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += std::string(static_cast<size_t>(lines[i].first), ' ') + lines[i].second;
  }
  return out;
}

}  // namespace

const std::string& KleinTokenizerRewrite::tokenizerConfigJSON() {
  static const std::string text =
      "{\n"
      "  \"add_prefix_space\": false,\n"
      "  \"backend\": \"tokenizers\",\n"
      "  \"bos_token\": null,\n"
      "  \"clean_up_tokenization_spaces\": false,\n"
      "  \"eos_token\": \"<|im_end|>\",\n"
      "  \"errors\": \"replace\",\n"
      "  \"is_local\": true,\n"
      "  \"local_files_only\": true,\n"
      "  \"model_max_length\": 131072,\n"
      "  \"pad_token\": \"<|endoftext|>\",\n"
      "  \"split_special_tokens\": false,\n"
      "  \"tokenizer_class\": \"Qwen2Tokenizer\",\n"
      "  \"unk_token\": null\n"
      "}\n";
  return text;
}

const std::vector<std::pair<std::string, std::string>>& KleinTokenizerRewrite::rewrites() {
  // The first pair turns one false into true and saves 1 byte, the second turns three and saves 3,
  // which together make sizeChange. The first pattern includes the closing "]" and "}," so that it
  // matches just a block that ends its list.
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {block({{6, "{"}, {8, "\"type\": \"ByteLevel\","}, {8, "\"add_prefix_space\": false,"}, {8, "\"trim_offsets\": false,"},
              {8, "\"use_regex\": false"}, {6, "}"}, {4, "]"}, {2, "},"}}),
       block({{6, "{"}, {8, "\"type\": \"ByteLevel\","}, {8, "\"add_prefix_space\": false,"}, {8, "\"trim_offsets\": true,"},
              {8, "\"use_regex\": false"}, {6, "}"}, {4, "]"}, {2, "},"}})},
      {block({{2, "\"decoder\": {"}, {4, "\"type\": \"ByteLevel\","}, {4, "\"add_prefix_space\": false,"},
              {4, "\"trim_offsets\": false,"}, {4, "\"use_regex\": false"}, {2, "},"}}),
       block({{2, "\"decoder\": {"}, {4, "\"type\": \"ByteLevel\","}, {4, "\"add_prefix_space\": true,"},
              {4, "\"trim_offsets\": true,"}, {4, "\"use_regex\": true"}, {2, "},"}})},
  };
  return pairs;
}

std::vector<size_t> KleinTokenizerRewrite::occurrences(const std::string& pattern, const std::string& text) {
  std::vector<size_t> out;
  // An empty pattern would match at the end of the text and advance by zero, so the loop would not
  // end.
  if (pattern.empty() || text.size() < pattern.size()) return out;
  for (size_t i = 0; i + pattern.size() <= text.size();) {
    if (text[i] == pattern[0] && text.compare(i, pattern.size(), pattern) == 0) {
      out.push_back(i);
      i += pattern.size();
    } else {
      ++i;
    }
  }
  return out;
}

std::string KleinTokenizerRewrite::applyRewrites(const std::string& text) {
  std::string buffer = text;
  for (const auto& [from, to] : rewrites()) {
    const auto found = occurrences(from, buffer);
    // The count is taken in the buffer as the earlier pairs left it. Zero also covers a text that
    // was already converted.
    if (found.size() != 1)
      throw KleinConversionError::invalidFile("tokenizer/tokenizer.json",
                                              "expected one ByteLevel block to update, found " + std::to_string(found.size()));
    buffer.replace(found[0], from.size(), to);
  }
  return buffer;
}

std::string KleinTokenizerRewrite::rewrittenTokenizerJSON(const std::string& text, const QwenTokenizer::Pins& pins) {
  std::string result = applyRewrites(text);
  const auto pin = pins.find("tokenizer.json");
  // The pin belongs to the edited text, not to the release's file; a missing or empty pin skips
  // the comparison.
  if (pin != pins.end() && !pin->second.empty()) {
    const std::string actual = KleinHashing::sha256Hex(std::string_view(result));
    if (actual != pin->second)
      throw KleinConversionError::hashMismatch("tokenizer/tokenizer.json (converted)", pin->second, actual);
  }
  return result;
}

}  // namespace lumagen
