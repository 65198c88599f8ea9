/*
 * Builds the text chunks of one local result by reading the request once and returning them in a
 * map keyed by chunk name. The effective negative prompt, guidance and strength are fetched up
 * front, and an absent one simply leaves its entry out. No chunk problem handled here stops the
 * result: a failing JSON dump or XMP build costs only its own chunk.
 */
#include "Vardel/local/local_result_metadata.h"

#include "Vardel/generation/ai_generated_xmp.h"
#include "Vardel/support/app_logger.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace vardel {

namespace {

std::string percentG(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A whole run of line breaks becomes one space, so "a\r\n\nb" gives "a b".
std::string oneLine(const std::string& text) {
    std::string out;
    bool inBreak = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            if (!inBreak) out += ' ';
            inBreak = true;
            continue;
        }
        inBreak = false;
        out += c;
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> localResultTextChunks(const LocalGenerationRequest& request,
                                                         const std::string& runtimeLabel) {
    std::map<std::string, std::string> chunks;
    const auto negative = request.effectiveNegativePrompt();
    const auto guidance = request.effectiveGuidance();
    const auto strength = request.effectiveImageStrength();

    // The prompt keeps its own line breaks, while the negative prompt is flattened so that it
    // stays on its single labelled line above the settings.
    std::string parameters = request.prompt + "\n";
    if (negative) parameters += "Negative prompt: " + oneLine(*negative) + "\n";
    std::string settings = "Steps: " + std::to_string(request.steps) + ", Sampler: Euler";
    if (guidance) settings += ", CFG scale: " + percentG(*guidance);
    settings += ", Seed: " + std::to_string(request.seed);
    settings += ", Size: " + std::to_string(request.width) + "x" + std::to_string(request.height);
    settings += ", Model: " + request.model.displayName;
    settings += ", Version: Vardel";
    chunks["parameters"] = parameters + settings;

    nlohmann::json o = nlohmann::json::object();
    o["generator"] = "Vardel";
    o["backend"] = "localMLX";
    o["model"] = request.model.id;
    o["repository"] = request.modelRepository();
    o["revision"] = request.modelRevision();
    o["runtime"] = runtimeLabel;
    o["prompt"] = request.prompt;
    o["seed"] = request.seed;
    o["steps"] = request.steps;
    o["width"] = request.width;
    o["height"] = request.height;
    if (guidance) o["guidance"] = *guidance;
    if (negative) o["negativePrompt"] = *negative;
    if (request.model.isImported()) {
        o["origin"] = "imported";
        o["license"] = request.model.license.name;
    }
    // The dereference of denoise() relies on it having a value whenever the effective strength has
    // one.
    if (strength) {
        o["startingImage"] = true;
        o["denoise"] = *request.denoise();
        o["imageStrength"] = *strength;
    }
    std::string text;
    // dump() throws when a string is not valid UTF-8, for example in the prompt. Nothing has been
    // added to text by then, and the chunk falls back to an empty object.
    try {
        // Sorted keys, compact; every "/" escaped as the platform's serialiser writes it. A "/" can
        // only stand inside a string of this text.
        const std::string dumped = o.dump();
        for (char c : dumped) {
            if (c == '/') text += '\\';
            text += c;
        }
    } catch (const nlohmann::json::exception&) {
        text = "{}";
    }
    chunks["vardel"] = text;

    std::string aiSystem = request.model.displayName + " (" + request.modelRepository() + ")";
    if (request.model.isImported()) aiSystem += " (Imported)";
    if (auto xmp = makeAIGeneratedXMP(request.prompt, aiSystem, request.modelRevision()))
        chunks["XML:com.adobe.xmp"] = *xmp;
    else
        AppLogger::generation().fault("Could not build the AI-generated XMP marker; the image is saved without it");
    return chunks;
}

}  // namespace vardel
