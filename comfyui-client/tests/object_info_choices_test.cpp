// The decoding of a node description's choices: what it reads out of replies a document could not
// hold (repeated members, choices of the wrong kind, the two forms of a list), and the memory a
// huge list costs while it is read.
#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/platform_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace comfyui {
namespace {

// One reply and the choices expected for input ckpt_name of node N. An empty vector and no vector
// differ: the first means the reply is accepted but offers no choices, the second that decoding
// must throw.
struct ChoicesCase {
    const char* label;
    std::string body;
    std::optional<std::vector<std::string>> names;  // none: refused as a decoding error
};

// Wraps the JSON object of required inputs in an otherwise complete description of node N, so that
// a case spells out only the part it is about.
std::string describing(const std::string& required) {
    return R"({"N": {"input": {"required": )" + required + R"(}, "output": ["MODEL"], "name": "N"}})";
}

// Each reply is decoded twice, with a bound of 100 that no list here reaches and with a bound of
// 1. The bound may change only which names are held, not how many are counted or which are
// recognised.
TEST(ObjectInfoChoicesDecodingTest, ChoicesAsADocumentWouldHoldThem) {
    const std::vector<ChoicesCase> cases = {
        {"the older form", describing(R"({"ckpt_name": [["a", "b", "c"], {"tooltip": "t"}]})"),
         std::vector<std::string>{"a", "b", "c"}},
        {"the COMBO form", describing(R"({"ckpt_name": ["COMBO", {"options": ["a", "b"], "default": "a"}]})"),
         std::vector<std::string>{"a", "b"}},
        {"containers and numbers among the choices are passed over",
         describing(R"({"ckpt_name": [["a", ["x", "y"], {"k": "z"}, 7, null, "b"]]})"),
         std::vector<std::string>{"a", "b"}},
        {"a repeated input: the last one counts", describing(R"({"ckpt_name": [["a", "b"]], "ckpt_name": [["c"]]})"),
         std::vector<std::string>{"c"}},
        {"a repeated input whose last one has no list",
         describing(R"({"ckpt_name": [["a", "b"]], "ckpt_name": ["INT", {"default": 3}]})"),
         std::vector<std::string>{}},
        {"repeated options whose last is no list",
         describing(R"({"ckpt_name": ["COMBO", {"options": ["a"], "options": "b"}]})"), std::vector<std::string>{}},
        {"a repeated description without the input",
         R"({"N": {"input": {"required": {"ckpt_name": [["a"]]}}}, "N": {"input": {"required": {}}}})",
         std::vector<std::string>{}},
        {"options of the older form are no choices", describing(R"({"ckpt_name": [["a"], {"options": ["x"]}]})"),
         std::vector<std::string>{"a"}},
        {"options of another type are no choices", describing(R"({"ckpt_name": ["INT", {"options": ["x"]}]})"),
         std::vector<std::string>{}},
        {"another input's list is not read", describing(R"({"other": [["x", "y"]], "ckpt_name": [["a"]]})"),
         std::vector<std::string>{"a"}},
        {"the input under another node", R"({"M": {"input": {"required": {"ckpt_name": [["a"]]}}}})",
         std::vector<std::string>{}},
        {"a declaration that is no array among the others", describing(R"({"ckpt_name": [["a"]], "seed": 3})"),
         std::nullopt},
        {"a description without inputs", R"({"N": {"input": {"required": {"ckpt_name": [["a"]]}}}, "M": {}})",
         std::nullopt},
        {"text after the document", describing(R"({"ckpt_name": [["a"]]})") + " {}", std::nullopt},
        {"a document cut short", R"({"N": {"input": {"required": {"ckpt_name": [["a", "b")", std::nullopt},
        {"nested past the bound inside the list",
         describing(R"({"ckpt_name": [["a", )" + std::string(100, '[') + std::string(100, ']') + "]]}"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // For a reply that must be refused, this call throws and control goes straight to the
            // handler. Reaching the next line means the reply was accepted, which is an error if
            // the case has no names.
            const ObjectInfoChoices whole = ComfyUIClient::decodeObjectInfoChoices(c.body, "N", "ckpt_name", 100);
            ASSERT_TRUE(c.names) << "accepted";
            EXPECT_EQ(whole.names, *c.names);
            EXPECT_EQ(whole.listed, c.names->size());
            EXPECT_FALSE(whole.isCut());
            // With a, b and c listed, this holds only a, yet still counts three and still
            // recognises b and c.
            const ObjectInfoChoices first = ComfyUIClient::decodeObjectInfoChoices(c.body, "N", "ckpt_name", 1);
            EXPECT_EQ(first.listed, c.names->size());
            // The minimum covers the cases without choices, where stepping one past the beginning
            // would leave the empty vector.
            EXPECT_EQ(first.names, std::vector<std::string>(c.names->begin(), c.names->begin() + std::min<std::size_t>(1, c.names->size())));
            for (const auto& name : *c.names) EXPECT_TRUE(first.isListed(name)) << name;
            // Where "x" occurs in a reply, it stands in a nested array, among the options of an
            // input that is no COMBO, or in another input's list, so finding it would mean names
            // were taken from the wrong place.
            EXPECT_FALSE(first.isListed("x"));
        } catch (const DecodingError& e) {
            EXPECT_FALSE(c.names) << "refused: " << e.what();
        }
    }
}

// A field of /proc/self/status in KiB, or -1.
long statusKiB(const char* field) {
    // The colon is part of the prefix, so a field whose name merely begins the same does not
    // match. For a line such as "VmRSS:   1234 kB", stol skips the blanks and stops at the unit,
    // giving 1234.
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// Starts the resident high-water mark over from the present, where the system lets it.
bool resetResidentPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 to clear_refs resets the peak resident size of the process. The flush makes the
    // write happen now, so that a refusal by the kernel shows in the stream state returned below;
    // otherwise it would come only when the stream is destroyed.
    clear << "5" << std::flush;
    return bool(clear);
}

// A server listing hundreds of thousands of models: the names past the bound are counted and
// hashed as they pass, never held, nor are those of the node's other lists. Held as a document,
// the reply's names cost several times the reply's own bytes.
TEST(ObjectInfoChoicesDecodingTest, AHugeListCostsLessThanHalfItsReplyWhileItIsRead) {
#ifdef VARDEL_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
    constexpr int count = 400'000;
    std::string body = R"({"N": {"input": {"required": {"ckpt_name": [[)";
    // A ckpt_name entry takes 33 bytes with its quotes and separator and an entry of the other
    // list 29, together 62 of the 64 reserved for the pair. The body is therefore never
    // reallocated while it grows.
    body.reserve(static_cast<std::size_t>(count) * 2 * 32 + 200);
    char name[64];
    for (int i = 0; i < count; ++i) {
        // The number is padded to seven digits, so the entries are equally long and a name can be
        // worked out from its index.
        std::snprintf(name, sizeof name, "%s\"ckpt_name-%07d.safetensors\"", i ? ", " : "", i);
        body += name;
    }
    body += R"(]], "other": [[)";
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%s\"other-%07d.safetensors\"", i ? ", " : "", i);
        body += name;
    }
    // Closes the second list and its declaration, then the four objects opened at the start:
    // required, input, the node and the reply.
    body += "]]}}}}";
    // Must come after the body is built and before decoding: the peak then starts from a process
    // that already holds the reply, and the difference below is the cost of decoding alone.
    if (!resetResidentPeak()) GTEST_SKIP() << "the resident high-water mark cannot be reset here";
    const long before = statusKiB("VmRSS");
    const ObjectInfoChoices choices = ComfyUIClient::decodeObjectInfoChoices(body, "N", "ckpt_name", 10'000);
    const long peakAbove = statusKiB("VmHWM") - before;
    EXPECT_EQ(choices.listed, std::size_t(count));
    ASSERT_EQ(choices.names.size(), 10'000u);
    // Names are held in the order of the reply, so the last of 10,000 has index 9999.
    EXPECT_EQ(choices.names.back(), "ckpt_name-0009999.safetensors");
    // The very last name lies far past the bound and can be recognised only by what was kept of it
    // in passing.
    EXPECT_TRUE(choices.isListed("ckpt_name-0399999.safetensors"));
    EXPECT_FALSE(choices.isListed("other-0000000.safetensors"));
    // The reply is about 24.8 million bytes, which puts the ceiling near 12,100 KiB.
    EXPECT_LT(peakAbove, static_cast<long>(body.size() / 1024 / 2))
        << "KiB resident above the start while reading a reply of " << body.size() / 1024 << " KiB";
}

}  // namespace
}  // namespace comfyui
