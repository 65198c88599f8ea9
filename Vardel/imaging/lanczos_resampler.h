#pragma once

// Reduces an 8-bit picture of 1 to 4 interleaved bands to a smaller size with a Lanczos-3 filter
// (three lobes, widened by the reduction factor), the same filter libvips' thumbnailing uses.
// Source rows are fed in order, top to bottom, and output rows are written as soon as the rows
// they weigh have arrived, so only a few source rows are ever held. When the last band is alpha,
// colours are weighed by it (premultiplied) so that transparent pixels lend no colour to their
// neighbours; fully transparent output pixels come out black.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vardel {

class LanczosResampler {
public:
    // Sizes must be positive, out no larger than in along either side, bands 1 to 4. The output
    // rows are written to out, stride bytes apart.
    LanczosResampler(int inWidth, int inHeight, int outWidth, int outHeight, int bands, bool alpha,
                     std::uint8_t* out, std::size_t stride);

    // For a source of three bands without alpha: each output pixel written as four bytes, its
    // bands to the bytes at red, green and blue and 255 to the one at alpha (so the rows are
    // 4 * outWidth bytes). Before the first row.
    void writeFourBytes(int red, int green, int blue, int alpha);

    // The next source row (inWidth * bands bytes). Rows past the last are ignored.
    void addRow(const std::uint8_t* row);
    // Whether every output row has been written (true after the last source row).
    bool finished() const { return nextOutput_ == endOutput_; }

    // The first and last source rows (within the picture) that an output row weighs.
    int firstSourceRow(int outputRow) const;
    int lastSourceRow(int outputRow) const;

    // Makes this resampler write only the output rows [first, end): the source rows fed from now
    // on start at firstSourceRow(first) and end at lastSourceRow(end - 1). Gives the same bytes as
    // feeding the whole picture, so that several resamplers can each write a share of the rows of
    // one picture. Before the first row.
    void writeOnlyRows(int first, int end);

private:
    // One output position's source span: taps consecutive source indices starting at first,
    // clamped to the picture (the edge pixel repeats), and their weights.
    struct Taps {
        int first = 0;
        std::vector<float> weights;
    };
    static std::vector<Taps> tapsFor(int inSize, int outSize);

    void emitRow(int outputRow);
    void filterColumns(const float* row, float* out) const;

    int inWidth_, inHeight_, outWidth_, outHeight_, bands_;
    bool alpha_;
    std::uint8_t* out_;
    std::size_t stride_;
    bool fourBytes_ = false;
    int fourByteOrder_[4] = {0, 1, 2, 3};  // where red, green, blue and alpha go

    std::vector<Taps> rows_;
    // Horizontal taps laid out per output pixel, padded to the widest span: source element
    // offsets (pixel index times bands) and weights.
    int columnTaps_ = 0;
    std::vector<int> columnOffsets_;
    std::vector<float> columnWeights_;

    // The last source rows, as floats (premultiplied when there is alpha), in a ring.
    int ringRows_ = 0;
    std::vector<float> ring_;
    int received_ = 0;  // the next source row's index
    int nextOutput_ = 0;
    int endOutput_ = 0;  // the output row after the last one to write
    std::vector<const float*> sourceRows_;  // the rows one output row weighs
    std::vector<float> column_;  // one vertically filtered row, inWidth * bands, and padding
    std::vector<float> pixels_;  // one output row of a picture with alpha before rounding, outWidth * bands
};

}  // namespace vardel
