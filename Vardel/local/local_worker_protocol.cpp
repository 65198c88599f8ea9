/*
 * Turns request records into JSON lines for a worker, and turns JSON lines back into typed records
 * and events. Outgoing records go through ObjectWriter, which builds one string and throws on text
 * or numbers that JSON cannot carry; the finished line then goes to SubprocessWorker::writeLine.
 * Incoming text passes parseObject and then small readers that return false on a wrong kind, and
 * one failed reader makes the whole decode return nothing. Event lines must also pass acceptedHead
 * before their own fields are read. Writers and readers name their keys separately, so a key
 * changed on one side has to be changed on the other.
 */
#include "Vardel/local/local_worker_protocol.h"

#include "Vardel/json/json_nesting.h"
#include "Vardel/local/subprocess_worker.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace vardel {

namespace {

using nlohmann::json;

// Reads the length of each sequence from its lead byte, gathers the code point from the
// continuation bytes and then judges it. Empty text is valid. A lone continuation byte such as
// 0x80 matches no lead pattern and fails.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it: a two-byte lead at i = n - 1 gives n >= n.
        if (i + static_cast<std::size_t>(extra) >= n) return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = s[i + static_cast<std::size_t>(k)];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The bit patterns alone are not enough. C0 AF yields 0x2F, which fits in one byte and so
        // is overlong; ED A0 80 yields 0xD800, a surrogate; F4 90 80 80 yields 0x110000, past the
        // last code point. Each is refused.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// A compact JSON object written key by key in the caller's order, strings escaped as the
// platform encoder escapes them ("/" as "\/", control characters, quote and backslash), text
// otherwise left as UTF-8.
class ObjectWriter {
public:
    ObjectWriter() { out_ += '{'; }

    ObjectWriter& string(std::string_view key, std::string_view value) {
        this->key(key);
        quoted(value);
        return *this;
    }
    // The longest value, the minimum of int64, takes 20 characters, so 24 are enough and the error
    // code of to_chars needs no test. No terminator is written; r.ptr marks the end.
    ObjectWriter& integer(std::string_view key, std::int64_t value) {
        this->key(key);
        char buffer[24];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, r.ptr);
        return *this;
    }
    ObjectWriter& number(std::string_view key, double value) {
        // JSON has no form for infinity or NaN, and to_chars would write "inf" or "nan" without
        // complaint.
        if (!std::isfinite(value))
            throw LocalWorkerEncodingError("The number of \"" + std::string(key) + "\" is not finite");
        this->key(key);
        char buffer[32];
        // Without a format argument to_chars gives the shortest text that reads back as the same
        // double, independent of the locale: 0.5 becomes "0.5" and 2.0 becomes "2". The second has
        // no fraction, so the reader of such a key has to take integers too, as readDouble does.
        auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, r.ptr);
        return *this;
    }
    ObjectWriter& boolean(std::string_view key, bool value) {
        this->key(key);
        out_ += value ? "true" : "false";
        return *this;
    }
    // The map iterates in key order, so equal maps give the same bytes. An empty map is still
    // written, as {}, because readStrings requires the key.
    ObjectWriter& strings(std::string_view key, const std::map<std::string, std::string>& values) {
        this->key(key);
        out_ += '{';
        bool first = true;
        for (const auto& [k, v] : values) {
            if (!first) out_ += ',';
            first = false;
            quoted(k);
            out_ += ':';
            quoted(v);
        }
        out_ += '}';
        return *this;
    }
    // The object is inserted as it stands, neither escaped nor checked, so it must be complete
    // JSON already, such as the result of another writer's finish().
    ObjectWriter& raw(std::string_view key, std::string_view object) {
        this->key(key);
        out_ += object;
        return *this;
    }
    std::string finish() {
        out_ += '}';
        // Moves the buffer out, so a writer is finished once and not used afterwards.
        return std::move(out_);
    }

