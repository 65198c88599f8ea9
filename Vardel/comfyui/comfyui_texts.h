#pragma once

// Texts of the ComfyUI backend that are worked out rather than fixed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

// A server's error text as the user sees it: every absolute path the server put in (its own
// folders) cut to its last component, and the white space at either end removed. The log keeps
// the whole text.
std::string shownServerMessage(std::string_view message);

// The numbers of a version text: leading "v" characters skipped, split at ".", empty pieces
// dropped, at most three pieces, each read from its leading digits; none when a piece does not
// start with a digit or nothing is left.
std::optional<std::vector<long long>> versionComponents(std::string_view version);

}  // namespace vardel
