// libFuzzer target: the Automatic1111 text reader (with its key-value scanner checked against a
// regex engine on short ASCII lines), the SwarmUI/Fooocus object readers and the Midjourney reader.
#include "metadata/a1111_parameters_parser.h"
#include "metadata/format_parsers.h"
#include "metadata/format_parsers_json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace provenix::FormatParsers;
using provenix::ExtractedMediaMetadata;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Traps instead of using assert, so the checks stay active when NDEBUG is defined; libFuzzer
// reports the trap as a crash with its input.
void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Strips spaces and tabs but leaves line feeds, so a text made of a line feed alone is not empty.
std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The reference result for forEachKeyValuePair: pairs in text order, duplicate keys kept. The line
// `Steps: 20, Size: "a, b"` gives (Steps, 20) and (Size, a, b).
Pairs regexPairs(const std::string& line) {
    // The quoted form is tried before the run up to a comma, which keeps commas inside quotes in
    // the value. An unclosed quote falls back to the second form and ends at the first comma.
    static const std::regex pattern(R"re((\w[\w\s]*?):\s*("(?:[^"\\]|\\.)*"|[^,]+))re");
    Pairs pairs;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern); it != std::sregex_iterator(); ++it) {
        std::string value = trimmed((*it)[2].str());
        if (!value.empty() && value.front() == '"' && value.back() == '"') {
            // A lone quote is both front and back, so the size test keeps substr from getting a
            // wrapped length. Backslashes inside the quotes are left as they are.
            value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
        }
        pairs.emplace_back(trimmed((*it)[1].str()), value);
    }
    return pairs;
}

// ASCII without NUL, \v and \r (where engines' classes or line terminators differ).
bool comparableWithRegex(std::string_view s) {
    // Bounds the time and stack that the backtracking std::regex can take on one input.
    if (s.size() > 48) return false;
    for (const char c : s) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and slip past the
        // test below.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || u == 0 || u == '\v' || u == '\r' || u == '\f') return false;
    }
    return true;
}

void checkGenerationTexts(const ExtractedMediaMetadata& r) {
    for (const std::string* field : {&r.prompt, &r.negativePrompt, &r.model, &r.sampler, &r.scheduler, &r.seed}) {
        check(field->find('\r') == std::string::npos);
    }
    check(std::isfinite(r.guidanceScale));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Marker values in fields the parser must leave alone; a changed one trips the check after the
    // parse. The texts start empty, so a carriage return found later came from the parser.
    ExtractedMediaMetadata start;
    start.sourcePlatform = "platform";
    start.width = 3;
    start.denoise = 0.25;
    const ExtractedMediaMetadata r = parseAutomatic1111(text, start);
    checkGenerationTexts(r);
    check(r.sourcePlatform == "platform" && r.width == 3 && r.denoise == 0.25);

    if (comparableWithRegex(text)) {
        Pairs scanned;
        // The views are copied into owning strings, so the pairs can be compared after the scan
        // has ended.
        forEachKeyValuePair(text, [&](std::string_view k, std::string_view v) { scanned.emplace_back(k, v); });
        check(scanned == regexPairs(std::string(text)));
    }

    // Most inputs are not JSON objects and skip this block. Both readers get the same object and a
    // fresh copy of `start`, so neither sees the other's result.
    if (const auto object = readJSONObject(text)) {
        const ExtractedMediaMetadata swarm = parseSwarmUI(*object, start);
        const ExtractedMediaMetadata fooocus = parseFooocus(*object, start);
        check(std::isfinite(swarm.guidanceScale) && std::isfinite(fooocus.guidanceScale));
        check(swarm.sourcePlatform == "platform" && fooocus.denoise == 0.25);
    }

    const ExtractedMediaMetadata mj = parseMidjourney(text, start);
    // `start` has no seed, so this holds only while the Midjourney reader sets none.
    check(mj.seed.empty() && mj.sourcePlatform == "platform");
    return 0;
}
