#pragma once

// Where a prompt snippet goes: at the remembered caret or after the remembered selection, or in
// place of the selection (or of the whole prompt) when replacing. Positions count characters as
// the user sees them (extended grapheme clusters), never UTF-16 units or code points; the editor
// converts with the two helpers below.

#include <QString>

namespace vardel {

struct SnippetInsertion {
    QString text;
    int caret = 0;  // in characters of text
    friend bool operator==(const SnippetInsertion&, const SnippetInsertion&) = default;
};

// The prompt with the snippet in it and the caret after the snippet. Positions are clamped into
// the prompt: a negative start is 0, an end before the start is the start, positions past the end
// are the end.
SnippetInsertion insertingSnippet(const QString& snippet, const QString& prompt, int selectionStart, int selectionEnd,
                                  bool replacing);
// What goes between a prompt and a snippet appended at its end: "" after a line break among the
// trailing white space, " " right after a final comma, "" after a comma and white space, ", "
// otherwise.
QString snippetSeparator(const QString& before);

// The number of characters (grapheme clusters) of a text.
int characterCount(const QString& text);
// The UTF-16 offset at which character index begins (clamped into 0 … the text's length).
int utf16Offset(const QString& text, int characterIndex);
// The character index of a UTF-16 offset; an offset inside a character counts as that character's end.
int characterIndex(const QString& text, int utf16Offset);

}  // namespace vardel
