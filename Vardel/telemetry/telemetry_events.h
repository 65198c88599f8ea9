/*
 * Defines the usage events and the small vocabularies they are built from. A caller fills a
 * UsageTotals, constructs the event with it and any details of its own, and the event keeps these
 * as plain values. Nothing is turned into a label until parameters() is called, which merges the
 * totals with what the derived type returns from ownParameters. The free functions supply the
 * provider, model and starting-image values from a generation job.
 */
#pragma once

// The application's nine anonymous usage events. Every event carries the same block of usage
// totals; counts leave only as range labels; no event carries a name, path, prompt, identifier
// or free text.

#include "Vardel/generation/generation_job.h"
#include "Vardel/support/media_kind.h"
#include "Vardel/window/window_telemetry.h"
#include "diagnostics/beaconry/telemetry_value.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace vardel {

const std::array<TelemetryFeature, 11>& allTelemetryFeatures();
std::optional<TelemetryFeature> telemetryFeatureFromRaw(std::string_view raw);

// Adding an enumerator also means extending the list, its array size and the rawValue switch;
// otherwise it is reported as an empty name or not at all.
enum class TelemetryMetadataSource { a1111, comfyUI, invokeAI, fooocus, swarmUI, midjourney, runway };
enum class TelemetryProvider { local, comfyui };
// The first three stand for built-in models and are found by identifier. The others are classes of
// jobs, so that an unfamiliar model's own identifier is not passed on.
enum class TelemetryModel { flux2Klein4BQ4, zImageTurboQ4, zImageBaseQ4, imported, comfyui, other };
enum class TelemetryFailureCategory { backend, save };

const std::array<TelemetryMetadataSource, 7>& allTelemetryMetadataSources();
std::string_view rawValue(TelemetryMetadataSource source);
std::string_view rawValue(TelemetryProvider provider);
std::string_view rawValue(TelemetryModel model);
std::string_view rawValue(TelemetryFailureCategory category);
std::optional<TelemetryMetadataSource> telemetryMetadataSourceFromRaw(std::string_view raw);
std::optional<TelemetryProvider> telemetryProviderFromRaw(std::string_view raw);
std::optional<TelemetryModel> telemetryModelFromRaw(std::string_view raw);
std::optional<TelemetryFailureCategory> telemetryFailureCategoryFromRaw(std::string_view raw);

// The model of a local model identifier: the three built-in ones, else other.
TelemetryModel telemetryModel(const std::optional<std::string>& modelID);
// A ComfyUI job is comfyui; a job whose values say "modelOrigin" = "imported" is imported;
// otherwise by its template identifier.
TelemetryModel telemetryModel(const GenerationJob& job);
// Looks at the backend alone: whatever is not comfyUI counts as local.
TelemetryProvider telemetryProvider(const GenerationJob& job);
// Whether the job's values hold "sourceImage", whatever its value.
bool hasStartingImage(const GenerationJob& job);

// Above the largest bound the label is that bound plus one and "+", otherwise the bucket label.
std::string openEndedRange(std::int64_t value, const std::vector<std::int64_t>& bounds);

namespace telemetryBounds {
// The bounds used for range labels. Being inline, each vector is one object shared by all files
// that include this header. Changing a bound changes the labels that are reported, so new figures
// no longer line up with earlier ones.
inline const std::vector<std::int64_t> activeDays{0, 1, 2, 4, 7, 14};
inline const std::vector<std::int64_t> generations{0, 10, 25, 50, 100, 250};
// Through openEndedRange, 31 days gives "31+", while 30 still takes an ordinary bucket label.
inline const std::vector<std::int64_t> daysSinceFirstProject{0, 1, 3, 7, 14, 30};
inline const std::vector<std::int64_t> projects{0, 1, 3, 10};
inline const std::vector<std::int64_t> media{0, 100, 1000, 10000};
}  // namespace telemetryBounds

// A snapshot of the figures common to all events. The two optional fields separate "not known"
// from 0, and the comparison keeps that difference: an empty projectCount is not equal to one
// holding 0.
struct UsageTotals {
    std::optional<std::int64_t> daysSinceFirstProject;
    std::int64_t activeDays = 0;
    std::int64_t generationsSoFar = 0;
    std::optional<std::int64_t> projectCount;
    bool existingUser = false;
    bool operator==(const UsageTotals&) const = default;

    TelemetryParameters parameters() const;
};

// The base of every event: the totals block, with the event's own pairs over it.
class UsageEvent : public TelemetryEvent {
public:
    explicit UsageEvent(UsageTotals totals) : totals(std::move(totals)) {}
    // Final, so a derived event cannot drop the totals or change the merge order; it adds its
    // pairs through ownParameters instead.
    TelemetryParameters parameters() const final;
    UsageTotals totals;

protected:
    // The empty default serves events that have nothing to say beyond the totals, such as the
    // first launch.
    virtual TelemetryParameters ownParameters() const { return {}; }
};

