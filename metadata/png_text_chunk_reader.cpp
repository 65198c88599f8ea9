/*
 * Walks a PNG file chunk by chunk and collects the decoded texts of the wanted keywords together
 * with the image size. scanPNGTextChunks checks the signature, reads each 8-byte chunk header and
 * passes text chunks to readTextChunk, which reads a short head, filters on the keyword and only
 * then loads the rest and picks a decoder. The decoders merely compare sizes with the remaining
 * byte budget; readTextChunk charges it. One budget and one result are shared by the whole walk.
 * Whatever handles a chunk must leave the reader at the end of its data, because the loop then
 * skips the four CRC bytes.
 */
#include "metadata/png_text_chunk_reader.h"

#include "metadata/extracted_media_metadata.h"
#include "metadata/text_encoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace provenix {

namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// PNG integers are stored most significant byte first. Each shifted byte is widened beforehand, so
// a top byte of 0x80 or more cannot overflow a signed int. The bytes 00 00 02 00 give 512.
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::string chunkTypeText(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        if (p[i] >= 0x80) {
            return {};  // not ASCII: a type that matches nothing
        }
    }
    return std::string(reinterpret_cast<const char*>(p), 4);
}

// Index of the first NUL at or after `from`, or npos.
std::size_t findNul(std::span<const std::uint8_t> data, std::size_t from = 0) {
    // `from` may equal the size, as when decodeITXt looks past a NUL that is the last byte. Beyond
    // the size, the subtraction below would wrap around.
    if (from >= data.size()) {
        return std::string_view::npos;
    }
    const void* hit = std::memchr(data.data() + from, 0, data.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data())
               : std::string_view::npos;
}

std::string_view bytesText(std::span<const std::uint8_t> data) { return TextEncoding::asText(data); }

// Both values start at 32 MiB, so once any text has been charged the remaining budget is the
// tighter bound.
std::int64_t inflateLimit(std::int64_t remainingBytes) { return std::min(remainingBytes, kMaxInflatedBytes); }

}  // namespace

const KeywordSet& knownTextKeywords() {
    static const KeywordSet keywords = {"parameters", "prompt", "invokeai_metadata", "sd-metadata", "Description",
                                        "workflow"};
    return keywords;
}

const KeywordSet& textChunkTypes() {
    static const KeywordSet types = {"tEXt", "zTXt", "iTXt"};
    return types;
}

// Decompresses one buffer at a time and checks the limit after each step, so at most one buffer
// beyond the limit is ever produced. Empty, corrupt or truncated input gives `failed`, and
// whatever was decoded before the error is discarded.
InflateOutcome inflateText(std::span<const std::uint8_t> data, std::int64_t limit) {
    if (data.empty()) {
        return {};
    }
    // A zlib header announcing deflate is dropped; what follows is read as raw deflate. The header's
    // check bits and the Adler-32 trailer are not examined.
    if (data.size() >= 2 && (data[0] & 0x0F) == 8) {
        data = data.subspan(2);
        if (data.empty()) {
            return {};
        }
    }
    z_stream stream{};
    // Negative window bits make zlib expect neither header nor trailer, which is why a header has
    // to be gone by now.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return {};
    }
    // Releases zlib's state on every way out below, including an exception from append. It is set
    // up only after inflateInit2 succeeded, so inflateEnd gets an initialised stream.
    struct StreamGuard {
        z_stream* s;
        ~StreamGuard() { inflateEnd(s); }
    } guard{&stream};

    std::vector<std::uint8_t> buffer(kInflateBufferSize);
    InflateOutcome outcome;
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());  // text chunks are at most 16 MiB
    std::int64_t total = 0;
    for (;;) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        const uInt inputBefore = stream.avail_in;
        const int status = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that a call made no progress, so it is left to the check at the
        // end of the loop. Data errors and a request for a preset dictionary fail here.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            return {};
        }
        const std::size_t produced = buffer.size() - stream.avail_out;
        // Tested before the append, so the kept bytes stay within the limit. With a limit of
        // 100,000 a first full buffer of 65,536 passes, and a second one, making 131,072, is
        // refused.
        if (total + static_cast<std::int64_t>(produced) > limit) {
            return {InflateOutcome::Kind::overBudget, {}};
        }
        outcome.bytes.append(reinterpret_cast<const char*>(buffer.data()), produced);
        total += static_cast<std::int64_t>(produced);
        if (status == Z_STREAM_END) {
            outcome.kind = InflateOutcome::Kind::bytes;
            return outcome;
        }
        // One call may consume input without output, or flush output without input, so only both
        // standing still proves that the data has run out.
        if (produced == 0 && stream.avail_in == inputBefore) {
            return {};  // truncated stream: no progress possible
        }
    }
}

