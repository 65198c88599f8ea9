/*
 * Turns an untyped JSON object into a typed upscale request, or into the message of the first
 * check that fails. Each field is tested for presence and type before its value is read, and is
 * stored only once it has passed. The order matters beyond the choice of message: the output
 * checks use the model directory and source path accepted earlier. Files are looked at here but no
 * model is loaded, so a bad request is refused cheaply.
 */
#include "LocalWorker/worker/upscale_job.h"

#include <cmath>

#include "LocalWorker/worker/generation_request_checks.h"

namespace lumagen {

std::variant<LocalWorkerUpscaleRequest, UpscaleFailure> parseUpscaleRequest(const JSONValue::Object& o) {
    auto failure = [](std::string m) { return UpscaleFailure{std::move(m)}; };
    LocalWorkerUpscaleRequest r;

    const JSONValue* version = member(o, "version");
    if (!version || !version->isInt() || version->asInt() != 2)
        return failure("Unsupported contract version " + displayTextOf(o, "version"));
    const JSONValue* jobID = member(o, "jobID");
    if (!jobID || !jobID->isString()) return failure("Invalid request");
    r.jobID = jobID->asString();

    const JSONValue* family = member(o, "family");
    if (!family || !family->isString() || family->asString() != "seedvr2-3b")
        return failure("Unsupported upscale model " + displayTextOf(o, "family"));

    const JSONValue* model = member(o, "modelDirectory");
    if (!model || !model->isString() || !isDirectory(model->asString())) return failure("Model directory not found");
    if (auto name = firstNonDataFile(model->asString()))
        return failure("Model directory contains a non-data file: " + *name);
    r.modelDirectory = model->asString();

    const JSONValue* source = member(o, "sourceImagePath");
    if (!source || !source->isString() || !isReadableFile(source->asString()))
        return failure("Source image not found or not readable");
    r.sourceImagePath = source->asString();

    const JSONValue* scale = member(o, "scale");
    // Written as !(x > 1), so a scale of exactly 1 is refused and 1.5 passes. There is no upper
    // bound here; the SeedVR2 backend checks the size once it knows the source's width and height.
    if (!scale || !scale->isNumber() || !std::isfinite(scale->asDouble()) || !(scale->asDouble() > 1))
        return failure("Invalid scale");
    r.scale = scale->asDouble();

    const JSONValue* softness = member(o, "softness");
    // Both ends are allowed: 0 and 1 pass, 1.01 does not.
    if (!softness || !softness->isNumber() || !std::isfinite(softness->asDouble()) || softness->asDouble() < 0 ||
        softness->asDouble() > 1)
        return failure("Invalid softness");
    r.softness = softness->asDouble();

    const JSONValue* seed = member(o, "seed");
    // Must not be negative, because runUpscale casts the seed to an unsigned 64-bit value, where
    // -1 would become a huge number.
    if (!seed || !seed->isInt() || seed->asInt() < 0) return failure("Invalid seed");
    r.seed = seed->asInt();

    const JSONValue* cache = member(o, "cacheLimitMB");
    if (!cache || !cache->isInt() || cache->asInt() < 0) return failure("Invalid cacheLimitMB");
    r.cacheLimitMB = cache->asInt();

    const JSONValue* output = member(o, "outputPath");
    if (!output || !output->isString()) return failure("Invalid outputPath");
    if (auto problem = outputPathProblem(output->asString(), r.modelDirectory)) return failure(*problem);
    r.outputPath = output->asString();

    // Needs both paths, so it comes after they have been accepted. Publishing over the source
    // would destroy the user's original.
    if (outputFileMatching(r.sourceImagePath, r.outputPath))
        return failure("The output must not replace the source image");

    auto pins = ModelFilePins::fromRequest(o);
    if (!pins) return failure("Invalid pins");
    r.pins = std::move(*pins);

    // Must come before the loop, which calls asObject and asString without testing the types
    // itself.
    if (auto problem = textChunksProblem(o)) return failure(*problem);
    if (const JSONValue* chunks = member(o, "textChunks"))
        for (const auto& [key, value] : chunks->asObject()) r.textChunks.emplace(key, value.asString());
    return r;
}

}  // namespace lumagen
