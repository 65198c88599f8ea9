/*
 * Tests VideoMetadataExtractor against real clips that the ffmpeg command encodes into a temporary
 * folder. The fixture skips its tests when that command cannot run; otherwise a test has clip() or
 * runFFmpeg write a file with chosen metadata, then compares the extracted record with values
 * known from those arguments. Two further tests need no file: they call the four-character code
 * and metadata text helpers directly.
 */
#include "metadata/video_metadata_extractor.h"
#include "metadata/tests/test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>

extern char** environ;

namespace provenix {
namespace {
namespace video_metadata_extractor_test {

using testing::bytesOf;

// Runs the ffmpeg command (no shell) and tells whether it succeeded.
bool runFFmpeg(std::vector<std::string> arguments) {
    // The inserted name serves as argv[0], and -nostdin and -y stop ffmpeg from waiting for input
    // or asking before it overwrites a file.
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    std::vector<char*> argv;
    // The pointers refer into the strings of arguments, so that vector must not change from here
    // until the spawn is done.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is silenced; error messages still reach the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The sampler's links lead to the expected texts: positive names node 6, "a dancing robot", and
// negative names node 7, "static". No node names a model, so the tests expect an empty one.
const char* const kGraph =
    R"({"3":{"class_type":"KSampler","inputs":{"seed":7,"steps":12,"cfg":4.0,"sampler_name":"euler",)"
    R"("scheduler":"simple","denoise":1,"positive":["6",0],"negative":["7",0],"latent_image":["5",0]}},)"
    R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":"a dancing robot"}},)"
    R"("7":{"class_type":"CLIPTextEncode","inputs":{"text":"static"}},)"
    R"("8":{"class_type":"VAEDecode","inputs":{"samples":["3",0]}},)"
    R"("9":{"class_type":"SaveAnimatedWEBP","inputs":{"images":["8",0]}}})";

class VideoMetadataExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runFFmpeg({"-version"})) GTEST_SKIP() << "the ffmpeg command is not installed";
    }
    // A short black clip of the given size made with libx264 (or mpeg4), with extra arguments.
    std::filesystem::path clip(const std::string& name, const std::string& size, std::vector<std::string> extra = {},
                               const std::string& codec = "libx264") {
        const auto out = dir.file(name);
        // The source runs at 24 frames a second and is cut after 2 frames, so a clip lasts 2 / 24,
        // about 0.083 seconds.
        std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=black:s=" + size + ":r=24:d=1", "-frames:v", "2",
                                         "-c:v", codec};
        if (codec == "libx264") args.insert(args.end(), {"-preset", "ultrafast", "-pix_fmt", "yuv420p"});
        // Extra arguments must come before the output path, since ffmpeg applies options to the
        // next file named.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out.string());
        EXPECT_TRUE(runFFmpeg(args)) << name;
        return out;
    }
    testing::TempDir dir;
};

TEST_F(VideoMetadataExtractorTest, RotatedTrackReportsItsUprightSize) {
    const auto plain = clip("plain.mp4", "1920x1080", {"-metadata", "comment=a red car\nSteps: 20, Seed: 5"});
    const auto rotated = dir.file("rotated.mp4");
    // Copying the stream leaves the coded frames at 1920x1080, so the expected 1080x1920 has to
    // come from applying the rotation; dividing both by 120 gives 9:16.
    ASSERT_TRUE(runFFmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated.string()}));

    const auto record = VideoMetadataExtractor::extract(rotated);
    EXPECT_EQ(record.width, 1080);
    EXPECT_EQ(record.height, 1920);
    EXPECT_EQ(record.aspectRatio, "9:16");
    EXPECT_EQ(record.codec, "avc1");
    EXPECT_DOUBLE_EQ(record.frameRate, 24);
    EXPECT_NEAR(record.duration, 2.0 / 24, 0.01);
    EXPECT_EQ(record.sourcePlatform, "Automatic1111");
    EXPECT_EQ(record.prompt, "a red car");
    EXPECT_EQ(record.seed, "5");

    const auto upright = VideoMetadataExtractor::extractAsync(plain).get();
    EXPECT_EQ(upright.width, 1920);
    EXPECT_EQ(upright.height, 1080);
    EXPECT_EQ(upright.aspectRatio, "16:9");
}

