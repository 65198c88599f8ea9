/*
 * Decides which names and values a signal may carry, and turns numbers into coarse range labels.
 * validatedSignal checks the signal's name, then passes each parameter through the identifier rule
 * and wireValue, which applies the label or range rule to text. Those rules decode the UTF-8
 * strictly and measure length in user-perceived characters found by ICU. A bad name rejects the
 * whole signal, while a bad parameter is merely left out. Apart from constants the code shares no
 * state.
 */
#include "diagnostics/beaconry/telemetry_value.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vardel {

namespace {

constexpr std::string_view enDash = "\xE2\x80\x93";  // U+2013

// Names under which the sender reports facts of its own; compared in lower case.
constexpr std::array<std::string_view, 25> reservedNames = {
    "type", "clientuser", "appid", "sessionid", "floatvalue", "newsessionbegan", "platform", "systemversion",
    "majorsystemversion", "majorminorsystemversion", "appversion", "buildnumber", "issimulator", "isdebug",
    "istestflight", "isappstore", "modelname", "architecture", "operatingsystem", "targetenvironment", "locale",
    "region", "applanguage", "preferredlanguage", "telemetryclientversion"};

// Decodes valid UTF-8 into code points; nothing for invalid input.
std::optional<std::vector<UChar32>> codePoints(std::string_view text) {
    std::vector<UChar32> out;
    // The byte count is an upper bound, as every code point takes at least one byte.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    // ICU's macro works with 32-bit offsets, so longer text is refused before the loop uses the
    // narrowed length.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT moves i past the sequence and sets c negative when it is ill-formed; one such
        // sequence rejects the whole text.
        if (c < 0) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

bool inCategories(UChar32 c, uint32_t mask) { return (U_GET_GC_MASK(c) & mask) != 0; }

bool isLabelPunctuation(UChar32 c) { return c == '_' || c == '-' || c == '.' || c == '+' || c == 0x2013; }

// One user-perceived character of a label: a letter or number (with any combining marks after
// it), or one of the label punctuation characters alone.
bool isLabelCharacter(const std::vector<UChar32>& grapheme) {
    if (grapheme.empty()) return false;
    const UChar32 first = grapheme.front();
    if (grapheme.size() == 1 && isLabelPunctuation(first)) return true;
    if (!inCategories(first, U_GC_L_MASK | U_GC_N_MASK)) return false;
    // An "e" followed by U+0301 passes as one character. Punctuation followed by a combining mark
    // fails, because the test above demands a letter or number first.
    return std::all_of(grapheme.begin() + 1, grapheme.end(), [](UChar32 c) { return inCategories(c, U_GC_M_MASK); });
}

// The graphemes of valid UTF-8 text as lists of code points; nothing for invalid UTF-8.
std::optional<std::vector<std::vector<UChar32>>> graphemes(std::string_view text) {
    // Validating first means that the decoding loop below meets no negative code points.
    const auto points = codePoints(text);
    if (!points) return std::nullopt;
    std::vector<std::vector<UChar32>> out;
    // Empty text is valid and has no graphemes, which differs from the empty optional for a
    // failure.
    if (points->empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> utGuard(ut, utext_close);
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> itGuard(it, ubrk_close);
    // ICU calls do nothing once status holds a failure, so one check covers both opens. The guards
    // release the iterator before the text it reads.
    if (U_FAILURE(status)) return std::nullopt;
    ubrk_setUText(it, ut, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Break positions are byte offsets into the UTF-8 text.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t start = ubrk_first(it);
    // Each pair of neighbouring boundaries encloses one grapheme. For "e", U+0301, "-" the
    // boundaries are 0, 3 and 4, giving one grapheme of two code points and one of a single code
    // point.
    for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
        std::vector<UChar32> g;
        int32_t i = start;
        while (i < end) {
            UChar32 c;
            U8_NEXT(s, i, end, c);
            g.push_back(c);
        }
        out.push_back(std::move(g));
    }
    return out;
}

bool isValidLabel(std::string_view text) {
    // Caps the work at 2560 bytes before ICU is involved; a label of few characters but very many
    // combining marks can fail here too.
    if (text.empty() || text.size() > 40 * 64) return false;
    const auto gs = graphemes(text);
    if (!gs || gs->empty() || gs->size() > 40) return false;
    return std::all_of(gs->begin(), gs->end(), isLabelCharacter);
}

// "-?\d+(–\d+)?\+?|any", \d any decimal digit; at most 40 characters.
bool isValidRange(std::string_view text) {
    if (text == "any") return true;
    const auto count = graphemeCount(text);
    if (!count || *count > 40) return false;
    const auto points = codePoints(text);
    if (!points) return false;
    const auto& p = *points;
    std::size_t i = 0;
    // Consumes a run of digits from i onwards and reports whether there was at least one.
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < p.size() && u_charType(p[i]) == U_DECIMAL_DIGIT_NUMBER) ++i;
        return i > from;
    };
    if (i < p.size() && p[i] == '-') ++i;
    if (!digits()) return false;
    if (i < p.size() && p[i] == 0x2013) {
        ++i;
        if (!digits()) return false;
    }
    if (i < p.size() && p[i] == '+') ++i;
    // Everything must have been consumed. "1–5+" moves i through 1, 2, 3 and 4, its length in code
    // points; a trailing "x" would leave i short of the end.
    return i == p.size();
}

}  // namespace

