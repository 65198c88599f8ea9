#include "Vardel/imaging/parallel_jpeg_entropy.h"

#include "Vardel/imaging/jpeg_jump_errors.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include <jpeglib.h>

namespace vardel {

namespace {

// Codes up to this long are decoded by one look-up, and an AC coefficient whose code and
// magnitude together are no longer is decoded whole by it.
constexpr int kFastBits = 10;
// Zero bytes after the data: a decode that has lost its step reads at most an MCU of ten blocks of
// 64 codes of 16 bits and 15 more each past the end, and every read takes eight bytes.
constexpr std::size_t kPadding = 4096;
// Below this many bytes of data per thread, fewer threads decode.
constexpr std::size_t kMinBytesPerThread = 16384;
// Larger files are left to libjpeg, which streams them rather than holding them whole.
constexpr long kMaxFileBytes = 256L << 20;

// Where each coefficient of a block, in the order they are coded, goes in the block.
constexpr std::uint8_t kNaturalOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};


// What the scan's decoding needs of the header, copied out of libjpeg's structures.
struct ScanHeader {
    std::size_t dataStart = 0;
    int width = 0, height = 0;
    int components = 0;
    int h[4] = {}, v[4] = {}, dcTable[4] = {}, acTable[4] = {};
    bool haveTable[8] = {};
    std::uint8_t bits[8][17] = {};
    std::uint8_t values[8][256] = {};
};

// Reads the header through the start of the scan; false unless it is one this decoder takes.
// Holds no object with a destructor, as a fatal error jumps back into it.
bool readScanHeader(const std::uint8_t* file, std::size_t size, ScanHeader* out) {
    jpeg_decompress_struct info;
    JpegJumpErrors errors;
    reportJpegErrorsByJump(info, errors);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file, static_cast<unsigned long>(size));
    bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    ok = ok && !info.progressive_mode && !info.arith_code && info.restart_interval == 0 &&
         info.num_components >= 2 && info.num_components <= 4 && info.comps_in_scan == info.num_components &&
         info.Ss == 0 && info.Se == 63 && info.Ah == 0 && info.Al == 0 && info.image_width > 0 &&
         info.image_height > 0;
    if (ok) {
        out->dataStart = size - info.src->bytes_in_buffer;
        out->width = static_cast<int>(info.image_width);
        out->height = static_cast<int>(info.image_height);
        out->components = info.comps_in_scan;
        for (int c = 0; ok && c < info.comps_in_scan; ++c) {
            const jpeg_component_info* component = info.cur_comp_info[c];
            out->h[c] = component->h_samp_factor;
            out->v[c] = component->v_samp_factor;
            out->dcTable[c] = component->dc_tbl_no;
            out->acTable[c] = component->ac_tbl_no;
            ok = out->h[c] >= 1 && out->h[c] <= 4 && out->v[c] >= 1 && out->v[c] <= 4 && out->dcTable[c] >= 0 &&
                 out->dcTable[c] < 4 && out->acTable[c] >= 0 && out->acTable[c] < 4;
        }
        for (int t = 0; ok && t < 8; ++t) {
            const JHUFF_TBL* table = t < 4 ? info.dc_huff_tbl_ptrs[t] : info.ac_huff_tbl_ptrs[t - 4];
            if (!table) continue;
            out->haveTable[t] = true;
            std::memcpy(out->bits[t], table->bits, sizeof out->bits[t]);
            std::memcpy(out->values[t], table->huffval, sizeof out->values[t]);
        }
    }
    jpeg_destroy_decompress(&info);
    return ok;
}

// The data's bits, the next ones at the top of a word. Bits beyond the ones counted are the
// data's next bits too, so loading the bytes that follow over them changes nothing.
struct BitReader {
    const std::uint8_t* data;
    std::uint64_t next;  // the next byte to load
    std::uint64_t bits = 0;
    int count = 0;

    BitReader(const std::uint8_t* from, std::uint64_t bit) : data(from), next(bit >> 3) {
        fill();
        take(static_cast<int>(bit & 7));
    }
    // At least 56 bits counted afterwards.
    inline void fill() {
        std::uint64_t word;
        std::memcpy(&word, data + next, sizeof word);
        bits |= __builtin_bswap64(word) >> count;
        const int bytes = (63 - count) >> 3;
        next += static_cast<std::uint64_t>(bytes);
        count += 8 * bytes;
    }
    inline void take(int n) {
        bits <<= n;
        count -= n;
    }
    std::uint64_t position() const { return 8 * next - static_cast<std::uint64_t>(count); }
};

