#pragma once

// Real image files for the viewer's tests, written by libvips (and a few bytes by hand where a
// file must be broken or only pretend to be huge).

#include "Vardel/imaging/vips_api.h"
#include "metadata/vips_startup.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vardel::viewer_test {

// A picture of a colour that shades towards the bottom right, with a grid of lighter lines every
// 64 pixels and the left quarter darker, so that orientation, zoom and scrolling show.
inline vips::VImage testPicture(int width, int height, std::vector<double> colour = {200, 60, 40}) {
    provenix::startVips();
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage x = xy[0];
    const vips::VImage y = xy[1];
    const vips::VImage shade = 1.0 - (x / std::max(1, width) + y / std::max(1, height)) * 0.25;
    const vips::VImage lines = ((x % 64) < 2) | ((y % 64) < 2);
    vips::VImage base = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)).new_from_image(colour);
    base = base * shade;
    base = lines.ifthenelse(base * 0.6 + 100, base);
    vips::VImage mark = vips::VImage::black(std::max(1, width / 4), height, vips::VImage::option()->set("bands", 3))
                            .new_from_image(std::vector<double>{20, 20, 20});
    return base.insert(mark, 0, 0).cast(VIPS_FORMAT_UCHAR).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

inline void writePng(const std::filesystem::path& path, int width, int height, std::vector<double> colour = {200, 60, 40}) {
    std::filesystem::create_directories(path.parent_path());
    testPicture(width, height, std::move(colour)).pngsave(path.c_str());
}

inline void writeJpeg(const std::filesystem::path& path, int width, int height, int orientation = 1) {
    std::filesystem::create_directories(path.parent_path());
    vips::VImage picture = testPicture(width, height).copy();
    if (orientation != 1) picture.set("orientation", orientation);
    picture.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 85));
}

// An image of frames stacked vertically, saved as an animation (GIF or WebP by the extension).
inline void writeAnimation(const std::filesystem::path& path, int side, const std::vector<std::vector<double>>& colours,
                           int delayMs = 40) {
    provenix::startVips();
    std::filesystem::create_directories(path.parent_path());
    std::vector<vips::VImage> frames;
    for (const auto& c : colours) frames.push_back(testPicture(side, side, c));
    vips::VImage strip = vips::VImage::arrayjoin(frames, vips::VImage::option()->set("across", 1)).copy();
    strip.set("page-height", side);
    strip.set("delay", std::vector<int>(colours.size(), delayMs));
    strip.set("loop", 0);
    strip.write_to_file(path.c_str());
}

// The first bytes of a real PNG only: a valid header with a truncated image body.
inline void writeTruncatedPng(const std::filesystem::path& path, int width, int height) {
    writePng(path, width, height);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes.substr(0, std::min<std::size_t>(bytes.size(), 60));
}

// A small real JPEG whose frame header announces width × height: reading the header is cheap,
// decoding it whole would not be.
void writeHugeJpegHeader(const std::filesystem::path& path, std::uint16_t width, std::uint16_t height);

inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace vardel::viewer_test