TextChunkDecoding decodeTEXt(std::span<const std::uint8_t> data, std::int64_t remainingBytes) {
    const std::size_t nul = findNul(data);
    if (nul == std::string_view::npos) {
        return TextChunkDecoding::malformedOutcome();
    }
    std::string keyword = TextEncoding::latin1ToUTF8(bytesText(data.first(nul)));
    const auto value = data.subspan(nul + 1);
    // This compares the raw size. A Latin-1 byte of 0x80 or more takes two bytes in UTF-8, so the
    // text can still grow, and readTextChunk compares the decoded size again.
    if (static_cast<std::int64_t>(value.size()) > remainingBytes) {
        return TextChunkDecoding::overBudgetOutcome();
    }
    return TextChunkDecoding::text(std::move(keyword), TextEncoding::latin1OrUTF8(bytesText(value)));
}

TextChunkDecoding decodeZTXt(std::span<const std::uint8_t> data, std::int64_t remainingBytes) {
    const std::size_t nul = findNul(data);
    if (nul == std::string_view::npos) {
        return TextChunkDecoding::malformedOutcome();
    }
    std::string keyword = TextEncoding::latin1ToUTF8(bytesText(data.first(nul)));
    if (nul + 1 >= data.size()) {
        return TextChunkDecoding::malformedOutcome();  // no compression method byte
    }
    // The check above guarantees that nul + 2 is at most the size, so the subspan is valid, though
    // possibly empty.
    const auto compressed = data.subspan(nul + 2);
    // An empty body counts as an empty text here, while a compressed iTXt chunk with an empty body
    // is malformed.
    if (compressed.empty()) {
        return TextChunkDecoding::text(std::move(keyword), {});
    }
    InflateOutcome inflated = inflateText(compressed, inflateLimit(remainingBytes));
    switch (inflated.kind) {
    case InflateOutcome::Kind::failed:
        return TextChunkDecoding::malformedOutcome();
    case InflateOutcome::Kind::overBudget:
        return TextChunkDecoding::overBudgetOutcome();
    case InflateOutcome::Kind::bytes:
        break;
    }
    return TextChunkDecoding::text(std::move(keyword), TextEncoding::latin1OrUTF8(inflated.bytes));
}

