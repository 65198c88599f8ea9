/*
 * Digs the text of an EXIF user comment out of a JPEG or WebP file and returns it as a string, or
 * nullopt as soon as a structure does not hold up. The first bytes of the file choose the
 * container walker, which yields a bare TIFF block with any "Exif" header removed. That block is
 * searched by tag, first in its leading directory and then in the Exif directory it points to, and
 * the bytes found are decoded by charset. Positions inside the block count from its first byte,
 * and the byte order read from its start is passed to each later step.
 */
#include "metadata/exif_user_comment.h"

#include "metadata/text_encoding.h"

#include <algorithm>
#include <cstring>

namespace provenix {

namespace {

constexpr std::array<std::uint8_t, 8> kUnicodePrefix = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
constexpr std::array<std::uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

// Does no bounds check: the caller must have shown that at + 1 lies inside b. The bytes 01 02 give
// 0x0201 in little-endian order and 0x0102 in big-endian order.
std::uint16_t read16(std::span<const std::uint8_t> b, std::uint64_t at, bool littleEndian) {
    return littleEndian ? std::uint16_t(b[at] | (b[at + 1] << 8)) : std::uint16_t((b[at] << 8) | b[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> b, std::uint64_t at, bool littleEndian) {
    if (littleEndian) {
        return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
               (std::uint32_t(b[at + 3]) << 24);
    }
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

bool startsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// UTF-16 comment text. A byte-order mark decides; otherwise the order under which more code units
// have a zero high byte (the usual shape of Latin text) wins, and a tie keeps the block's order.
// Writers exist that put big-endian text into a little-endian block.
std::optional<std::string> decodeUnicodeComment(std::span<const std::uint8_t> text, bool blockLittleEndian) {
    if (text.size() >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
        return TextEncoding::decodeUTF16(text.subspan(2), true);
    }
    if (text.size() >= 2 && text[0] == 0xFF && text[1] == 0xFE) {
        return TextEncoding::decodeUTF16(text.subspan(2), false);
    }
    // Without a mark, count zero bytes at even and odd positions. "Hi" stored as 48 00 69 00 gives
    // zeroEven 0 and zeroOdd 2, so it is read as little-endian even in a big-endian block. An odd
    // last byte is not counted.
    std::size_t zeroEven = 0;
    std::size_t zeroOdd = 0;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        zeroEven += text[i] == 0;
        zeroOdd += text[i + 1] == 0;
    }
    bool bigEndian = !blockLittleEndian;
    if (zeroEven > zeroOdd) {
        bigEndian = true;
    } else if (zeroOdd > zeroEven) {
        bigEndian = false;
    }
    return TextEncoding::decodeUTF16(text, bigEndian);
}

}  // namespace

// Eight-byte charset markers that are stripped before the text is read as bytes. The UNICODE
// marker is absent because decodeUserComment handles it earlier, by a separate UTF-16 route.
const std::set<std::array<std::uint8_t, 8>>& userCommentCharsetPrefixes() {
    static const std::set<std::array<std::uint8_t, 8>> prefixes = {
        {'A', 'S', 'C', 'I', 'I', 0, 0, 0},
        {'J', 'I', 'S', 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
    };
    return prefixes;
}

// Scans one directory in file order and returns the first entry with the tag. A table that runs
// past the block ends the search with nullopt, though a match before that point is still returned.
// The value itself is not bounds-checked here; callers must do that before reading at
// valuePosition.
std::optional<IFDEntry> findIFDEntry(std::uint16_t tag, std::uint32_t ifdOffset, std::span<const std::uint8_t> tiff,
                                     bool littleEndian) {
    const std::uint64_t size = tiff.size();
    // Widened to 64 bits so that an offset near the 32-bit limit cannot wrap round and pass the
    // check.
    if (std::uint64_t(ifdOffset) + 2 > size) {
        return std::nullopt;
    }
    const std::uint16_t entries = read16(tiff, ifdOffset, littleEndian);
    if (entries > kMaxIFDEntries) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = std::uint64_t(ifdOffset) + 2 + 12 * std::uint64_t(i);
        if (entry + 12 > size) {
            return std::nullopt;
        }
        if (read16(tiff, entry, littleEndian) != tag) {
            continue;
        }
        IFDEntry found;
        found.type = read16(tiff, entry + 2, littleEndian);
        found.count = read32(tiff, entry + 4, littleEndian);
        // A value of up to four bytes sits in the entry itself, a longer one elsewhere in the
        // block. Type 4 with count 1 takes 4 bytes, so its position is entry + 8; type 7 with
        // count 20 takes 20, so the position is read from those four bytes. Both cases give a
        // position within the block.
        const std::uint64_t unit = found.type == 3 ? 2 : found.type == 4 ? 4 : 1;
        const std::uint64_t byteSize = unit * found.count;
        if (byteSize > 4) {
            found.valuePosition = read32(tiff, entry + 8, littleEndian);
        } else {
            found.valuePosition = static_cast<std::int64_t>(entry + 8);
        }
        return found;
    }
    return std::nullopt;
}

std::optional<std::string> decodeUserComment(std::uint16_t type, std::uint32_t count, std::int64_t offset,
                                             std::span<const std::uint8_t> tiff, bool littleEndian) {
    if (type != 7 && type != 2) {
        return std::nullopt;
    }
    // The sign test must come before the unsigned conversion, and the 64-bit sum cannot wrap. Past
    // this point the subspan is within the block.
    if (count > kMaxUserCommentBytes || offset < 0 || std::uint64_t(offset) + count > tiff.size()) {
        return std::nullopt;
    }
    std::span<const std::uint8_t> value = tiff.subspan(static_cast<std::size_t>(offset), count);
    // Only type 7 values carry a charset marker; type 2, or a value shorter than eight bytes, is
    // taken as text from its first byte. UTF-16 text returns before the cut at the first NUL
    // below, which would otherwise end Latin text after one character.
    if (type == 7 && value.size() >= 8) {
        if (startsWith(value, kUnicodePrefix)) {
            return decodeUnicodeComment(value.subspan(8), littleEndian);
        }
        std::array<std::uint8_t, 8> prefix{};
        std::copy_n(value.begin(), 8, prefix.begin());
        if (userCommentCharsetPrefixes().contains(prefix)) {
            value = value.subspan(8);
        }
    }
    // Drops NUL padding and whatever follows it: "ASCII", three NULs, "a cat", NUL becomes "a
    // cat". A value that starts with NUL here yields an empty string, not nullopt.
    if (const void* nul = std::memchr(value.data(), 0, value.size())) {
        value = value.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - value.data()));
    }
    const std::string_view text = TextEncoding::asText(value);
    // Valid UTF-8 is kept as it is; other bytes are converted as Latin-1, so this path does not
    // reject text for its encoding.
    if (TextEncoding::isValidUTF8(text)) {
        return std::string(text);
    }
    return TextEncoding::latin1ToUTF8(text);
}

std::optional<std::string> userCommentFromTIFF(std::span<const std::uint8_t> tiff) {
    if (tiff.size() < 8) {
        return std::nullopt;
    }
    bool littleEndian = false;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        littleEndian = true;
    } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
        return std::nullopt;
    }
    if (read16(tiff, 2, littleEndian) != 42) {
        return std::nullopt;
    }
    const std::uint32_t ifd0 = read32(tiff, 4, littleEndian);
    // A comment in the first directory wins. If it is missing or cannot be decoded, the search
    // goes on to the Exif directory.
    if (const auto entry = findIFDEntry(kUserCommentTag, ifd0, tiff, littleEndian)) {
        if (auto text = decodeUserComment(entry->type, entry->count, entry->valuePosition, tiff, littleEndian)) {
            return text;
        }
    }
    const auto pointer = findIFDEntry(kExifIFDPointerTag, ifd0, tiff, littleEndian);
    // The pointer must be type 4, and its four bytes are checked here because findIFDEntry does
    // not vouch for them.
    if (!pointer || pointer->type != 4 || pointer->valuePosition < 0 ||
        std::uint64_t(pointer->valuePosition) + 4 > tiff.size()) {
        return std::nullopt;
    }
    const std::uint32_t exifIFD = read32(tiff, static_cast<std::uint64_t>(pointer->valuePosition), littleEndian);
    const auto entry = findIFDEntry(kUserCommentTag, exifIFD, tiff, littleEndian);
    if (!entry) {
        return std::nullopt;
    }
    return decodeUserComment(entry->type, entry->count, entry->valuePosition, tiff, littleEndian);
}