private:
    // The comma goes in front of each key but the first, so no trailing comma has to be removed at
    // the end. Repeated keys are not noticed; the caller passes each key once.
    void key(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        quoted(key);
        out_ += ':';
    }
    void quoted(std::string_view text) {
        // Checked before the opening quote is added. When this throws, the text built so far goes
        // away with the writer, and no half line reaches a worker.
        if (!isValidUTF8(text)) throw LocalWorkerEncodingError("A text of the record is not UTF-8");
        out_ += '"';
        for (char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            switch (ch) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '/': out_ += "\\/"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0xF];
                } else {
                    out_ += ch;
                }
            }
        }
        out_ += '"';
    }

    std::string out_;
    bool first_ = true;
};

// {"revision":…,"files":{path:{"size":…,"sha256":…}}}, paths in order.
std::string pinsObject(const LocalWorkerPins& pins) {
    ObjectWriter files;
    for (const auto& [path, file] : pins.files) {
        // One writer per nesting level: each entry is finished first, then placed under its path,
        // and the finished files object is placed under "files" in the same way.
        ObjectWriter entry;
        entry.integer("size", file.size).string("sha256", file.sha256);
        files.raw(path, entry.finish());
    }
    ObjectWriter w;
    w.string("revision", pins.revision).raw("files", files.finish());
    return w.finish();
}

// Returns the bare object without a line feed, so that it can be a line of its own or the
// "request" value inside a LocalWorkerNext.
std::string requestObject(const LocalWorkerRequest& r) {
    ObjectWriter w;
    w.integer("version", r.version)
        .string("jobID", r.jobID)
        .string("family", rawValue(r.family))
        .string("modelDirectory", r.modelDirectory)
        .integer("quantize", r.quantize)
        .string("prompt", r.prompt)
        .integer("seed", r.seed)
        .integer("width", r.width)
        .integer("height", r.height)
        .integer("steps", r.steps)
        .string("outputPath", r.outputPath)
        .integer("cacheLimitMB", r.cacheLimitMB)
        .strings("textChunks", r.textChunks);
    // An optional without a value leaves its key out instead of writing null. An empty string that
    // is set is still written, so the two stay distinct when read back.
    if (r.sourceImagePath) w.string("sourceImagePath", *r.sourceImagePath);
    if (r.imageStrength) w.number("imageStrength", *r.imageStrength);
    if (r.guidance) w.number("guidance", *r.guidance);
    if (r.negativePrompt) w.string("negativePrompt", *r.negativePrompt);
    w.boolean("reuse", r.reuse).boolean("preview", r.preview);
    if (!r.pins.empty()) w.raw("pins", pinsObject(r.pins));
    return w.finish();
}

void writeTo(SubprocessWorker& worker, const std::string& line) { worker.writeLine(line); }

