#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "LocalWorker/worker/json_value.h"

namespace lumagen {

// Largest cacheLimitMB whose byte count (times 1,048,576) fits a signed 64-bit integer.
inline constexpr std::int64_t maxCacheLimitMB = 8796093022207;

// Checks a raw generation request object in a fixed order; the message of the first problem, or
// nothing when the job may run. Reads the file system and changes nothing.
std::optional<std::string> validateGenerationRequest(const JSONValue::Object& request);

// The file name of the first regular file below `directory` (at any depth, hidden entries skipped)
// whose name does not end in ".safetensors", ".json" or ".jinja"; nothing when there is none or
// the folder cannot be listed.
std::optional<std::string> firstNonDataFile(const std::filesystem::path& directory);

// "Invalid textChunks" unless "textChunks" is absent or an object of string values whose keys have
// 1 to 79 bytes, each printable ASCII.
std::optional<std::string> textChunksProblem(const JSONValue::Object& request);

// The first of outputPath, + ".partial", + ".preview", + ".preview.partial" that names the same file
// as sourcePath (same resolved path, or same device and inode).
std::optional<std::string> outputFileMatching(const std::string& sourcePath, const std::string& outputPath);

// An output path must be absolute and must not lie inside the model folder (which exists).
// Gives "Invalid outputPath" or the containment message.
std::optional<std::string> outputPathProblem(const std::string& outputPath, const std::string& modelDirectory);

// Whether `path` names something that exists, is not a folder, and the process may read.
bool isReadableFile(const std::string& path);

// Whether `path` names an existing folder (a symbolic link to one counts).
bool isDirectory(const std::string& path);

}  // namespace lumagen
