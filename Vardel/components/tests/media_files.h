#pragma once

// Media files made by the tests through the ffmpeg command: short clips, tones, and files that only
// pretend to be media.

#include "Vardel/support/testing/ffmpeg_media.h"

#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vardel::component_test {

using testing_media::q;
using testing_media::runFFmpeg;

// A clip of the given length, 96 x 64, left half red and right half blue.
inline bool makeClip(const std::filesystem::path& path, double seconds = 0.6) {
    const QString d = QString::number(seconds);
    return runFFmpeg({"-f", "lavfi", "-i", "color=c=red:s=48x64:r=10:d=" + d, "-f", "lavfi", "-i",
                      "color=c=blue:s=48x64:r=10:d=" + d, "-filter_complex", "hstack", "-c:v", "libx264", "-pix_fmt",
                      "yuv420p", q(path)});
}

// A sine tone.
inline bool makeTone(const std::filesystem::path& path, double seconds = 0.5) {
    return runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + QString::number(seconds), q(path)});
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace vardel::component_test
