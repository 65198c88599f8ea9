#pragma once

// Media files made by the tests: PNGs with text chunks written byte by byte (zlib for the pixel
// data and the CRCs), JPEGs through libvips, MP4 video and WAV audio through the ffmpeg command.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vardel::testing {

inline void putU32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline void putChunk(std::string& out, const char* type, const std::string& data) {
    putU32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    putU32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                    static_cast<uInt>(body.size()))));
}

// A grey RGB image of the given size with tEXt chunks (keyword, text) before the pixels.
inline std::string pngBytes(int width, int height, const std::vector<std::pair<std::string, std::string>>& texts,
                            unsigned char shade = 128) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    putU32(ihdr, static_cast<std::uint32_t>(width));
    putU32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    putChunk(out, "IHDR", ihdr);
    for (const auto& [key, text] : texts) putChunk(out, "tEXt", key + std::string(1, '\0') + text);
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(static_cast<std::size_t>(width) * 3, static_cast<char>(shade));
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    ::compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size()));
    z.resize(size);
    putChunk(out, "IDAT", z);
    putChunk(out, "IEND", "");
    return out;
}

inline std::string a1111Parameters(const std::string& prompt, int seed) {
    return prompt + "\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: " +
           std::to_string(seed) + ", Size: 8x8, Model: dreamshaper";
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline void writePng(const std::filesystem::path& path, const std::string& prompt, int seed, int size = 8) {
    writeBytes(path, pngBytes(size, size, {{"parameters", a1111Parameters(prompt, seed)}}));
}

inline bool haveFfmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// Runs ffmpeg with fixed arguments (no user input reaches the command line).
inline bool ffmpeg(const std::string& arguments, const std::filesystem::path& out) {
    const std::string command = "ffmpeg -loglevel error -y " + arguments + " '" + out.string() + "' < /dev/null";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(out);
}

inline bool makeMp4(const std::filesystem::path& out) {
    return ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 -pix_fmt yuv420p "
                  "-metadata comment='a robot walking' -c:v mpeg4",
                  out);
}

inline bool makeWav(const std::filesystem::path& out) {
    return ffmpeg("-f lavfi -i sine=frequency=440:duration=0.2", out);
}

}  // namespace vardel::testing
