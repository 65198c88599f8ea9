#include "LocalWorker/model-core/qwen_tokenizer.h"

#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <unordered_set>

namespace lumagen {

const char* const QwenTokenizer::qwenSplitPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
    "\\s+(?!\\S)|\\s+";

namespace {

using Json = nlohmann::json;

const char* const structureMessage = "tokenizer.json does not have the expected NFC + Split/ByteLevel + BPE structure";

std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int error = errno != 0 ? errno : ENOENT;
    throw std::system_error(error, std::generic_category(), "cannot read " + file.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  return out.str();
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error(std::string("NFC: ") + u_errorName(status));
  return *n;
}

// The NFC form of a UTF-8 text (invalid sequences become U+FFFD).
icu::UnicodeString nfcOf(const std::string& utf8) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc().normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("NFC: ") + u_errorName(status));
  return out;
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Number of keys left when canonically equivalent keys count as one. Two different NFC texts are never
// equivalent, so only keys that are not in NFC can collapse onto another.
template <typename Keys>
size_t canonicalKeyCount(const Keys& keys) {
  std::unordered_set<std::string> all;
  std::vector<std::string> unnormalised;
  for (const auto& key : keys) {
    all.insert(key);
    UErrorCode status = U_ZERO_ERROR;
    if (!nfc().isNormalized(icu::UnicodeString::fromUTF8(key), status) || U_FAILURE(status)) {
      unnormalised.push_back(key);
    }
  }
  size_t count = all.size();
  for (const auto& key : unnormalised) {
    all.erase(key);
    if (!all.insert(toUtf8(nfcOf(key))).second) --count;
  }
  return count;
}

bool isFalse(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

bool isEmptyText(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get<std::string>().empty();
}

bool isNull(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_null();
}

bool hasText(const Json& object, const char* key, const char* value) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get<std::string>() == value;
}

struct Segment {
  bool isToken = false;
  int64_t id = 0;
  std::string text;
};

}  // namespace

TokenizerError::TokenizerError(const std::string& message)
    : std::runtime_error("tokenizer: " + message), message_(message) {}

int64_t TokenizedPrompt::validTokenCount() const {
  int64_t sum = 0;
  for (int64_t m : attentionMask) sum += m;
  return sum;
}

struct QwenTokenizer::State {
  std::unordered_map<std::string, int64_t> vocab;
  std::unordered_map<std::string, int64_t> mergeRanks;
  std::vector<AddedToken> addedTokens;
  std::unique_ptr<icu::RegexPattern> splitRegex;
  std::unordered_map<std::string, std::vector<int64_t>> wordCache;
  // Bytes of text the longest token stands for (a vocabulary entry or an added token).
  size_t longestTokenBytes = 1;
  size_t longestAddedTokenBytes = 0;
  // The split is Qwen's own, whose pieces never join a letter to the character after it.
  bool splitsAfterLetters = false;
};

const QwenTokenizer::Pins& QwenTokenizer::builtInPins() {
  // The Qwen3 tokenizer.json of the supported Z-Image model folders.
  static const Pins pins = {
      {"tokenizer.json", "aeb13307a71acd8fe81861d94ad54ab689df773318809eed3cbe794b4492dae4"},
  };
  return pins;
}

const std::array<std::string, 256>& QwenTokenizer::byteCharacters() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const UChar32 c = printable ? b : next++;
      t[b] = toUtf8(icu::UnicodeString(c));
    }
    return t;
  }();
  return table;
}

std::string QwenTokenizer::chatPrompt(const std::string& prompt) {
  return "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n";
}

QwenTokenizer::~QwenTokenizer() = default;
QwenTokenizer::QwenTokenizer(QwenTokenizer&&) noexcept = default;
QwenTokenizer& QwenTokenizer::operator=(QwenTokenizer&&) noexcept = default;

QwenTokenizer::QwenTokenizer(std::unordered_map<std::string, int64_t> vocab,
                             const std::vector<std::pair<std::string, std::string>>& merges,
                             std::vector<AddedToken> addedTokens, const std::string& pattern) {
  build(std::move(vocab), merges, std::move(addedTokens), pattern);
}

