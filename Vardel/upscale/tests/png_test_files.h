#pragma once

// Small PNG files built chunk by chunk for the reader's tests: a real picture of any size (zlib)
// with text chunks placed where a test needs them.

#include <QByteArray>
#include <QImage>
#include <QBuffer>

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vardel::test {

inline std::string pngChunk(const std::string& type, const std::string& data) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((length >> shift) & 0xFF);
    const std::string body = type + data;
    out += body;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((crc >> shift) & 0xFF);
    return out;
}

inline std::string textChunk(const std::string& keyword, const std::string& text) {
    return pngChunk("tEXt", keyword + std::string(1, '\0') + text);
}

inline std::string internationalChunk(const std::string& keyword, const std::string& text, bool compressed = false) {
    return pngChunk("iTXt", keyword + std::string(1, '\0') + std::string(1, compressed ? '\1' : '\0') +
                                std::string(1, '\0') + "en" + std::string(1, '\0') + std::string(1, '\0') + text);
}

// A width × height gradient as PNG bytes, without text chunks; split into the signature with IHDR
// and the rest (IDAT…IEND), so tests can put chunks between them.
struct PNGParts {
    std::string head;  // signature and IHDR
    std::string body;  // the image data chunks
    std::string end = pngChunk("IEND", "");
    std::string with(const std::string& before, const std::string& after = {}) const {
        return head + before + body + after + end;
    }
};

inline PNGParts pngParts(int width, int height, bool alpha = false) {
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(x * 255 / std::max(1, width - 1), y * 255 / std::max(1, height - 1), 128,
                                             alpha && x < width / 2 ? 0 : 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const std::string all = bytes.toStdString();
    PNGParts parts;
    // Walk the chunks: IHDR goes to the head, image data to the body; Qt's own text chunks drop.
    std::size_t at = 8;
    parts.head = all.substr(0, 8);
    while (at + 8 <= all.size()) {
        const std::uint32_t length = (std::uint32_t(std::uint8_t(all[at])) << 24) |
                                     (std::uint32_t(std::uint8_t(all[at + 1])) << 16) |
                                     (std::uint32_t(std::uint8_t(all[at + 2])) << 8) | std::uint8_t(all[at + 3]);
        const std::string type = all.substr(at + 4, 4);
        const std::string chunk = all.substr(at, 12 + length);
        if (type == "IHDR") parts.head += chunk;
        else if (type != "IEND" && type != "tEXt" && type != "iTXt" && type != "zTXt") parts.body += chunk;
        at += 12 + length;
    }
    return parts;
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vardel::test
