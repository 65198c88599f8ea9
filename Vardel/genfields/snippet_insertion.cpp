/*
 * Works out snippet positions in grapheme clusters and goes back to UTF-16 offsets only to cut the
 * QString. The offset list from boundaries() is the base of everything else: entry i is where
 * character i begins and the last entry is the text's length, so the character count is the list's
 * size less one. insertingSnippet settles the place and asks snippetSeparator for joining text
 * only when the snippet lands at the prompt's end. No state is kept, so each call scans its text
 * anew.
 */
#include "Vardel/genfields/snippet_insertion.h"

#include <QList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace vardel {

namespace {

// The UTF-16 offsets of every character boundary, 0 and the length included.
std::vector<int> boundaries(const QString& text) {
    // The leading 0 keeps the list from ever being empty, so callers can use back() and size() - 1
    // unchecked. An "e" with a combining accent followed by "a" gives {0, 2, 3}, two characters.
    std::vector<int> offsets{0};
    if (text.isEmpty()) return offsets;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1) offsets.push_back(static_cast<int>(finder.position()));
    if (offsets.back() != text.size()) offsets.push_back(static_cast<int>(text.size()));
    return offsets;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// A character is white space when every code point of it is.
bool isWhiteSpace(const QString& character, bool* hasLineBreak) {
    // Stays false for an empty string, which therefore does not count as white space.
    bool any = false;
    for (const uint c : character.toUcs4()) {
        if (!QChar::isSpace(c)) return false;
        if (isLineBreak(static_cast<char32_t>(c)) && hasLineBreak) *hasLineBreak = true;
        any = true;
    }
    return any;
}

}  // namespace

int characterCount(const QString& text) { return static_cast<int>(boundaries(text).size()) - 1; }

int utf16Offset(const QString& text, int characterIndex) {
    const auto offsets = boundaries(text);
    const int last = static_cast<int>(offsets.size()) - 1;
    return offsets[static_cast<std::size_t>(std::clamp(characterIndex, 0, last))];
}

int characterIndex(const QString& text, int offset) {
    const auto offsets = boundaries(text);
    // The first boundary not below the offset: with {0, 2, 3}, offset 1 falls inside the first
    // character and gives index 1.
    const auto it = std::lower_bound(offsets.begin(), offsets.end(), offset);
    if (it == offsets.end()) return static_cast<int>(offsets.size()) - 1;
    return static_cast<int>(it - offsets.begin());
}

QString snippetSeparator(const QString& before) {
    const auto offsets = boundaries(before);
    std::size_t index = offsets.size() - 1;  // characters remaining before the trailing white space
    bool lineBreak = false;
    int trailing = 0;
    while (index > 0) {
        const QString character = before.mid(offsets[index - 1], offsets[index] - offsets[index - 1]);
        if (!isWhiteSpace(character, &lineBreak)) break;
        ++trailing;
        --index;
    }
    if (lineBreak) return {};
    if (index > 0) {
        const QString last = before.mid(offsets[index - 1], offsets[index] - offsets[index - 1]);
        if (last == QStringLiteral(",")) return trailing == 0 ? QStringLiteral(" ") : QString();
    }
    return QStringLiteral(", ");
}

SnippetInsertion insertingSnippet(const QString& snippet, const QString& prompt, int selectionStart, int selectionEnd,
                                  bool replacing) {
    const int snippetLength = characterCount(snippet);
    if (prompt.trimmed().isEmpty()) return {snippet, snippetLength};
    const auto offsets = boundaries(prompt);
    const int n = static_cast<int>(offsets.size()) - 1;
    const int start = std::clamp(selectionStart, 0, n);
    // Raising the end to the start turns a reversed selection into a caret: 3 to 1 becomes 3 to 3.
    const int endPrime = std::max(selectionEnd, start);
    const int end = std::min(endPrime, n);
    const auto at = [&](int character) { return offsets[static_cast<std::size_t>(character)]; };
    if (replacing) {
        if (start != end) return {prompt.left(at(start)) + snippet + prompt.mid(at(end)), start + snippetLength};
        return {snippet, snippetLength};
    }
    // Inside the prompt the snippet goes in bare. At the end of "a cat", "red" gets ", " before
    // it, and the caret is 5 + 2 + 3 = 10.
    const QString separator = endPrime < n ? QString() : snippetSeparator(prompt);
    return {prompt.left(at(end)) + separator + snippet + prompt.mid(at(end)),
            end + characterCount(separator) + snippetLength};
}

}  // namespace vardel
