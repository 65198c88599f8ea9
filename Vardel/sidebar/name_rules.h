#pragma once

// The one trimming rule for names the user types, and the rule for a folder's new name.

#include <optional>
#include <string>
#include <string_view>

namespace vardel {

// The text without leading and trailing whitespace and line breaks; none when nothing is left.
std::optional<std::string> trimmedNonEmpty(std::string_view text);

// The trimmed name a folder may be renamed to: not empty, no "/", neither "." nor "..", and not
// the current name; none otherwise.
std::optional<std::string> acceptedFolderName(std::string_view typed, std::string_view currentName);

}  // namespace vardel