std::optional<std::size_t> graphemeCount(std::string_view utf8) {
    const auto gs = graphemes(utf8);
    if (!gs) return std::nullopt;
    return gs->size();
}

// Each bucket is an inclusive upper bound. Buckets {10, 1, 5, 5} become {1, 5, 10}: 1 gives "0–1",
// 3 and 5 give "2–5", 6 gives "6–10" and 11 gives "10+".
std::string TelemetryValue::bucketLabel(std::int64_t value, const std::vector<std::int64_t>& buckets) {
    std::vector<std::int64_t> b = buckets;
    std::sort(b.begin(), b.end());
    // std::unique removes only neighbouring duplicates, so it depends on the sort before it.
    b.erase(std::unique(b.begin(), b.end()), b.end());
    if (b.empty()) return "any";
    const auto number = [](std::int64_t n) { return std::to_string(n); };
    // A first bucket of 0 is written as "0" alone rather than as a span from 0 to 0.
    if (value <= b.front()) return b.front() <= 0 ? number(b.front()) : "0" + std::string(enDash) + number(b.front());
    for (std::size_t i = 1; i < b.size(); ++i) {
        if (b[i] >= value) {
            // Cannot overflow, since the previous bucket is strictly smaller than b[i]. With
            // buckets 1 and 2, value 2 gives a lower bound of 2 and the single number "2".
            const std::int64_t lo = b[i - 1] + 1;
            return lo == b[i] ? number(b[i]) : number(lo) + std::string(enDash) + number(b[i]);
        }
    }
    return number(b.back()) + "+";
}

TelemetryValue TelemetryValue::range(std::int64_t value, const std::vector<std::int64_t>& buckets) {
    return range(bucketLabel(value, buckets));
}

// Text is returned unchanged or not at all; nothing is trimmed or shortened to make it fit.
std::optional<std::string> TelemetryValue::wireValue() const {
    switch (kind_) {
    case Kind::flag: return std::string(on_ ? "true" : "false");
    case Kind::label:
        if (isValidLabel(text_)) return text_;
        return std::nullopt;
    case Kind::range:
        if (isValidRange(text_)) return text_;
        return std::nullopt;
    }
    return std::nullopt;
}

bool isValidTelemetryIdentifier(std::string_view id) {
    // Accepted identifiers are pure ASCII, so bytes and characters are the same count here.
    if (id.empty() || id.size() > 40) return false;
    if (id.front() < 'a' || id.front() > 'z') return false;
    std::string lower;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return false;
        // Folds ASCII letters only, independent of the locale, so "appID" becomes "appid" and is
        // found among the reserved names.
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return std::find(reservedNames.begin(), reservedNames.end(), lower) == reservedNames.end();
}

std::optional<ValidatedSignal> validatedSignal(std::string_view name, const TelemetryParameters& parameters) {
    if (!isValidTelemetryIdentifier(name)) return std::nullopt;
    ValidatedSignal signal{std::string(name), {}};
    // The map is ordered by key in byte order, which for accepted (ASCII) keys is string order.
    for (const auto& [key, value] : parameters) {
        // Only accepted parameters count towards the limit. When there are too many, those last in
        // key order are lost.
        if (signal.parameters.size() >= maxSignalParameters) break;
        if (!isValidTelemetryIdentifier(key)) continue;
        auto wire = value.wireValue();
        if (!wire) continue;
        signal.parameters.emplace(key, std::move(*wire));
    }
    // A signal whose parameters were all rejected is still returned, with an empty map.
    return signal;
}

}  // namespace vardel
