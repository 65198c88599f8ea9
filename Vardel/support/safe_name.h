#pragma once

// Rules for names and relative paths that come from the library, the user or other programs before
// they are used inside a project folder.
//
// File names on Linux are bytes, but the library keeps paths as text. A name that is not valid
// UTF-8 cannot survive that round trip unchanged (it would come back with replacement characters
// and name a different file), so both checks below refuse it: such an item cannot be renamed,
// moved or trashed through the library. Newlines and other control characters are legal bytes in
// a Linux name and every file operation here goes through descriptors, never through a line-based
// format or a shell, so existing names that hold them are accepted; only names typed for new items
// are held to the stricter isSafeNewName().

#include <string_view>

namespace vardel {

// Longest relative path accepted, in bytes (PATH_MAX less its terminating NUL).
inline constexpr std::size_t maximumRelativePathBytes = 4095;
// Longest single name accepted, in bytes (NAME_MAX).
inline constexpr std::size_t maximumNameBytes = 255;

// True for "a/b.png"; false for the empty text, a text beginning with "/", a text holding a NUL,
// any empty, "." or ".." piece between slashes (so "a//b", "a/" and "./a" are refused), invalid
// UTF-8, a piece longer than maximumNameBytes or a text longer than maximumRelativePathBytes.
bool isSafeRelativePath(std::string_view path);

// True for a single name such as "b.png" or "..."; false when it holds "/" or a NUL, is empty,
// is "." or "..", is not valid UTF-8 or is longer than maximumNameBytes.
bool isSafePathComponent(std::string_view name);

// A name the user typed for a new file or folder: a safe component without leading or trailing
// white space and without control characters (newline, tab, DEL, ...).
bool isSafeNewName(std::string_view name);

bool isValidUtf8(std::string_view text);

}  // namespace vardel
