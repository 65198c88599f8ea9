/*
 * Checks how a JSON object becomes a LocalWorkerRequest and which of its fields decide whether two
 * LocalWorkerLoadKeys are equal. Each test starts from the complete request in base(), changes
 * some fields and passes it through decoded(), where a refused request comes back empty.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LocalWorker/worker/local_worker_request.h"

namespace lumagen {
namespace {

using nlohmann::json;

// Goes through text so that the decoder sees the kinds JSONValue::parse assigns: 64.0 is dumped as
// "64.0" and arrives as a double. The parse result is used unchecked, so j has to be an object
// that parses.
std::optional<LocalWorkerRequest> decoded(const json& j) {
    return LocalWorkerRequest::decode(normalizedRequestObject(JSONValue::parse(j.dump())->asObject()));
}

json base() {
    return {{"version", 2}, {"jobID", "j"}, {"family", "flux2-klein-4b"}, {"modelDirectory", "/m"}, {"quantize", 4},
            {"prompt", " a cat "}, {"seed", 5}, {"width", 64}, {"height", 32}, {"steps", 4},
            {"outputPath", "/o.png"}, {"cacheLimitMB", 256}};
}

TEST(LocalWorkerRequest, DefaultsAndOptionalFields) {
    json j = base();
    // Neither 1 nor "true" is a boolean. These two flags then read as false instead of refusing
    // the request, unlike the fields in the next test.
    j["reuse"] = 1;
    j["preview"] = "true";
    j["sourceImagePath"] = nullptr;
    j["imageStrength"] = nullptr;
    j["comment"] = "ignored";
    auto r = decoded(j);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->reuse);
    EXPECT_FALSE(r->preview);
    EXPECT_TRUE(r->textChunks.empty());
    EXPECT_FALSE(r->sourceImagePath);
    EXPECT_FALSE(r->imageStrength);
    EXPECT_EQ(r->prompt, " a cat ");
    EXPECT_EQ(r->family, LocalModelFamily::flux2Klein4B);
    EXPECT_EQ(r->height, 32);

    j["reuse"] = true;
    j["imageStrength"] = 1;  // an integer is a number
    j["sourceImagePath"] = "/s.png";
    j["textChunks"] = {{"parameters", "p"}};
    r = decoded(j);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->reuse);
    EXPECT_EQ(r->imageStrength, 1.0);
    EXPECT_EQ(r->sourceImagePath, "/s.png");
    EXPECT_EQ(r->textChunks.at("parameters"), "p");
}

TEST(LocalWorkerRequest, FieldsOfTheWrongTypeDoNotDecode) {
    // A list of pairs, since textChunks occurs twice. It may be absent but not null, whereas a
    // null sourceImagePath counts as absent. guidance and negativePrompt are not in base(), yet
    // their type is checked once they are present.
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
             {"jobID", 42}, {"family", "sdxl"}, {"width", 64.0}, {"guidance", "1"}, {"negativePrompt", 1},
             {"textChunks", {{"k", 1}}}, {"textChunks", nullptr}, {"seed", -1}}) {
        SCOPED_TRACE(key + " = " + value.dump());
        json j = base();
        j[key] = value;
        EXPECT_FALSE(decoded(j));
    }
    json missing = base();
    missing.erase("outputPath");
    EXPECT_FALSE(decoded(missing));
}

TEST(LocalWorkerLoadKey, FourFieldsDecide) {
    LocalWorkerLoadKey key(*decoded(base()));
    json other = base();
    other["prompt"] = "x";
    other["seed"] = 9;
    other["width"] = 128;
    other["outputPath"] = "/p.png";
    other["preview"] = true;
    EXPECT_EQ(LocalWorkerLoadKey(*decoded(other)), key);
    // Each change alone has to alter the key. The folder is compared as written, so "/m/" differs
    // from "/m".
    for (const auto& [field, value] : std::vector<std::pair<std::string, json>>{
             {"family", "flux2-klein-9b"}, {"modelDirectory", "/m/"}, {"quantize", 8}, {"cacheLimitMB", 257},
             // Names are bytes on Linux: a decomposed "é" names another folder.
             {"modelDirectory", "/caf\u00e9"}}) {
        SCOPED_TRACE(field);
        json changed = base();
        changed[field] = value;
        EXPECT_FALSE(LocalWorkerLoadKey(*decoded(changed)) == key);
    }
    // Both names look alike on screen, but the first ends in the bytes C3 A9 and the second in 65
    // CC 81, so the key must not normalize them.
    json composed = base(), decomposed = base();
    composed["modelDirectory"] = "/caf\u00e9";
    decomposed["modelDirectory"] = "/cafe\u0301";
    EXPECT_FALSE(LocalWorkerLoadKey(*decoded(composed)) == LocalWorkerLoadKey(*decoded(decomposed)));
}

}  // namespace
}  // namespace lumagen
