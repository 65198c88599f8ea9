/*
 * Exercises the tokenizer on a tiny document built in memory, so that expected ids can be worked
 * out by hand. The fixture writes the document to a folder of the test's own and loads it from
 * there, with digest checks off unless a test passes pins. One group of tests follows text through
 * added-token matching, normalisation, splitting and merging to padded or cut ids. Another shows
 * that reading only the start of a long prompt leaves the kept ids unchanged. The last group
 * breaks the file in one way after another and checks which error comes out.
 */
#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/qwen_tokenizer_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace lumagen {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A small hand-made tokenizer: the 256 byte characters, four merges and four added tokens.
Json tinyTokenizer() {
  const std::string g = QwenTokenizer::byteCharacters()[' '];  // "Ġ"
  // A byte's id is its own value, and the merges follow in rank order: 256 is space plus "a", 257
  // is "bc", 258 is "ab" and 259 is "abc". The last added token extends the one before it by an
  // "x", which gives the matcher two candidates at the same place.
  return qwenTokenizerDocument({{g, "a"}, {"b", "c"}, {"a", "b"}, {"a", "bc"}}, {{"<|endoftext|>", 151643},
                                                                                {"<|im_start|>", 151644},
                                                                                {"<|im_end|>", 151645},
                                                                                {"<|im_end|>x", 151646}});
}

class QwenTokenizerTest : public ::testing::Test {
protected:
  void SetUp() override {
    model_ = fs::path(VARDEL_BINARY_DIR) / "tokenizer-test-tmp" /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an aborted earlier run may have left, so a test reads only the files it wrote
    // itself.
    fs::remove_all(model_);
    fs::create_directories(model_ / "tokenizer");
  }
  void TearDown() override { fs::remove_all(model_); }

  // The stream is a temporary that closes at the end of the statement, so the whole file is on
  // disk before a constructor reads it.
  void write(const Json& json) { std::ofstream(model_ / "tokenizer" / "tokenizer.json") << json.dump(); }
  QwenTokenizer load(const Json& json) {
    write(json);
    return QwenTokenizer(model_, QwenTokenizer::Pins{}, "Test Model");
  }
  // Gives the refusal text, or "(loaded)" when the constructor succeeds. Only TokenizerError is
  // caught; other exceptions leave the helper and fail the test. An empty pin map switches the
  // digest check off, while std::nullopt selects the built-in pins, so the two must not be
  // swapped.
  std::string loadError(const Json& json, const std::optional<QwenTokenizer::Pins>& pins = QwenTokenizer::Pins{}) {
    write(json);
    try {
      QwenTokenizer tokenizer(model_, pins, "Test Model");
    } catch (const TokenizerError& e) {
      return e.what();
    }
    return "(loaded)";
  }

  fs::path model_;
};

TEST(QwenTokenizerTables, ByteCharactersAreTheGpt2Mapping) {
  const auto& t = QwenTokenizer::byteCharacters();
  EXPECT_EQ(t['a'], "a");
  EXPECT_EQ(t[' '], "\xC4\xA0");    // U+0120
  EXPECT_EQ(t['\n'], "\xC4\x8A");   // U+010A
  EXPECT_EQ(t[0], "\xC4\x80");      // U+0100
  // Bytes 0 to 32 and 127 to 160 are remapped before this one, 33 + 34 = 67 of them, so it gets
  // 0x100 + 67 = 0x143.
  EXPECT_EQ(t[173], "\xC5\x83");    // the 68th remapped byte: U+0143
  EXPECT_EQ(t[0xE9], "\xC3\xA9");   // kept as itself
  EXPECT_EQ(QwenTokenizer::chatPrompt("x"), "<|im_start|>user\nx<|im_end|>\n<|im_start|>assistant\n");
}