// Reading back, as a decoder at its default settings reads: exact JSON kinds, integers without a
// fraction, optional keys missing or null.
std::optional<json> parseObject(std::string_view text) {
    // Checked on the raw bytes before the parser sees them. The parser marks a failed parse with a
    // discarded value, and a valid document of another kind, such as an array or a number, is
    // refused as well.
    if (!isValidUTF8(text)) return std::nullopt;
    json value = parseOutsideJSON(text);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Missing and null both give a null pointer, so the readers treat them alike. The result points
// into the object and holds only while that object lives unchanged.
const json* field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

bool readString(const json& o, const char* key, std::string& out) {
    const json* v = field(o, key);
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool readInt(const json& o, const char* key, std::int64_t& out) {
    const json* v = field(o, key);
    if (!v) return false;
    // nlohmann/json stores a parsed non-negative integer as unsigned, and is_number_integer is
    // true for both kinds, so the unsigned case has to come first. There 9223372036854775808, one
    // past the int64 maximum, is refused instead of wrapping to a negative number. 1.0 is a
    // floating-point kind and fails further down.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (!v->is_number_integer()) return false;
    out = v->get<std::int64_t>();
    return true;
}

bool readDouble(const json& o, const char* key, double& out) {
    const json* v = field(o, key);
    // Integers count as numbers here, so a scale written as 2 reads back as 2.0.
    if (!v || !v->is_number()) return false;
    out = v->get<double>();
    return true;
}

bool readBool(const json& o, const char* key, bool& out) {
    const json* v = field(o, key);
    if (!v || !v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

// Optional keys: nothing when missing or null, false when present with another kind.
template <typename T, typename Read>
bool readOptional(const json& o, const char* key, std::optional<T>& out, Read read) {
    // Absence is success and leaves out as it was; a caller that needs the key tests the optional
    // afterwards.
    if (!field(o, key)) return true;
    // Read into a local first, so out stays unset when the kind is wrong.
    T value{};
    if (!read(o, key, value)) return false;
    out = value;
    return true;
}

bool readUnsigned(const json& o, const char* key, std::uint64_t& out) {
    const json* v = field(o, key);
    if (!v) return false;
    if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
        return true;
    }
    // Parsed text gives non-negative integers as the unsigned kind, handled above, so what arrives
    // here from a line is negative and fails. A value held as signed but not negative would still
    // convert.
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i < 0) return false;
        out = static_cast<std::uint64_t>(i);
        return true;
    }
    return false;
}

bool readStrings(const json& o, const char* key, std::map<std::string, std::string>& out) {
    const json* v = field(o, key);
    if (!v || !v->is_object()) return false;
    for (auto it = v->begin(); it != v->end(); ++it) {
        // Entries read before the wrong one stay in out, so after a false the caller has to
        // discard the record, as the decoders here do.
        if (!it->is_string()) return false;
        out.emplace(it.key(), it->get<std::string>());
    }
    return true;
}

// The "pins" key: absent or null gives none; any other shape than the written one fails.
bool readPins(const json& o, LocalWorkerPins& out) {
    const json* v = field(o, "pins");
    if (!v) return true;
    // pinsObject writes both "revision" and "files" whenever it is called, even if one of them is
    // empty, so both are required once "pins" is present.
    if (!v->is_object() || !readString(*v, "revision", out.revision)) return false;
    const json* files = field(*v, "files");
    if (!files || !files->is_object()) return false;
    for (auto it = files->begin(); it != files->end(); ++it) {
        LocalWorkerPins::File file;
        if (!it->is_object() || !readInt(*it, "size", file.size) || !readString(*it, "sha256", file.sha256))
            return false;
        out.files.emplace(it.key(), std::move(file));
    }
    return true;
}

// Shared by LocalWorkerRequest::decode and LocalWorkerNext::decode, so the payload of a "next"
// obeys the same rules as a first line. Keys not named here are ignored.
std::optional<LocalWorkerRequest> requestFrom(const json& o) {
    LocalWorkerRequest r;
    std::string family;
    if (!readInt(o, "version", r.version) || !readString(o, "jobID", r.jobID) || !readString(o, "family", family))
        return std::nullopt;
    // Parsed through a string because the enum has no reader of its own; an unknown family refuses
    // the request instead of leaving the default family in place.
    auto parsed = localModelFamilyFromRaw(family);
    if (!parsed) return std::nullopt;
    r.family = *parsed;
    if (!readString(o, "modelDirectory", r.modelDirectory) || !readInt(o, "quantize", r.quantize) ||
        !readString(o, "prompt", r.prompt) || !readInt(o, "seed", r.seed) || !readInt(o, "width", r.width) ||
        !readInt(o, "height", r.height) || !readInt(o, "steps", r.steps) ||
        !readString(o, "outputPath", r.outputPath) || !readInt(o, "cacheLimitMB", r.cacheLimitMB) ||
        !readStrings(o, "textChunks", r.textChunks))
        return std::nullopt;
    if (!readOptional(o, "sourceImagePath", r.sourceImagePath, readString) ||
        !readOptional(o, "imageStrength", r.imageStrength, readDouble) ||
        !readOptional(o, "guidance", r.guidance, readDouble) ||
        !readOptional(o, "negativePrompt", r.negativePrompt, readString))
        return std::nullopt;
    if (!readBool(o, "reuse", r.reuse) || !readBool(o, "preview", r.preview)) return std::nullopt;
    if (!readPins(o, r.pins)) return std::nullopt;
    return r;
}

// The shared head of every event line: version 2 and the followed job.
bool acceptedHead(const json& o, std::string_view jobID, std::string& event) {
    std::int64_t version = 0;
    std::string id;
    // One worker can serve several jobs in turn, so a late line of an earlier job may still
    // arrive; its id differs from jobID and the line is dropped. event is filled before the
    // verdict and counts only when this returns true.
    if (!readInt(o, "version", version) || !readString(o, "jobID", id) || !readString(o, "event", event)) return false;
    return version == 2 && id == jobID;
}

// Every listed optional key of an event must have its kind when present.
template <typename T, typename Read>
bool optionalField(const json& o, const char* key, std::optional<T>& out, Read read) {
    return readOptional(o, key, out, read);
}

}  // namespace