TEST_F(VideoMetadataExtractorTest, ContainersCodecsAndMetadataTexts) {
    // dump() turns the graph into a quoted, escaped JSON string, so prompt holds text that must be
    // parsed a second time, not a nested object.
    const std::string wrapped = std::string(R"({"prompt":)") + nlohmann::json(std::string(kGraph)).dump() + "}";
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string platform;
        std::string prompt;
        std::string model;
        std::optional<std::string> codec;
    };
    // The clips are encoded while this list is built. A model that is not a string, such as the
    // number 3, is expected to come out empty, and use_metadata_tags lets the file carry a key
    // named prompt.
    const std::vector<Case> cases = {
        {"ComfyUI graph under prompt, mov",
         clip("comfy.mov", "64x48", {"-metadata", "comment=" + wrapped}, "mpeg4"), "ComfyUI", "a dancing robot", "",
         "mp4v"},
        {"bare ComfyUI graph", clip("bare.mp4", "64x48", {"-metadata", std::string("comment=") + kGraph}), "ComfyUI",
         "a dancing robot", "", "avc1"},
        {"Runway object", clip("runway.mp4", "64x48", {"-metadata", R"(comment={"prompt":"a boat","model":3})"}),
         "Runway", "a boat", "", "avc1"},
        {"Runway with model",
         clip("runway2.mp4", "64x48",
              {"-movflags", "use_metadata_tags", "-metadata", R"(prompt={"prompt":"a kite","model":"gen3"})"}),
         "Runway", "a kite", "gen3", "avc1"},
        {"negative marker alone is not recognised",
         clip("neg.mp4", "64x48", {"-metadata", "comment=a\nNegative prompt: b"}), "", "", "", "avc1"},
        {"no metadata", clip("none.mp4", "64x48"), "", "", "", "avc1"},
    };
    for (const Case& c : cases) {
        const auto record = VideoMetadataExtractor::extract(c.path);
        EXPECT_EQ(record.sourcePlatform, c.platform) << c.name;
        EXPECT_EQ(record.prompt, c.prompt) << c.name;
        EXPECT_EQ(record.model, c.model) << c.name;
        EXPECT_EQ(record.codec, c.codec) << c.name;
        EXPECT_EQ(record.width, 64) << c.name;
        EXPECT_EQ(record.aspectRatio, "4:3") << c.name;
    }
    const auto comfy = VideoMetadataExtractor::extract(cases[0].path);
    EXPECT_EQ(comfy.negativePrompt, "static");
    EXPECT_EQ(comfy.steps, 12);
}

TEST_F(VideoMetadataExtractorTest, AudioOnlyFileHasDurationAndMetadataButNoPicture) {
    const auto m4a = dir.file("voice.m4a");
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1.5", "-c:a", "aac", "-metadata",
                           "comment=a choir\nSteps: 3", m4a.string()}));
    const auto record = VideoMetadataExtractor::extract(m4a);
    EXPECT_NEAR(record.duration, 1.5, 0.1);
    EXPECT_EQ(record.width, 0);
    EXPECT_EQ(record.frameRate, 0);
    // Width and frame rate fall back to 0 without a picture, but the codec is absent altogether,
    // not an empty string.
    EXPECT_FALSE(record.codec.has_value());
    EXPECT_EQ(record.prompt, "a choir");
    EXPECT_EQ(record.steps, 3);
}

TEST_F(VideoMetadataExtractorTest, CoverArtIsNotTheVideoTrack) {
    const auto cover = dir.write("cover.png", testing::makePNG(10, 10, {}));
    const auto video = clip("video.mp4", "64x48");
    const auto withCover = dir.file("with-cover.mp4");
    // The cover is mapped first, so taking the first video stream would give 10x10; the
    // attached_pic mark sets it apart from the 64x48 clip.
    ASSERT_TRUE(runFFmpeg({"-i", cover.string(), "-i", video.string(), "-map", "0:v", "-map", "1:v", "-c:v:0", "png",
                           "-disposition:v:0", "attached_pic", "-c:v:1", "copy", withCover.string()}));
    const auto record = VideoMetadataExtractor::extract(withCover);
    EXPECT_EQ(record.width, 64);
    EXPECT_EQ(record.height, 48);
    EXPECT_EQ(record.codec, "avc1");
}