TextChunkDecoding decodeITXt(std::span<const std::uint8_t> data, std::int64_t remainingBytes) {
    const std::size_t nul = findNul(data);
    if (nul == std::string_view::npos) {
        return TextChunkDecoding::malformedOutcome();
    }
    std::string keyword(bytesText(data.first(nul)));
    // An invalid keyword does not fail the chunk. readTextChunk stores under the keyword it
    // checked itself, so the cleared one is seen only by direct callers.
    if (!TextEncoding::isValidUTF8(keyword)) {
        keyword.clear();
    }
    if (nul + 2 >= data.size()) {
        return TextChunkDecoding::malformedOutcome();  // compression flag or method missing
    }
    const std::uint8_t compressionFlag = data[nul + 1];
    // After the keyword's NUL come the flag, the method and then the language tag. For the keyword
    // "prompt" the NUL is at 6, the flag at 7, the method at 8 and the tag starts at 9.
    const std::size_t languageEnd = findNul(data, nul + 3);
    if (languageEnd == std::string_view::npos) {
        return TextChunkDecoding::malformedOutcome();
    }
    const std::size_t translatedEnd = findNul(data, languageEnd + 1);
    if (translatedEnd == std::string_view::npos) {
        return TextChunkDecoding::malformedOutcome();
    }
    const auto text = data.subspan(translatedEnd + 1);
    std::string value;
    // Only the value 1 selects decompression; any other flag is read as plain text.
    if (compressionFlag == 1) {
        if (!text.empty()) {
            InflateOutcome inflated = inflateText(text, inflateLimit(remainingBytes));
            switch (inflated.kind) {
            case InflateOutcome::Kind::failed:
                return TextChunkDecoding::malformedOutcome();
            case InflateOutcome::Kind::overBudget:
                return TextChunkDecoding::overBudgetOutcome();
            case InflateOutcome::Kind::bytes:
                value = std::move(inflated.bytes);
                break;
            }
        } else {
            // Nothing to decompress is a failed decompression.
            return TextChunkDecoding::malformedOutcome();
        }
    } else {
        if (static_cast<std::int64_t>(text.size()) > remainingBytes) {
            return TextChunkDecoding::overBudgetOutcome();
        }
        value.assign(bytesText(text));
    }
    // The outcome is still `text`, so readTextChunk stores the empty value, and it replaces an
    // earlier one of the same keyword.
    if (!TextEncoding::isValidUTF8(value)) {
        value.clear();
    }
    return TextChunkDecoding::text(std::move(keyword), std::move(value));
}

bool readTextChunk(BoundedFile& file, std::string_view type, std::uint32_t length, const KeywordSet& wanted,
                   PNGTextBudget& budget, PNGChunkScan& scan) {
    // Taken before any read moves the offset. The skips below seek to this absolute position,
    // whether or not the head has been read.
    const std::uint64_t endOffset = file.offset() + length;
    if (length > kMaxTextChunkLength) {
        return file.seek(endOffset);
    }
    if (budget.remainingChunks < 1 || budget.remainingBytes < 1) {
        scan.overBudget = true;
        return file.seek(endOffset);
    }
    // Charged before the keyword is known, so unwanted text chunks use up the count too. Chunks
    // skipped for their length cost nothing and do not set overBudget.
    budget.remainingChunks -= 1;

    // The head is enough to decide on the keyword. If it holds no NUL, the keyword is too long or
    // unterminated and the chunk is skipped.
    const std::size_t headLength = std::min<std::size_t>(length, kTextChunkHeadLength);
    std::vector<std::uint8_t> data(headLength);
    const auto gotHead = file.read(data.data(), headLength);
    if (!gotHead || *gotHead != headLength) {
        return false;
    }
    const std::size_t nul = findNul(data);
    if (nul == std::string_view::npos) {
        return file.seek(endOffset);
    }
    const std::string_view rawKeyword = bytesText(std::span(data).first(nul));
    std::string keyword;
    if (type == "iTXt") {
        if (!TextEncoding::isValidUTF8(rawKeyword)) {
            return file.seek(endOffset);
        }
        keyword.assign(rawKeyword);
    } else {
        keyword = TextEncoding::latin1ToUTF8(rawKeyword);
    }
    if (!wanted.contains(keyword)) {
        return file.seek(endOffset);
    }
    if (length > kTextChunkHeadLength) {
        const std::size_t rest = length - kTextChunkHeadLength;
        if (file.size() < endOffset) {
            return false;  // the file ends inside the chunk: a short read, without allocating for it
        }
        // resize keeps the head, so only the remainder is read behind it: of a 200-byte chunk 80
        // bytes stay and 120 are added, leaving the reader at endOffset.
        data.resize(length);
        const auto gotRest = file.read(data.data() + kTextChunkHeadLength, rest);
        if (!gotRest || *gotRest != rest) {
            return false;
        }
    }

    TextChunkDecoding decoded;
    if (type == "tEXt") {
        decoded = decodeTEXt(data, budget.remainingBytes);
    } else if (type == "zTXt") {
        decoded = decodeZTXt(data, budget.remainingBytes);
    } else {
        decoded = decodeITXt(data, budget.remainingBytes);
    }
    // By now the whole chunk has been read, so a malformed one is dropped without ending the walk.
    // Going over budget zeroes the remaining bytes, which makes the check near the top skip later
    // text chunks, even small ones.
    switch (decoded.kind) {
    case TextChunkDecoding::Kind::malformed:
        break;
    case TextChunkDecoding::Kind::overBudget:
        budget.remainingBytes = 0;
        scan.overBudget = true;
        break;
    case TextChunkDecoding::Kind::text:
        if (static_cast<std::int64_t>(decoded.value.size()) <= budget.remainingBytes) {
            budget.remainingBytes -= static_cast<std::int64_t>(decoded.value.size());
            // The last chunk of a keyword wins, but each one is charged: two "prompt" texts of 100
            // and then 50 bytes keep the second and lower the budget by 150.
            scan.chunks.insert_or_assign(std::move(keyword), std::move(decoded.value));
        } else {
            budget.remainingBytes = 0;
            scan.overBudget = true;
        }
        break;
    }
    return true;
}

