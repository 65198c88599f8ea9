/*
 * Builds a typed generation request from a parsed JSON object, and fills defaults into a raw one.
 * decode() goes field by field through small helpers that check presence and type, and gives
 * nothing at the first field that fails. It demands reuse, preview and textChunks, which
 * normalizedRequestObject() can supply beforehand.
 */
#include "LocalWorker/worker/local_worker_request.h"

namespace lumagen {

namespace {

bool readString(const JSONValue::Object& o, const char* key, std::string& out) {
    const JSONValue* v = member(o, key);
    if (!v || !v->isString()) return false;
    out = v->asString();
    return true;
}

// Only a value held as an integer passes: 4 is read, while 4.0 was parsed as a double and is
// refused.
bool readInt(const JSONValue::Object& o, const char* key, std::int64_t& out) {
    const JSONValue* v = member(o, key);
    if (!v || !v->isInt()) return false;
    out = v->asInt();
    return true;
}

bool readBool(const JSONValue::Object& o, const char* key, bool& out) {
    const JSONValue* v = member(o, key);
    if (!v || !v->isBool()) return false;
    out = v->asBool();
    return true;
}

// Optional fields: absent or null gives nothing; present with another type fails.
bool readOptionalString(const JSONValue::Object& o, const char* key, std::optional<std::string>& out) {
    // True here means that nothing is wrong, not that a value was read: out stays untouched for an
    // absent or null field.
    const JSONValue* v = member(o, key);
    if (!v || v->isNull()) return true;
    if (!v->isString()) return false;
    out = v->asString();
    return true;
}

bool readOptionalNumber(const JSONValue::Object& o, const char* key, std::optional<double>& out) {
    const JSONValue* v = member(o, key);
    if (!v || v->isNull()) return true;
    if (!v->isNumber()) return false;
    out = v->asDouble();
    return true;
}

}  // namespace

std::optional<LocalWorkerRequest> LocalWorkerRequest::decode(const JSONValue::Object& o) {
    LocalWorkerRequest r;
    std::string family;
    if (!readInt(o, "version", r.version) || !readString(o, "jobID", r.jobID) || !readString(o, "family", family))
        return std::nullopt;
    auto parsedFamily = localModelFamily(family);
    if (!parsedFamily) return std::nullopt;
    r.family = *parsedFamily;
    if (!readString(o, "modelDirectory", r.modelDirectory) || !readInt(o, "quantize", r.quantize) ||
        !readString(o, "prompt", r.prompt) || !readInt(o, "seed", r.seed) || !readInt(o, "width", r.width) ||
        !readInt(o, "height", r.height) || !readInt(o, "steps", r.steps) ||
        !readString(o, "outputPath", r.outputPath) || !readInt(o, "cacheLimitMB", r.cacheLimitMB))
        return std::nullopt;
    // Zero passes for both. The model engines later cast the seed to an unsigned 64-bit number,
    // where -1 would become 18446744073709551615.
    if (r.seed < 0 || r.cacheLimitMB < 0) return std::nullopt;

    const JSONValue* chunks = member(o, "textChunks");
    if (!chunks || !chunks->isObject()) return std::nullopt;
    for (const auto& [key, value] : chunks->asObject()) {
        // One chunk that is not a string refuses the whole request, not just that entry.
        if (!value.isString()) return std::nullopt;
        r.textChunks.emplace(key, value.asString());
    }

    if (!readOptionalString(o, "sourceImagePath", r.sourceImagePath) ||
        !readOptionalNumber(o, "imageStrength", r.imageStrength) ||
        !readOptionalNumber(o, "guidance", r.guidance) ||
        !readOptionalString(o, "negativePrompt", r.negativePrompt))
        return std::nullopt;
    if (!readBool(o, "reuse", r.reuse) || !readBool(o, "preview", r.preview)) return std::nullopt;
    auto pins = ModelFilePins::fromRequest(o);
    if (!pins) return std::nullopt;
    r.pins = std::move(*pins);
    return r;
}

JSONValue::Object normalizedRequestObject(JSONValue::Object object) {
    // A wrong type is replaced too: "reuse": 1 becomes false, where decode() alone would refuse
    // the request.
    for (const char* key : {"reuse", "preview"}) {
        auto it = object.find(key);
        if (it == object.end() || !it->second.isBool()) object[key] = JSONValue(false);
    }
    // Only a missing key is filled in. A textChunks of another type, null included, stays as it
    // is, and decode() refuses it.
    if (object.find("textChunks") == object.end()) object["textChunks"] = JSONValue(JSONValue::Object{});
    return object;
}

}  // namespace lumagen