TEST_F(VideoMetadataExtractorTest, OnlyTheFileItselfIsEverRead) {
    const auto real = clip("real.mp4", "64x48", {"-metadata", "comment=secret\nSteps: 9"});
    struct Case {
        const char* name;
        std::string content;
    };
    // The playlist and the concat list name real.mp4, which lies in the same folder. Following
    // either would bring back its prompt or size, and the comparison with an empty record would
    // fail.
    const std::vector<Case> cases = {
        {"HLS playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nreal.mp4\n#EXT-X-ENDLIST\n"},
        {"concat list", "ffconcat version 1.0\nfile real.mp4\nfile 'file:" + real.string() + "'\n"},
        {"URL", "http://127.0.0.1:9/real.mp4\n"},
        {"empty", ""},
        {"garbage", std::string(5000, '\x01')},
    };
    for (const Case& c : cases) {
        // The index comes from the element's address, which works because c is a reference into
        // the vector.
        const auto path = dir.write(std::string("list-") + std::to_string(&c - cases.data()) + ".mp4", bytesOf(c.content));
        EXPECT_EQ(VideoMetadataExtractor::extract(path), ExtractedMediaMetadata{}) << c.name;
    }
    // A truncated file gives what its header still holds, or nothing, and returns.
    auto bytes = testing::readFile(real);
    bytes.resize(bytes.size() / 2);
    (void)VideoMetadataExtractor::extract(dir.write("half.mp4", bytes));
    EXPECT_EQ(VideoMetadataExtractor::extract(dir.file("missing.mp4")), ExtractedMediaMetadata{});
    EXPECT_EQ(VideoMetadataExtractor::extract(dir.path()), ExtractedMediaMetadata{});
}

TEST(VideoFourCharCodeTest, AsciiOrDecimal) {
    EXPECT_EQ(VideoMetadataExtractor::fourCharCodeString(0x61766331u), "avc1");
    EXPECT_EQ(VideoMetadataExtractor::fourCharCodeString(0x68766331u), "hvc1");
    EXPECT_EQ(VideoMetadataExtractor::fourCharCodeString(0x08766331u), std::string("\x08" "vc1"));
    // A byte above 0x7F, here in the first and then the last place, turns the whole code into a
    // decimal number, while the control character 0x08 is kept as it is.
    EXPECT_EQ(VideoMetadataExtractor::fourCharCodeString(0xA9766331u), "2843108145");
    EXPECT_EQ(VideoMetadataExtractor::fourCharCodeString(0x617663FFu), "1635148799");
}

TEST(VideoMetadataTextsTest, FirstRecognisedTextWins) {
    using VideoMetadataExtractor::interpretMetadataStrings;
    // Blank text and "isom" are passed over, then the Runway object wins. The later text is not
    // merged in, so steps stays 0 although it says 4.
    const auto runwayFirst = interpretMetadataStrings({"  ", "isom", R"( {"prompt":"runway","model":"gen3"} )",
                                                       "later\nSteps: 4"});
    EXPECT_EQ(runwayFirst.sourcePlatform, "Runway");
    EXPECT_EQ(runwayFirst.prompt, "runway");
    EXPECT_EQ(runwayFirst.model, "gen3");
    EXPECT_EQ(runwayFirst.steps, 0);

    // Neither a JSON object without a prompt nor a lone negative marker ends the search, so the
    // third text decides.
    const auto a1111 = interpretMetadataStrings({R"({"title":"x"})", "Negative prompt: only", "p\nSteps: 4"});
    EXPECT_EQ(a1111.sourcePlatform, "Automatic1111");
    EXPECT_EQ(a1111.steps, 4);

    // Text that fails to parse as JSON still counts as ComfyUI when it contains "class_type" in
    // quotes; an encoder name or a language code is not recognised.
    EXPECT_EQ(interpretMetadataStrings({"{ not json \"class_type\" }"}).sourcePlatform, "ComfyUI");
    EXPECT_EQ(interpretMetadataStrings({"Lavf59.27.100", "und"}), ExtractedMediaMetadata{});
}

}  // namespace video_metadata_extractor_test
}  // namespace
}  // namespace provenix
