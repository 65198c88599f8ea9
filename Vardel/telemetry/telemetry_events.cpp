/*
 * Turns usage events and generation jobs into the labels, flags and ranges that are reported.
 * Enumerators become text through the rawValue overloads, and the FromRaw functions reverse this
 * by searching a list of enumerators for the same text. Jobs are first reduced to a provider, a
 * model and a starting-image flag. An event's parameters begin with the usage totals, and the
 * pairs from its ownParameters are then laid over them.
 */
#include "Vardel/telemetry/telemetry_events.h"

namespace vardel {

namespace {

// A linear search that compares rawValue of each listed enumerator, so the two directions cannot
// drift apart. An enumerator missing from the list can be written but not read back; unknown text
// gives nullopt.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<E, N>& all, std::string_view raw) {
    for (E e : all)
        if (rawValue(e) == raw) return e;
    return std::nullopt;
}

// The array sizes are written out by hand: a new enumerator needs both a new entry and a larger
// size here.
constexpr std::array<TelemetryProvider, 2> allProviders{TelemetryProvider::local, TelemetryProvider::comfyui};
constexpr std::array<TelemetryModel, 6> allModels{TelemetryModel::flux2Klein4BQ4, TelemetryModel::zImageTurboQ4,
                                                  TelemetryModel::zImageBaseQ4,   TelemetryModel::imported,
                                                  TelemetryModel::comfyui,        TelemetryModel::other};
constexpr std::array<TelemetryFailureCategory, 2> allFailureCategories{TelemetryFailureCategory::backend,
                                                                       TelemetryFailureCategory::save};

TelemetryValue mediaRange(std::int64_t count) { return TelemetryValue::range(count, telemetryBounds::media); }

// Shared by the finished and failed events so that both describe a job under the same three keys.
void describeJob(TelemetryParameters& p, TelemetryProvider provider, TelemetryModel model, bool startingImage) {
    p.insert_or_assign("provider", TelemetryValue::label(std::string(rawValue(provider))));
    p.insert_or_assign("model", TelemetryValue::label(std::string(rawValue(model))));
    p.insert_or_assign("startingImage", TelemetryValue::flag(startingImage));
}

}  // namespace

const std::array<TelemetryFeature, 11>& allTelemetryFeatures() {
    static constexpr std::array<TelemetryFeature, 11> all{
        TelemetryFeature::compare,      TelemetryFeature::duplicateScan, TelemetryFeature::promptLibrary,
        TelemetryFeature::batchAction,  TelemetryFeature::metadataEdit,  TelemetryFeature::search,
        TelemetryFeature::filter,       TelemetryFeature::copyPrompt,    TelemetryFeature::rate,
        TelemetryFeature::tag,          TelemetryFeature::colorLabel};
    return all;
}

std::optional<TelemetryFeature> telemetryFeatureFromRaw(std::string_view raw) { return fromRaw(allTelemetryFeatures(), raw); }

const std::array<TelemetryMetadataSource, 7>& allTelemetryMetadataSources() {
    static constexpr std::array<TelemetryMetadataSource, 7> all{
        TelemetryMetadataSource::a1111,   TelemetryMetadataSource::comfyUI,    TelemetryMetadataSource::invokeAI,
        TelemetryMetadataSource::fooocus, TelemetryMetadataSource::swarmUI,    TelemetryMetadataSource::midjourney,
        TelemetryMetadataSource::runway};
    return all;
}

std::string_view rawValue(TelemetryMetadataSource s) {
    switch (s) {
    case TelemetryMetadataSource::a1111: return "a1111";
    case TelemetryMetadataSource::comfyUI: return "comfyUI";
    case TelemetryMetadataSource::invokeAI: return "invokeAI";
    case TelemetryMetadataSource::fooocus: return "fooocus";
    case TelemetryMetadataSource::swarmUI: return "swarmUI";
    case TelemetryMetadataSource::midjourney: return "midjourney";
    case TelemetryMetadataSource::runway: return "runway";
    }
    return "";
}

// A two-way choice: any provider other than local reads "comfyui", so a third enumerator would
// need its own branch.
std::string_view rawValue(TelemetryProvider p) { return p == TelemetryProvider::local ? "local" : "comfyui"; }

std::string_view rawValue(TelemetryModel m) {
    switch (m) {
    case TelemetryModel::flux2Klein4BQ4: return "flux2-klein-4b-q4";
    case TelemetryModel::zImageTurboQ4: return "z-image-turbo-q4";
    case TelemetryModel::zImageBaseQ4: return "z-image-base-q4";
    case TelemetryModel::imported: return "imported";
    case TelemetryModel::comfyui: return "comfyui";
    case TelemetryModel::other: return "other";
    }
    // Reached only for a value outside the enumerators, which is then reported like an
    // unrecognised model.
    return "other";
}

std::string_view rawValue(TelemetryFailureCategory c) { return c == TelemetryFailureCategory::backend ? "backend" : "save"; }

std::optional<TelemetryMetadataSource> telemetryMetadataSourceFromRaw(std::string_view raw) {
    return fromRaw(allTelemetryMetadataSources(), raw);
}
std::optional<TelemetryProvider> telemetryProviderFromRaw(std::string_view raw) { return fromRaw(allProviders, raw); }
std::optional<TelemetryModel> telemetryModelFromRaw(std::string_view raw) { return fromRaw(allModels, raw); }
std::optional<TelemetryFailureCategory> telemetryFailureCategoryFromRaw(std::string_view raw) {
    return fromRaw(allFailureCategories, raw);
}

