#pragma once

// The per-user folder for temporary work of the model store and its tests: "$XDG_RUNTIME_DIR/Vardel"
// when the session has a runtime folder, else "vardel-runtime-<uid>" in the temporary directory (the
// application shell's runtime folder). It is made with mode 0700 and accepted only when it is a real
// folder (not a link) owned by this user, so one that someone else made first is refused.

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