// Walks the segments from just after the two-byte start marker, which the caller has already
// checked. The result is a view into bytes, so that buffer must outlive it.
std::optional<std::span<const std::uint8_t>> exifPayloadFromJPEG(std::span<const std::uint8_t> bytes) {
    std::size_t position = 2;
    for (;;) {
        if (position >= bytes.size() || bytes.size() - position < 4) {
            return std::nullopt;
        }
        if (bytes[position] != 0xFF) {
            return std::nullopt;
        }
        const std::uint8_t marker = bytes[position + 1];
        // These markers stand alone with no length field, so reading one would take the next
        // marker for a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            position += 2;
            continue;
        }
        // Extra 0xFF bytes may pad the space before a marker; moving one byte lets the last 0xFF
        // pair with the real marker code.
        if (marker == 0xFF) {
            position += 1;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) {
            return std::nullopt;
        }
        // The length is big-endian and counts its own two bytes but not the marker. A length of 16
        // means 14 payload bytes, with the next marker 18 bytes after this one.
        const std::size_t length = (std::size_t(bytes[position + 2]) << 8) | bytes[position + 3];
        if (length < 2 || position + 2 + length > bytes.size()) {
            return std::nullopt;
        }
        const auto payload = bytes.subspan(position + 4, length - 2);
        // Other data can use the same 0xE1 marker, so the header decides; a segment without it is
        // skipped like the rest.
        if (marker == 0xE1 && startsWith(payload, kExifHeader)) {
            return payload.subspan(kExifHeader.size());
        }
        position += 2 + length;
    }
}

