/*
 * Checks how a request for a factor or a long edge turns into output pixels and when it counts as
 * valid. Hand-worked rows pin single results, and a sweep over many sizes then compares isValid
 * with the rule computed from outputSize and ratio. The remaining tests cover the scale as number
 * and text, and the descriptor that names the upscaler's files and the source each is fetched
 * from. A JSON pin table yields a descriptor with its own files and sources that keeps the
 * built-in display name.
 */
#include "Vardel/upscale/local_upscale_size.h"

#include <gtest/gtest.h>

#include <regex>

namespace vardel {
namespace {

// One row: source size, request and expected result. In an invalid row an outWidth of 0 means the
// output is not compared, not that it must be 0.
struct SizeCase {
    int width, height;
    LocalUpscaleSize size;
    int outWidth, outHeight;
    bool valid;
};

TEST(LocalUpscaleSize, OutputSizesAndValidity) {
    using S = LocalUpscaleSize;
    // Two roundings explain the numbers. For 1023 × 1537 by 2 the shorter side becomes 2046 and
    // drops to 2032 = 127 × 16; the scale is then 2032 / 1023, which takes 1537 to 3052.97, cut to
    // the even 3052. A long edge works the same way: 1000 × 1500 to 1600 gives 1066.7, then 1056,
    // and so 1584 instead of 1600.
    const SizeCase cases[] = {
        {1024, 1024, S::factor(2), 2048, 2048, true},
        {1024, 1024, S::factor(4), 4096, 4096, true},       // 4096 is allowed
        {832, 1216, S::factor(2), 1664, 2432, true},         // portrait
        {1216, 832, S::factor(3), 3648, 2496, true},         // landscape
        {832, 1216, S::factor(4), 3328, 4864, false},        // longer side past 4096
        {1023, 1537, S::factor(2), 2032, 3052, true},        // shorter side down to a multiple of 16
        {1000, 1500, S::longEdge(1600), 1056, 1584, true},
        {512, 768, S::longEdge(2048), 1360, 2040, true},     // the long edge falls a little short
        {512, 512, S::longEdge(2048), 2048, 2048, true},     // square
        {2049, 1000, S::factor(2), 4098, 2000, false},       // 4097 and above are not
        {2048, 1000, S::factor(2), 4096, 2000, true},
        {7, 7, S::factor(2), 0, 0, false},                   // shorter side below 16
        {8, 8, S::factor(2), 16, 16, true},                  // exactly 16
        {3000, 1000, S::longEdge(3000), 2976, 992, false},  // ratio exactly 1
        {1000, 3000, S::longEdge(2999), 992, 2976, false},   // below the source
        {640, 480, S::factor(1), 640, 480, false},           // factor 1 is never an upscale
        {640, 480, S::factor(-2), 0, 0, false},
        {1000, 750, S::factor(3), 2986, 2240, true},
        {337, 337, S::factor(3), 1006, 1006, true},          // the scale's rounding takes a pixel off
        {3000, 2000, S::longEdge(4096), 4080, 2720, true},
        {4000, 100, S::factor(2), 7680, 192, false},         // extreme aspect
        {100, 1, S::factor(16), 1600, 16, true},             // a 1-pixel side
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " kind " << static_cast<int>(c.size.kind())
                                          << " " << c.size.value());
        EXPECT_EQ(c.size.isValid(c.width, c.height), c.valid);
        // An invalid row still calls outputSize, so a negative factor or a tiny source must at
        // least return; the inner condition then skips the comparison where the row gives no size.
        if (c.outWidth || c.outHeight || !c.valid) {
            const auto [w, h] = c.size.outputSize(c.width, c.height);
            if (c.valid || c.outWidth) {
                EXPECT_EQ(w, c.outWidth);
                EXPECT_EQ(h, c.outHeight);
            }
        }
    }
}

TEST(LocalUpscaleSize, EveryFactorAndAspectObeysTheRule) {
    // For every size × aspect: a valid request's shorter output side is a multiple of 16 of at
    // least 16, both sides even, the longer at most 4096; an invalid one breaks one of the rules.
    const std::pair<int, int> aspects[] = {{1, 1}, {2, 3}, {3, 2}, {9, 16}, {16, 9}, {1, 4}, {4, 1}};
    for (const auto& [a, b] : aspects) {
        // The step of 37 is odd, so the units alternate between even and odd and rarely sit on a
        // multiple of 16, which keeps both roundings at work. The last unit is 1077, so 16:9
        // reaches 17232 × 9693 and the invalid side is covered too.
        for (int unit = 4; unit <= 1100; unit += 37) {
            const int w = a * unit, h = b * unit;
            for (auto size : {LocalUpscaleSize::factor(2), LocalUpscaleSize::factor(3), LocalUpscaleSize::factor(4),
                              LocalUpscaleSize::longEdge(2048), LocalUpscaleSize::longEdge(4096)}) {
                const auto [ow, oh] = size.outputSize(w, h);
                const bool ratioOK = size.ratio(w, h) > 1;
                // The rule is rebuilt here from the output size, so isValid cannot drift away from
                // what outputSize really returns.
                const bool expected = ratioOK && std::min(ow, oh) >= 16 && std::max(ow, oh) <= 4096;
                ASSERT_EQ(size.isValid(w, h), expected) << w << "x" << h;
                if (!expected) continue;
                // A multiple of 16, or the even number below it where the scale's rounding takes a
                // pixel off (337 × 3 gives 1006, as the worker computes it too).
                const int rest = std::min(ow, oh) % 16;
                // 1006 is 62 × 16 + 14, hence a remainder of 14 beside 0.
                EXPECT_TRUE(rest == 0 || rest == 14) << w << "x" << h << " -> " << ow << "x" << oh;
                EXPECT_EQ(ow % 2, 0);
                EXPECT_EQ(oh % 2, 0);
                // Growth is checked separately because a ratio above 1 does not prove it: the
                // shorter side is rounded down after scaling.
                EXPECT_GT(ow, w);
                EXPECT_GT(oh, h);
            }
        }
    }
}

TEST(LocalUpscaleSize, EqualityAndScaleText) {
    // Same value, different kind: equality has to look at both.
    EXPECT_NE(LocalUpscaleSize::factor(2), LocalUpscaleSize::longEdge(2));
    EXPECT_EQ(LocalUpscaleSize::longEdge(2048), LocalUpscaleSize::longEdge(2048));
    // At most two decimals, with trailing zeros dropped. The double nearest 2.005 lies slightly
    // below it, so plain two-decimal formatting would print 2.00; the expected 2.01 demands
    // rounding by the decimal reading.
    const std::pair<double, const char*> texts[] = {
        {2, "2"}, {3000.0 / 1024, "2.93"}, {2.005, "2.01"}, {1.5, "1.5"}, {4096.0 / 3000, "1.37"}};
    for (const auto& [scale, text] : texts) EXPECT_EQ(upscaleScaleText(scale), text) << scale;
    EXPECT_DOUBLE_EQ(effectiveUpscaleScale(LocalUpscaleSize::longEdge(3000), 1024, 768), 3000.0 / 1024);
    // An unknown source size of 0 × 0 must not divide by zero; the result equals 3000 / 1.
    EXPECT_DOUBLE_EQ(effectiveUpscaleScale(LocalUpscaleSize::longEdge(3000), 0, 0), 3000.0);
}

TEST(LocalUpscalerDescriptor, BuiltInUpscaler) {
    const auto& d = LocalUpscalerDescriptor::seedVR2_3B();
    EXPECT_EQ(d.id, "seedvr2-3b");
    EXPECT_EQ(d.displayName, "SeedVR2 3B");
    EXPECT_EQ(d.source.repository.size(), 20u);
    // Stops the test before the indexing below could run past the end.
    ASSERT_GE(d.files.size(), 2u);
    EXPECT_EQ(d.files[0].path, "ema_vae_fp16.safetensors");
    EXPECT_EQ(d.files[1].path, "seedvr2_ema_3b_fp16.safetensors");
    EXPECT_EQ(d.files[0].size + d.files[1].size, 7'284'343'622);
    // The embedding is the installation's third file, fetched from the release as PyTorch saved it.
    ASSERT_EQ(d.files.size(), 3u);
    EXPECT_EQ(d.files[2].path, "pos_emb.pt");
    EXPECT_EQ(d.releaseSource.repository, "ByteDance-Seed/SeedVR2-3B");
    // Addresses are compared, so sourceOf must return a reference to the descriptor's own member;
    // an equal copy would fail.
    EXPECT_EQ(&d.sourceOf(d.files[2]), &d.releaseSource);
    EXPECT_EQ(&d.sourceOf(d.files[0]), &d.source);
    // An empty revision passes as not pinned; otherwise regex_match needs the whole string to be
    // 40 lowercase hex digits.
    EXPECT_TRUE(d.releaseSource.revision.empty() || std::regex_match(d.releaseSource.revision, std::regex("[0-9a-f]{40}")));
    for (const auto& f : d.files)
        EXPECT_TRUE(f.sha256.empty() || std::regex_match(f.sha256, std::regex("[0-9a-f]{64}"))) << f.path;
    EXPECT_TRUE(d.source.revision.empty() || std::regex_match(d.source.revision, std::regex("[0-9a-f]{40}")));
    EXPECT_EQ(d.license.name, "Apache-2.0");
    EXPECT_EQ(d.measuredPeakMemoryBytes, 11'700'000'000);
}

TEST(LocalUpscalerDescriptor, PinTables) {
    const auto& base = LocalUpscalerDescriptor::seedVR2_3B();
    // Uppercase on purpose: the parsed file below must carry the digest in lowercase.
    const std::string digest(64, 'A');
    const auto pinned = base.withPins(R"({"repository":"o/r","revision":"abc","files":[{"path":"a.safetensors","size":12,"sha256":")" +
                                      digest + R"("},{"path":"pos_emb.safetensors","size":0,"sha256":""}]})");
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->source.repository, "o/r");
    ASSERT_EQ(pinned->files.size(), 2u);
    EXPECT_EQ(pinned->files[0], (ModelFile{"a.safetensors", 12, std::string(64, 'a')}));
    EXPECT_EQ(pinned->displayName, "SeedVR2 3B");
    EXPECT_TRUE(pinned->releaseSource.repository.empty()) << "a table without a release source fetches all from its own";
    EXPECT_EQ(&pinned->sourceOf(ModelFile{"pos_emb.pt", 1, digest}), &pinned->source);
    const auto release = base.withPins(
        R"({"repository":"o/r","revision":"abc","releaseRepository":"u/s","releaseRevision":"def","files":[]})");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->releaseSource, (LocalUpscalerDescriptor::Source{"u/s", "def"}));
    // A release repository of the wrong JSON type rejects the whole table instead of being
    // ignored.
    EXPECT_FALSE(base.withPins(R"({"repository":"o/r","revision":"abc","releaseRepository":1,"files":[]})"));
    // In turn: a root that is no object, missing fields, text that is not JSON, a path climbing
    // out of the folder, a negative size and a digest that is not 64 hex digits. One bad file
    // entry is enough to lose the table.
    for (const char* bad : {"[]", "{}", "not json",
                            R"({"repository":"o/r","revision":"r","files":[{"path":"../x","size":1,"sha256":""}]})",
                            R"({"repository":"o/r","revision":"r","files":[{"path":"x","size":-1,"sha256":""}]})",
                            R"({"repository":"o/r","revision":"r","files":[{"path":"x","size":1,"sha256":"zz"}]})"})
        EXPECT_FALSE(base.withPins(bad)) << bad;
}

}  // namespace
}  // namespace vardel
