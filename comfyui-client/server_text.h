#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts that come from a ComfyUI server (messages, identifiers, header values) pass through here
// before they reach a user-facing message or a log line.
namespace comfyui::ServerText {

// The longest server text, in user-perceived characters, that reaches a message or a log.
inline constexpr std::size_t kMaxCharacters = 500;

// The text with invalid UTF-8 replaced by U+FFFD, tab, line feed and carriage return turned into
// blanks, every other control character (C0, DEL, C1) and bidirectional override removed, and cut
// to `maxCharacters` user-perceived characters followed by "…" when it is longer.
std::string sanitized(std::string_view text, std::size_t maxCharacters = kMaxCharacters);

// Number of user-perceived characters (grapheme clusters) of a UTF-8 text.
std::size_t characterCount(std::string_view text);

// The first `count` user-perceived characters of a UTF-8 text, or the whole text when it is shorter.
std::string characterPrefix(std::string_view text, std::size_t count);

}  // namespace comfyui::ServerText