// A magnitude of s bits (the top s bits of word) as the value it codes.
inline std::int32_t extend(std::uint64_t word, int s) {
    const auto v = static_cast<std::int32_t>(word >> (64 - s));
    return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
}

}  // namespace

struct JpegEntropyScan::HuffmanTable {
    // Codes of up to kFastBits: (length << 8) | value, looked up by the next kFastBits bits; 0 for
    // longer codes.
    std::uint16_t fast[1 << kFastBits] = {};
    // For an AC table, the coefficients whose code and magnitude fit in kFastBits: value << 16 |
    // run << 8 | 0x80 | bits taken; 0 for the rest.
    std::int32_t whole[1 << kFastBits] = {};
    // For each length, the largest code (-1 for none) and what to add to a code for its value's index.
    std::int32_t maxCode[17] = {};
    std::int32_t valueOffset[17] = {};
    std::uint8_t values[256] = {};

    // Builds the table as the JPEG standard assigns codes; false for a table that is not a code.
    bool build(const std::uint8_t* bits, const std::uint8_t* huffValues, bool dc) {
        int p = 0;
        std::uint32_t code = 0;
        for (int length = 1; length <= 16; ++length) {
            const int count = bits[length];
            if (p + count > 256) return false;
            if (count == 0) {
                maxCode[length] = -1;
            } else {
                valueOffset[length] = p - static_cast<std::int32_t>(code);
                for (int i = 0; i < count; ++i, ++p, ++code) {
                    if (dc && huffValues[p] > 15) return false;
                    if (length <= kFastBits) {
                        const std::uint32_t first = code << (kFastBits - length);
                        for (std::uint32_t j = 0; j < (1u << (kFastBits - length)); ++j)
                            fast[first + j] = static_cast<std::uint16_t>((length << 8) | huffValues[p]);
                    }
                }
                maxCode[length] = static_cast<std::int32_t>(code - 1);
            }
            // No code of a length may be all ones.
            if (code >= (1u << length)) return false;
            code <<= 1;
        }
        std::memcpy(values, huffValues, sizeof values);
        if (!dc) {
            for (std::uint32_t prefix = 0; prefix < (1u << kFastBits); ++prefix) {
                const std::uint16_t entry = fast[prefix];
                const int length = entry >> 8, run = (entry >> 4) & 15, size = entry & 15;
                if (entry == 0 || size == 0 || length + size > kFastBits) continue;
                const std::uint64_t word = static_cast<std::uint64_t>(prefix) << (64 - kFastBits);
                const std::int32_t value = extend(word << length, size);
                whole[prefix] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 16) | (run << 8) | 0x80 |
                                (length + size);
            }
        }
        return true;
    }

    // The symbol at the top of word and its code's length; false for bits that start no code.
    inline bool decode(std::uint64_t word, int& length, int& symbol) const {
        const std::uint16_t entry = fast[word >> (64 - kFastBits)];
        if (entry != 0) {
            length = entry >> 8;
            symbol = entry & 0xFF;
            return true;
        }
        const auto bits16 = static_cast<std::int32_t>(word >> 48);
        for (int l = kFastBits + 1; l <= 16; ++l) {
            const std::int32_t code = bits16 >> (16 - l);
            if (code <= maxCode[l]) {
                length = l;
                symbol = values[(code + valueOffset[l]) & 0xFF];
                return true;
            }
        }
        return false;
    }
};

JpegEntropyScan::JpegEntropyScan(JpegEntropyScan&&) noexcept = default;
JpegEntropyScan& JpegEntropyScan::operator=(JpegEntropyScan&&) noexcept = default;
JpegEntropyScan::~JpegEntropyScan() = default;