struct FirstLaunchEvent final : UsageEvent {
    using UsageEvent::UsageEvent;
    std::string name() const override { return "firstLaunch"; }
};

// Carries its own exact counts besides the totals. Its project count replaces the optional one of
// the totals under the same key.
struct UsageSnapshotEvent final : UsageEvent {
    UsageSnapshotEvent(UsageTotals t, std::int64_t projectCount, std::int64_t mediaCount)
        : UsageEvent(std::move(t)), projectCount(projectCount), mediaCount(mediaCount) {}
    std::string name() const override { return "usageSnapshot"; }
    // Kept as an exact number in memory; only the range label made from it enters the parameters.
    std::int64_t projectCount;
    std::int64_t mediaCount;

protected:
    TelemetryParameters ownParameters() const override;
};

// Its name is the whole message: the inherited constructor takes the totals, and no pairs are
// added.
struct ActiveDayStartedEvent final : UsageEvent {
    using UsageEvent::UsageEvent;
    std::string name() const override { return "activeDayStarted"; }
};

// One event type covers all features; which one was used is told by the "feature" label, not by
// the event's name.
struct FeatureUsedEvent final : UsageEvent {
    FeatureUsedEvent(UsageTotals t, TelemetryFeature feature) : UsageEvent(std::move(t)), feature(feature) {}
    std::string name() const override { return "featureUsed"; }
    TelemetryFeature feature;

protected:
    TelemetryParameters ownParameters() const override;
};

struct ProjectOpenedEvent final : UsageEvent {
    ProjectOpenedEvent(UsageTotals t, std::int64_t mediaCount, std::set<MediaKind> kinds, bool hasGIFs)
        : UsageEvent(std::move(t)), mediaCount(mediaCount), kinds(std::move(kinds)), hasGIFs(hasGIFs) {}
    std::string name() const override { return "projectOpened"; }
    std::int64_t mediaCount;
    // Holds the kinds that occur, without their numbers; a kind missing from the set is reported
    // as false.
    std::set<MediaKind> kinds;
    // Separate from kinds because it is an extra flag: a project can report both images and GIFs.
    bool hasGIFs;

protected:
    TelemetryParameters ownParameters() const override;
};

struct FirstProjectImportedEvent final : UsageEvent {
    FirstProjectImportedEvent(UsageTotals t, std::int64_t mediaCount, bool foundGenerationMetadata)
        : UsageEvent(std::move(t)), mediaCount(mediaCount), foundGenerationMetadata(foundGenerationMetadata) {}
    std::string name() const override { return "firstProjectImported"; }
    std::int64_t mediaCount;
    // Reported under the shorter key "hasMetadata".
    bool foundGenerationMetadata;

protected:
    TelemetryParameters ownParameters() const override;
};

struct MetadataSourcesSeenEvent final : UsageEvent {
    MetadataSourcesSeenEvent(UsageTotals t, std::set<TelemetryMetadataSource> sources)
        : UsageEvent(std::move(t)), sources(std::move(sources)) {}
    std::string name() const override { return "metadataSourcesSeen"; }
    // Sources not in the set are still reported, as false, so an empty set makes a valid event.
    std::set<TelemetryMetadataSource> sources;

protected:
    TelemetryParameters ownParameters() const override;
};

// Holds the job already reduced to fixed values, so the event needs no access to the GenerationJob
// when its parameters are built.
struct GenerationFinishedEvent final : UsageEvent {
    GenerationFinishedEvent(UsageTotals t, TelemetryProvider provider, TelemetryModel model, bool startingImage)
        : UsageEvent(std::move(t)), provider(provider), model(model), startingImage(startingImage) {}
    std::string name() const override { return "generationFinished"; }
    TelemetryProvider provider;
    TelemetryModel model;
    bool startingImage;

protected:
    TelemetryParameters ownParameters() const override;
};

// Repeats the fields of the finished event so that both outcomes can be compared by provider and
// model, and adds which of two stages failed.
struct GenerationFailedEvent final : UsageEvent {
    GenerationFailedEvent(UsageTotals t, TelemetryProvider provider, TelemetryModel model, bool startingImage,
                          TelemetryFailureCategory category)
        : UsageEvent(std::move(t)), provider(provider), model(model), startingImage(startingImage), category(category) {}
    std::string name() const override { return "generationFailed"; }
    TelemetryProvider provider;
    TelemetryModel model;
    bool startingImage;
    TelemetryFailureCategory category;

protected:
    TelemetryParameters ownParameters() const override;
};

}  // namespace vardel
