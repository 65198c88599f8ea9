#pragma once

// Video and audio containers are read by FFmpeg, which lives in a module of its own
// (libvardel_video.so, built from metadata/video/) that is opened the first time a video or an
// audio file is read. FFmpeg and the codec libraries it brings are some sixty shared libraries: a
// program that links them waits for the dynamic loader to bind every one of their symbols before
// its first window, whether or not a video is ever shown.
//
// The module is looked for beside the program, in the installed layout (<prefix>/lib/vardel/ for a
// program in <prefix>/bin/), then, for a program inside the build tree, where the build put it.
// When it cannot be loaded, every video and audio read answers "nothing read" and the reason is
// logged once; pictures are not affected.
//
// The module and its callers are built together by one compiler, so the interface is plain C++;
// the version number refuses a module of another build.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace provenix::video {

inline constexpr int kModuleVersion = 1;
inline constexpr const char* kModuleFileName = "libvardel_video.so";
// The name of the function the module exports: const Module* vardel_video_module(int version).
inline constexpr const char* kEntryPoint = "vardel_video_module";

// An open regular file, read with pread from its start (the descriptor's offset is not used). The
// name (the file's path, or empty) is only a hint to the demuxer: nothing is opened by it.
struct Source {
    int descriptor = -1;
    std::int64_t size = 0;
    std::string name;
};

// What the demuxer may do: the demuxers it may use (a comma-separated FFmpeg list), the bytes it
// may read to recognise the container and the time after which reading is abandoned.
struct Limits {
    const char* formats = "";
    int probeSizeBytes = 1 << 20;
    int timeLimitSeconds = 20;
};

// What a container says of itself; NaN where it says nothing.
struct ContainerFacts {
    // The container's duration, or the longest stream's.
    double duration = std::numeric_limits<double>::quiet_NaN();
    // Of the first video track that is not cover art.
    bool hasVideo = false;
    double frameRate = std::numeric_limits<double>::quiet_NaN();
    // The size as shown, after the track's display matrix.
    double shownWidth = std::numeric_limits<double>::quiet_NaN();
    double shownHeight = std::numeric_limits<double>::quiet_NaN();
    // The sample-entry code, first character in the lowest byte as libavformat keeps it; 0 for none.
    std::uint32_t codecTag = 0;
    // The container's metadata values that are not empty, in its order.
    std::vector<std::string> texts;
};

// A decoded video frame, scaled to fit the asked size on its longest side as shown (never up),
// in packed 8-bit RGB, with the clockwise quarter turns that bring it upright.
struct Frame {
    int width = 0;
    int height = 0;
    int clockwiseTurns = 0;
    std::vector<std::uint8_t> rgb;
};

// level: 0 error, 1 warning. The text has no line end.
using LogSink = void (*)(int level, const char* text);

struct Module {
    int version = kModuleVersion;
    bool (*readFacts)(const Source& source, const Limits& limits, ContainerFacts& facts) = nullptr;
    // A frame a tenth into the clip (its start when the duration is unknown), reading at most
    // maxPackets packets; none for a picture of more than maxSourcePixels.
    bool (*decodeFrame)(const Source& source, const Limits& limits, int maxPixelSize, std::uint64_t maxSourcePixels,
                        int maxPackets, Frame& frame) = nullptr;
    // The bytes of the first attached picture (cover art), as stored.
    bool (*attachedPicture)(const Source& source, const Limits& limits, std::vector<std::uint8_t>& bytes) = nullptr;
    // Whether the file has a video (or audio) stream that a decoder here can decode; cover art is
    // not a video.
    bool (*hasPlayableStream)(const char* path, bool video) = nullptr;
    // FFmpeg's messages (errors only) go to the sink; without one, to standard error.
    void (*setLogSink)(LogSink sink) = nullptr;
};

// The module, loaded on the first call (any thread); nullptr when it cannot be loaded.
const Module* module();
// Why module() gives nothing; empty when it loaded or was not asked for yet.
std::string moduleProblem();
// Where the module is looked for, in order, for a program at the given path.
std::vector<std::string> moduleCandidates(const std::string& programPath);
// Where FFmpeg's messages go once the module is loaded (also when it already is).
void setLogSink(LogSink sink);

}  // namespace provenix::video
