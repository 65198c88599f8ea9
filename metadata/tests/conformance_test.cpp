// Real files written by generators, read through the extractor and compared with the values that
// the files hold (oracle.json beside them, the "mended" expectation of each file).
#include "metadata/media_metadata_extractor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace provenix {
namespace {

// Directory with the sample files and the oracle.json that lists them; the build supplies the root
// through VARDEL_FIXTURES_DIR.
const std::filesystem::path kFixtures = std::filesystem::path(VARDEL_FIXTURES_DIR) / "generator-files" / "sd-parsers";

TEST(GeneratorFilesConformanceTest, EveryFileReadsAsItsOracleSays) {
    // A checkout without the fixtures is reported as skipped. Once the oracle exists, a file that
    // it names but that is absent fails the test.
    const auto oraclePath = kFixtures / "oracle.json";
    if (!std::filesystem::exists(oraclePath)) {
        GTEST_SKIP() << "no generator fixtures at " << kFixtures << "; conformance not checked";
    }
    std::ifstream in(oraclePath);
    const nlohmann::json oracle = nlohmann::json::parse(in);
    ASSERT_TRUE(oracle.is_object());
    // An empty oracle would give the loop below nothing to run, and the test would pass without
    // checking a file.
    ASSERT_FALSE(oracle.empty());
    const std::vector<PNGProvenanceMarker> markers = {{"vardel", "Vardel"}};
    for (const auto& [file, expectations] : oracle.items()) {
        SCOPED_TRACE(file);
        const auto path = kFixtures / file;
        ASSERT_TRUE(std::filesystem::exists(path));
        const nlohmann::json& expected = expectations.at("mended");
        const ExtractedMediaMetadata record = MediaMetadataExtractor::extract(path, markers);
        const nlohmann::json actual = record.toJson();
        // Walks the expected keys, so a key that the oracle leaves out is not compared.
        for (const auto& [key, value] : expected.items()) {
            ASSERT_TRUE(actual.contains(key)) << key;
            if (value.is_number_float()) {
                const double want = value.get<double>();
                const double got = actual.at(key).get<double>();
                // The tolerance is relative above 1 and absolute below it: 7.5 may differ by
                // 7.5e-9, 0.55 by 1e-9.
                EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << key;
            } else {
                EXPECT_EQ(actual.at(key), value) << key;
            }
        }
        // Checked apart, since the loop over expected keys cannot notice a field that should be
        // unset.
        EXPECT_FALSE(record.codec.has_value());
    }
}

}  // namespace
}  // namespace provenix