// Holds just the four fields compared for reuse of a loaded model. Two requests that differ in
// prompt, seed or size give equal keys; a change of quantize from 4 to 8 gives different ones.
LocalWorkerLoadKey LocalWorkerLoadKey::of(const LocalWorkerRequest& request) {
    return {request.family, request.modelDirectory, request.quantize, request.cacheLimitMB};
}

// The line feed ends the record. Line feeds inside the texts were written as the two characters \n
// by ObjectWriter, so a prompt of several lines still makes one line.
std::string LocalWorkerRequest::encodedLine() const { return requestObject(*this) + '\n'; }
// The line is encoded in full before the write begins, so an encoding error leaves the worker's
// input untouched. The other write methods work the same way.
void LocalWorkerRequest::write(SubprocessWorker& worker) const { writeTo(worker, encodedLine()); }

std::optional<LocalWorkerRequest> LocalWorkerRequest::decode(std::string_view text) {
    auto o = parseObject(text);
    if (!o) return std::nullopt;
    return requestFrom(*o);
}

std::string LocalWorkerNext::encodedLine() const {
    ObjectWriter w;
    w.string("type", type).raw("request", requestObject(request));
    return w.finish() + '\n';
}
void LocalWorkerNext::write(SubprocessWorker& worker) const { writeTo(worker, encodedLine()); }

std::optional<LocalWorkerNext> LocalWorkerNext::decode(std::string_view text) {
    auto o = parseObject(text);
    if (!o) return std::nullopt;
    LocalWorkerNext n;
    // Points into the object held by o, which therefore has to outlive its use in requestFrom
    // below.
    const json* request = field(*o, "request");
    if (!readString(*o, "type", n.type) || !request || !request->is_object()) return std::nullopt;
    auto r = requestFrom(*request);
    if (!r) return std::nullopt;
    n.request = std::move(*r);
    return n;
}

std::string LocalWorkerCancel::encodedLine() const {
    ObjectWriter w;
    w.string("type", type);
    return w.finish() + '\n';
}
void LocalWorkerCancel::write(SubprocessWorker& worker) const { writeTo(worker, encodedLine()); }

std::optional<LocalWorkerCancel> LocalWorkerCancel::decode(std::string_view text) {
    auto o = parseObject(text);
    LocalWorkerCancel c;
    if (!o || !readString(*o, "type", c.type)) return std::nullopt;
    return c;
}

// The caller's order of calls is the order of the keys in the line. A scale or softness that is
// not finite throws here.
std::string LocalWorkerUpscaleRequest::encodedLine() const {
    ObjectWriter w;
    w.string("type", type)
        .integer("version", version)
        .string("jobID", jobID)
        .string("family", rawValue(family))
        .string("modelDirectory", modelDirectory)
        .string("sourceImagePath", sourceImagePath)
        .number("scale", scale)
        .number("softness", softness)
        .integer("seed", seed)
        .string("outputPath", outputPath)
        .integer("cacheLimitMB", cacheLimitMB)
        .strings("textChunks", textChunks);
    if (!pins.empty()) w.raw("pins", pinsObject(pins));
    return w.finish() + '\n';
}
void LocalWorkerUpscaleRequest::write(SubprocessWorker& worker) const { writeTo(worker, encodedLine()); }

std::optional<LocalWorkerUpscaleRequest> LocalWorkerUpscaleRequest::decode(std::string_view text) {
    auto o = parseObject(text);
    if (!o) return std::nullopt;
    LocalWorkerUpscaleRequest r;
    std::string family;
    // The family is compared with the one accepted text instead of being parsed, and r.family
    // keeps its default, which is that same family. A second upscale family would need a real
    // parse here.
    if (!readString(*o, "type", r.type) || !readInt(*o, "version", r.version) || !readString(*o, "jobID", r.jobID) ||
        !readString(*o, "family", family) || family != rawValue(LocalUpscaleFamily::seedVR2_3B) ||
        !readString(*o, "modelDirectory", r.modelDirectory) || !readString(*o, "sourceImagePath", r.sourceImagePath) ||
        !readDouble(*o, "scale", r.scale) || !readDouble(*o, "softness", r.softness) ||
        !readInt(*o, "seed", r.seed) || !readString(*o, "outputPath", r.outputPath) ||
        !readInt(*o, "cacheLimitMB", r.cacheLimitMB) || !readStrings(*o, "textChunks", r.textChunks) ||
        !readPins(*o, r.pins))
        return std::nullopt;
    return r;
}