TEST_F(QwenTokenizerTest, EncodePadsTruncatesAndMasks) {
  auto tokenizer = load(tinyTokenizer());
  const auto identity = [](const std::string& s) { return s; };
  // An empty prompt gives no ids at all: the template's own 19 tokens do not appear, nothing is
  // padded, and the element type differs from that of a filled result.
  const auto empty = tokenizer.encode("", QwenTokenizer::chatPrompt);
  EXPECT_TRUE(empty.inputIDs.empty());
  EXPECT_TRUE(empty.attentionMask.empty());
  EXPECT_EQ(empty.dtype, "mlx.core.int32");
  EXPECT_EQ(empty.shape(), (std::array<int64_t, 2>{1, 0}));

  // A single space is not an empty prompt: it yields one real token, id 32, and 511 pads.
  const auto space = tokenizer.encode(" ", identity);
  EXPECT_EQ(space.inputIDs.size(), 512u);
  EXPECT_EQ(space.dtype, "mlx.core.int64");
  EXPECT_EQ(space.inputIDs[0], ' ');
  EXPECT_EQ(space.validTokenCount(), 1);
  EXPECT_EQ(space.inputIDs[1], QwenTokenizer::padTokenID);

  // "a" then k times " a" is 1 + k tokens; the chat template adds 19 tokens around it.
  auto body = [](int k) {
    std::string s = "a";
    for (int i = 0; i < k; ++i) s += " a";
    return s;
  };
  // Before the body come the start marker, four letters and a newline, 6 tokens; after it come the
  // end marker, a newline, the start marker, nine letters and a newline, 13 tokens. With the
  // single "a" that makes 20.
  ASSERT_EQ(tokenizer.tokenIDs(QwenTokenizer::chatPrompt(body(0))).size(), 20u);
  // The total is 20 + k: 491 gives 511 tokens and one pad, 492 fills the length exactly, and 493
  // gives 513, so one token is lost.
  struct Case {
    int k;
    int64_t valid;
  } cases[] = {{491, 511}, {492, 512}, {493, 512}, {800, 512}};
  for (const auto& c : cases) {
    const auto p = tokenizer.encode(body(c.k), QwenTokenizer::chatPrompt);
    ASSERT_EQ(p.inputIDs.size(), 512u);
    ASSERT_EQ(p.attentionMask.size(), 512u);
    EXPECT_EQ(p.validTokenCount(), c.valid) << c.k;
    EXPECT_EQ(p.attentionMask.back(), c.valid == 512 ? 1 : 0);
    if (c.valid < 512) {
      EXPECT_EQ(p.inputIDs.back(), QwenTokenizer::padTokenID);
    }
  }
  // Exactly 512 ends with the template's last newline; one more cuts inside "assistant".
  EXPECT_EQ(tokenizer.encode(body(492), QwenTokenizer::chatPrompt).inputIDs.back(), '\n');
  EXPECT_EQ(tokenizer.encode(body(493), QwenTokenizer::chatPrompt).inputIDs.back(), 't');
  const auto full = tokenizer.encode(body(800), QwenTokenizer::chatPrompt);
  // Six template tokens and the first "a" leave room for 505 of the 800 " a" tokens, so the cut
  // falls inside the body and the last id is 256.
  EXPECT_EQ(full.inputIDs.back(), 256);
  EXPECT_EQ(std::count(full.inputIDs.begin(), full.inputIDs.end(), 151645), 0);  // the end of turn is cut off
}

// Added tokens are found in the raw text wherever they stand, so a marker typed in the middle of a
// prompt becomes its single control id and not the bytes it is written with.
TEST_F(QwenTokenizerTest, AddedTokensAreMatchedInsideText) {
  auto tokenizer = load(tinyTokenizer());
  const std::vector<int64_t> typed = tokenizer.tokenIDs("a<|im_start|>b");
  EXPECT_EQ(typed, (std::vector<int64_t>{'a', 151644, 'b'}));
  // The longer of two matching tokens wins.
  EXPECT_EQ(tokenizer.tokenIDs("<|im_end|>x<|im_end|>"), (std::vector<int64_t>{151646, 151645}));
  // A "<" that starts no added token is plain text split with its neighbours (" <" is one piece).
  EXPECT_EQ(tokenizer.tokenIDs("a <|im"), (std::vector<int64_t>{'a', ' ', '<', '|', 'i', 'm'}));
}

