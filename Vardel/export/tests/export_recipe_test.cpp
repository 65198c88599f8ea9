// The recipe's derived values and its stored JSON form, read back key by key.
#include "Vardel/export/export_recipe.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vardel;

namespace {

// A missing result is recorded as a failure, and the defaults are returned in its place, so the
// caller can go on comparing without reading an empty optional.
ExportRecipe decoded(const char* json) {
    const auto r = ExportRecipe::fromJson(QByteArray(json));
    EXPECT_TRUE(r.has_value()) << json;
    return r.value_or(ExportRecipe{});
}

}  // namespace

TEST(ExportRecipeTest, DefaultsStripMetadataAndEncodeAsTheEightKeys) {
    const ExportRecipe r;
    EXPECT_EQ(r.metadata, ExportMetadata::strip);
    EXPECT_DOUBLE_EQ(r.quality, 0.9);
    const auto json = r.toJson();
    ASSERT_TRUE(json);
    const QJsonObject o = QJsonDocument::fromJson(*json).object();
    // All keys are written even when every value is a default.
    EXPECT_EQ(o.keys().size(), 8);
    // A choice is stored as an object whose single key names the case, with its payload inside;
    // original has an empty payload.
    EXPECT_EQ(o.value("aspect").toObject().keys(), QStringList{"original"});
    EXPECT_EQ(o.value("size").toObject().keys(), QStringList{"original"});
    EXPECT_EQ(o.value("naming").toObject().value("original").toObject().size(), 0);
    EXPECT_EQ(o.value("metadata").toString(), "strip");
    EXPECT_EQ(ExportRecipe::fromJson(*json), r);
}

TEST(ExportRecipeTest, EveryPayloadSurvivesTheRoundTrip) {
    ExportRecipe r;
    r.format = ExportFormat::heic;
    r.quality = 0.35;
    r.aspect = ExportAspect::ratio(16, 9);
    r.fill = ExportFill::pad;
    r.padding = ExportPadding::white;
    r.size = ExportSize::exact(1920, 1080);
    r.metadata = ExportMetadata::keep;
    // The quotes, the accented letter and the spaces at both ends must all come back unchanged.
    r.naming = ExportNaming::sequence(QStringLiteral(" Trip \"é\" "));
    EXPECT_EQ(ExportRecipe::fromJson(*r.toJson()), r);
    r.size = ExportSize::longestEdge(2048);
    const auto json = *r.toJson();
    // Checks the stored text itself, since a round trip would still pass if writing and reading
    // changed together. The unnamed payload is kept under the key _0.
    EXPECT_TRUE(json.contains("{\"longestEdge\":{\"_0\":2048}}")) << json.constData();
    EXPECT_EQ(ExportRecipe::fromJson(json), r);
}

TEST(ExportRecipeTest, DecodingIsLenientKeyByKey) {
    struct Case {
        const char* json;
        ExportRecipe expected;
    };
    // The unknown format falls back to its default by itself, while the quality of 0.5 next to it
    // is kept.
    ExportRecipe halfQuality;
    halfQuality.quality = 0.5;
    ExportRecipe edge;
    edge.size = ExportSize::longestEdge(2048);
    ExportRecipe free;
    free.aspect = ExportAspect::freeForm();
    // Numbers of the right type are taken as they are, without a range check, so a 0:0 ratio and a
    // quality of 5.0 are both read back.
    ExportRecipe zeroRatio;
    zeroRatio.aspect = ExportAspect::ratio(0, 0);
    zeroRatio.quality = 5.0;
    // A key whose value does not fit gets its default: two known aspects at once, a ratio without
    // height, a width of 4.5, or a longestEdge without _0. An unknown name beside a known one,
    // like other next to free, is ignored.
    const Case cases[] = {
        {"{}", ExportRecipe{}},
        {R"({"format":"gif","quality":0.5})", halfQuality},
        {R"({"format":"PNG"})", ExportRecipe{}},
        {R"({"aspect":{"ratio":{"width":4,"height":3},"free":{}}})", ExportRecipe{}},
        {R"({"aspect":{"ratio":{"width":4}}})", ExportRecipe{}},
        {R"({"aspect":{"ratio":{"width":4.5,"height":3}}})", ExportRecipe{}},
        {R"({"aspect":{"free":{"x":1},"other":2}})", free},
        {R"({"size":{"longestEdge":{"_0":2048}}})", edge},
        {R"({"size":{"longestEdge":2048}})", ExportRecipe{}},
        {R"({"quality":5.0,"aspect":{"ratio":{"width":0,"height":0}}})", zeroRatio},
        {R"({"naming":{"sequence":{"base":7}},"metadata":null,"fill":"Pad"})", ExportRecipe{}},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.json), c.expected) << c.json;
    // Leniency ends at the top level: text that is no JSON object gives no recipe at all, whereas
    // an empty object gives the defaults.
    EXPECT_FALSE(ExportRecipe::fromJson("[1,2]"));
    EXPECT_FALSE(ExportRecipe::fromJson("not json"));
    EXPECT_FALSE(ExportRecipe::fromJson(""));
}