std::string_view rawValue(LocalWorkerConvertRequest::Mode mode) {
    return mode == LocalWorkerConvertRequest::Mode::validate ? "validate" : "convert";
}

std::string LocalWorkerConvertRequest::encodedLine() const {
    ObjectWriter w;
    w.string("type", type)
        .integer("version", version)
        .string("jobID", jobID)
        .string("family", rawValue(family))
        .string("sourceDirectory", sourceDirectory)
        .string("destinationDirectory", destinationDirectory)
        .string("mode", rawValue(mode));
    if (!pins.empty()) w.raw("pins", pinsObject(pins));
    return w.finish() + '\n';
}
void LocalWorkerConvertRequest::write(SubprocessWorker& worker) const { writeTo(worker, encodedLine()); }

std::optional<LocalWorkerConvertRequest> LocalWorkerConvertRequest::decode(std::string_view text) {
    auto o = parseObject(text);
    if (!o) return std::nullopt;
    LocalWorkerConvertRequest r;
    std::string family;
    // family and mode are read as text first and mapped to their enums below. Text that maps to
    // nothing refuses the record, so the default, Mode::validate, never stands in for an unknown
    // mode.
    std::string mode;
    if (!readString(*o, "type", r.type) || !readInt(*o, "version", r.version) || !readString(*o, "jobID", r.jobID) ||
        !readString(*o, "family", family) || !readString(*o, "sourceDirectory", r.sourceDirectory) ||
        !readString(*o, "destinationDirectory", r.destinationDirectory) || !readString(*o, "mode", mode))
        return std::nullopt;
    auto parsed = localModelFamilyFromRaw(family);
    if (!parsed) return std::nullopt;
    r.family = *parsed;
    if (mode == "validate")
        r.mode = Mode::validate;
    else if (mode == "convert")
        r.mode = Mode::convert;
    else
        return std::nullopt;
    if (!readPins(*o, r.pins)) return std::nullopt;
    return r;
}

namespace {

// Serves both directions, code to text and text to code, so the two cannot drift apart. Each code
// and each text stands once. A new enumerator needs a row, or it is written as "internal" and read
// back as internalFailure.
constexpr std::pair<LocalWorkerConvertErrorCode, std::string_view> convertCodes[] = {
    {LocalWorkerConvertErrorCode::invalidRequest, "invalid_request"},
    {LocalWorkerConvertErrorCode::unsupportedFamily, "unsupported_family"},
    {LocalWorkerConvertErrorCode::sourceNotFound, "source_not_found"},
    {LocalWorkerConvertErrorCode::notKlein, "not_klein"},
    {LocalWorkerConvertErrorCode::unsupportedVariant, "unsupported_variant"},
    {LocalWorkerConvertErrorCode::missingFile, "missing_file"},
    {LocalWorkerConvertErrorCode::unexpectedFile, "unexpected_file"},
    {LocalWorkerConvertErrorCode::sizeMismatch, "size_mismatch"},
    {LocalWorkerConvertErrorCode::hashMismatch, "hash_mismatch"},
    {LocalWorkerConvertErrorCode::invalidFile, "invalid_file"},
    {LocalWorkerConvertErrorCode::outputExists, "output_exists"},
    {LocalWorkerConvertErrorCode::io, "io"},
    {LocalWorkerConvertErrorCode::internalFailure, "internal"},
};

constexpr std::string_view unknownWorkerError = "Unknown worker error";

}  // namespace

std::string_view rawValue(LocalWorkerConvertErrorCode code) {
    for (const auto& [c, raw] : convertCodes)
        if (c == code) return raw;
    return "internal";
}

