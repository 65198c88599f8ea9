#pragma once

// The entropy-coded data of a sequential JPEG read by several threads at once. Without restart
// markers a thread cannot know where an MCU starts without decoding everything before it, but
// Huffman codes fall into step by themselves: each thread starts decoding at a guessed bit of its
// share of the data, and the thread before it, reading on past the end of its own share, finds the
// first MCU whose start both saw. From that MCU on the two decodes are the same, but for each
// component's DC prediction, which differs by a constant that the thread before knows. Each MCU
// row's start (its bit and its DC predictions) then lets any thread decode that row and those after
// it, so the rows of a picture can be decoded in bands side by side, each band decoding only its
// own data. Only files that decode cleanly from start to end are taken: damaged or cut-short data
// is left to libjpeg, which decodes it through in its own way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

// Where an MCU's decoding starts: its first bit in the data with the byte stuffing removed, and
// each component's DC prediction.
struct JpegMcuStart {
    std::uint64_t bit = 0;
    std::int32_t dc[4] = {0, 0, 0, 0};
    bool operator==(const JpegMcuStart&) const = default;
};

class JpegEntropyScan {
public:
    // The JPEG at path, read whole: one Huffman-coded sequential scan of all its 2 to 4
    // components, interleaved, without restart markers. None for any other file, one that cannot
    // be read or a header libjpeg refuses.
    static std::optional<JpegEntropyScan> read(const std::filesystem::path& path);
    JpegEntropyScan(JpegEntropyScan&&) noexcept;
    JpegEntropyScan& operator=(JpegEntropyScan&&) noexcept;
    ~JpegEntropyScan();

    // The file's bytes up to the scan's data (the headers), as they were.
    const std::uint8_t* header() const { return file_.get(); }
    std::size_t headerSize() const { return dataStart_; }

    int mcusPerRow() const { return mcusPerRow_; }
    int mcuRows() const { return mcuRows_; }
    int blocksInMcu() const { return blocksInMcu_; }
    // The component (index in the scan) that block b of an MCU belongs to.
    int blockComponent(int block) const { return blockComponent_[block]; }

    // Finds every MCU row's start, decoding with up to threads threads (the calling one and
    // threads - 1 more). False when the data does not decode cleanly through the picture's last MCU
    // (a bad code, a block of more than 64 coefficients, data that ends early), or when cancelled.
    bool findRowStarts(int threads, const std::atomic<bool>* cancelled = nullptr);
    const std::vector<JpegMcuStart>& rowStarts() const { return rowStarts_; }

    // Decodes MCUs one after another from the start of an MCU row that findRowStarts() found.
    class Cursor {
    public:
        Cursor() = default;
        Cursor(const JpegEntropyScan& scan, int row);
        // The next MCU's coefficients into its blocks (blocksInMcu() of 64, zero beforehand), in
        // natural order as libjpeg's decoders leave them; with no blocks, only read past it. False
        // for a damaged MCU or one that reads past the data's end.
        bool decode(std::int16_t* const* blocks);
        // The next MCU's start.
        const JpegMcuStart& position() const { return at_; }

    private:
        const JpegEntropyScan* scan_ = nullptr;
        JpegMcuStart at_;
    };

    struct HuffmanTable;

private:
    JpegEntropyScan() = default;
    template <bool kStore>
    bool decodeMcu(JpegMcuStart& at, std::int16_t* const* blocks) const;

    std::unique_ptr<std::uint8_t[]> file_;  // headers, then the unstuffed data, then zero padding
    std::size_t dataStart_ = 0;
    std::uint64_t dataBits_ = 0;  // of unstuffed data
    int components_ = 0;
    int mcusPerRow_ = 0;
    int mcuRows_ = 0;
    int blocksInMcu_ = 0;
    int blockComponent_[10] = {};
    int blockDcTable_[10] = {};
    int blockAcTable_[10] = {};
    std::vector<HuffmanTable> tables_;  // four DC tables, then four AC tables
    std::vector<JpegMcuStart> rowStarts_;
};

}  // namespace vardel
