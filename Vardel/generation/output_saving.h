#pragma once

// The file side of saving a finished job's outputs into its project: the cleaned names, the
// cleaned output subfolder, and writing one output under a unique name. Everything that touches
// the disk goes through descriptors opened without following links (ContainedFolder), so an
// output never lands outside the project folder, and every placement is a no-replace rename.

#include "Vardel/generation/generation_job.h"
#include "Vardel/placement/file_placement.h"

#include <QUuid>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vardel {

// The name to save an output under: the last "/"-separated piece of the proposed name, without
// control characters or bytes that are not UTF-8, without leading dots and white space, with an
// extension that is not a media file's made part of the name ("x.desktop" gives "x_desktop"), and
// at most 255 bytes long (the base is shortened, the extension kept). "", "." and ".." give the
// fallback; a name that was only an extension gets it after the fallback (".png" gives
// "<fallback>.png").
std::string safeOutputName(std::string_view name, std::string_view fallback);

// The subfolder split at "/" without empty, "." and ".." pieces, joined again with "/": "a//b/./../c"
// gives "a/b/c" (".." is dropped, not resolved).
std::string normalizedSubfolder(std::string_view subfolder);

// The fallback name of the backend's outputs: its raw value in lower case and "_output".
std::string fallbackOutputName(GenerationBackendID backend);

enum class OutputFolderCheck { inside, escapes };
// Whether the output folder (projectRoot, a canonical path, then the cleaned subfolder) stays in
// the project: a symbolic link on the way, or a subfolder that is no safe relative path, escapes.
// Folders that do not exist yet are inside; they are made when the first output is written.
OutputFolderCheck checkOutputFolder(const std::filesystem::path& projectRoot, const std::string& subfolder);

// Writes one output into projectRoot/subfolder (made as needed) under name, or under name_2,
// name_3, ... when taken, and returns the final name. A staged file is renamed into place; from
// another file system it is copied to a hidden partial file in the folder, flushed, renamed into
// place and only then removed. Bytes are written the same way. Throws std::system_error.
std::string writeOutput(const GeneratedOutput& output, const std::string& name,
                        const std::filesystem::path& projectRoot, const std::string& subfolder,
                        const QUuid& projectID, const PlacementHooks& hooks = {});

}  // namespace vardel
