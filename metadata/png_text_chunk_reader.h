#pragma once

#include "metadata/bounded_file.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

// Streaming reader of PNG text chunks (tEXt, zTXt, iTXt). It walks the chunk stream without
// decoding image data, takes the size from IHDR and keeps the texts of the wanted keywords, within
// a per-image budget on the number of text chunks and the amount of text kept.
namespace provenix {

using KeywordSet = std::set<std::string, std::less<>>;

// The result of one scan.
struct PNGChunkScan {
    std::int64_t width = 0;   // from IHDR; 0 when no usable IHDR was seen
    std::int64_t height = 0;
    std::string aspectRatio;  // reduced ratio of width and height, empty without a size
    std::map<std::string, std::string, std::less<>> chunks;  // keyword -> decoded text (UTF-8)
    bool overBudget = false;  // some text was skipped because of the budget

    bool operator==(const PNGChunkScan&) const = default;
};

// The running budget of one image.
struct PNGTextBudget {
    static constexpr std::int64_t kInitialBytes = 33'554'432;  // 32 MiB of kept text
    static constexpr std::int64_t kInitialChunks = 64;         // text chunks examined
    std::int64_t remainingBytes = kInitialBytes;
    std::int64_t remainingChunks = kInitialChunks;
};

// Limits of the reader.
inline constexpr std::uint32_t kMaxTextChunkLength = 16'777'216;  // longer text chunks are never read
inline constexpr std::size_t kTextChunkHeadLength = 80;           // 79 keyword bytes and the NUL
inline constexpr std::size_t kInflateBufferSize = 65'536;
inline constexpr std::int64_t kMaxInflatedBytes = 33'554'432;

// The outcome of decoding one text chunk.
struct TextChunkDecoding {
    enum class Kind { text, overBudget, malformed };
    Kind kind = Kind::malformed;
    std::string keyword;  // UTF-8; set for `text`
    std::string value;    // UTF-8; set for `text`

    static TextChunkDecoding text(std::string keyword, std::string value) {
        return {Kind::text, std::move(keyword), std::move(value)};
    }
    static TextChunkDecoding overBudgetOutcome() { return {Kind::overBudget, {}, {}}; }
    static TextChunkDecoding malformedOutcome() { return {Kind::malformed, {}, {}}; }
};

// The outcome of decompressing a text.
struct InflateOutcome {
    enum class Kind { bytes, overBudget, failed };
    Kind kind = Kind::failed;
    std::string bytes;  // set for `bytes`
};

// "parameters", "prompt", "invokeai_metadata", "sd-metadata", "Description", "workflow".
const KeywordSet& knownTextKeywords();
// "tEXt", "zTXt", "iTXt".
const KeywordSet& textChunkTypes();

// Scans the file with the known keywords plus `keywords`. Never fails: an unreadable file or one
// without the PNG signature gives the empty scan.
PNGChunkScan scanPNGTextChunks(const std::filesystem::path& path, const KeywordSet& keywords);
// The same over an open reader positioned at the signature (used for fuzzing).
PNGChunkScan scanPNGTextChunks(BoundedFile& file, const KeywordSet& keywords);

// Reads one text chunk whose data starts at the reader's offset. Returns false to stop the walk;
// on true the reader stands at the end of the chunk data.
bool readTextChunk(BoundedFile& file, std::string_view type, std::uint32_t length, const KeywordSet& wanted,
                   PNGTextBudget& budget, PNGChunkScan& scan);

TextChunkDecoding decodeTEXt(std::span<const std::uint8_t> data, std::int64_t remainingBytes);
TextChunkDecoding decodeZTXt(std::span<const std::uint8_t> data, std::int64_t remainingBytes);
TextChunkDecoding decodeITXt(std::span<const std::uint8_t> data, std::int64_t remainingBytes);

// zlib (RFC 1950) or raw deflate (RFC 1951) data, producing at most `limit` bytes.
InflateOutcome inflateText(std::span<const std::uint8_t> data, std::int64_t limit);

}  // namespace provenix
