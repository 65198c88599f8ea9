#pragma once

// Media files made at test time for the thumbnail tests: pictures through libvips, videos and
// audio through the ffmpeg command.

#include "Vardel/imaging/vips_api.h"
#include "Vardel/support/testing/ffmpeg_media.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vardel::thumbnail_test {

inline void ensureVips() {
    static const bool ok = VIPS_INIT("vardel-thumbnail-tests") == 0;
    ASSERT_TRUE(ok);
}

// Left half red, right half blue, as stored.
inline vips::VImage splitPicture(int width, int height) {
    ensureVips();
    const int half = width / 2;
    vips::VImage red = vips::VImage::black(half, height, vips::VImage::option()->set("bands", 3)).new_from_image(
        std::vector<double>{255, 0, 0});
    vips::VImage blue = vips::VImage::black(width - half, height, vips::VImage::option()->set("bands", 3))
                            .new_from_image(std::vector<double>{0, 0, 255});
    return red.join(blue, VIPS_DIRECTION_HORIZONTAL)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

inline vips::VImage solidPicture(int width, int height, std::array<double, 3> rgb) {
    ensureVips();
    return vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
        .new_from_image(std::vector<double>(rgb.begin(), rgb.end()))
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Saves picture at path (format from the extension), with an EXIF orientation when given.
inline void savePicture(vips::VImage picture, const std::filesystem::path& path, int orientation = 0) {
    if (orientation) {
        picture = picture.copy();
        picture.set("orientation", orientation);
    }
    picture.write_to_file(path.c_str());
}

using testing_media::q;
using testing_media::runFFmpeg;

// A 1-second clip, 160x120 as stored (left red, right blue), with a rotation tag when given.
inline bool makeVideo(const std::filesystem::path& path, int rotation) {
    QStringList args{"-f", "lavfi", "-i", "color=c=red:s=80x120:d=1:r=10", "-f", "lavfi", "-i",
                     "color=c=blue:s=80x120:d=1:r=10", "-filter_complex", "hstack", "-c:v", "libx264",
                     "-pix_fmt", "yuv420p"};
    if (!rotation) return runFFmpeg(args << q(path));
    // The rotation tag only reaches the track's display matrix when the stream is copied.
    const auto plain = path.parent_path() / ("unrotated-" + path.filename().string());
    return runFFmpeg(args << q(plain)) &&
           runFFmpeg({"-i", q(plain), "-c", "copy", "-metadata:s:v:0", QString("rotate=%1").arg(rotation), q(path)});
}

// An MP4 holding only an audio track.
inline bool makeAudioOnlyMP4(const std::filesystem::path& path) {
    return runFFmpeg({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "aac", q(path)});
}

// Half a second of sine; with cover art when cover names a picture file.
inline bool makeAudio(const std::filesystem::path& path, const std::filesystem::path& cover = {}) {
    const bool flac = path.extension() == ".flac";
    QStringList args{"-f", "lavfi", "-i", "sine=d=0.5"};
    if (!cover.empty()) args << "-i" << q(cover) << "-map" << "0" << "-map" << "1" << "-c:v" << "png"
                              << "-disposition:v" << "attached_pic";
    args << "-c:a" << (flac ? "flac" : "libmp3lame");
    if (!flac) args << "-id3v2_version" << "3";
    return runFFmpeg(args << q(path));
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The red, green and blue of one pixel.
inline std::array<double, 3> pixel(const vips::VImage& image, int x, int y) {
    const auto p = image.getpoint(x, y);
    return {p.at(0), p.size() > 1 ? p.at(1) : p.at(0), p.size() > 2 ? p.at(2) : p.at(0)};
}

inline bool isReddish(const std::array<double, 3>& p) { return p[0] > 150 && p[2] < 100; }
inline bool isBluish(const std::array<double, 3>& p) { return p[2] > 150 && p[0] < 100; }

}  // namespace vardel::thumbnail_test
