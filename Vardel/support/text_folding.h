#pragma once

// Unicode text rules shared by the store (as SQL functions and a collation) and by in-memory
// evaluation, so that both give the same answers.

#include <string>
#include <string_view>

namespace vardel {

enum FoldOptions : int {
    foldNone = 0,
    foldCase = 1,        // full Unicode case folding ("ß" -> "ss", "Σ"/"ς" -> "σ")
    foldDiacritics = 2,  // canonical decomposition with combining marks removed
};

// Folds UTF-8 text by the options. Invalid UTF-8 is folded byte-wise as if Latin-1 is not
// assumed: invalid sequences are kept as U+FFFD.
std::string foldText(std::string_view text, int options);

// Whether haystack contains needle / starts with needle after folding both by the options. An
// empty needle is contained in and begins every text.
bool textContains(std::string_view haystack, std::string_view needle, int options);
bool textBeginsWith(std::string_view text, std::string_view prefix, int options);

// textContains with a needle already folded by the same options; the fast path of the store's
// search function, which folds the needle once per query.
bool foldedTextContains(std::string_view haystack, std::string_view foldedNeedle, int options);

// The order of file names in a file manager: case-insensitive, digit runs compared as numbers
// ("tag2" before "tag10"), locale-neutral root collation. Returns <0, 0 or >0.
int localizedStandardCompare(std::string_view a, std::string_view b);
// The same answer from the collator alone, without the shortcut for ASCII text.
int localizedStandardCollatorCompare(std::string_view a, std::string_view b);

// The version of the collation behind localizedStandardCompare; it changes when ICU's order does.
std::string standardCollationVersion();

// Unicode lower-case mapping, locale-neutral.
std::string lowercased(std::string_view text);
// The same, appended to out.
void appendLowercased(std::string& out, std::string_view text);

// Removes white space and newlines (Unicode categories Zs, Zl, Zp, U+0009 to U+000D and U+0085) from
// both ends.
std::string trimmedWhitespace(std::string_view text);

}  // namespace vardel