std::optional<LocalWorkerConvertErrorCode> convertErrorCodeFromRaw(std::string_view raw) {
    for (const auto& [c, r] : convertCodes)
        if (r == raw) return c;
    // Nothing instead of a fallback, so the caller chooses; LocalWorkerConvertEvent::decode turns
    // it into internalFailure.
    return std::nullopt;
}

std::string_view rawValue(LocalWorkerErrorCode code) {
    // The switch has no default, so a compiler that warns about switches names an enumerator added
    // without a case. The return below it covers a value outside the enum.
    switch (code) {
    case LocalWorkerErrorCode::outOfMemory: return "out_of_memory";
    }
    return "out_of_memory";
}

std::optional<LocalWorkerErrorCode> errorCodeFromRaw(std::string_view raw) {
    if (raw == "out_of_memory") return LocalWorkerErrorCode::outOfMemory;
    return std::nullopt;
}

std::string localWorkerErrorText(const LocalWorkerEvent::Error& error) {
    // The code wins over the text: with outOfMemory the worker's message is not looked at.
    if (error.code == LocalWorkerErrorCode::outOfMemory) return std::string(localOutOfMemoryMessage);
    std::string_view text = error.message;
    // Both markers are searched, the second in what the first cut left, so the earlier one in the
    // text decides. "Bad shape\nException raised from f\nframe #0: g" is cut to "Bad shape\n", and
    // the trimming then leaves "Bad shape".
    for (std::string_view marker : {"Exception raised from ", "frame #0: "})
        if (auto at = text.find(marker); at != std::string_view::npos) text = text.substr(0, at);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // Reached by an empty message, one of white space alone, or one that starts with a marker, so
    // the user is not shown a blank error.
    if (text.empty()) return std::string(unknownWorkerError);
    return std::string(text);
}

// A new event type that ends a job has to be added here as well; otherwise it counts as one that
// leaves the job running.
bool LocalWorkerEvent::isTerminal() const {
    return std::holds_alternative<Done>(value) || std::holds_alternative<Error>(value) ||
           std::holds_alternative<Cancelled>(value);
}

std::optional<LocalWorkerEvent> LocalWorkerEvent::decode(std::string_view line, std::string_view jobID) {
    auto parsed = parseObject(line);
    if (!parsed) return std::nullopt;
    const json& o = *parsed;
    std::string event;
    if (!acceptedHead(o, jobID, event)) return std::nullopt;
    // Every listed key is checked for its kind before any is used: a wrong kind drops the line.
    std::optional<bool> metal;
    std::optional<std::int64_t> loadMS, step, total, generationMS;
    std::optional<std::string> path, outputPath, message, code;
    std::optional<std::uint64_t> peak;
    // The check covers keys the event does not use: a "started" line with "step":"3" is dropped
    // because step is a string. Null counts as missing and passes.
    if (!optionalField(o, "metal", metal, readBool) || !optionalField(o, "loadMS", loadMS, readInt) ||
        !optionalField(o, "step", step, readInt) || !optionalField(o, "total", total, readInt) ||
        !optionalField(o, "path", path, readString) || !optionalField(o, "outputPath", outputPath, readString) ||
        !optionalField(o, "generationMS", generationMS, readInt) ||
        !optionalField(o, "peakFootprint", peak, readUnsigned) || !optionalField(o, "message", message, readString) ||
        !optionalField(o, "code", code, readString))
        return std::nullopt;
    // Details that only inform fall back to false or 0 when missing. Values without which the
    // event means nothing, such as step, total or a path, drop the line below.
    if (event == "started") return LocalWorkerEvent{Started{metal.value_or(false)}};
    if (event == "loaded") return LocalWorkerEvent{Loaded{loadMS.value_or(0)}};
    if (event == "progress") {
        // Both numbers are needed, but their range is not checked; a total of 0 is passed on, so
        // code that divides by it has to look first.
        if (!step || !total) return std::nullopt;
        return LocalWorkerEvent{Progress{*step, *total}};
    }
    if (event == "preview") {
        if (!path) return std::nullopt;
        return LocalWorkerEvent{Preview{*path}};
    }
    if (event == "done") {
        if (!outputPath) return std::nullopt;
        return LocalWorkerEvent{Done{*outputPath, loadMS.value_or(0), generationMS.value_or(0), peak.value_or(0)}};
    }
    if (event == "cancelled") return LocalWorkerEvent{Cancelled{}};
    // An error line is kept even without text or code, so the end of the job is not lost. An
    // unknown code becomes none, while the message that came with it is kept.
    if (event == "error")
        return LocalWorkerEvent{Error{message.value_or(std::string(unknownWorkerError)),
                                      code ? errorCodeFromRaw(*code) : std::nullopt}};
    return std::nullopt;
}

