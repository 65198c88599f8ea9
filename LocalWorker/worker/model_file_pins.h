#pragma once

// The pins of a model folder's files that the program read from the model hub (the revision and,
// per file, its size and SHA-256), carried by a request so that the worker checks what it loads
// against them: the klein tokenizer files' digests, the SeedVR2 weights' sizes, the official klein
// release's sizes and digests. A request without pins is checked against what the build knows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "LocalWorker/worker/json_value.h"

namespace lumagen {

struct ModelFilePins {
    struct File {
        std::int64_t size = 0;
        std::string sha256;  // 64 lower-case hex digits
        bool operator==(const File&) const = default;
    };
    std::string revision;               // 40 lower-case hex digits, or empty
    std::map<std::string, File> files;  // by relative path, "/" between components

    bool operator==(const ModelFilePins&) const = default;
    bool empty() const { return revision.empty() && files.empty(); }
    const File* file(const std::string& path) const;

    // Reads the "pins" member of a request: absent or null gives no pins. Nothing when it is not
    // {"revision": text, "files": {path: {"size": integer, "sha256": text}}} with a plain relative
    // path, a size of at least 0, a 64-digit lower-case SHA-256 and a 40-digit revision (or none).
    static std::optional<ModelFilePins> fromRequest(const JSONValue::Object& request);
};

}  // namespace lumagen