PNGChunkScan scanPNGTextChunks(BoundedFile& file, const KeywordSet& keywords) {
    std::array<std::uint8_t, 8> signature{};
    const auto gotSignature = file.read(signature.data(), signature.size());
    if (!gotSignature || *gotSignature != signature.size() || signature != kPNGSignature) {
        return {};
    }
    // A copy, so the caller's keywords do not end up in the shared static set.
    KeywordSet wanted = knownTextKeywords();
    wanted.insert(keywords.begin(), keywords.end());

    PNGChunkScan scan;
    PNGTextBudget budget;
    // Leaving the loop early still returns what was gathered, so a truncated file yields the texts
    // before the break.
    for (;;) {
        std::array<std::uint8_t, 8> header{};
        const auto gotHeader = file.read(header.data(), header.size());
        if (!gotHeader || *gotHeader != header.size()) {
            break;
        }
        const std::uint32_t length = bigEndian32(header.data());
        const std::string type = chunkTypeText(header.data() + 4);
        if (type == "IEND") {
            break;
        }
        if (textChunkTypes().contains(type)) {
            if (!readTextChunk(file, type, length, wanted, budget, scan)) {
                break;
            }
        } else if (type == "IHDR" && length == 13) {
            std::array<std::uint8_t, 13> ihdr{};
            const auto gotIHDR = file.read(ihdr.data(), ihdr.size());
            if (!gotIHDR || *gotIHDR != ihdr.size()) {
                break;
            }
            const std::uint32_t width = bigEndian32(ihdr.data());
            const std::uint32_t height = bigEndian32(ihdr.data() + 4);
            // PNG sizes are limited to 31 bits. A size outside the range leaves the zeros in
            // place, but the 13 bytes are consumed either way and the walk stays in step.
            if (width != 0 && height != 0 && width < 0x80000000u && height < 0x80000000u) {
                scan.width = width;
                scan.height = height;
                scan.aspectRatio = aspectRatioText(width, height);
            }
        } else if (!file.seek(file.offset() + length)) {
            break;
        }
        if (!file.seek(file.offset() + 4)) {  // the CRC, never compared
            break;
        }
    }
    return scan;
}

PNGChunkScan scanPNGTextChunks(const std::filesystem::path& path, const KeywordSet& keywords) {
    auto file = BoundedFile::open(path);
    if (!file) {
        return {};
    }
    return scanPNGTextChunks(*file, keywords);
}

}  // namespace provenix