void QwenTokenizer::build(std::unordered_map<std::string, int64_t> vocab,
                          const std::vector<std::pair<std::string, std::string>>& merges,
                          std::vector<AddedToken> addedTokens, const std::string& pattern) {
  auto state = std::make_unique<State>();
  state->vocab = std::move(vocab);
  std::vector<std::string> keys;
  keys.reserve(merges.size());
  for (size_t i = 0; i < merges.size(); ++i) {
    std::string key = merges[i].first + " " + merges[i].second;
    state->mergeRanks.emplace(key, static_cast<int64_t>(i));
    keys.push_back(std::move(key));
  }
  // Canonically equivalent merge keys are one key as well.
  if (state->mergeRanks.size() < merges.size() || canonicalKeyCount(keys) < merges.size()) {
    throw TokenizerError("duplicate merges");
  }
  state->addedTokens = std::move(addedTokens);
  for (const auto& [key, id] : state->vocab) {
    size_t characters = 0;
    for (unsigned char c : key) characters += (c & 0xC0) != 0x80;
    state->longestTokenBytes = std::max(state->longestTokenBytes, characters);
  }
  for (const auto& token : state->addedTokens) {
    state->longestTokenBytes = std::max(state->longestTokenBytes, token.content.size());
    state->longestAddedTokenBytes = std::max(state->longestAddedTokenBytes, token.content.size());
  }
  // Every byte has its token, so that no piece gives no ids.
  const auto& bytes = byteCharacters();
  state->splitsAfterLetters = pattern == qwenSplitPattern &&
                              std::all_of(bytes.begin(), bytes.end(),
                                          [&](const std::string& c) { return state->vocab.contains(c); });
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  state->splitRegex.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("regular expression: ") + u_errorName(status) + " at offset " +
                             std::to_string(parseError.offset));
  }
  state_ = std::move(state);
}