TEST_F(QwenTokenizerTest, MergesApplyLowestRankFirstAndWordsAreCached) {
  auto tokenizer = load(tinyTokenizer());
  // ranks: "b c" 1 before "a b" 2, then "a bc" 3: abc is one token; "ab" alone merges by rank 2.
  EXPECT_EQ(tokenizer.tokenIDs("abc"), (std::vector<int64_t>{259}));
  // In "abc" the pair "b c" has the lower rank and goes first, then "a bc" gives 259. Merging from
  // left to right would have stopped at 258 followed by "c".
  EXPECT_EQ(tokenizer.tokenIDs("ab"), (std::vector<int64_t>{258}));
  EXPECT_EQ(tokenizer.tokenIDs("x"), (std::vector<int64_t>{'x'}));
  const size_t cached = tokenizer.cachedWordCount();
  // " abc": "Ġ a" (rank 0) goes first and "Ġa bc" is no merge.
  EXPECT_EQ(tokenizer.tokenIDs("abc abc"), (std::vector<int64_t>{259, 256, 257}));
  // The text splits into "abc", cached by the first call, and " abc" with its leading space, which
  // is a different cache key.
  EXPECT_EQ(tokenizer.cachedWordCount(), cached + 1);  // only " abc" is new
  EXPECT_EQ(tokenizer.tokenIDs("abc"), (std::vector<int64_t>{259}));
}

TEST_F(QwenTokenizerTest, TextIsNormalisedToNfcBeforeSplitting) {
  auto tokenizer = load(tinyTokenizer());
  // An "e" followed by the combining accent U+0301 composes to U+00E9. Its UTF-8 bytes C3 A9 have
  // no merge here, so both spellings give the same two ids.
  EXPECT_EQ(tokenizer.tokenIDs("e\xCC\x81"), tokenizer.tokenIDs("\xC3\xA9"));
  EXPECT_EQ(tokenizer.tokenIDs("\xC3\xA9"), (std::vector<int64_t>{0xC3, 0xA9}));
  // CRLF stays together as one piece of two byte characters.
  EXPECT_EQ(tokenizer.tokenIDs("a\r\nb"), (std::vector<int64_t>{'a', '\r', '\n', 'b'}));
}

// The ids encode keeps, computed the long way: the whole templated prompt, then cut or padded.
std::vector<int64_t> wholeIDs(QwenTokenizer& tokenizer, const std::string& prompt,
                              const std::function<std::string(const std::string&)>& templ) {
  std::vector<int64_t> ids = tokenizer.tokenIDs(templ(prompt));
  // One resize does both jobs: it cuts a longer list and fills a shorter one with pads. The result
  // stands for encode only with a non-empty prompt, since encode returns no ids for an empty one.
  ids.resize(QwenTokenizer::maxLength, QwenTokenizer::padTokenID);
  return ids;
}

