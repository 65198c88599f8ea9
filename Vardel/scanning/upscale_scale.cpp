#include "Vardel/scanning/upscale_scale.h"

#include "metadata/bounded_file.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace vardel {

namespace {

// Text chunks larger than this are skipped unread: the application's own entry is small.
constexpr std::uint32_t maximumTextChunkBytes = 8 * 1024 * 1024;

std::uint32_t bigEndian32(const unsigned char* bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

std::string latin1ToUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
        }
    }
    return out;
}

// Reads exactly count bytes; false when the file ends first or cannot be read.
bool readExactly(provenix::BoundedFile& in, void* destination, std::size_t count)
{
    const auto got = in.read(static_cast<std::uint8_t*>(destination), count);
    return got && *got == count;
}

// The keyword-to-text entries of the file's tEXt chunks and uncompressed iTXt chunks, read up to
// IEND; compressed iTXt entries are left out. Empty when the file is not a readable PNG.
std::map<std::string, std::string> pngTextEntries(provenix::BoundedFile& in)
{
    std::map<std::string, std::string> entries;
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[8];
    if (!in.seek(0) || !readExactly(in, head, 8) || std::memcmp(head, signature, 8) != 0)
        return entries;

    while (true) {
        unsigned char chunkHead[8];
        if (!readExactly(in, chunkHead, 8))
            break;
        const std::uint32_t length = bigEndian32(chunkHead);
        const std::string type(reinterpret_cast<const char*>(chunkHead + 4), 4);
        if (length > 0x7fffffffu || type == "IEND")
            break;
        const bool isText = type == "tEXt" || type == "iTXt";
        if (!isText || length > maximumTextChunkBytes) {
            // Skipping past the end is found out by the next read.
            if (!in.seek(in.offset() + std::uint64_t(length) + 4))
                break;
            continue;
        }
        std::string data(length, '\0');
        if (!readExactly(in, data.data(), length) || !in.seek(in.offset() + 4))  // data, then CRC
            break;
        const std::size_t keywordEnd = data.find('\0');
        if (keywordEnd == std::string::npos || keywordEnd == 0)
            continue;
        std::string keyword = data.substr(0, keywordEnd);
        if (type == "tEXt") {
            entries.emplace(latin1ToUtf8(keyword), latin1ToUtf8(std::string_view(data).substr(keywordEnd + 1)));
            continue;
        }
        // iTXt: keyword, NUL, compression flag, method, language tag, NUL, translated keyword, NUL, text.
        std::size_t pos = keywordEnd + 1;
        if (pos + 2 > data.size() || data[pos] != 0)
            continue;  // compressed, or truncated
        pos += 2;
        const std::size_t languageEnd = data.find('\0', pos);
        if (languageEnd == std::string::npos)
            continue;
        const std::size_t translatedEnd = data.find('\0', languageEnd + 1);
        if (translatedEnd == std::string::npos)
            continue;
        entries.emplace(latin1ToUtf8(keyword), data.substr(translatedEnd + 1));
    }
    return entries;
}

}  // namespace

std::optional<double> upscaleScale(const std::filesystem::path& pngFile)
{
    auto file = provenix::BoundedFile::open(pngFile);
    if (!file)
        return std::nullopt;
    return upscaleScale(*file);
}

std::optional<double> upscaleScale(provenix::BoundedFile& pngFile)
{
    const auto entries = pngTextEntries(pngFile);
    const auto entry = entries.find("vardel");
    if (entry == entries.end())
        return std::nullopt;
    const nlohmann::json json = nlohmann::json::parse(entry->second, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const auto upscale = json.find("upscale");
    if (upscale == json.end() || !upscale->is_object())
        return std::nullopt;
    const auto scale = upscale->find("scale");
    if (scale == upscale->end() || !scale->is_number())
        return std::nullopt;
    const double value = scale->get<double>();
    if (!std::isfinite(value) || value <= 0)
        return std::nullopt;
    return value;
}

}  // namespace vardel
