#include "Vardel/support/text_folding.h"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

namespace {

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::uint64_t highBits = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The bytes of an ASCII word that are "A" to "Z", as 0x80 in their byte. Adding 0x3f sets a
// byte's high bit from "A" up, adding 0x25 from the byte after "Z" up; no byte carries into the
// next while all are below 0x80.
std::uint64_t upperAsciiBits(std::uint64_t w) {
    return (w + 0x3f3f3f3f3f3f3f3fULL) & ~(w + 0x2525252525252525ULL) & highBits;
}

bool findBytes(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

enum class AsciiScan { upperFree, hasUpper, notAscii };

// One pass over the text, eight bytes at a time: whether it is ASCII and holds capitals.
AsciiScan scanAscii(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t upper = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load8(p + i);
        if (w & highBits) return AsciiScan::notAscii;
        upper |= upperAsciiBits(w);
    }
    bool tailUpper = false;
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) return AsciiScan::notAscii;
        tailUpper |= c >= 'A' && c <= 'Z';
    }
    return (upper != 0 || tailUpper) ? AsciiScan::hasUpper : AsciiScan::upperFree;
}

// The ASCII text in lower case, in a buffer of the calling thread that the next call reuses.
std::string_view asciiLowered(std::string_view text) {
    thread_local std::string buffer;
    buffer.resize(text.size());
    const char* p = text.data();
    char* out = buffer.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load8(p + i);
        const std::uint64_t lowered = w | (upperAsciiBits(w) >> 2);
        std::memcpy(out + i, &lowered, sizeof lowered);
    }
    for (; i < n; ++i) out[i] = asciiLower(p[i]);
    return std::string_view(buffer.data(), n);
}

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

icu::UnicodeString stripDiacritics(const icu::UnicodeString& in) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return in;
    icu::UnicodeString decomposed = nfd->normalize(in, status);
    if (U_FAILURE(status)) return in;
    icu::UnicodeString out;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
        i += U16_LENGTH(c);
    }
    status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return out;
    icu::UnicodeString composed = nfc->normalize(out, status);
    return U_FAILURE(status) ? out : composed;
}

// The collator is cloned per thread: comparisons on one instance from several threads are not
// something to rely on.
icu::Collator* standardCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !c) return std::unique_ptr<icu::Collator>();
        c->setStrength(icu::Collator::SECONDARY);
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        c->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
        return c;
    }();
    return collator.get();
}