QwenTokenizer::QwenTokenizer(const std::filesystem::path& directory, const std::optional<Pins>& pins,
                             const std::string& modelName) {
  const std::filesystem::path folder = directory / "tokenizer";
  // 1. Digests, before anything is parsed.
  for (const auto& [name, expected] : pins.value_or(builtInPins())) {
    const std::string digest = sha256Hex(readWholeFile(folder / name));
    if (digest != expected) {
      throw TokenizerError(name + " hash " + digest + " differs from the pinned " + modelName +
                           " file; the native renderer only supports the pinned template and tokenizer");
    }
  }
  // 2. tokenizer.json, read afresh.
  const Json root = Json::parse(readWholeFile(folder / "tokenizer.json"));

  // 3. The one structure this tokenizer implements.
  auto structure = [] { throw TokenizerError(structureMessage); };
  if (!root.is_object()) structure();
  const auto normalizer = root.find("normalizer");
  if (normalizer == root.end() || !normalizer->is_object() || !hasText(*normalizer, "type", "NFC")) structure();
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object() || !hasText(*model, "type", "BPE")) structure();
  const auto vocabJson = model->find("vocab");
  if (vocabJson == model->end() || !vocabJson->is_object()) structure();
  for (const auto& [key, value] : vocabJson->items()) {
    if (!value.is_number_integer()) structure();
  }
  const auto mergesJson = model->find("merges");
  if (mergesJson == model->end() || !mergesJson->is_array()) structure();
  for (const auto& pair : *mergesJson) {
    if (!pair.is_array()) structure();
    for (const auto& symbol : pair) {
      if (!symbol.is_string()) structure();
    }
  }
  const auto added = root.find("added_tokens");
  if (added == root.end() || !added->is_array()) structure();
  for (const auto& token : *added) {
    if (!token.is_object()) structure();
  }
  const auto pre = root.find("pre_tokenizer");
  if (pre == root.end() || !pre->is_object()) structure();
  const auto steps = pre->find("pretokenizers");
  if (steps == pre->end() || !steps->is_array() || steps->size() != 2) structure();
  const Json& split = (*steps)[0];
  const Json& byteLevel = (*steps)[1];
  if (!split.is_object() || !byteLevel.is_object()) structure();
  if (!hasText(split, "type", "Split") || !hasText(split, "behavior", "Isolated")) structure();
  if (!hasText(byteLevel, "type", "ByteLevel") || !isFalse(byteLevel, "add_prefix_space")) structure();
  const auto patternJson = split.find("pattern");
  if (patternJson == split.end() || !patternJson->is_object()) structure();
  for (const auto& [key, value] : patternJson->items()) {
    if (!value.is_string()) structure();
  }
  const auto regex = patternJson->find("Regex");
  if (regex == patternJson->end()) structure();
  const std::string pattern = regex->get<std::string>();

  // 4. BPE options: the defaults only.
  if (!isFalse(*model, "ignore_merges") || !isFalse(*model, "byte_fallback") ||
      !isEmptyText(*model, "continuing_subword_prefix") || !isEmptyText(*model, "end_of_word_suffix") ||
      !isNull(*model, "dropout") || !isNull(*model, "unk_token")) {
    throw TokenizerError("unsupported BPE options");
  }

  // 5. Merge pairs in file order.
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(mergesJson->size());
  for (const auto& pair : *mergesJson) {
    if (pair.size() != 2) throw TokenizerError("bad merge entry");
    merges.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }

  // 6-7. Added tokens.
  std::vector<AddedToken> addedTokens;
  for (const auto& token : *added) {
    const auto content = token.find("content");
    const auto id = token.find("id");
    if (content == token.end() || !content->is_string() || id == token.end() || !id->is_number_integer()) {
      throw TokenizerError("bad added token");
    }
    const std::string text = content->get<std::string>();
    if (!isFalse(token, "normalized") || !isFalse(token, "lstrip") || !isFalse(token, "rstrip") ||
        !isFalse(token, "single_word")) {
      throw TokenizerError("unsupported added token flags for " + text);
    }
    addedTokens.push_back({text, id->get<int64_t>()});
  }
  for (const auto& token : addedTokens) {
    if (token.content.empty() || token.content[0] != '<') throw TokenizerError("added token not starting with '<'");
  }

  // 8. Build.
  std::unordered_map<std::string, int64_t> vocab;
  vocab.reserve(vocabJson->size());
  for (const auto& [key, value] : vocabJson->items()) vocab[key] = value.get<int64_t>();
  build(std::move(vocab), merges, std::move(addedTokens), pattern);

  // 9. Keys that only differ in Unicode normalisation would be one entry.
  std::vector<std::string> vocabKeys;
  vocabKeys.reserve(state_->vocab.size());
  for (const auto& [key, id] : state_->vocab) vocabKeys.push_back(key);
  if (canonicalKeyCount(vocabKeys) != vocabJson->size() || state_->mergeRanks.size() != merges.size()) {
    throw TokenizerError("vocabulary or merge keys collapsed under String equality");
  }

  // 10. Padding is the added "<|endoftext|>" with the fixed id.
  const AddedToken* pad = nullptr;
  for (const auto& token : state_->addedTokens) {
    if (token.content == "<|endoftext|>") {
      pad = &token;
      break;
    }
  }
  if (state_->vocab.contains("<|endoftext|>") || pad == nullptr || pad->id != padTokenID) {
    throw TokenizerError("pad token id mismatch");
  }
}

size_t QwenTokenizer::cachedWordCount() const { return state_->wordCache.size(); }

