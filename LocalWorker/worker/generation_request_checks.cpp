/*
 * Decides whether a raw JSON generation request may run, returning the message of the first
 * problem found. validateGenerationRequest() drives the work: it checks the family, model folder,
 * integers, prompt and output path itself, then hands over to helpers for the starting image, text
 * chunks, guidance and family limits. The helpers share no state; they read the same request
 * object, and some depend on checks made before them. File system questions go through stat(),
 * access() and std::filesystem, mostly with error codes, so a missing path becomes an answer
 * instead of an exception.
 */
#include "LocalWorker/worker/generation_request_checks.h"

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "LocalWorker/worker/local_model_family.h"
#include "LocalWorker/worker/output_publisher.h"
#include "LocalWorker/worker/prepared_starting_image.h"
#include "LocalWorker/model-core/unicode_text.h"

namespace fs = std::filesystem;

namespace lumagen {

namespace {

constexpr std::int64_t maxSide = 8192;

// An explicit JSON null counts as absent, so a caller may send optional fields as null.
bool present(const JSONValue::Object& o, std::string_view key) {
    const JSONValue* v = member(o, key);
    return v && !v->isNull();
}

std::string familyText(LocalModelFamily family) { return JSONValue(std::string(rawValue(family))).displayText(); }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> startingImageProblem(const JSONValue::Object& o, LocalModelFamily family) {
    bool hasSource = present(o, "sourceImagePath");
    bool hasStrength = present(o, "imageStrength");
    if (!hasSource && !hasStrength) return std::nullopt;
    // Reached with at least one of the two set, so unequal flags mean exactly one is missing.
    if (hasSource != hasStrength) return "sourceImagePath and imageStrength must be set together";
    if (!isKleinFamily(family)) return "Image input is not supported for model family " + familyText(family);
    const JSONValue* source = member(o, "sourceImagePath");
    if (!source->isString() || !isReadableFile(source->asString())) return "Starting image not found or not readable";
    const JSONValue* strength = member(o, "imageStrength");
    if (!strength->isNumber()) return "Invalid imageStrength";
    double s = strength->asDouble();
    // Both ends are excluded: 0 and 1 are refused, 0.01 and 0.99 pass.
    if (!std::isfinite(s) || !(s > 0) || !(s < 1)) return "Invalid imageStrength";
    const JSONValue* steps = member(o, "steps");
    // The truncated product is the number of steps the image stands in for, and it must stay below
    // the total: strength 0.75 with 4 steps gives 3, which leaves one step to run. A single step
    // is refused whatever the strength.
    bool enough = steps && steps->isInt() && steps->asInt() >= 2 &&
                  std::trunc(s * static_cast<double>(steps->asInt())) < static_cast<double>(steps->asInt());
    if (!enough) return "A starting image needs at least 2 steps, with at least one left to change it";
    return std::nullopt;
}

std::optional<std::string> guidanceProblem(const JSONValue::Object& o, LocalModelFamily family) {
    bool hasGuidance = present(o, "guidance");
    bool hasNegative = present(o, "negativePrompt");
    if (!hasGuidance && !hasNegative) return std::nullopt;
    if (family != LocalModelFamily::zImageBase)
        return "Guidance and a negative prompt are not supported for model family " + familyText(family);
    // Stays 0 when guidance is absent, so a negative prompt with visible text is then refused
    // below.
    double guidance = 0;
    if (hasGuidance) {
        const JSONValue* g = member(o, "guidance");
        if (!g->isNumber() || !std::isfinite(g->asDouble()) || g->asDouble() < 0) return "Invalid guidance";
        guidance = g->asDouble();
    }
    if (hasNegative) {
        const JSONValue* n = member(o, "negativePrompt");
        if (!n->isString()) return "Invalid negativePrompt";
        // Compared in single precision, so 1.00000001 rounds to 1 and does not count as above it.
        // A blank negative prompt passes with any valid guidance.
        if (hasNonWhiteSpace(n->asString()) && !(static_cast<float>(guidance) > 1.0f))
            return "A negative prompt needs guidance above 1";
    }
    return std::nullopt;
}

std::optional<std::string> preparedStartingImageProblem(const JSONValue::Object& o, std::int64_t width,
                                                        std::int64_t height) {
    const JSONValue* source = member(o, "sourceImagePath");
    // No source path means a job from text alone, which has nothing to compare or open.
    if (!source || !source->isString()) return std::nullopt;
    const JSONValue* output = member(o, "outputPath");
    if (output && output->isString()) {
        // Tested before the image is opened, so a clash with the job's own files is reported as
        // such and not as a bad PNG.
        if (auto match = outputFileMatching(source->asString(), output->asString()))
            return "Starting image must not be the job's own output or temporary file: " + *match;
    }
    // checkPreparedStartingImage() reports a mismatch by throwing; the catch turns that into an
    // ordinary problem message, since callers expect a returned string.
    try {
        checkPreparedStartingImage(source->asString(), width, height);
    } catch (const std::exception& e) {
        return "Starting image is not a prepared " + std::to_string(width) + "x" + std::to_string(height) +
               " 8-bit RGB PNG (the native worker reads only the host's prepared copy): " + e.what();
    }
    return std::nullopt;
}

std::optional<std::string> familyLimitsProblem(const JSONValue::Object& o, LocalModelFamily family) {
    // This and the other integers here are dereferenced without a null check, so the integer loop
    // in validateGenerationRequest() must have passed first.
    std::int64_t quantize = member(o, "quantize")->asInt();
    if (quantize != 4)
        return "Unsupported quantization " + std::to_string(quantize) +
               ": the native worker loads pre-quantized 4-bit models only";

    // Klein models keep the default range of 1 to 8 steps; the other two families named here
    // replace it.
    std::int64_t low = 1, high = 8;
    if (family == LocalModelFamily::zImageBase) high = 50;
    if (family == LocalModelFamily::zImageTurbo) { low = 4; high = 12; }
    std::int64_t steps = member(o, "steps")->asInt();
    if (steps < low || steps > high)
        return "Unsupported steps " + std::to_string(steps) + ": the supported range is " + std::to_string(low) +
               " to " + std::to_string(high);

    // Every family's tables end at 8192 pixels per side.
    std::int64_t width = member(o, "width")->asInt();
    std::int64_t height = member(o, "height")->asInt();
    // The lower bound is needed because 0 is also a multiple of 16. For example, 1024 passes,
    // while 1000 leaves a remainder of 8 and is refused.
    auto sideOK = [](std::int64_t side) { return side % 16 == 0 && side >= 16 && side <= maxSide; };
    if (!sideOK(height) || !sideOK(width))
        return "Unsupported size " + std::to_string(width) + "x" + std::to_string(height) +
               ": both sides must be multiples of 16 from 16 to " + std::to_string(maxSide);

    if (isKleinFamily(family)) return preparedStartingImageProblem(o, width, height);
    return std::nullopt;
}

}  // namespace

bool isReadableFile(const std::string& path) {
    struct stat st {};
    // stat() follows links, so a link to a file is accepted and a link to a folder is not. Folders
    // are ruled out here because access() can grant read permission on them too.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::access(path.c_str(), R_OK) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> firstNonDataFile(const fs::path& directory) {
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // Only the part below the model folder is tested for leading dots. A model kept in
        // /data/.cache/m is therefore still scanned, because its a.json is seen as "a.json".
        const fs::path relative = it->path().lexically_relative(directory);
        bool hidden = false;
        for (const auto& part : relative)
            if (!part.empty() && part.native().front() == '.') hidden = true;
        if (hidden) {
            // Stops the walk from entering a hidden folder; its entries would each be skipped
            // anyway.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // Follows links, so a link to a file is judged by the link's own name. A link whose target
        // is gone fails here and is passed over.
        if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        std::string name = it->path().filename().native();
        // The endings are case-sensitive: "config.json" is accepted, "config.JSON" is returned as
        // the offending name.
        if (endsWith(name, ".safetensors") || endsWith(name, ".json") || endsWith(name, ".jinja")) continue;
        return name;
    }
    return std::nullopt;
}

std::optional<std::string> textChunksProblem(const JSONValue::Object& o) {
    const JSONValue* chunks = member(o, "textChunks");
    if (!chunks) return std::nullopt;
    // Tested without present(), so an explicit null is refused here although other optional fields
    // accept it.
    if (!chunks->isObject()) return "Invalid textChunks";
    for (const auto& [key, value] : chunks->asObject()) {
        if (!value.isString() || key.empty() || key.size() > 79) return "Invalid textChunks";
        for (char c : key)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return "Invalid textChunks";
    }
    return std::nullopt;
}

std::optional<std::string> outputFileMatching(const std::string& sourcePath, const std::string& outputPath) {
    std::error_code ec;
    auto resolved = [&](const std::string& p) {
        fs::path absolute = fs::absolute(p, ec);
        // Resolves links in the part of the path that exists and keeps the rest, since the derived
        // files usually do not exist yet. If that fails, the comparison falls back to a purely
        // textual cleanup.
        fs::path canonical = fs::weakly_canonical(absolute, ec);
        return ec ? absolute.lexically_normal() : canonical;
    };
    fs::path source = resolved(sourcePath);
    struct stat sourceStat {};
    bool sourceKnown = ::stat(sourcePath.c_str(), &sourceStat) == 0;
    for (const char* suffix : {"", ".partial", ".preview", ".preview.partial"}) {
        std::string derived = outputPath + suffix;
        if (resolved(derived) == source) return derived;
        struct stat derivedStat {};
        // Catches what the path comparison cannot, such as a hard link: two different names with
        // the same device and inode.
        if (sourceKnown && ::stat(derived.c_str(), &derivedStat) == 0 && derivedStat.st_dev == sourceStat.st_dev &&
            derivedStat.st_ino == sourceStat.st_ino)
            return derived;
    }
    return std::nullopt;
}

std::optional<std::string> outputPathProblem(const std::string& outputPath, const std::string& modelDirectory) {
    if (outputPath.empty() || outputPath.front() != '/') return "Invalid outputPath";
    if (!outputPathIsOutside(outputPath, modelDirectory)) return "Output path must be outside the model directory";
    // The file goes into the folder the path names, and nowhere else: ".." would climb out of it
    // (out/../../x.png lands two levels up), and a last component of "." or nothing names the
    // folder itself. Links in the folder part are the caller's folders; one at the file's own name
    // is replaced by the publication, never written through.
    const fs::path path(outputPath);
    for (const auto& component : path)
        if (component == "..") return std::string("Output path must not have a \"..\" component");
    const fs::path name = path.filename();
    if (name.empty() || name == ".") return std::string("Output path must name a file inside its folder");
    return std::nullopt;
}

// The order is part of the result, because only the first problem is returned, and it also
// protects later steps: the output check needs a valid model path, and the family limits need
// checked integers.
std::optional<std::string> validateGenerationRequest(const JSONValue::Object& o) {
    // 1. family
    const JSONValue* familyValue = member(o, "family");
    std::optional<LocalModelFamily> family;
    if (familyValue && familyValue->isString()) family = localModelFamily(familyValue->asString());
    if (!family) return "Unsupported model family " + displayTextOf(o, "family");

    // 2, 3. model folder and its contents
    const JSONValue* model = member(o, "modelDirectory");
    if (!model || !model->isString() || !isDirectory(model->asString())) return "Model directory not found";
    if (auto name = firstNonDataFile(model->asString())) return "Model directory contains a non-data file: " + *name;

    // 4. integers
    for (const char* key : {"width", "height", "steps", "seed", "quantize", "cacheLimitMB"}) {
        const JSONValue* v = member(o, key);
        if (!v || !v->isInt() || v->asInt() < 0) return std::string("Invalid ") + key;
    }
    // The cache limit is applied in bytes; a limit whose byte count overflows is refused.
    if (member(o, "cacheLimitMB")->asInt() > maxCacheLimitMB) return "Invalid cacheLimitMB";

    // 5. prompt
    const JSONValue* prompt = member(o, "prompt");
    if (!prompt || !prompt->isString() || !hasNonWhiteSpace(prompt->asString())) return "Empty prompt";

    // 6. output path: a string, absolute, outside the model folder
    const JSONValue* output = member(o, "outputPath");
    if (!output || !output->isString()) return "Invalid outputPath";
    if (auto problem = outputPathProblem(output->asString(), model->asString())) return problem;

    if (auto problem = startingImageProblem(o, *family)) return problem;
    if (auto problem = textChunksProblem(o)) return problem;
    if (auto problem = guidanceProblem(o, *family)) return problem;
    // Comes last because it may open and check the starting image, after the cheaper field checks
    // have passed.
    return familyLimitsProblem(o, *family);
}

}  // namespace lumagen