TEST(ExportRecipeTest, AQualityThatIsNotFiniteCannotBeEncoded) {
    ExportRecipe r;
    // JSON has no form for not-a-number or infinity, so toJson() returns nothing.
    r.quality = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(r.toJson());
    EXPECT_NE(r, r) << "two not-a-number qualities are unequal";
    r.quality = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(r.toJson());
}

TEST(ExportRecipeTest, DerivedValues) {
    struct Case {
        ExportAspect aspect;
        ExportFill fill;
        ExportSize size;
        std::optional<double> ratio;
        bool allowsCrop;
        bool pads;
    };
    // An exact size with two positive sides overrides the aspect: 1920 by 1080 beats 1:1. With a
    // side of 0 it gives no ratio, so 1:1 applies again and yields 1.0. Padding needs both a ratio
    // and the pad fill. Free form allows cropping without a ratio at the original size, but not
    // with an exact size of 0 by 600.
    const Case cases[] = {
        {ExportAspect::ratio(1, 1), ExportFill::crop, ExportSize::exact(1920, 1080), 1920.0 / 1080, true, false},
        {ExportAspect::ratio(1, 1), ExportFill::pad, ExportSize::exact(0, 1080), 1.0, false, true},
        {ExportAspect::freeForm(), ExportFill::pad, ExportSize::original(), std::nullopt, true, false},
        {ExportAspect::freeForm(), ExportFill::crop, ExportSize::exact(800, 600), 800.0 / 600, true, false},
        {ExportAspect::freeForm(), ExportFill::pad, ExportSize::exact(800, 600), 800.0 / 600, false, true},
        {ExportAspect::freeForm(), ExportFill::crop, ExportSize::exact(0, 600), std::nullopt, false, false},
        {ExportAspect::ratio(0, 5), ExportFill::crop, ExportSize::longestEdge(10), std::nullopt, false, false},
        {ExportAspect::original(), ExportFill::crop, ExportSize::original(), std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        ExportRecipe r;
        r.aspect = c.aspect;
        r.fill = c.fill;
        r.size = c.size;
        EXPECT_EQ(r.aspectRatio(), c.ratio) << r.toJson()->constData();
        EXPECT_EQ(r.allowsCrop(), c.allowsCrop) << r.toJson()->constData();
        EXPECT_EQ(r.padsToRatio(), c.pads) << r.toJson()->constData();
    }
    EXPECT_EQ(ExportAspect::ratio(16, 9).title(), "16:9");
    EXPECT_EQ(ExportAspect::freeForm().title(), "Free");
    EXPECT_EQ(ExportAspect::original().title(), "Original");
    ExportRecipe q;
    // The default format ignores the quality, although the recipe always carries one.
    EXPECT_FALSE(q.usesQuality());
    q.format = ExportFormat::heic;
    EXPECT_TRUE(q.usesQuality());
}