std::optional<JpegEntropyScan> JpegEntropyScan::read(const std::filesystem::path& path) {
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (!stream) return std::nullopt;
    std::unique_ptr<std::uint8_t[]> file;
    std::size_t size = 0;
    if (std::fseek(stream, 0, SEEK_END) == 0) {
        const long length = std::ftell(stream);
        if (length > 0 && length <= kMaxFileBytes && std::fseek(stream, 0, SEEK_SET) == 0) {
            size = static_cast<std::size_t>(length);
            file.reset(new (std::nothrow) std::uint8_t[size + kPadding]);
            if (!file || std::fread(file.get(), 1, size, stream) != size) size = 0;
        }
    }
    std::fclose(stream);
    if (size == 0) return std::nullopt;
    ScanHeader header;
    if (!readScanHeader(file.get(), size, &header)) return std::nullopt;
    JpegEntropyScan scan;
    scan.components_ = header.components;
    int maxH = 1, maxV = 1;
    for (int c = 0; c < header.components; ++c) {
        maxH = std::max(maxH, header.h[c]);
        maxV = std::max(maxV, header.v[c]);
    }
    scan.mcusPerRow_ = (header.width + 8 * maxH - 1) / (8 * maxH);
    scan.mcuRows_ = (header.height + 8 * maxV - 1) / (8 * maxV);
    for (int c = 0; c < header.components; ++c) {
        for (int b = 0; b < header.h[c] * header.v[c]; ++b) {
            if (scan.blocksInMcu_ == 10) return std::nullopt;
            scan.blockComponent_[scan.blocksInMcu_] = c;
            scan.blockDcTable_[scan.blocksInMcu_] = header.dcTable[c];
            scan.blockAcTable_[scan.blocksInMcu_] = 4 + header.acTable[c];
            ++scan.blocksInMcu_;
        }
    }
    scan.tables_.resize(8);
    for (int b = 0; b < scan.blocksInMcu_; ++b) {
        for (const int t : {scan.blockDcTable_[b], scan.blockAcTable_[b]}) {
            if (!header.haveTable[t] || !scan.tables_[static_cast<std::size_t>(t)].build(header.bits[t],
                                                                                         header.values[t], t < 4))
                return std::nullopt;
        }
    }

    // The stuffed zero after each 0xFF byte of the data removed, in place; the data ends at the
    // first marker or at the end of the file.
    scan.dataStart_ = header.dataStart;
    std::uint8_t* const begin = file.get() + header.dataStart;
    const std::uint8_t* const end = file.get() + size;
    const std::uint8_t* from = begin;
    std::uint8_t* to = begin;
    while (from < end) {
        const auto* mark =
            static_cast<const std::uint8_t*>(std::memchr(from, 0xFF, static_cast<std::size_t>(end - from)));
        const std::uint8_t* stop = mark ? mark : end;
        if (to != from) std::memmove(to, from, static_cast<std::size_t>(stop - from));
        to += stop - from;
        from = stop;
        if (!mark || mark + 1 >= end || mark[1] != 0x00) break;
        *to++ = 0xFF;
        from += 2;
    }
    scan.dataBits_ = 8 * static_cast<std::uint64_t>(to - begin);
    std::memset(to, 0, kPadding);
    scan.file_ = std::move(file);
    return scan;
}

template <bool kStore>
bool JpegEntropyScan::decodeMcu(JpegMcuStart& at, std::int16_t* const* blocks) const {
    BitReader in(file_.get() + dataStart_, at.bit);
    for (int b = 0; b < blocksInMcu_; ++b) {
        const HuffmanTable& dc = tables_[static_cast<std::size_t>(blockDcTable_[b])];
        const HuffmanTable& ac = tables_[static_cast<std::size_t>(blockAcTable_[b])];
        std::int16_t* block = kStore ? blocks[b] : nullptr;
        int length = 0, symbol = 0;
        if (!dc.decode(in.bits, length, symbol)) return false;
        in.take(length);
        std::int32_t diff = 0;
        if (symbol != 0) {
            diff = extend(in.bits, symbol);
            in.take(symbol);
        }
        std::int32_t& prediction = at.dc[blockComponent_[b]];
        prediction =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(prediction) + static_cast<std::uint32_t>(diff));
        if constexpr (kStore) block[0] = static_cast<std::int16_t>(prediction);
        for (int k = 1; k < 64;) {
            in.fill();
            const std::int32_t whole = ac.whole[in.bits >> (64 - kFastBits)];
            if (whole != 0) {
                k += (whole >> 8) & 15;
                if (k > 63) return false;
                if constexpr (kStore) block[kNaturalOrder[k]] = static_cast<std::int16_t>(whole >> 16);
                in.take(whole & 0x7F);
                ++k;
                continue;
            }
            if (!ac.decode(in.bits, length, symbol)) return false;
            in.take(length);
            const int run = symbol >> 4;
            const int size = symbol & 15;
            if (size != 0) {
                k += run;
                if (k > 63) return false;
                if constexpr (kStore) block[kNaturalOrder[k]] = static_cast<std::int16_t>(extend(in.bits, size));
                in.take(size);
                ++k;
            } else {
                if (run != 15) break;
                k += 16;
            }
        }
        in.fill();
    }
    at.bit = in.position();
    return true;
}

