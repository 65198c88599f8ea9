/*
 * Pins down the JSON form of ExtractedMediaMetadata, its equality, and the helpers that reduce a
 * width and height to a ratio. Most record tests start from filledRecord, write it out, change one
 * thing and read it back or compare it. Reading is strict about types and required keys, lenient
 * about unknown keys, and reports failure as MetadataJsonError.
 */
#include "metadata/extracted_media_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

using provenix::ExtractedMediaMetadata;
using provenix::MetadataJsonError;
using nlohmann::json;

namespace {

// Sets all sixteen fields, so one lost on the way shows up as inequality. The prompt needs JSON
// escaping, the seed is 2^64 - 1 and exceeds a signed 64-bit integer, and 23.976 has no exact
// binary form, so its digits must survive the text.
ExtractedMediaMetadata filledRecord() {
    ExtractedMediaMetadata r;
    r.prompt = "a cat, \"quoted\"\nsecond line";
    r.negativePrompt = "blurry";
    r.model = "sdxl.safetensors";
    r.sampler = "euler";
    r.scheduler = "karras";
    r.steps = 30;
    r.denoise = 0.55;
    r.guidanceScale = 7.5;
    r.seed = "18446744073709551615";
    r.sourcePlatform = "ComfyUI";
    r.aspectRatio = "16:9";
    r.width = 1920;
    r.height = 1080;
    r.duration = 4.25;
    r.frameRate = 23.976;
    r.codec = "avc1";
    return r;
}

}  // namespace

// The sixteenth key, codec, is left out when unset. The other fields are written even when empty,
// with the type that reading demands.
TEST(ExtractedMediaMetadataTest, EmptyRecordWritesFifteenKeysAndReadsBack) {
    const json j = ExtractedMediaMetadata().toJson();
    EXPECT_EQ(j.size(), 15u);
    EXPECT_FALSE(j.contains("codec"));
    EXPECT_TRUE(j["steps"].is_number_integer());
    EXPECT_TRUE(j["denoise"].is_number());
    EXPECT_TRUE(j["seed"].is_string());
    EXPECT_EQ(ExtractedMediaMetadata::fromJson(j), ExtractedMediaMetadata());
}

TEST(ExtractedMediaMetadataTest, FilledRecordRoundTripsThroughText) {
    const ExtractedMediaMetadata r = filledRecord();
    const std::string text = r.toJsonText();
    EXPECT_EQ(json::parse(text).size(), 16u);
    EXPECT_EQ(ExtractedMediaMetadata::fromJsonText(text), r);
    // Conversion hooks for nlohmann/json.
    const json j = r;
    EXPECT_EQ(j.get<ExtractedMediaMetadata>(), r);
}

TEST(ExtractedMediaMetadataTest, ReadingRequiresEveryKeyButCodecWithItsType) {
    json j = filledRecord().toJson();
    j.erase("codec");
    EXPECT_FALSE(ExtractedMediaMetadata::fromJson(j).codec.has_value());
    // A null codec reads the same as a missing one.
    j["codec"] = nullptr;
    EXPECT_FALSE(ExtractedMediaMetadata::fromJson(j).codec.has_value());
    j["unknown"] = "ignored";
    EXPECT_NO_THROW(ExtractedMediaMetadata::fromJson(j));

    // Each row spoils one key of a valid record. A seed must be text even when it looks numeric,
    // 2.5 is not a whole step count, and 4294967296 is 2^32, too large for 32 bits. A boolean
    // width needs its own check, as nlohmann/json converts booleans to int.
    const struct {
        const char* key;
        json value;  // null = remove the key
    } bad[] = {
        {"seed", nullptr},          {"prompt", nullptr},      {"seed", 42},
        {"steps", "30"},            {"steps", 2.5},           {"steps", 4294967296LL},
        {"width", true},            {"guidanceScale", "7.5"}, {"codec", 5},
        {"frameRate", json::array()},
    };
    for (const auto& c : bad) {
        json broken = filledRecord().toJson();
        if (c.value.is_null()) {
            broken.erase(c.key);
        } else {
            broken[c.key] = c.value;
        }
        EXPECT_THROW(ExtractedMediaMetadata::fromJson(broken), MetadataJsonError) << c.key << " " << c.value;
    }
    // Malformed text and a non-object root surface as the same error type as a bad field.
    EXPECT_THROW(ExtractedMediaMetadata::fromJsonText("{not json"), MetadataJsonError);
    EXPECT_THROW(ExtractedMediaMetadata::fromJsonText("[]"), MetadataJsonError);
}

TEST(ExtractedMediaMetadataTest, EqualityTakesEveryFieldAndNaNIsNeverEqual) {
    const ExtractedMediaMetadata base = filledRecord();
    ExtractedMediaMetadata other = base;
    EXPECT_EQ(other, base);
    other.codec.reset();
    EXPECT_NE(other, base);
    other = base;
    other.frameRate = 24;
    EXPECT_NE(other, base);
    other = base;
    other.guidanceScale = std::nan("");
    // NaN differs from itself, so a record holding it is unequal even to itself; a shortcut on
    // identical addresses would break this.
    EXPECT_NE(other, other);
}

TEST(ExtractedMediaMetadataTest, AspectRatioInLowestTerms) {
    // Both sides are divided by their greatest common divisor: 832 and 1216 share 64, giving
    // 13:19. A zero or negative side gives empty text.
    const struct {
        int w, h;
        const char* text;
    } cases[] = {{1024, 1024, "1:1"}, {1920, 1080, "16:9"}, {832, 1216, "13:19"}, {1000, 333, "1000:333"},
                 {768, 1344, "4:7"},  {7, 5, "7:5"},       {0, 100, ""},        {100, -1, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(provenix::aspectRatioText(c.w, c.h), c.text) << c.w << "x" << c.h;
    }
    EXPECT_EQ(provenix::greatestCommonDivisor(1920, 1080), 120);
    EXPECT_EQ(provenix::greatestCommonDivisor(0, 7), 7);
}
