#include "Vardel/library/text_folding.h"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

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

int localizedStandardCompare(std::string_view a, std::string_view b) {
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
    if (isAscii(text)) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), asciiLower);
        return out;
    }
    icu::UnicodeString u = toUnicode(text);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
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