TEST_F(QwenTokenizerTest, ALongPromptIsReadOnlyAsFarAsTheKeptIdsReachAndGivesTheSameIds) {
  const auto identity = [](const std::string& s) { return s; };
  // The template's end glued to the prompt without a break: the cut's own word is all it changes.
  const auto glued = [](const std::string& s) { return "<|im_start|>" + s + "abc<|im_end|>x"; };
  const std::string space = " ";
  const auto repeat = [](const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  struct Case {
    const char* label;
    std::string prompt;
    bool cut;  // whether the prompt is read only in part
  };
  std::string words;
  // Gives "abc0 w1 w2" and so on, with "abc" at every seventh word and the numbers starting over
  // after 96.
  for (int i = 0; words.size() < 200'000; ++i) words += (i % 7 == 0 ? "abc" : "w") + std::to_string(i % 97) + space;
  const std::vector<Case> cases = {
      {"words and numbers", words, true},
      {"letters before added tokens", repeat("ab<|im_end|>xa<|im_start|>c ", 200'000), true},
      {"runs of spaces and lines", repeat("ab   \n\n  cd\r\n\t, ef's ", 200'000), true},
      {"combining marks", repeat("e\xCC\x81te cafe\xCC\x81 word ", 200'000), true},
      {"letters and digits without spaces", repeat("ab1cd2", 200'000), true},
      // Without a clean cut the prompt is cut at a character's start all the same.
      {"no ASCII word break", repeat("\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8C", 60'000), true},
      {"Chinese without punctuation", repeat("\xE7\x81\xAF\xE5\xA1\x94\xE9\xBB\x84\xE6\x98\x8F", 80'000), true},
      {"one endless word", repeat("abc", 100'000), true},
      {"short", "a red fox in the snow", false},
  };
  auto tokenizer = load(tinyTokenizer());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Compares two booleans: whether less than the full prompt is used, and whether the case
    // expects that.
    EXPECT_EQ(tokenizer.usedPromptBytes(c.prompt) < c.prompt.size(), c.cut);
    for (const auto& [name, templ] : std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>>{
             {"chat", QwenTokenizer::chatPrompt}, {"identity", identity}, {"glued", glued}}) {
      SCOPED_TRACE(name);
      const TokenizedPrompt encoded = tokenizer.encode(c.prompt, templ);
      // The expected side tokenizes the complete prompt, so a cut made too early shows up as a
      // difference in the ids.
      EXPECT_EQ(encoded.inputIDs, wholeIDs(tokenizer, c.prompt, templ));
    }
  }
}

TEST_F(QwenTokenizerTest, AHugePromptWithoutBreaksIsCutAtACharactersStart) {
  auto tokenizer = load(tinyTokenizer());
  // The units cover three-byte characters only, ASCII letters mixed with a three-byte dash, and
  // ASCII letters alone. None contains a space.
  for (const std::string unit : {"\xE7\x81\xAF\xE5\xA1\x94", "ab\xE2\x80\x94", "bcab"}) {
    SCOPED_TRACE(unit);
    std::string prompt;
    while (prompt.size() < (16u << 20)) prompt += unit;
    const size_t used = tokenizer.usedPromptBytes(prompt);
    EXPECT_LT(used, size_t{64} << 10);
    EXPECT_GT(used, 0u);
    // A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xC0 gives 0x80. The first
    // byte left out must not be one: 0xE7 gives 0xC0 and passes, 0x81 gives 0x80 and would mean a
    // split character. The index is valid because used is known to be below the size.
    EXPECT_NE(static_cast<unsigned char>(prompt[used]) & 0xC0, 0x80) << "not inside a character";
    const TokenizedPrompt encoded = tokenizer.encode(prompt, QwenTokenizer::chatPrompt);
    EXPECT_EQ(encoded.validTokenCount(), QwenTokenizer::maxLength);
    // Comparing with four times the used part keeps the reference under 256 KiB, where tokenizing
    // the full 16 MiB would be slow.
    EXPECT_EQ(encoded.inputIDs, wholeIDs(tokenizer, prompt.substr(0, 4 * used), QwenTokenizer::chatPrompt))
        << "the ids of a longer part of the prompt";
  }
}

TEST_F(QwenTokenizerTest, AHugePromptIsNotTokenizedWhole) {
  // 32 MB of distinct words: tokenizing them all would cache every one.
  std::string prompt;
  prompt.reserve(32u << 20);
  for (int i = 0; prompt.size() < (32u << 20); ++i) prompt += "w" + std::to_string(i) + " ";
  auto tokenizer = load(tinyTokenizer());
  const TokenizedPrompt encoded = tokenizer.encode(prompt, QwenTokenizer::chatPrompt);
  EXPECT_EQ(encoded.validTokenCount(), QwenTokenizer::maxLength);
  // At most 64 KiB of the 32 MiB may be read, about one part in 512.
  EXPECT_LT(tokenizer.usedPromptBytes(prompt), size_t{64} << 10);
  EXPECT_LT(tokenizer.cachedWordCount(), 10'000u);
  // The first words are there, in order.
  const auto start = tokenizer.tokenIDs("<|im_start|>user\nw0 w1 w2");
  // The reference text has no closing marker, so its ids are a plain prefix of the encoded ones.
  // Stopping after "w2" changes nothing, because the space that follows in the prompt belongs to
  // the next word's piece.
  EXPECT_TRUE(std::equal(start.begin(), start.end(), encoded.inputIDs.begin()));
}

TEST_F(QwenTokenizerTest, StructureAndOptionFailures) {
  const std::string structure =
      "tokenizer: tokenizer.json does not have the expected NFC + Split/ByteLevel + BPE structure";
  const std::string g = QwenTokenizer::byteCharacters()[' '];
  using Mutation = std::function<void(Json&)>;
  // Each case pairs one change to a valid document with the exact message expected. The cases that
  // erase a key show that a missing flag is refused just like a wrong one and gets no default. A
  // dropout of 0 is refused too, although it would drop nothing.
  struct Case {
    const char* what;
    Mutation mutate;
    std::string message;
  } cases[] = {
      {"NFD", [](Json& j) { j["normalizer"]["type"] = "NFD"; }, structure},
      {"no prefix flag", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][1].erase("add_prefix_space"); }, structure},
      {"prefix space", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][1]["add_prefix_space"] = true; }, structure},
      {"merged behaviour", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Merged"; }, structure},
      {"three steps", [](Json& j) { j["pre_tokenizer"]["pretokenizers"].push_back(Json::object()); }, structure},
      {"merge strings", [&](Json& j) { j["model"]["merges"] = Json::array({g + " a"}); }, structure},
      {"float id", [](Json& j) { j["model"]["vocab"]["a"] = 1.5; }, structure},
      {"not an object", [](Json& j) { j = Json::array(); }, structure},
      {"dropout 0", [](Json& j) { j["model"]["dropout"] = 0; }, "tokenizer: unsupported BPE options"},
      {"no unk", [](Json& j) { j["model"].erase("unk_token"); }, "tokenizer: unsupported BPE options"},
      {"byte fallback", [](Json& j) { j["model"]["byte_fallback"] = true; }, "tokenizer: unsupported BPE options"},
      {"three symbols", [](Json& j) { j["model"]["merges"].push_back(Json::array({"a", "b", "c"})); },
       "tokenizer: bad merge entry"},
      {"string id", [](Json& j) { j["added_tokens"][1]["id"] = "151644"; }, "tokenizer: bad added token"},
      {"lstrip", [](Json& j) { j["added_tokens"][2]["lstrip"] = true; },
       "tokenizer: unsupported added token flags for <|im_end|>"},
      {"no single_word", [](Json& j) { j["added_tokens"][1].erase("single_word"); },
       "tokenizer: unsupported added token flags for <|im_start|>"},
      {"no angle", [](Json& j) { j["added_tokens"][1]["content"] = "im_start"; },
       "tokenizer: added token not starting with '<'"},
      {"duplicate merge", [](Json& j) { j["model"]["merges"].push_back(Json::array({"a", "b"})); },
       "tokenizer: duplicate merges"},
      {"equivalent merges",
       [](Json& j) {
         // These two merges differ in bytes, but both first symbols are the same accented letter,
         // composed here and decomposed in the next line. They count as duplicates because keys
         // are compared by canonical equivalence. The collapsed vocabulary case below relies on
         // the same rule, as the composed letter is already there as the character of byte 0xE9.
         j["model"]["merges"].push_back(Json::array({"\xC3\xA9", "a"}));
         j["model"]["merges"].push_back(Json::array({"e\xCC\x81", "a"}));
       },
       "tokenizer: duplicate merges"},
      {"collapsed vocabulary", [](Json& j) { j["model"]["vocab"]["e\xCC\x81"] = 300; },
       "tokenizer: vocabulary or merge keys collapsed under String equality"},
      {"pad in vocab", [](Json& j) { j["model"]["vocab"]["<|endoftext|>"] = 151643; }, "tokenizer: pad token id mismatch"},
      {"pad id", [](Json& j) { j["added_tokens"][0]["id"] = 151644; }, "tokenizer: pad token id mismatch"},
      {"no pad", [](Json& j) { j["added_tokens"].erase(0); }, "tokenizer: pad token id mismatch"},
  };
  for (const auto& c : cases) {
    // Starting from a fresh document keeps each case to its own single defect; reusing one would
    // let an earlier defect decide the message.
    Json json = tinyTokenizer();
    c.mutate(json);
    EXPECT_EQ(loadError(json), c.message) << c.what;
  }
}

TEST_F(QwenTokenizerTest, PinsAreCheckedBeforeTheStructure) {
  // A broken structure and a changed byte: the digest message comes first and names the file.
  Json json = tinyTokenizer();
  json["normalizer"]["type"] = "NFKC";
  // The pin has the length of a digest but does not match the file, and the changed normalizer
  // would be refused as well. The message therefore tells which check ran first.
  const std::string message = loadError(json, QwenTokenizer::Pins{{"tokenizer.json", std::string(64, '0')}});
  EXPECT_TRUE(message.starts_with("tokenizer: tokenizer.json hash ")) << message;
  EXPECT_TRUE(message.ends_with(" differs from the pinned Test Model file; the native renderer only supports the "
                                "pinned template and tokenizer"))
      << message;
  // The digest in the middle depends on the serialised document, so it is not spelled out. Fixed
  // start, fixed end and total length together prove that exactly 64 characters stand between
  // them.
  EXPECT_EQ(message.size(), std::string("tokenizer: tokenizer.json hash ").size() + 64 +
                                std::string(" differs from the pinned Test Model file; the native renderer only "
                                            "supports the pinned template and tokenizer")
                                    .size());
  // An empty pin map checks no digest but every structure rule.
  EXPECT_EQ(loadError(json), "tokenizer: tokenizer.json does not have the expected NFC + Split/ByteLevel + BPE structure");
  // The built-in pins refuse a hand-made file.
  EXPECT_TRUE(loadError(tinyTokenizer(), std::nullopt).starts_with("tokenizer: tokenizer.json hash "));
  // A pinned file that is missing passes the file system's error on.
  write(tinyTokenizer());
  // No chat template was written to this test's folder, so reading the pinned file fails before
  // there is a digest to compare.
  EXPECT_THROW(QwenTokenizer(model_, QwenTokenizer::Pins{{"chat_template.jinja", std::string(64, '0')}}, "M"),
               std::system_error);
}

TEST_F(QwenTokenizerTest, JsonAndPatternErrorsPassThrough) {
  // The JSON stops after a key, so the parser's own exception must come through and not be turned
  // into a TokenizerError.
  std::ofstream(model_ / "tokenizer" / "tokenizer.json") << "{\"normalizer\": ";
  EXPECT_THROW(QwenTokenizer(model_, QwenTokenizer::Pins{}, "M"), nlohmann::json::parse_error);
  Json json = tinyTokenizer();
  // The document keeps its expected structure and only the pattern text is malformed, so loading
  // gets past the structure check and fails when the expression is compiled.
  json["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(unclosed";
  write(json);
  try {
    QwenTokenizer(model_, QwenTokenizer::Pins{}, "M");
    ADD_FAILURE() << "loaded";
  } catch (const TokenizerError&) {
    // Handlers are tried in order, so this one has to stand before the broader one; behind it, a
    // TokenizerError that is also a std::runtime_error would never get here.
    ADD_FAILURE() << "a pattern error is not a tokenizer refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("regular expression: ")) << e.what();
  }
  // A folder that does not exist is reported as a file system error, not as a refusal of the
  // tokenizer's content.
  EXPECT_THROW(QwenTokenizer(model_ / "missing", QwenTokenizer::Pins{}, "M"), std::system_error);
}

}  // namespace
}  // namespace lumagen
