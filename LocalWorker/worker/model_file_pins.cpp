#include "LocalWorker/worker/model_file_pins.h"

namespace lumagen {

namespace {

bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "a/b.json": no empty, "." or ".." component, not absolute, no backslash or NUL.
bool isPlainRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 1024 || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    for (char c : path)
        if (c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace

const ModelFilePins::File* ModelFilePins::file(const std::string& path) const {
    const auto found = files.find(path);
    return found == files.end() ? nullptr : &found->second;
}

std::optional<ModelFilePins> ModelFilePins::fromRequest(const JSONValue::Object& request) {
    ModelFilePins pins;
    const JSONValue* value = member(request, "pins");
    if (!value || value->isNull()) return pins;
    if (!value->isObject()) return std::nullopt;
    const auto& o = value->asObject();
    if (const JSONValue* revision = member(o, "revision"); revision && !revision->isNull()) {
        if (!revision->isString() || !(revision->asString().empty() || isLowerHex(revision->asString(), 40)))
            return std::nullopt;
        pins.revision = revision->asString();
    }
    const JSONValue* files = member(o, "files");
    if (!files || !files->isObject()) return std::nullopt;
    for (const auto& [path, entry] : files->asObject()) {
        if (!isPlainRelativePath(path) || !entry.isObject()) return std::nullopt;
        const JSONValue* size = member(entry.asObject(), "size");
        const JSONValue* sha256 = member(entry.asObject(), "sha256");
        if (!size || !size->isInt() || size->asInt() < 0 || !sha256 || !sha256->isString() ||
            !isLowerHex(sha256->asString(), 64))
            return std::nullopt;
        pins.files[path] = {size->asInt(), sha256->asString()};
    }
    return pins;
}

}  // namespace lumagen
