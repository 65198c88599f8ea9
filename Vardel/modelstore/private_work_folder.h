#pragma once

// The per-user folder for temporary work of the model store and its tests: "$XDG_RUNTIME_DIR/Vardel"
// when the session has a runtime folder, else "vardel-<uid>" in the temporary directory, made with
// mode 0700 and accepted only when it is a real folder owned by this user with no access for
// others. Never a shared name anyone could have made first.

#include <filesystem>
#include <optional>
#include <string>

namespace vardel {

// The folder, made when missing; none when it cannot be made private.
std::optional<std::filesystem::path> privateWorkFolder();

// A new folder with a unique name (prefix + random text) inside the private work folder; throws
// std::system_error when it cannot be made.
std::filesystem::path makePrivateTemporaryFolder(const std::string& prefix);

}  // namespace vardel
