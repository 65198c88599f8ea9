/*
 * Builds an XMP packet that marks an image as AI-generated, and inserts text into a PNG as an
 * uncompressed iTXt chunk. The two steps are independent: makeAIGeneratedXMP returns the packet as
 * a string, and pngWithInternationalText accepts any valid UTF-8 text with a keyword and returns a
 * new byte array. Both report unusable input as nullopt and do not hand back partial output.
 */
#include "Vardel/generation/ai_generated_xmp.h"

#include "Vardel/generation/unicode_scalars.h"
#include "Vardel/support/safe_name.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vardel {

namespace {

constexpr std::string_view iptcExtensionNamespace = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr std::string_view iptcExtensionPrefix = "Iptc4xmpExt";
constexpr std::string_view xmpBasicNamespace = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view xmpBasicPrefix = "xmp";
constexpr std::string_view trainedAlgorithmicMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";

// "<?xpacket begin="\xEF\xBB\xBF" id="W5M0MpCehiHzreSzNTczkc9d"?>\n": 54 bytes.
constexpr std::string_view packetHeader = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
constexpr std::string_view packetTrailer = "<?xpacket end=\"r\"?>";

// Element content: the markup characters as entities, and carriage returns as a character
// reference so that a parser's line-end handling gives them back unchanged.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is handled once, so the ampersand of an inserted entity is not escaped
    // again: "a<b & c" becomes "a&lt;b &amp; c".
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\r': out += "&#xD;"; break;
        default: out += c;
        }
    }
    return out;
}

