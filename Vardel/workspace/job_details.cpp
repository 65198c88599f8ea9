/*
 * Turns a generation's settings dictionary into labelled text for display. Both of() overloads,
 * one for a job and one for a stored history row, fetch the dictionary, treat a missing one as
 * empty, and pass it to originCaption() and detailRows(). These read it through the first...
 * helpers, which try several key names for the same setting. A setting that is absent or of the
 * wrong type leaves its row out and is not an error.
 */
#include "Vardel/workspace/job_details.h"

#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/workspace/generate_result.h"

#include <cstdio>
#include <initializer_list>

namespace vardel {

namespace {

// The order of the keys is their priority. A key that is missing, not a string or empty falls
// through to the next: an empty "checkpoint" with "unet" set to "a" gives "a".
std::optional<std::string> firstText(const GenerationValues& values, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto it = values.find(key);
        if (it != values.end())
            if (const auto* s = it->second.asString(); s && !s->empty()) return *s;
    }
    return std::nullopt;
}

// Accepts only values stored as integers; zero is a valid result, so a seed of 0 still gets its
// row.
std::optional<std::int64_t> firstInteger(const GenerationValues& values, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto it = values.find(key);
        if (it != values.end())
            if (const auto* i = it->second.asInt()) return *i;
    }
    return std::nullopt;
}

// Integers are accepted too, so a CFG stored as 7 becomes 7.0 and is shown as "7.00".
std::optional<double> firstNumber(const GenerationValues& values, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto it = values.find(key);
        if (it == values.end()) continue;
        if (const auto* d = it->second.asDouble()) return *d;
        if (const auto* i = it->second.asInt()) return static_cast<double>(*i);
    }
    return std::nullopt;
}

std::string twoDecimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

}  // namespace

// Only the exact origin "imported" gives a caption; the license is added when there is a non-empty
// one.
std::optional<std::string> originCaption(const GenerationValues& values) {
    const auto origin = values.find("modelOrigin");
    if (origin == values.end() || !origin->second.asString() || *origin->second.asString() != "imported")
        return std::nullopt;
    if (const auto license = firstText(values, {"license"})) return "Imported \u00B7 " + *license;
    return std::string("Imported");
}

std::vector<GenerateJobDetails::Row> detailRows(const GenerationValues& values) {
    std::vector<GenerateJobDetails::Row> rows;
    // Skips absent values, so the number of rows varies while their order stays that of the calls
    // below.
    const auto add = [&](const char* label, const std::optional<std::string>& value) {
        if (value) rows.push_back({label, *value});
    };
    add("Model", firstText(values, {"checkpoint", "unet", "model", "diffusion_model", "unet_name"}));
    add("Sampler", firstText(values, {"sampler_name", "sampler"}));
    add("Scheduler", firstText(values, {"scheduler"}));
    if (const auto seed = firstInteger(values, {"seed"})) add("Seed", std::to_string(*seed));
    const auto steps = firstInteger(values, {"steps"});
    if (steps) add("Steps", std::to_string(*steps));
    if (const auto cfg = firstNumber(values, {"cfg", "guidance"})) add("CFG", twoDecimals(*cfg));
    add("Negative", firstText(values, {"negativePrompt"}));
    const auto width = firstInteger(values, {"width"});
    const auto height = firstInteger(values, {"height"});
    // Needs both sides; a width alone gives no row.
    if (width && height) add("Size", std::to_string(*width) + " \u00D7 " + std::to_string(*height));
    // A denoise of zero or less gets no row, while 0.6 is shown as "0.60".
    if (const auto denoise = firstNumber(values, {"denoise"}); denoise && *denoise > 0)
        add("Denoise", twoDecimals(*denoise));
    const auto source = firstText(values, {"sourceImage"});
    add("Source", source);
    // The change count means something only next to a source image and a step total, so all three
    // are needed: 12 with 20 steps reads "12 of 20 steps".
    if (source)
        if (const auto change = firstInteger(values, {"changeSteps"}); change && steps)
            add("Change", std::to_string(*change) + " of " + std::to_string(*steps) + " steps");
    return rows;
}

// Leaves error, outputs and duration unset; only the overload for stored rows fills them.
GenerateJobDetails GenerateJobDetails::of(const GenerationJob& job) {
    GenerateJobDetails details;
    if (!job.prompt.empty()) details.prompt = job.prompt;
    details.templateName = job.templateName;
    const GenerationValues values = job.resolvedValues.value_or(GenerationValues{});
    // The qualifier is needed: inside this member function the plain name would find the data
    // member, not the free function.
    details.originCaption = vardel::originCaption(values);
    details.rows = detailRows(values);
    if (job.createdAt.isValid()) details.created = job.createdAt;
    return details;
}

GenerateJobDetails GenerateJobDetails::of(const GenerationHistoryEntity& entry) {
    GenerateJobDetails details;
    const auto stored = entryValues(entry);
    const GenerationValues values = stored.value_or(GenerationValues{});
    if (auto prompt = entry.promptSummary(); prompt && !prompt->empty()) details.prompt = *prompt;
    details.templateName = entry.templateName();
    // The message is taken over only for a failed row, so one stored under another status is not
    // shown.
    if (entry.status() == "failed") details.error = entry.errorMessage();
    details.outputs = entry.outputPaths();
    details.created = entry.createdAt();
    if (const auto seconds = generationSeconds(values, entry.createdAt(), entry.completedAt()))
        details.duration = durationText(*seconds);
    details.originCaption = vardel::originCaption(values);
    details.rows = detailRows(values);
    return details;
}

// Gives nothing when the setting had no row, so a caller can't tell a missing setting from an
// unknown label.
std::optional<std::string> GenerateJobDetails::rowValue(const std::string& label) const {
    for (const auto& row : rows)
        if (row.label == label) return row.value;
    return std::nullopt;
}

}  // namespace vardel
