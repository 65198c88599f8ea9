#pragma once

// The XMP packet that marks images made on this computer (local generations and upscales) as
// AI-generated, with the IPTC digital source type and AI properties, and the PNG text chunk that
// carries it.

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>

namespace vardel {

// The keyword of the PNG text chunk that holds an XMP packet.
inline constexpr std::string_view xmpChunkKeyword = "XML:com.adobe.xmp";

// The packet: the xpacket header, one rdf:Description with the digital source type
// trainedAlgorithmicMedia, the AI system's name and version, the prompt (through xmlSafeText) and
// the creator tool "Vardel", and the xpacket trailer. An empty value leaves its property out. None
// when the name or the version holds characters XML cannot carry or bytes that are not UTF-8.
std::optional<std::string> makeAIGeneratedXMP(std::string_view prompt, std::string_view aiSystem,
                                              std::string_view aiSystemVersion);

// The text without what XML does not allow: keeps tab, line feed and carriage return and every
// scalar above U+001F except U+FFFE and U+FFFF; drops the rest, and bytes that are not UTF-8.
std::string xmlSafeText(std::string_view text);

// The PNG with an uncompressed iTXt chunk (keyword, empty language tag and translated keyword,
// UTF-8 text) inserted before its IEND chunk. None when png is not a PNG whose chunks lead to IEND,
// when the keyword is not 1 to 79 printable Latin-1 characters without leading, trailing or
// doubled spaces, or when the text is not UTF-8.
std::optional<QByteArray> pngWithInternationalText(const QByteArray& png, std::string_view keyword,
                                                   std::string_view text);

}  // namespace vardel
