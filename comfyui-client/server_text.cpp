/*
 * Repairs, counts, cuts and cleans UTF-8 text, measuring length in grapheme clusters. The public
 * functions first replace ill-formed bytes, so ICU's conversion to UTF-16 gets valid input.
 * Cleaning filters code points before it measures, so removed characters do not use up the limit.
 * No state outlives a call.
 */
#include "comfyui-client/server_text.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace comfyui::ServerText {
namespace {

// Valid UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string wellFormed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves `i` past the whole sequence, so `start` to `i` spans exactly its bytes. A
        // negative `c` marks an ill-formed one.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return out;
}

// Tab, line feed and carriage return are below 0x20 too, so `sanitized` has to test for them
// before calling this; otherwise they would vanish and join the words around them.
bool isRemovedControl(UChar32 c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Byte offsets at which each grapheme cluster of `utf8` ends, up to `limit` clusters.
template <typename Visit>
void forEachCluster(std::string_view utf8, Visit&& visit) {
    // The visitor gets offsets in UTF-16 units of `unicode`, not bytes of `utf8`, and ends the
    // walk by returning false.
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data, fall back to code points.
        for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
            if (!visit(unicode, i, unicode.moveIndex32(i, 1))) {
                return;
            }
        }
        return;
    }
    it->setText(unicode);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        if (!visit(unicode, start, end)) {
            return;
        }
    }
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachCluster(wellFormed(text), [&](const icu::UnicodeString&, int32_t, int32_t) {
        ++count;
        return true;
    });
    return count;
}

std::string characterPrefix(std::string_view text, std::size_t count) {
    const std::string valid = wellFormed(text);
    std::size_t taken = 0;
    int32_t endUnit = -1;
    bool longer = false;
    forEachCluster(valid, [&](const icu::UnicodeString&, int32_t, int32_t end) {
        // One cluster beyond `count` is visited to learn whether a cut is needed. With "abc" and
        // 2, the third visit sets `longer` while `endUnit` stays at 2; "ab" ends the walk with
        // `longer` false and is returned whole.
        if (taken == count) {
            longer = true;
            return false;
        }
        ++taken;
        endUnit = end;
        return true;
    });
    if (!longer) {
        return valid;
    }
    // Reached when `count` is 0 and the text is not empty: no cluster was taken.
    if (endUnit < 0) {
        return {};
    }
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    std::string out;
    unicode.tempSubString(0, endUnit).toUTF8String(out);
    return out;
}

std::string sanitized(std::string_view text, std::size_t maxCharacters) {
    const std::string valid = wellFormed(text);
    std::string cleaned;
    cleaned.reserve(valid.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
    const int32_t length = static_cast<int32_t>(valid.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c == '\t' || c == '\n' || c == '\r') {
            cleaned += ' ';
        } else if (!isRemovedControl(c)) {
            cleaned.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
        }
    }
    if (characterCount(cleaned) <= maxCharacters) {
        return cleaned;
    }
    // The ellipsis comes on top of the limit: 500 kept characters, then "…".
    return characterPrefix(cleaned, maxCharacters) + "\u2026";
}

}  // namespace comfyui::ServerText
