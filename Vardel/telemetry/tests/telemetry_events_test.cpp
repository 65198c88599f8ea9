/*
 * Checks the labels, keys and values that usage events and generation jobs turn into. Events pass
 * through validatedSignal before their parameters are compared, so a signal it refuses fails the
 * test as well. Range labels are compared in both styles, open-ended and the facade's, and raw
 * strings of the enumerations are parsed back.
 */
#include "Vardel/telemetry/telemetry_events.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

// The UTF-8 bytes of the en dash in range labels. It is a string of its own because a hex escape
// takes in the hex digits after it: x93 written directly before a 4 would be read as x934.
const std::string dash = "\xE2\x80\x93";

std::map<std::string, std::string> sent(const TelemetryEvent& e) {
    auto s = validatedSignal(e.name(), e.parameters());
    EXPECT_TRUE(s) << e.name();
    // A refused signal gives an empty map, on which a later at() throws, so a missing value can't
    // go unnoticed.
    return s ? s->parameters : std::map<std::string, std::string>{};
}

TEST(TelemetryRanges, OpenEndedAndFacadeLabels) {
    struct Case {
        std::int64_t value;
        const std::vector<std::int64_t>* bounds;
        bool openEnded;
        std::string label;
    };
    using namespace telemetryBounds;
    // Upper bounds are inclusive: 14 active days fall in 8 to 14, and 15 in the last range. The
    // open-ended style names that range by its first value, 15+ or 251+, while the facade's names
    // it by the last bound, so 11 projects read 10+ and 10 still read 4 to 10. A bucket of one
    // value is just that number.
    const std::vector<Case> cases = {
        {0, &activeDays, true, "0"},          {3, &activeDays, true, "3" + dash + "4"},
        {14, &activeDays, true, "8" + dash + "14"}, {15, &activeDays, true, "15+"},
        {900, &activeDays, true, "15+"},      {250, &generations, true, "101" + dash + "250"},
        {251, &generations, true, "251+"},    {1, &generations, true, "1" + dash + "10"},
        {30, &daysSinceFirstProject, true, "15" + dash + "30"}, {31, &daysSinceFirstProject, true, "31+"},
        {2, &daysSinceFirstProject, true, "2" + dash + "3"},
        {11, &projects, false, "10+"},        {10, &projects, false, "4" + dash + "10"},
        {1, &projects, false, "1"},           {10001, &media, false, "10000+"},
        {101, &media, false, "101" + dash + "1000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.openEnded ? openEndedRange(c.value, *c.bounds) : TelemetryValue::bucketLabel(c.value, *c.bounds), c.label)
            << c.value;
}

TEST(TelemetryTotals, OnlyTheKeysThatHaveAValue) {
    // Missing day and project counts leave their keys out, and so does existingUser when false;
    // the two zero counters are still sent.
    EXPECT_EQ(sent(FirstLaunchEvent(UsageTotals{})),
              (std::map<std::string, std::string>{{"activeDays", "0"}, {"generationsSoFar", "0"}}));
    const UsageTotals full{0, 15, 251, 2, true};
    EXPECT_EQ(sent(ActiveDayStartedEvent(full)),
              (std::map<std::string, std::string>{{"activeDays", "15+"}, {"generationsSoFar", "251+"},
                                                  {"daysSinceFirstProject", "0"}, {"projects", "2" + dash + "3"},
                                                  {"existingUser", "true"}}));
}

TEST(TelemetryEvents, OwnPairsOverTheTotals) {
    const UsageTotals t{std::nullopt, 1, 0, 2, false};
    const auto snapshot = sent(UsageSnapshotEvent(t, 12, 5000));
    // The event's own 12 replaces the 2 projects of the totals, which would have read 2 to 3.
    EXPECT_EQ(snapshot.at("projects"), "10+");
    EXPECT_EQ(snapshot.at("totalMedia"), "1001" + dash + "10000");

    const auto sources = sent(MetadataSourcesSeenEvent(t, {}));
    for (const char* s : {"a1111", "comfyUI", "invokeAI", "fooocus", "swarmUI", "midjourney", "runway"})
        EXPECT_EQ(sources.at(s), "false") << s;
    // Seven sources plus activeDays, generationsSoFar and projects; t has no day count and its
    // existingUser is false.
    EXPECT_EQ(sources.size(), 7u + 3u);
    EXPECT_EQ(sent(MetadataSourcesSeenEvent(t, {TelemetryMetadataSource::comfyUI})).at("comfyUI"), "true");

    // The gifs value follows its own argument, not the kinds: it is true here with audio alone.
    const auto audio = sent(ProjectOpenedEvent(t, 3, {MediaKind::audio}, true));
    EXPECT_EQ(audio.at("images"), "false");
    EXPECT_EQ(audio.at("videos"), "false");
    EXPECT_EQ(audio.at("audio"), "true");
    EXPECT_EQ(audio.at("gifs"), "true");
    EXPECT_EQ(audio.at("mediaCount"), "1" + dash + "100");

    const auto imported = sent(FirstProjectImportedEvent(t, 0, true));
    EXPECT_EQ(imported.at("mediaCount"), "0");
    EXPECT_EQ(imported.at("hasMetadata"), "true");

    EXPECT_EQ(sent(FeatureUsedEvent(t, TelemetryFeature::colorLabel)).at("feature"), "colorLabel");
    const auto failed = sent(GenerationFailedEvent(t, TelemetryProvider::local, TelemetryModel::flux2Klein4BQ4, true,
                                                   TelemetryFailureCategory::save));
    EXPECT_EQ(failed.at("model"), "flux2-klein-4b-q4");
    EXPECT_EQ(failed.at("provider"), "local");
    EXPECT_EQ(failed.at("startingImage"), "true");
    EXPECT_EQ(failed.at("errorCategory"), "save");
}

TEST(TelemetryJobs, ProviderModelAndStartingImage) {
    GenerationJob comfy;
    comfy.backend = GenerationBackendID::comfyUI;
    // The backend decides first: an imported origin does not turn a ComfyUI job into the imported
    // model.
    comfy.resolvedValues = GenerationValues{{"modelOrigin", comfyui::AnyCodableValue(std::string("imported"))}};
    EXPECT_EQ(telemetryModel(comfy), TelemetryModel::comfyui);
    EXPECT_EQ(telemetryProvider(comfy), TelemetryProvider::comfyui);

    GenerationJob local;
    local.backend = GenerationBackendID::localMLX;
    local.templateID = "z-image-turbo-q4";
    EXPECT_EQ(telemetryModel(local), TelemetryModel::zImageTurboQ4);
    EXPECT_FALSE(hasStartingImage(local));
    local.templateID = "Z-Image-Turbo-Q4";
    EXPECT_EQ(telemetryModel(local), TelemetryModel::other);
    local.templateID.reset();
    EXPECT_EQ(telemetryModel(local), TelemetryModel::other);
    // An origin that is not a string does not make the model imported, and sourceImage counts as a
    // starting image even with the value false.
    local.resolvedValues = GenerationValues{{"modelOrigin", comfyui::AnyCodableValue(std::int64_t(1))},
                                            {"sourceImage", comfyui::AnyCodableValue(false)}};
    EXPECT_EQ(telemetryModel(local), TelemetryModel::other);
    EXPECT_TRUE(hasStartingImage(local));
    local.resolvedValues->insert_or_assign("modelOrigin", comfyui::AnyCodableValue(std::string("imported")));
    EXPECT_EQ(telemetryModel(local), TelemetryModel::imported);
    GenerationJob upscale;
    upscale.backend = GenerationBackendID::localUpscale;
    EXPECT_EQ(telemetryProvider(upscale), TelemetryProvider::local);
}

// Listed sources and features survive the round trip through their raw strings, while a change of
// case, or underscores in place of hyphens, gives nullopt.
TEST(TelemetryEnumerations, ParseOnlyOnAnExactMatch) {
    for (auto s : allTelemetryMetadataSources()) EXPECT_EQ(telemetryMetadataSourceFromRaw(rawValue(s)), s);
    for (auto f : allTelemetryFeatures()) EXPECT_EQ(telemetryFeatureFromRaw(rawValue(f)), f);
    EXPECT_FALSE(telemetryMetadataSourceFromRaw("ComfyUI"));
    EXPECT_FALSE(telemetryFeatureFromRaw("Compare"));
    EXPECT_FALSE(telemetryModelFromRaw("flux2_klein_4b_q4"));
    EXPECT_EQ(telemetryModelFromRaw("z-image-base-q4"), TelemetryModel::zImageBaseQ4);
    EXPECT_FALSE(telemetryProviderFromRaw("Local"));
    EXPECT_FALSE(telemetryFailureCategoryFromRaw("Backend"));
    EXPECT_EQ(telemetryFailureCategoryFromRaw("save"), TelemetryFailureCategory::save);
}

}  // namespace
}  // namespace vardel