// Follows the same steps as LocalWorkerEvent::decode with its own keys and events. "done", "error"
// and "cancelled" have the same names in both protocols but other fields, so a line has to go to
// the decoder of its own job kind.
std::optional<LocalWorkerConvertEvent> LocalWorkerConvertEvent::decode(std::string_view line, std::string_view jobID) {
    auto parsed = parseObject(line);
    if (!parsed) return std::nullopt;
    const json& o = *parsed;
    std::string event;
    if (!acceptedHead(o, jobID, event)) return std::nullopt;
    std::optional<std::string> variant, phase, outputPath, code, message;
    std::optional<std::int64_t> requiredBytes, completedBytes, totalBytes, outputBytes, durationMS;
    std::optional<std::uint64_t> peak;
    if (!optionalField(o, "variant", variant, readString) ||
        !optionalField(o, "requiredBytes", requiredBytes, readInt) ||
        !optionalField(o, "completedBytes", completedBytes, readInt) ||
        !optionalField(o, "totalBytes", totalBytes, readInt) || !optionalField(o, "phase", phase, readString) ||
        !optionalField(o, "outputPath", outputPath, readString) ||
        !optionalField(o, "outputBytes", outputBytes, readInt) ||
        !optionalField(o, "durationMS", durationMS, readInt) ||
        !optionalField(o, "peakFootprint", peak, readUnsigned) || !optionalField(o, "code", code, readString) ||
        !optionalField(o, "message", message, readString))
        return std::nullopt;
    if (event == "validated") {
        // Both values are required, as no default could stand for an unknown variant or size. A
        // requiredBytes of 0 is present and passes.
        if (!variant || !requiredBytes) return std::nullopt;
        return LocalWorkerConvertEvent{Validated{*variant, *requiredBytes}};
    }
    if (event == "convertProgress") {
        if (!completedBytes || !totalBytes) return std::nullopt;
        // The byte counts are required, while a missing phase becomes an empty string, so an empty
        // phase does not tell whether the key was sent.
        return LocalWorkerConvertEvent{ConvertProgress{*completedBytes, *totalBytes, phase.value_or("")}};
    }
    if (event == "done") {
        if (!outputPath) return std::nullopt;
        return LocalWorkerConvertEvent{
            Done{*outputPath, outputBytes.value_or(0), durationMS.value_or(0), peak.value_or(0)}};
    }
    if (event == "cancelled") return LocalWorkerConvertEvent{Cancelled{}};
    if (event == "error") {
        // A missing code and an unknown one end up the same: "code":"other" gives internalFailure
        // with its message kept. LocalWorkerEvent differs here and leaves its code empty.
        auto parsedCode = code ? convertErrorCodeFromRaw(*code) : std::nullopt;
        return LocalWorkerConvertEvent{Error{parsedCode.value_or(LocalWorkerConvertErrorCode::internalFailure),
                                             message.value_or(std::string(unknownWorkerError))}};
    }
    return std::nullopt;
}

// Wraps the event in the type that also carries the exit. No exit is made here; it comes from
// whoever watches the process. Nothing means that the line is to be skipped, not that the output
// has ended.
std::optional<LocalWorkerOutput> decodeLocalWorkerOutput(std::string_view line, std::string_view jobID) {
    auto event = LocalWorkerEvent::decode(line, jobID);
    if (!event) return std::nullopt;
    return LocalWorkerOutput{std::move(*event)};
}

std::optional<LocalWorkerConvertOutput> decodeLocalWorkerConvertOutput(std::string_view line, std::string_view jobID) {
    auto event = LocalWorkerConvertEvent::decode(line, jobID);
    if (!event) return std::nullopt;
    // The event is moved, so its strings are not copied into the variant.
    return LocalWorkerConvertOutput{std::move(*event)};
}

}  // namespace vardel
