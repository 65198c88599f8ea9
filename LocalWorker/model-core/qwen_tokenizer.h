#pragma once
// Byte-level BPE tokenizer of the Qwen3 text encoders: the pinned tokenizer files of a model folder, added
// tokens matched first, NFC, the pre-tokenizer split (ICU regular expression) and BPE merges; prompts
// become exactly 512 ids with an attention mask.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumagen {

// Refusal of a tokenizer folder. what() is "tokenizer: " + message.
class TokenizerError : public std::runtime_error {
public:
  static constexpr const char* kindName = "TokenizerError";
  explicit TokenizerError(const std::string& message);
  const std::string& message() const { return message_; }

private:
  std::string message_;
};

struct TokenizedPrompt {
  std::vector<int64_t> inputIDs;
  std::vector<int64_t> attentionMask;  // 1 for a real token, 0 for padding
  std::string dtype;                   // "mlx.core.int64", or "mlx.core.int32" for the empty prompt

  std::array<int64_t, 2> shape() const { return {1, static_cast<int64_t>(inputIDs.size())}; }
  int64_t validTokenCount() const;
  bool operator==(const TokenizedPrompt&) const = default;
};

class QwenTokenizer {
public:
  static constexpr int64_t maxLength = 512;
  static constexpr int64_t padTokenID = 151643;
  // The pre-tokenizer split of the Qwen tokenizer files.
  static const char* const qwenSplitPattern;

  // File name (inside the model folder's "tokenizer" sub-folder) to its SHA-256, lowercase hex.
  using Pins = std::map<std::string, std::string>;
  static const Pins& builtInPins();

  // The GPT-2 byte-to-unicode table: one character (as UTF-8) per byte.
  static const std::array<std::string, 256>& byteCharacters();

  struct AddedToken {
    std::string content;
    int64_t id = 0;
  };

  // Loads <directory>/tokenizer/tokenizer.json after checking the pins (absent: builtInPins(); empty: no
  // digest check). modelName appears in the digest message only. Throws TokenizerError, or passes file,
  // JSON and regular-expression errors on.
  QwenTokenizer(const std::filesystem::path& directory, const std::optional<Pins>& pins, const std::string& modelName);

  // From already-parsed parts. Throws TokenizerError("duplicate merges") or the regular-expression error.
  QwenTokenizer(std::unordered_map<std::string, int64_t> vocab, const std::vector<std::pair<std::string, std::string>>& merges,
                std::vector<AddedToken> addedTokens, const std::string& pattern);

  ~QwenTokenizer();
  QwenTokenizer(QwenTokenizer&&) noexcept;
  QwenTokenizer& operator=(QwenTokenizer&&) noexcept;

  // The templated prompt, truncated or right-padded to 512 ids. The empty prompt gives two empty lists.
  // A prompt longer than the kept ids can reach is read only to where it can be cut without changing
  // them (usedPromptBytes); its template then follows the cut, past the kept ids.
  TokenizedPrompt encode(const std::string& prompt, const std::function<std::string(const std::string&)>& templ);

  // Ids of a text: added tokens, then byte-level BPE of the text between them. No padding or truncation.
  std::vector<int64_t> tokenIDs(const std::string& text);

  // "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n".
  static std::string chatPrompt(const std::string& prompt);

  size_t cachedWordCount() const;

  // How many leading bytes of a prompt decide its first maxLength ids under the Qwen split: a cut
  // after a run of ASCII letters far enough in that the pieces before the run give more than
  // maxLength ids. A prompt with no such place soon enough (Chinese or Japanese without spaces, a
  // single endless word) is cut at a character's start twice as far in. The whole prompt when it is
  // short or the split is another.
  size_t usedPromptBytes(std::string_view prompt) const;

private:
  struct State;
  std::unique_ptr<State> state_;

  void build(std::unordered_map<std::string, int64_t> vocab, const std::vector<std::pair<std::string, std::string>>& merges,
             std::vector<AddedToken> addedTokens, const std::string& pattern);
  std::vector<int64_t> encodePlainText(const std::string& utf8);
  const std::vector<int64_t>& bpe(const std::string& word);
};

}  // namespace lumagen