// Seeks to the first chunk after the 12-byte file header, so the position left by the caller does
// not matter. The chunk limit bounds the number of reads on a long file.
std::optional<std::vector<std::uint8_t>> exifPayloadFromRIFF(BoundedFile& file) {
    std::uint64_t offset = 12;
    for (int chunk = 0; chunk < kMaxRIFFChunks; ++chunk) {
        if (!file.seek(offset)) {
            return std::nullopt;
        }
        std::array<std::uint8_t, 8> header{};
        const auto got = file.read(header.data(), header.size());
        if (!got || *got < header.size()) {
            return std::nullopt;
        }
        const std::uint32_t size = std::uint32_t(header[4]) | (std::uint32_t(header[5]) << 8) |
                                   (std::uint32_t(header[6]) << 16) | (std::uint32_t(header[7]) << 24);
        if (std::memcmp(header.data(), "EXIF", 4) != 0) {
            // Chunks are padded to an even length, and the size leaves the pad out: size 5 moves
            // on by 8 + 5 + 1 = 14 bytes.
            offset += 8 + std::uint64_t(size) + (size & 1);
            continue;
        }
        if (size > kMaxRIFFExifBytes) {
            return std::nullopt;
        }
        auto data = file.read(size);
        if (!data || data->size() != size) {
            return std::nullopt;
        }
        // The header is optional in this container, and TIFF offsets count from after it, so it
        // must go before parsing.
        if (startsWith(*data, kExifHeader)) {
            data->erase(data->begin(), data->begin() + kExifHeader.size());
        }
        return data;
    }
    return std::nullopt;
}

// Expects the file to be at its start, since the signature is read from the current position. Four
// bytes are enough to go on to the JPEG test, while WebP needs all twelve.
std::optional<std::string> readRawUserComment(BoundedFile& file) {
    std::array<std::uint8_t, 12> head{};
    const auto got = file.read(head.data(), head.size());
    if (!got || *got < 4) {
        return std::nullopt;
    }
    if (head[0] == 0xFF && head[1] == 0xD8) {
        file.seek(0);
        // Only a bounded prefix is loaded, so an Exif segment that does not fit wholly inside it
        // is not found. The buffer stays a named local because tiff points into it.
        const auto prefix = file.read(kMaxJPEGPrefixBytes);
        if (!prefix) {
            return std::nullopt;
        }
        const auto tiff = exifPayloadFromJPEG(*prefix);
        if (!tiff) {
            return std::nullopt;
        }
        return userCommentFromTIFF(*tiff);
    }
    if (*got == 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
        const auto tiff = exifPayloadFromRIFF(file);
        if (!tiff) {
            return std::nullopt;
        }
        return userCommentFromTIFF(*tiff);
    }
    return std::nullopt;
}

std::optional<std::string> readRawUserComment(const std::filesystem::path& path) {
    auto file = BoundedFile::open(path);
    if (!file) {
        return std::nullopt;
    }
    return readRawUserComment(*file);
}

}  // namespace provenix