namespace {

// What one thread's decode from its guessed start saw: the start of every MCU it began, in its
// own reckoning of the DC predictions.
struct ThreadScan {
    std::uint64_t from = 0;   // the first bit of its share
    std::uint64_t limit = 0;  // the first bit of the next share
    std::vector<JpegMcuStart> starts;
    // The starts it saw reading on past its share; apart, as the thread before reads the starts of
    // this share meanwhile.
    std::vector<JpegMcuStart> onward;
    std::vector<std::size_t> restarts;  // the starts (counted through both) after bits that decoded as no MCU
    JpegMcuStart next;            // where it stopped
    // Reading on past its share: the MCU it reached that the next thread also began.
    std::size_t syncedAt = 0;      // its own count of MCUs there
    std::size_t nextSyncedAt = 0;  // the next thread's index of that start
    bool synced = false;
    bool cancelled = false;

    std::size_t count() const { return starts.size() + onward.size(); }
    const JpegMcuStart& start(std::size_t i) const {
        return i < starts.size() ? starts[i] : onward[i - starts.size()];
    }
};

bool isCancelled(const std::atomic<bool>* cancelled) {
    return cancelled && cancelled->load(std::memory_order_relaxed);
}

}  // namespace

bool JpegEntropyScan::findRowStarts(int threads, const std::atomic<bool>* cancelled) {
    rowStarts_.clear();
    const std::uint64_t dataBytes = dataBits_ / 8;
    const int count = static_cast<int>(std::clamp<std::uint64_t>(dataBytes / kMinBytesPerThread, 1,
                                                                 static_cast<std::uint64_t>(std::max(1, threads))));
    const std::uint64_t totalMcus = static_cast<std::uint64_t>(mcusPerRow_) * static_cast<std::uint64_t>(mcuRows_);
    std::vector<ThreadScan> scans(static_cast<std::size_t>(count));
    const auto shareStart = [&](int k) {
        return 8 * (dataBytes * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(count));
    };
    for (int k = 0; k < count; ++k) {
        scans[static_cast<std::size_t>(k)].from = shareStart(k);
        scans[static_cast<std::size_t>(k)].limit = k + 1 < count ? shareStart(k + 1) : dataBits_;
    }
    // Room for a share's MCUs, but never more than its bits could code (each block takes at least
    // two), whatever size the header claims.
    const auto shares = static_cast<std::uint64_t>(count);
    const std::uint64_t mostPerShare = dataBits_ / shares / (2 * static_cast<std::uint64_t>(blocksInMcu_));
    const auto expected = static_cast<std::size_t>(std::min(totalMcus / shares, mostPerShare) + 64);

    // Each thread decodes its share from its first bit, as if an MCU started there; bits that
    // decode as no MCU (it is not in step yet) start another guess one bit on. The last share's
    // starts go up to the end of the data, so that the start after the picture's last MCU is seen.
    const auto decodeShareOrFail = [&](std::size_t k) {
        ThreadScan& scan = scans[k];
        const bool last = k + 1 == scans.size();
        scan.starts.reserve(expected);
        JpegMcuStart at;
        at.bit = scan.from;
        while (last ? at.bit <= scan.limit : at.bit < scan.limit) {
            if ((scan.starts.size() & 1023) == 0 && isCancelled(cancelled)) {
                scan.cancelled = true;
                return;
            }
            scan.starts.push_back(at);
            if (last && scan.starts.size() > totalMcus + 1) break;
            const JpegMcuStart before = at;
            if (!decodeMcu<false>(at, nullptr)) {
                at = JpegMcuStart{};
                at.bit = before.bit + 1;
                scan.restarts.push_back(scan.starts.size());
            }
        }
        scan.next = at;
    };
    // Then each but the last reads on into the next share until it begins an MCU where the next
    // thread began one: from there on both decode alike.
    const auto findStepOrFail = [&](std::size_t k) {
        ThreadScan& scan = scans[k];
        const std::vector<JpegMcuStart>& theirs = scans[k + 1].starts;
        JpegMcuStart at = scan.next;
        std::size_t j = 0;
        for (;;) {
            while (j < theirs.size() && theirs[j].bit < at.bit) ++j;
            if (j == theirs.size()) return;
            if (theirs[j].bit == at.bit) break;
            if ((scan.onward.size() & 1023) == 1023 && isCancelled(cancelled)) return;
            scan.onward.push_back(at);
            const JpegMcuStart before = at;
            if (!decodeMcu<false>(at, nullptr)) {
                at = JpegMcuStart{};
                at.bit = before.bit + 1;
                scan.restarts.push_back(scan.count());
            }
        }
        scan.next = at;
        scan.syncedAt = scan.count();
        scan.nextSyncedAt = j;
        scan.synced = true;
    };
    // A share that runs out of memory fails the scan.
    const auto decodeShare = [&](std::size_t k) {
        try {
            decodeShareOrFail(k);
        } catch (...) {
            scans[k].cancelled = true;
        }
    };
    const auto findStep = [&](std::size_t k) {
        try {
            findStepOrFail(k);
        } catch (...) {
            scans[k].synced = false;
        }
    };
    const auto inParallel = [&](std::size_t jobs, const auto& job) {
        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(jobs > 0 ? jobs - 1 : 0);
            for (std::size_t k = 1; k < jobs; ++k) helpers.emplace_back(job, k);
        } catch (...) {
            for (std::size_t k = helpers.size() + 1; k < jobs; ++k) job(k);
        }
        if (jobs > 0) job(0);
    };
    inParallel(scans.size(), decodeShare);
    if (std::any_of(scans.begin(), scans.end(), [](const ThreadScan& s) { return s.cancelled; })) return false;
    inParallel(scans.size() - 1, findStep);

    // The first share is in step from its first MCU. Each next one is in step from the start the
    // one before found, where their DC predictions differ by what the one before knows; none may
    // have lost its step after that (its bits would decode as no MCU in any reckoning).
    struct Span {
        std::uint64_t firstMcu;  // the picture's index of its first start in step
        std::size_t from, to;    // its starts in step
        std::int32_t dc[4];      // added to its predictions
    };
    std::vector<Span> spans;
    std::uint64_t mcu = 0;
    std::size_t from = 0;
    std::int32_t offset[4] = {0, 0, 0, 0};
    // Whether a start in (after, through] follows bits that decoded as no MCU.
    const auto restartsIn = [](const ThreadScan& scan, std::size_t after, std::size_t through) {
        return std::any_of(scan.restarts.begin(), scan.restarts.end(),
                           [&](std::size_t r) { return r > after && r <= through; });
    };
    for (std::size_t k = 0; k < scans.size(); ++k) {
        const ThreadScan& scan = scans[k];
        const bool last = k + 1 == scans.size();
        if (!last && !scan.synced) return false;
        const std::size_t to = last ? scan.count() : scan.syncedAt;
        if (to < from) return false;
        // The last share needs its starts only through the one after the picture's last MCU.
        const std::size_t needed =
            last ? std::min<std::size_t>(to, from + static_cast<std::size_t>(totalMcus - std::min(totalMcus, mcu)) + 1)
                 : to;
        if (restartsIn(scan, from, last ? needed - 1 : to)) return false;
        spans.push_back(Span{mcu, from, to, {offset[0], offset[1], offset[2], offset[3]}});
        if (last) break;
        const JpegMcuStart& theirs = scans[k + 1].starts[scan.nextSyncedAt];
        for (int c = 0; c < 4; ++c)
            offset[c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(scan.next.dc[c]) +
                                                  static_cast<std::uint32_t>(offset[c]) -
                                                  static_cast<std::uint32_t>(theirs.dc[c]));
        mcu += to - from;
        from = scan.nextSyncedAt;
    }
    // The start after the last MCU must be among them, within the data.
    const Span& end = spans.back();
    if (end.firstMcu + (end.to - end.from) <= totalMcus) return false;

    rowStarts_.reserve(static_cast<std::size_t>(mcuRows_));
    std::size_t s = 0;
    for (int row = 0; row < mcuRows_; ++row) {
        const std::uint64_t index = static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(mcusPerRow_);
        while (index >= spans[s].firstMcu + (spans[s].to - spans[s].from)) ++s;
        const Span& span = spans[s];
        JpegMcuStart start = scans[s].start(span.from + static_cast<std::size_t>(index - span.firstMcu));
        for (int c = 0; c < 4; ++c)
            start.dc[c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(start.dc[c]) +
                                                    static_cast<std::uint32_t>(span.dc[c]));
        rowStarts_.push_back(start);
    }
    return true;
}

JpegEntropyScan::Cursor::Cursor(const JpegEntropyScan& scan, int row)
    : scan_(&scan), at_(scan.rowStarts_[static_cast<std::size_t>(row)]) {}

bool JpegEntropyScan::Cursor::decode(std::int16_t* const* blocks) {
    const bool ok = blocks ? scan_->decodeMcu<true>(at_, blocks) : scan_->decodeMcu<false>(at_, nullptr);
    return ok && at_.bit <= scan_->dataBits_;
}

}  // namespace vardel