// Only the three built-in models are compared. An identifier that happens to read "imported" or
// "comfyui" therefore gives other, as does a missing one.
TelemetryModel telemetryModel(const std::optional<std::string>& id) {
    if (!id) return TelemetryModel::other;
    for (TelemetryModel m : {TelemetryModel::flux2Klein4BQ4, TelemetryModel::zImageTurboQ4, TelemetryModel::zImageBaseQ4})
        if (*id == rawValue(m)) return m;
    return TelemetryModel::other;
}

// The order of the tests decides: the backend wins over modelOrigin, and modelOrigin wins over the
// template identifier. A modelOrigin that is not the string "imported" falls through to the
// template.
TelemetryModel telemetryModel(const GenerationJob& job) {
    if (job.backend == GenerationBackendID::comfyUI) return TelemetryModel::comfyui;
    if (job.resolvedValues) {
        const auto it = job.resolvedValues->find("modelOrigin");
        if (it != job.resolvedValues->end())
            if (const std::string* s = it->second.asString(); s && *s == "imported") return TelemetryModel::imported;
    }
    return telemetryModel(job.templateID);
}

TelemetryProvider telemetryProvider(const GenerationJob& job) {
    return job.backend == GenerationBackendID::comfyUI ? TelemetryProvider::comfyui : TelemetryProvider::local;
}

bool hasStartingImage(const GenerationJob& job) {
    return job.resolvedValues && job.resolvedValues->count("sourceImage") != 0;
}

// With the bounds 0, 10, 25, 50, 100 and 250, a value of 300 gives "251+", while 250 is not above
// the top and goes to bucketLabel. Empty bounds have no top, so bucketLabel handles them too.
std::string openEndedRange(std::int64_t value, const std::vector<std::int64_t>& bounds) {
    if (!bounds.empty()) {
        // Taking the maximum means the top is found even if the bounds are not sorted.
        const std::int64_t top = *std::max_element(bounds.begin(), bounds.end());
        if (value > top) return std::to_string(top + 1) + "+";
    }
    return TelemetryValue::bucketLabel(value, bounds);
}

TelemetryParameters UsageTotals::parameters() const {
    TelemetryParameters p;
    p.emplace("activeDays", TelemetryValue::range(openEndedRange(activeDays, telemetryBounds::activeDays)));
    p.emplace("generationsSoFar", TelemetryValue::range(openEndedRange(generationsSoFar, telemetryBounds::generations)));
    // An unknown value leaves its key out rather than reporting 0, so a reader can tell "not
    // known" from "none". The project count below follows the same rule.
    if (daysSinceFirstProject)
        p.emplace("daysSinceFirstProject",
                  TelemetryValue::range(openEndedRange(*daysSinceFirstProject, telemetryBounds::daysSinceFirstProject)));
    if (projectCount) p.emplace("projects", TelemetryValue::range(*projectCount, telemetryBounds::projects));
    // Written only when true; a missing key stands for false.
    if (existingUser) p.emplace("existingUser", TelemetryValue::flag(true));
    return p;
}

TelemetryParameters UsageEvent::parameters() const {
    TelemetryParameters p = totals.parameters();
    // insert_or_assign lets the event win over the totals. In a usage snapshot both sides can
    // supply "projects", and the snapshot's own count is the one that stays; emplace would have
    // kept the older pair.
    for (auto& [k, v] : ownParameters()) p.insert_or_assign(k, v);
    return p;
}

TelemetryParameters UsageSnapshotEvent::ownParameters() const {
    // "projects" is present here even when the totals have no project count.
    return {{"projects", TelemetryValue::range(projectCount, telemetryBounds::projects)}, {"totalMedia", mediaRange(mediaCount)}};
}

TelemetryParameters FeatureUsedEvent::ownParameters() const {
    return {{"feature", TelemetryValue::label(std::string(rawValue(feature)))}};
}

TelemetryParameters ProjectOpenedEvent::ownParameters() const {
    // Each kind gets a flag whether it occurs or not, so an empty project reports four false flags
    // instead of missing keys.
    return {{"mediaCount", mediaRange(mediaCount)},
            {"images", TelemetryValue::flag(kinds.count(MediaKind::image) != 0)},
            {"videos", TelemetryValue::flag(kinds.count(MediaKind::video) != 0)},
            {"audio", TelemetryValue::flag(kinds.count(MediaKind::audio) != 0)},
            {"gifs", TelemetryValue::flag(hasGIFs)}};
}

TelemetryParameters FirstProjectImportedEvent::ownParameters() const {
    return {{"mediaCount", mediaRange(mediaCount)}, {"hasMetadata", TelemetryValue::flag(foundGenerationMetadata)}};
}

TelemetryParameters MetadataSourcesSeenEvent::ownParameters() const {
    TelemetryParameters p;
    // Walks the full list rather than the set, which gives seven flags each time; with an empty
    // set all of them are false.
    for (auto s : allTelemetryMetadataSources()) p.emplace(std::string(rawValue(s)), TelemetryValue::flag(sources.count(s) != 0));
    return p;
}

TelemetryParameters GenerationFinishedEvent::ownParameters() const {
    TelemetryParameters p;
    describeJob(p, provider, model, startingImage);
    return p;
}

TelemetryParameters GenerationFailedEvent::ownParameters() const {
    TelemetryParameters p;
    describeJob(p, provider, model, startingImage);
    // The category is the only pair that sets a failure's own parameters apart from those of a
    // finished generation.
    p.emplace("errorCategory", TelemetryValue::label(std::string(rawValue(category))));
    return p;
}

}  // namespace vardel