const std::vector<int64_t>& QwenTokenizer::bpe(const std::string& word) {
  auto cached = state_->wordCache.find(word);
  if (cached != state_->wordCache.end()) return cached->second;

  // One symbol per character (each character stands for one byte of the piece), in a list that
  // merges shorten; the adjacent pairs wait in a heap by rank, then position, so that each step
  // merges the lowest-ranked pair, the leftmost among equals, as a scan of every pair would, in
  // time that grows with the piece's length times its logarithm (a piece can be a whole prompt
  // without a break: a scan per merge would take hours).
  struct Symbol {
    std::string text;
    size_t previous;
    size_t next;
    uint32_t version = 0;  // changes with every merge the symbol takes part in
    bool alive = true;
  };
  constexpr size_t none = SIZE_MAX;
  std::vector<Symbol> list;
  for (size_t i = 0; i < word.size();) {
    const auto lead = static_cast<unsigned char>(word[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    list.push_back({word.substr(i, length), list.empty() ? none : list.size() - 1, none});
    if (list.size() > 1) list[list.size() - 2].next = list.size() - 1;
    i += length;
  }
  struct Pair {
    int64_t rank;
    size_t left;
    size_t right;
    uint32_t leftVersion;
    uint32_t rightVersion;
    bool operator>(const Pair& other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;
    }
  };
  std::vector<Pair> heap;
  std::string key;
  const auto offer = [&](size_t left) {
    if (left == none || list[left].next == none) return;
    const size_t right = list[left].next;
    key.assign(list[left].text).append(" ").append(list[right].text);
    const auto it = state_->mergeRanks.find(key);
    if (it == state_->mergeRanks.end()) return;
    heap.push_back({it->second, left, right, list[left].version, list[right].version});
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  };
  for (size_t i = 0; i + 1 < list.size(); ++i) offer(i);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    const Pair pair = heap.back();
    heap.pop_back();
    Symbol& left = list[pair.left];
    Symbol& right = list[pair.right];
    // A pair one of whose symbols has merged since is gone.
    if (!left.alive || !right.alive || left.next != pair.right || left.version != pair.leftVersion ||
        right.version != pair.rightVersion) {
      continue;
    }
    left.text += right.text;
    ++left.version;
    right.alive = false;
    left.next = right.next;
    if (right.next != none) list[right.next].previous = pair.left;
    offer(left.previous);
    offer(pair.left);
  }
  std::vector<std::string> symbols;
  for (size_t i = list.empty() ? none : 0; i != none; i = list[i].next) symbols.push_back(std::move(list[i].text));
  std::vector<int64_t> ids;
  ids.reserve(symbols.size());
  for (const auto& symbol : symbols) {
    const auto it = state_->vocab.find(symbol);
    if (it != state_->vocab.end()) {
      ids.push_back(it->second);
      continue;
    }
    // Not reachable with the pinned files (every byte character and merge result is an entry); a
    // hand-made vocabulary falls back to the symbol's single characters and drops unknown ones.
    for (size_t i = 0; i < symbol.size();) {
      const auto lead = static_cast<unsigned char>(symbol[i]);
      const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const auto single = state_->vocab.find(symbol.substr(i, length));
      if (single != state_->vocab.end()) ids.push_back(single->second);
      i += length;
    }
  }
  return state_->wordCache.emplace(word, std::move(ids)).first->second;
}

std::vector<int64_t> QwenTokenizer::encodePlainText(const std::string& utf8) {
  const icu::UnicodeString text = nfcOf(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(state_->splitRegex->matcher(text, status));
  if (U_FAILURE(status)) throw std::runtime_error(std::string("regular expression: ") + u_errorName(status));
  std::vector<icu::UnicodeString> pieces;
  int32_t position = 0;
  while (matcher->find()) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (U_FAILURE(status)) break;
    if (start > position) pieces.push_back(icu::UnicodeString(text, position, start - position));
    if (end > start) pieces.push_back(icu::UnicodeString(text, start, end - start));
    position = end;
  }
  if (position < text.length()) pieces.push_back(icu::UnicodeString(text, position));

  const auto& table = byteCharacters();
  std::vector<int64_t> ids;
  for (const auto& piece : pieces) {
    std::string word;
    for (unsigned char b : toUtf8(piece)) word += table[b];
    const auto& wordIDs = bpe(word);
    ids.insert(ids.end(), wordIDs.begin(), wordIDs.end());
  }
  return ids;
}

std::vector<int64_t> QwenTokenizer::tokenIDs(const std::string& text) {
  // Added tokens are found on the raw bytes, before normalisation; only a "<" can start one.
  std::vector<Segment> segments;
  const size_t n = text.size();
  size_t pending = 0;
  size_t position = 0;
  while (position < n) {
    if (text[position] == '<') {
      const AddedToken* best = nullptr;
      for (const auto& token : state_->addedTokens) {
        const size_t length = token.content.size();
        if (length <= n - position && (best == nullptr || length > best->content.size()) &&
            std::memcmp(text.data() + position, token.content.data(), length) == 0) {
          best = &token;
        }
      }
      if (best != nullptr) {
        if (position > pending) segments.push_back({false, 0, text.substr(pending, position - pending)});
        segments.push_back({true, best->id, {}});
        position += best->content.size();
        pending = position;
        continue;
      }
    }
    ++position;
  }
  if (pending < n) segments.push_back({false, 0, text.substr(pending)});

  std::vector<int64_t> ids;
  for (const auto& segment : segments) {
    if (segment.isToken) {
      ids.push_back(segment.id);
    } else {
      const auto plain = encodePlainText(segment.text);
      ids.insert(ids.end(), plain.begin(), plain.end());
    }
  }
  return ids;
}

size_t QwenTokenizer::usedPromptBytes(std::string_view prompt) const {
  // Each token stands for at most longestTokenBytes of the normalised text, and normalisation
  // shortens UTF-8 text by at most a third: the pieces wholly within the first `bound` bytes give
  // more ids than are kept.
  const size_t bound = 3 * state_->longestTokenBytes * static_cast<size_t>(maxLength + 1);
  // Where a prompt without a clean cut (Chinese or Japanese written without spaces, one endless
  // word) is cut all the same.
  const size_t roughCut = 2 * bound;
  const size_t n = prompt.size();
  if (!state_->splitsAfterLetters || n <= bound + 2) return n;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  // A cut at p after a run of ASCII letters [s, p), with an ASCII character other than a letter on
  // either side, changes no piece that starts before s - 1: no piece holds a letter followed by
  // anything but a letter, normalisation leaves ASCII alone, and with no "<" close before p no
  // added token spans it. What the template puts after the cut can only change the run's own piece.
  for (size_t s = bound + 1; s < n && s < roughCut;) {
    if (!letter(prompt[s]) || letter(prompt[s - 1]) || !ascii(prompt[s - 1])) {
      ++s;
      continue;
    }
    size_t p = s;
    while (p < n && p < roughCut && letter(prompt[p])) ++p;
    if (p == n || p == roughCut) break;
    const size_t window = std::min(p, state_->longestAddedTokenBytes);
    if (ascii(prompt[p]) && prompt.substr(p - window, window).find('<') == std::string_view::npos) return p;
    s = p + 1;
  }
  if (n <= roughCut) return n;
  // No clean cut early enough: the cut falls at the start of a character, at least as far past the
  // bound again. It changes the ids of the text around it only (the piece it splits, merged apart),
  // while the kept ids all come from before the bound.
  size_t cut = roughCut;
  while (cut > bound && (static_cast<unsigned char>(prompt[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

TokenizedPrompt QwenTokenizer::encode(const std::string& prompt,
                                      const std::function<std::string(const std::string&)>& templ) {
  TokenizedPrompt out;
  if (prompt.empty()) {
    out.dtype = "mlx.core.int32";
    return out;
  }
  // Only the first maxLength ids are kept: a long prompt is read only as far as they reach.
  const size_t used = usedPromptBytes(prompt);
  out.inputIDs = tokenIDs(used == prompt.size() ? templ(prompt) : templ(prompt.substr(0, used)));
  if (static_cast<int64_t>(out.inputIDs.size()) > maxLength) out.inputIDs.resize(maxLength);
  out.attentionMask.assign(out.inputIDs.size(), 1);
  while (static_cast<int64_t>(out.inputIDs.size()) < maxLength) {
    out.inputIDs.push_back(padTokenID);
    out.attentionMask.push_back(0);
  }
  out.dtype = "mlx.core.int64";
  return out;
}

}  // namespace lumagen
