// The video module: where a program looks for it, and that a program of this build tree loads it
// and reads a container through it.
#include "metadata/video_module.h"

#include "metadata/build_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace provenix::video {
namespace {

TEST(VideoModuleTest, AnInstalledProgramLooksOnlyInItsPrefixAndOneOfTheBuildTreeAlsoWhereTheBuildPutIt) {
    const auto installed = moduleCandidates("/opt/vardel/bin/vardel");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0], "/opt/vardel/lib/vardel/libvardel_video.so");
    // A name with ".." in the program's path is normalised, never taken as it stands.
    EXPECT_EQ(moduleCandidates("/opt/vardel/bin/../bin/vardel")[0], "/opt/vardel/lib/vardel/libvardel_video.so");
    EXPECT_TRUE(moduleCandidates("").empty());

    const auto inTree = moduleCandidates(std::string(VARDEL_BINARY_DIR) + "/Vardel/thumbnails/some_tests");
    ASSERT_EQ(inTree.size(), 2u);
    EXPECT_EQ(inTree[0], (std::filesystem::path(VARDEL_BINARY_DIR) / "Vardel/lib/vardel/libvardel_video.so").string());
    EXPECT_EQ(std::filesystem::path(inTree[1]).filename(), kModuleFileName);
    EXPECT_TRUE(std::filesystem::exists(inTree[1])) << inTree[1];
    // The build's program itself finds it in the installed layout's place of the build tree.
    EXPECT_EQ(moduleCandidates(std::string(VARDEL_BINARY_DIR) + "/Vardel/vardel")[0],
              (std::filesystem::path(VARDEL_BINARY_DIR) / "lib/vardel/libvardel_video.so").string());
}

// A build tree is known by the CMakeCache.txt at its root, wherever it lies: a tree that was moved
// finds its module in its new place, and a folder without the mark is an installed layout.
TEST(VideoModuleTest, ABuildTreeIsKnownByItsCacheFileWhereverItLies) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("vardel-moved-tree-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "tree" / "Vardel" / "thumbnails");
    fs::create_directories(root / "tree" / "inner" / "deeper");
    std::ofstream(root / "tree" / "CMakeCache.txt") << "# a build tree\n";
    std::ofstream(root / "tree" / "inner" / "CMakeCache.txt") << "# a nested build tree\n";
    fs::create_directories(root / "tree" / "notacache" / "CMakeCache.txt");  // a folder is no mark

    struct Case {
        fs::path directory;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {root / "tree" / "Vardel" / "thumbnails", root / "tree"},
        {root / "tree", root / "tree"},
        {root / "tree" / "Vardel" / ".." / "Vardel", root / "tree"},
        {root / "tree" / "inner" / "deeper", root / "tree" / "inner"},  // the nearest one
        {root / "tree" / "notacache", root / "tree"},
        {root, std::nullopt},
        {"relative/Vardel", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(buildTreeRoot(c.directory), c.expected) << c.directory;

    const auto moved = moduleCandidates((root / "tree" / "Vardel" / "thumbnails" / "some_tests").string());
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(fs::path(moved[1]).parent_path().parent_path().parent_path(), root / "tree");
    EXPECT_EQ(fs::path(moved[1]).filename(), kModuleFileName);
    EXPECT_EQ(moduleCandidates((root / "bin" / "vardel").string()).size(), 1u);
    fs::remove_all(root);
}

TEST(VideoModuleTest, ThisBuildsModuleLoadsAndRefusesWhatIsNoContainer) {
    const Module* module = video::module();
    ASSERT_NE(module, nullptr) << moduleProblem();
    EXPECT_TRUE(moduleProblem().empty());
    EXPECT_EQ(module->version, kModuleVersion);

    // Bytes that no allowed demuxer takes, and a descriptor that is not open.
    const auto file = std::filesystem::temp_directory_path() / ("video-module-" + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(4096, 'x');
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Limits limits{"mov,mp4,m4a,3gp,3g2,mj2", 1 << 20, 20};
    ContainerFacts facts;
    EXPECT_FALSE(module->readFacts({fd, 4096, file.string()}, limits, facts));
    Frame frame;
    EXPECT_FALSE(module->decodeFrame({fd, 4096, {}}, limits, 256, 1ull << 30, 100, frame));
    EXPECT_TRUE(frame.rgb.empty());
    std::vector<std::uint8_t> art;
    EXPECT_FALSE(module->attachedPicture({-1, 0, {}}, limits, art));
    EXPECT_FALSE(module->hasPlayableStream(file.c_str(), true));
    ::close(fd);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace provenix::video