// Writes the most significant byte first, the order PNG uses for its integers: 13 becomes 00 00 00
// 0D.
void appendBigEndian(QByteArray& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t readBigEndian(const char* bytes) {
    std::uint32_t value = 0;
    // The cast matters where char is signed: a byte of 0x80 or more would be sign-extended and
    // overwrite the higher bits with ones.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Applies PNG's keyword rules: 1 to 79 bytes, printable Latin-1, and no leading, trailing or
// doubled spaces. The zero byte is refused too, which matters because it ends the keyword inside
// the chunk.
bool isValidKeyword(std::string_view keyword) {
    if (keyword.empty() || keyword.size() > 79 || keyword.front() == ' ' || keyword.back() == ' ') return false;
    if (keyword.find("  ") != std::string_view::npos) return false;
    for (const char c : keyword) {
        const auto u = static_cast<unsigned char>(c);
        if (!((u >= 32 && u <= 126) || u >= 161)) return false;
    }
    return true;
}

}  // namespace

std::string xmlSafeText(std::string_view text) {
    std::u32string scalars = decodeUtf8Scalars(text);
    // Escaping cannot help with these characters, since XML 1.0 forbids them even as references,
    // so they are removed: "a", U+0001, "b" becomes "ab". Tab, line feed and carriage return are
    // allowed and stay.
    std::erase_if(scalars, [](char32_t c) {
        if (c == U'\t' || c == U'\n' || c == U'\r') return false;
        return c <= 0x1F || c == 0xFFFE || c == 0xFFFF;
    });
    return encodeUtf8(scalars);
}

std::optional<std::string> makeAIGeneratedXMP(std::string_view prompt, std::string_view aiSystem,
                                              std::string_view aiSystemVersion) {
    // The name and version are written as given: ones XML cannot carry give no packet at all.
    if (xmlSafeText(aiSystem) != aiSystem || xmlSafeText(aiSystemVersion) != aiSystemVersion) return std::nullopt;
    // Unlike the name and version, the prompt is cleaned and not refused. The property table holds
    // views, so this string has to outlive the loop that reads it.
    const std::string safePrompt = xmlSafeText(prompt);

    struct Property {
        std::string_view prefix;
        std::string_view name;
        std::string_view value;
    };
    const std::array<Property, 5> properties{{
        {iptcExtensionPrefix, "DigitalSourceType", trainedAlgorithmicMedia},
        {iptcExtensionPrefix, "AISystemUsed", aiSystem},
        {iptcExtensionPrefix, "AISystemVersionUsed", aiSystemVersion},
        {iptcExtensionPrefix, "AIPromptInformation", safePrompt},
        {xmpBasicPrefix, "CreatorTool", "Vardel"},
    }};

    std::string xmp;
    xmp += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
    xmp += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
    xmp += "  <rdf:Description rdf:about=\"\"\n";
    xmp += "    xmlns:" + std::string(iptcExtensionPrefix) + "=\"" + std::string(iptcExtensionNamespace) + "\"\n";
    xmp += "    xmlns:" + std::string(xmpBasicPrefix) + "=\"" + std::string(xmpBasicNamespace) + "\">\n";
    for (const auto& p : properties) {
        // An empty value gets no element. That includes a prompt that became empty when its
        // forbidden characters were removed.
        if (p.value.empty()) continue;
        const std::string tag = std::string(p.prefix) + ":" + std::string(p.name);
        xmp += "   <" + tag + ">" + escaped(p.value) + "</" + tag + ">\n";
    }
    xmp += "  </rdf:Description>\n";
    xmp += " </rdf:RDF>\n";
    xmp += "</x:xmpmeta>\n";
    return std::string(packetHeader) + xmp + std::string(packetTrailer);
}

// Puts the new chunk directly before IEND, which must remain the last chunk, and leaves the input
// array unchanged.
std::optional<QByteArray> pngWithInternationalText(const QByteArray& png, std::string_view keyword,
                                                   std::string_view text) {
    static constexpr char signature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n'};
    if (!isValidKeyword(keyword) || !isValidUtf8(text)) return std::nullopt;
    if (png.size() < 8 || std::memcmp(png.constData(), signature, 8) != 0) return std::nullopt;

    // Walk the chunks to IEND.
    qsizetype offset = 8;
    qsizetype iend = -1;
    // 12 is the size of a chunk without its data: length, type and CRC at 4 bytes each. After the
    // signature, an IHDR with 13 data bytes moves the offset from 8 to 33.
    while (offset + 12 <= png.size()) {
        const std::uint32_t length = readBigEndian(png.constData() + offset);
        // A length above PNG's limit of 2^31 - 1, or one reaching past the end of the array, marks
        // the file as damaged. The check comes before the offset moves, so later reads stay inside
        // the array.
        if (length > 0x7FFFFFFFu || offset + 12 + static_cast<qsizetype>(length) > png.size()) return std::nullopt;
        if (std::memcmp(png.constData() + offset + 4, "IEND", 4) == 0) {
            iend = offset;
            break;
        }
        offset += 12 + static_cast<qsizetype>(length);
    }
    // The bytes ran out before an IEND chunk was found, so there is no place to insert.
    if (iend < 0) return std::nullopt;

    // Starts with the chunk type because the CRC covers type and data together, while the length
    // field counts the data alone. That is why 4 is subtracted below: a 17-byte keyword and 1000
    // bytes of text give a length of 17 + 5 + 1000 = 1022 and a CRC over 1026 bytes.
    QByteArray data;
    data.append("iTXt");
    data.append(keyword.data(), static_cast<qsizetype>(keyword.size()));
    data.append('\0');  // keyword end
    data.append('\0');  // not compressed
    data.append('\0');  // compression method
    data.append('\0');  // empty language tag
    data.append('\0');  // empty translated keyword
    data.append(text.data(), static_cast<qsizetype>(text.size()));
    if (data.size() - 4 > 0x7FFFFFFF) return std::nullopt;

    QByteArray chunk;
    appendBigEndian(chunk, static_cast<std::uint32_t>(data.size() - 4));
    chunk.append(data);
    // The inner call with Z_NULL returns zlib's starting value for the checksum.
    const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.constData()),
                             static_cast<uInt>(data.size()));
    appendBigEndian(chunk, static_cast<std::uint32_t>(crc));

    // Everything from IEND on is copied as it was, including bytes that may follow that chunk.
    QByteArray out = png.left(iend);
    out.append(chunk);
    out.append(png.mid(iend));
    return out;
}

}  // namespace vardel