bool isTrimmable(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string foldText(std::string_view text, int options) {
    if (options == foldNone) return std::string(text);
    if (isAscii(text)) {
        std::string out(text);
        if (options & foldCase) std::transform(out.begin(), out.end(), out.begin(), asciiLower);
        return out;
    }
    icu::UnicodeString u = toUnicode(text);
    if (options & foldCase) u.foldCase(U_FOLD_CASE_DEFAULT);
    if (options & foldDiacritics) u = stripDiacritics(u);
    return toUtf8(u);
}

bool textContains(std::string_view haystack, std::string_view needle, int options) {
    if (needle.empty()) return true;
    if (options == foldNone) return findBytes(haystack, needle);
    return foldedTextContains(haystack, foldText(needle, options), options);
}

// Folding keeps every run of ASCII characters: case folding maps them to themselves in lower
// case, and no diacritic is removed from or composed with an ASCII character. So a folded ASCII
// needle found in the haystack as it stands is found in the folded haystack too. An ASCII
// haystack folds to itself in lower case (case folding) or unchanged (diacritics alone), so it is
// searched as bytes; any other haystack is folded in full.
bool foldedTextContains(std::string_view haystack, std::string_view needle, int options) {
    if (needle.empty()) return true;
    const bool found = findBytes(haystack, needle);
    if (options == foldNone) return found;
    if (found && isAscii(needle)) return true;
    switch (scanAscii(haystack)) {
    case AsciiScan::upperFree: return found;
    case AsciiScan::hasUpper: return (options & foldCase) ? findBytes(asciiLowered(haystack), needle) : found;
    case AsciiScan::notAscii: break;
    }
    return foldText(haystack, options).find(needle) != std::string::npos;
}

bool textBeginsWith(std::string_view text, std::string_view prefix, int options) {
    if (prefix.empty()) return true;
    if (options == foldNone) return text.substr(0, prefix.size()) == prefix;
    const std::string t = foldText(text, options);
    const std::string p = foldText(prefix, options);
    return t.compare(0, p.size(), p) == 0;
}

namespace {

// The collator's order of plain ASCII text, without the collator: every printable character has
// the rank of its primary weight (upper and lower case share one), control characters are left
// to the collator, and digit runs compare as numbers with leading zeros ignored, all of them
// between the characters the digits sit between. At secondary strength no ASCII character carries
// more than its primary weight, so equal ranks mean equal texts. The ranks are read from the
// collator itself once; when its order does not have that shape the table stays off.
struct AsciiOrder {
    bool usable = false;
    std::uint8_t rank[256] = {};  // 0: not handled here (control characters, bytes above ASCII)
};

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

AsciiOrder makeAsciiOrder(icu::Collator& collator) {
    AsciiOrder order;
    std::vector<char> chars;
    for (int c = 0x20; c < 0x7F; ++c) chars.push_back(static_cast<char>(c));
    UErrorCode status = U_ZERO_ERROR;
    const auto compare = [&](char x, char y) {
        return collator.compareUTF8(icu::StringPiece(&x, 1), icu::StringPiece(&y, 1), status);
    };
    for (char c : chars)
        if (collator.compareUTF8(icu::StringPiece(&c, 1), icu::StringPiece(), status) == UCOL_EQUAL)
            return order;  // an ignorable character
    std::stable_sort(chars.begin(), chars.end(), [&](char x, char y) { return compare(x, y) == UCOL_LESS; });
    if (U_FAILURE(status)) return order;
    // The ten digits must be neighbours in the order, tied with nothing around them.
    const auto first = std::find_if(chars.begin(), chars.end(), [](char c) { return isDigit(static_cast<unsigned char>(c)); });
    if (chars.end() - first < 10 || !std::all_of(first, first + 10, [](char c) { return isDigit(static_cast<unsigned char>(c)); }))
        return order;
    if ((first != chars.begin() && compare(*(first - 1), *first) == UCOL_EQUAL) ||
        (first + 10 != chars.end() && compare(first[9], first[10]) == UCOL_EQUAL))
        return order;
    // Ranks from 1 in the collator's order; characters it holds equal share one, the digits too.
    int rank = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto c = static_cast<unsigned char>(chars[i]);
        const bool digit = isDigit(c);
        const bool previousDigit = i > 0 && isDigit(static_cast<unsigned char>(chars[i - 1]));
        const bool shared = i > 0 && (digit ? previousDigit : (!previousDigit && compare(chars[i - 1], chars[i]) == UCOL_EQUAL));
        if (!shared) ++rank;
        order.rank[c] = static_cast<std::uint8_t>(rank);
    }
    order.usable = U_SUCCESS(status);
    return order;
}

// Digit runs longer than this are left to the collator, which splits very long runs.
constexpr std::size_t longestFastDigitRun = 64;

// The collator's answer for two ASCII texts, or none when the table cannot give it.
std::optional<int> asciiCompare(const AsciiOrder& order, std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (true) {
        if (i == a.size() || j == b.size()) {
            // What is left must be handled here too, or the lengths would not decide.
            for (std::size_t k = i; k < a.size(); ++k)
                if (order.rank[static_cast<unsigned char>(a[k])] == 0) return std::nullopt;
            for (std::size_t k = j; k < b.size(); ++k)
                if (order.rank[static_cast<unsigned char>(b[k])] == 0) return std::nullopt;
            if (i == a.size() && j == b.size()) return 0;
            return i == a.size() ? -1 : 1;
        }
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
        const std::uint8_t rx = order.rank[x], ry = order.rank[y];
        if (rx == 0 || ry == 0) return std::nullopt;
        if (isDigit(x) && isDigit(y)) {
            const std::size_t ai = i, bj = j;
            while (i < a.size() && isDigit(static_cast<unsigned char>(a[i]))) ++i;
            while (j < b.size() && isDigit(static_cast<unsigned char>(b[j]))) ++j;
            if (i - ai > longestFastDigitRun || j - bj > longestFastDigitRun) return std::nullopt;
            std::string_view na = a.substr(ai, i - ai), nb = b.substr(bj, j - bj);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
            if (const int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
            continue;
        }
        if (rx != ry) return rx < ry ? -1 : 1;
        ++i;
        ++j;
    }
}

const AsciiOrder& asciiOrder() {
    static const AsciiOrder order = [] {
        icu::Collator* collator = standardCollator();
        return collator ? makeAsciiOrder(*collator) : AsciiOrder{};
    }();
    return order;
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
    if (const AsciiOrder& order = asciiOrder(); order.usable)
        if (const auto r = asciiCompare(order, a, b)) return *r;
    return localizedStandardCollatorCompare(a, b);
}

int localizedStandardCollatorCompare(std::string_view a, std::string_view b) {
    icu::Collator* collator = standardCollator();
    if (collator == nullptr) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                     icu::StringPiece(b.data(), static_cast<int32_t>(b.size())),
                                                     status);
    if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

std::string standardCollationVersion() {
    icu::Collator* collator = standardCollator();
    if (collator == nullptr) return "binary";
    UVersionInfo version;
    collator->getVersion(version);
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, text);
    return std::string(text) + "/numeric/secondary";
}

std::string lowercased(std::string_view text) {
    std::string out;
    appendLowercased(out, text);
    return out;
}

void appendLowercased(std::string& out, std::string_view text) {
    if (isAscii(text)) {
        const std::size_t at = out.size();
        out.append(text);
        std::transform(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                       asciiLower);
        return;
    }
    icu::UnicodeString u = toUnicode(text);
    u.toLower(icu::Locale::getRoot());
    out += toUtf8(u);
}

std::string trimmedWhitespace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (begin < end) {
        int32_t i = static_cast<int32_t>(begin);
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !isTrimmable(c)) break;
        begin = static_cast<std::size_t>(i);
    }
    while (end > begin) {
        int32_t i = static_cast<int32_t>(end);
        UChar32 c;
        U8_PREV(bytes, 0, i, c);
        if (c < 0 || !isTrimmable(c)) break;
        end = static_cast<std::size_t>(i);
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace vardel
