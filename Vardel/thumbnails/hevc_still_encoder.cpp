#include "Vardel/thumbnails/hevc_still_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vardel {

namespace {

// ---------------------------------------------------------------------------------------------
// Bits

class BitWriter {
public:
    void bits(std::uint32_t value, int count) {
        if (count == 8 && filled_ == 0) {
            bytes_.push_back(static_cast<std::uint8_t>(value));
            return;
        }
        for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void bit(std::uint32_t b) {
        current_ = static_cast<std::uint8_t>((current_ << 1) | (b & 1));
        if (++filled_ == 8) {
            bytes_.push_back(current_);
            current_ = 0;
            filled_ = 0;
        }
    }
    void ue(std::uint32_t value) {
        const std::uint32_t v = value + 1;
        int length = 0;
        while ((v >> length) > 1) ++length;
        bits(0, length);
        bits(v, length + 1);
    }
    void se(int value) {
        ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1) : static_cast<std::uint32_t>(-2 * value));
    }
    // A one, then zeros to the next byte.
    void trailingBits() {
        bit(1);
        alignWithZeros();
    }
    void alignWithZeros() {
        while (filled_ != 0) bit(0);
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint8_t current_ = 0;
    int filled_ = 0;
};

// The NAL unit of a payload: its two-byte header, then the payload with an emulation prevention
// byte wherever two zero bytes would be followed by a byte of 3 or less.
std::vector<std::uint8_t> nalUnit(int type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> unit;
    unit.reserve(payload.size() + payload.size() / 64 + 2);
    unit.push_back(static_cast<std::uint8_t>(type << 1));
    unit.push_back(1);
    int zeros = 0;
    for (const std::uint8_t byte : payload) {
        if (zeros >= 2 && byte <= 3) {
            unit.push_back(3);
            zeros = 0;
        }
        unit.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return unit;
}

// ---------------------------------------------------------------------------------------------
// The arithmetic coder, as the standard describes its encoder.

constexpr std::uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};

constexpr std::uint8_t kNextStateLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                            13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                            24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                            33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

struct Context {
    std::uint8_t state = 0;
    std::uint8_t mps = 0;
};

Context initialContext(int initValue, int qp) {
    const int slope = (initValue >> 4) * 5 - 45;
    const int offset = ((initValue & 15) << 3) - 16;
    const int pre = std::clamp(((slope * std::clamp(qp, 0, 51)) >> 4) + offset, 1, 126);
    Context c;
    c.mps = pre <= 63 ? 0 : 1;
    c.state = static_cast<std::uint8_t>(c.mps ? pre - 64 : 63 - pre);
    return c;
}

constexpr std::uint8_t kRenormShift[32] = {6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// The standard's arithmetic encoder, kept a byte at a time: low holds the bits not yet written,
// and a run of 0xff bytes waits for the carry that may still reach it.
class Cabac {
public:
    explicit Cabac(BitWriter& out) : out_(out) {}

    void decision(Context& c, int bin) {
        const std::uint32_t lps = kRangeLps[c.state][(range_ >> 6) & 3];
        range_ -= lps;
        if (bin != c.mps) {
            const int shift = kRenormShift[lps >> 3];
            low_ = (low_ + range_) << shift;
            range_ = lps << shift;
            if (c.state == 0) c.mps = static_cast<std::uint8_t>(1 - c.mps);
            c.state = kNextStateLps[c.state];
            bitsLeft_ -= shift;
        } else {
            if (c.state < 62) ++c.state;
            if (range_ >= 256) return;
            low_ <<= 1;
            range_ <<= 1;
            --bitsLeft_;
        }
        if (bitsLeft_ < 12) writeOut();
    }
    void bypass(int bin) {
        low_ <<= 1;
        if (bin) low_ += range_;
        if (--bitsLeft_ < 12) writeOut();
    }
    void bypassBits(std::uint32_t value, int count) {
        while (count > 8) {
            count -= 8;
            const std::uint32_t part = value >> count;
            low_ = (low_ << 8) + range_ * part;
            value -= part << count;
            bitsLeft_ -= 8;
            if (bitsLeft_ < 12) writeOut();
        }
        low_ = (low_ << count) + range_ * value;
        bitsLeft_ -= count;
        if (bitsLeft_ < 12) writeOut();
    }
    // The terminating bin; after a one, finish() writes what the coder holds.
    void terminate(int bin) {
        range_ -= 2;
        if (bin) {
            low_ += range_;
            low_ <<= 7;
            range_ = 2 << 7;
            bitsLeft_ -= 7;
        } else if (range_ >= 256) {
            return;
        } else {
            low_ <<= 1;
            range_ <<= 1;
            --bitsLeft_;
        }
        if (bitsLeft_ < 12) writeOut();
    }
    void finish() {
        if (low_ >> (32 - bitsLeft_)) {
            out_.bits(buffered_ + 1, 8);
            for (; pending_ > 1; --pending_) out_.bits(0x00, 8);
            low_ -= 1u << (32 - bitsLeft_);
        } else {
            if (pending_ > 0) out_.bits(buffered_, 8);
            for (; pending_ > 1; --pending_) out_.bits(0xff, 8);
        }
        out_.bits(low_ >> 8, 24 - bitsLeft_);
    }

private:
    void writeOut() {
        const std::uint32_t lead = low_ >> (24 - bitsLeft_);
        bitsLeft_ += 8;
        low_ &= 0xffffffffu >> bitsLeft_;
        if (lead == 0xff) {
            ++pending_;
            return;
        }
        if (pending_ > 0) {
            const std::uint32_t carry = lead >> 8;
            out_.bits((buffered_ + carry) & 0xff, 8);
            const std::uint32_t fill = (0xff + carry) & 0xff;
            for (; pending_ > 1; --pending_) out_.bits(fill, 8);
            buffered_ = lead & 0xff;
        } else {
            pending_ = 1;
            buffered_ = lead;
        }
    }

    BitWriter& out_;
    std::uint32_t low_ = 0;
    std::uint32_t range_ = 510;
    int bitsLeft_ = 23;
    std::uint32_t buffered_ = 0xff;
    int pending_ = 0;
};

// The context models an intra slice uses, with their initial values for intra slices.
struct Contexts {
    Context partMode;
    Context prevIntraLumaPred;
    Context intraChromaPredMode;
    Context cbfLuma[2];
    Context cbfChroma[4];
    Context lastX[18];
    Context lastY[18];
    Context codedSubBlock[4];
    Context significant[42];
    Context greater1[24];
    Context greater2[6];

    explicit Contexts(int qp) {
        static constexpr int kLast[18] = {110, 110, 124, 125, 140, 153, 125, 127, 140,
                                          109, 111, 143, 127, 111, 79,  108, 123, 63};
        static constexpr int kCodedSubBlock[4] = {91, 171, 134, 141};
        static constexpr int kSignificant[42] = {111, 111, 125, 110, 110, 94,  124, 108, 124, 107, 125, 141, 179, 153,
                                                 125, 107, 125, 141, 179, 153, 125, 107, 125, 141, 179, 153, 125, 140,
                                                 139, 182, 182, 152, 136, 152, 136, 153, 136, 139, 111, 136, 139, 111};
        static constexpr int kGreater1[24] = {140, 92,  137, 138, 140, 152, 138, 139, 153, 74,  149, 92,
                                              139, 107, 122, 152, 140, 179, 166, 182, 140, 227, 122, 197};
        static constexpr int kGreater2[6] = {138, 153, 136, 167, 152, 152};
        static constexpr int kCbfChroma[4] = {94, 138, 182, 154};
        partMode = initialContext(184, qp);
        prevIntraLumaPred = initialContext(184, qp);
        intraChromaPredMode = initialContext(63, qp);
        cbfLuma[0] = initialContext(111, qp);
        cbfLuma[1] = initialContext(141, qp);
        for (int i = 0; i < 4; ++i) cbfChroma[i] = initialContext(kCbfChroma[i], qp);
        for (int i = 0; i < 18; ++i) lastX[i] = lastY[i] = initialContext(kLast[i], qp);
        for (int i = 0; i < 4; ++i) codedSubBlock[i] = initialContext(kCodedSubBlock[i], qp);
        for (int i = 0; i < 42; ++i) significant[i] = initialContext(kSignificant[i], qp);
        for (int i = 0; i < 24; ++i) greater1[i] = initialContext(kGreater1[i], qp);
        for (int i = 0; i < 6; ++i) greater2[i] = initialContext(kGreater2[i], qp);
    }
};

// ---------------------------------------------------------------------------------------------
// Transforms and scans

// The standard's integer transforms of 32 and 16 points: row k holds basis function k. Each entry
// of the 32-point one is the integer the standard gives for 64·√2·cos(π·k·(2n + 1)/64), which
// depends only on that angle; the 16-point one is its even rows at their first 16 columns.
struct TransformMatrices {
    alignas(64) std::int32_t m32[32][32];
    alignas(64) std::int32_t m16[16][16];
    TransformMatrices() {
        // The integers for angles π·j/64, j = 0 .. 31.
        static constexpr int kCos[32] = {64, 90, 90, 90, 89, 88, 87, 85, 83, 82, 80, 78, 75, 73, 70, 67,
                                         64, 61, 57, 54, 50, 46, 43, 38, 36, 31, 25, 22, 18, 13, 9,  4};
        for (int k = 0; k < 32; ++k)
            for (int n = 0; n < 32; ++n) {
                int value = 64;
                if (k > 0) {
                    int j = (k * (2 * n + 1)) % 128;
                    if (j > 64) j = 128 - j;  // cos(2π − a) = cos a
                    const bool negative = j > 32;
                    if (negative) j = 64 - j;  // cos(π − a) = −cos a
                    value = negative ? -kCos[j] : kCos[j];
                }
                m32[k][n] = value;
            }
        for (int k = 0; k < 16; ++k)
            for (int n = 0; n < 16; ++n) m16[k][n] = m32[2 * k][n];
    }
};

const TransformMatrices& matrices() {
    static const TransformMatrices built;
    return built;
}

typedef std::int32_t Int8 __attribute__((vector_size(32)));

// The forward transform along columns: out[k][:] = sum over y of M[k][y] * in[y][:], rounded and
// shifted right by shift, by the standard's even and odd halves: M's even rows are symmetric about
// the middle and its odd rows antisymmetric, so each level halves the rows the rest works on, a
// third of the multiplies of the plain product for the same sums.
template <int N>
__attribute__((target_clones("arch=x86-64-v3", "default"))) void forwardColumns(const std::int32_t* in,
                                                                                std::int32_t* out, int shift) {
    constexpr int kLanes = N / 8;
    struct Row {
        Int8 v[kLanes];
    };
    Row rows[N];
    for (int y = 0; y < N; ++y)
        for (int l = 0; l < kLanes; ++l) std::memcpy(&rows[y].v[l], in + y * N + 8 * l, sizeof(Int8));
    const TransformMatrices& t = matrices();
    const auto coefficient = [&](int k, int y) { return N == 32 ? t.m32[k][y] : t.m16[k][y]; };
    const std::int32_t rounding = 1 << (shift - 1);
    const auto store = [&](int k, const Row& sum) {
        for (int l = 0; l < kLanes; ++l) {
            const Int8 r = (sum.v[l] + rounding) >> shift;
            std::memcpy(out + k * N + 8 * l, &r, sizeof r);
        }
    };
    // At each level, rows [0, size) hold the sums the even outputs need.
    for (int size = N; size > 1; size /= 2) {
        const int half = size / 2, step = N / size;
        Row odd[N / 2];
        for (int y = 0; y < half; ++y)
            for (int l = 0; l < kLanes; ++l) {
                const Int8 a = rows[y].v[l], b = rows[size - 1 - y].v[l];
                rows[y].v[l] = a + b;
                odd[y].v[l] = a - b;
            }
        for (int j = 0; j < half; ++j) {
            const int k = (2 * j + 1) * step;
            Row sum = {};
            for (int y = 0; y < half; ++y) {
                const std::int32_t c = coefficient(k, y);
                for (int l = 0; l < kLanes; ++l) sum.v[l] += c * odd[y].v[l];
            }
            store(k, sum);
        }
    }
    Row dc;
    for (int l = 0; l < kLanes; ++l) dc.v[l] = 64 * rows[0].v[l];
    store(0, dc);
}

// The inverse transform as the decoder does it, for a block whose non-zero coefficients lie in the
// rows listed in liveRows and the columns listed in liveColumns: first along columns,
// g = Mᵀ·d clamped to 16 bits, then along rows, r = g·M; each sum rounded and shifted as the
// standard's two stages are (by 7, then by 12).
template <int N>
__attribute__((target_clones("arch=x86-64-v3", "default"))) void inverseTransform(
    const std::int32_t* d, const std::uint8_t* liveRows, int liveRowCount, const std::uint8_t* liveColumns,
    int liveColumnCount, std::int32_t* residual) {
    constexpr int kLanes = N / 8;
    const TransformMatrices& t = matrices();
    alignas(64) std::int32_t g[N * N];
    for (int y = 0; y < N; ++y) {
        Int8 acc[kLanes] = {};
        for (int r = 0; r < liveRowCount; ++r) {
            const int k = liveRows[r];
            const std::int32_t c = N == 32 ? t.m32[k][y] : t.m16[k][y];
            for (int l = 0; l < kLanes; ++l) {
                Int8 f;
                std::memcpy(&f, d + k * N + 8 * l, sizeof f);
                acc[l] += c * f;
            }
        }
        for (int l = 0; l < kLanes; ++l) {
            Int8 v = (acc[l] + 64) >> 7;
            v = v < -32768 ? -32768 : v;
            v = v > 32767 ? 32767 : v;
            std::memcpy(g + y * N + 8 * l, &v, sizeof v);
        }
    }
    for (int y = 0; y < N; ++y) {
        Int8 acc[kLanes] = {};
        for (int c = 0; c < liveColumnCount; ++c) {
            const int k = liveColumns[c];
            const std::int32_t v = g[y * N + k];
            const std::int32_t* basisRow = N == 32 ? t.m32[k] : t.m16[k];
            for (int l = 0; l < kLanes; ++l) {
                Int8 f;
                std::memcpy(&f, basisRow + 8 * l, sizeof f);
                acc[l] += v * f;
            }
        }
        for (int l = 0; l < kLanes; ++l) {
            const Int8 r = (acc[l] + 2048) >> 12;
            std::memcpy(residual + y * N + 8 * l, &r, sizeof r);
        }
    }
}

template <int N>
void transpose(const std::int32_t* in, std::int32_t* out) {
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) out[x * N + y] = in[y * N + x];
}

struct Position {
    std::uint8_t x, y;
};

// The up-right diagonal scan of a square of the given side.
std::vector<Position> diagonalScan(int side) {
    std::vector<Position> order;
    order.reserve(static_cast<std::size_t>(side * side));
    for (int diagonal = 0; diagonal < 2 * side - 1; ++diagonal)
        for (int y = diagonal, x = 0; y >= 0; --y, ++x)
            if (x < side && y < side) order.push_back({static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)});
    return order;
}

// A block's coefficients in coding order: sub-blocks of 4 x 4 in diagonal order, each one's
// positions in diagonal order within it.
struct ScanOrder {
    int log2 = 0;
    std::uint16_t raster[32 * 32];  // scan position -> row-major index in the block
    Position blocks[64];  // sub-block scan index -> sub-block position
    Position inner[16];  // position in a sub-block -> its x and y there
    // The significance context of each position in a sub-block for each pattern of coded
    // neighbours (right + 2 x below), before the offsets for luma, chroma and block size.
    std::uint8_t neighbourContext[4][16];

    explicit ScanOrder(int log2Size) : log2(log2Size) {
        const int side = 1 << log2Size, blockSide = side >> 2;
        const std::vector<Position> outer = diagonalScan(blockSide), four = diagonalScan(4);
        std::copy(four.begin(), four.end(), inner);
        std::copy(outer.begin(), outer.end(), blocks);
        for (std::size_t b = 0; b < outer.size(); ++b)
            for (int i = 0; i < 16; ++i)
                raster[b * 16 + static_cast<std::size_t>(i)] =
                    static_cast<std::uint16_t>(((outer[b].y << 2) + four[static_cast<std::size_t>(i)].y) * side +
                                               (outer[b].x << 2) + four[static_cast<std::size_t>(i)].x);
        for (int pattern = 0; pattern < 4; ++pattern)
            for (int i = 0; i < 16; ++i) {
                const int xp = four[static_cast<std::size_t>(i)].x, yp = four[static_cast<std::size_t>(i)].y;
                int context = 2;
                switch (pattern) {
                case 0: context = xp + yp == 0 ? 2 : (xp + yp < 3 ? 1 : 0); break;
                case 1: context = yp == 0 ? 2 : (yp == 1 ? 1 : 0); break;
                case 2: context = xp == 0 ? 2 : (xp == 1 ? 1 : 0); break;
                default: break;
                }
                neighbourContext[pattern][i] = static_cast<std::uint8_t>(context);
            }
    }
};

const ScanOrder& scanOrder(int log2Size) {
    static const ScanOrder sixteen(4), thirtyTwo(5);
    return log2Size == 5 ? thirtyTwo : sixteen;
}

constexpr int kQuantScale[6] = {26214, 23302, 20560, 18396, 16384, 14564};
constexpr int kDequantScale[6] = {40, 45, 51, 57, 64, 72};

int chromaQp(int qp) {
    static constexpr int kTable[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
    if (qp < 30) return qp;
    if (qp > 43) return qp - 6;
    return kTable[qp - 30];
}

// ---------------------------------------------------------------------------------------------
// Intra prediction

constexpr int kAngle[35] = {0,   0,   32,  26,  21,  17, 13, 9,  5, 2, 0, -2, -5, -9, -13, -17, -21, -26,
                            -32, -26, -21, -17, -13, -9, -5, -2, 0, 2, 5, 9,  13, 17, 21,  26,  32};
constexpr int kInverseAngle[35] = {0,     0,     0,    0,    0,    0,    0,    0,    0,    0,    0,    -4096,
                                   -1638, -910,  -630, -482, -390, -315, -256, -315, -390, -482, -630, -910,
                                   -1638, -4096, 0,    0,    0,    0,    0,    0,    0,    0,    0};

constexpr int kPlanar = 0, kDc = 1, kHorizontal = 10, kVertical = 26;

// The neighbouring samples of a block of side n: left[1 + y] = p[-1][y] and top[1 + x] = p[x][-1]
// for -1 <= x, y < 2n (left[0] = top[0] = the corner).
struct References {
    int n = 0;
    std::uint8_t left[65];
    std::uint8_t top[65];
};

// Gathers and substitutes the neighbours of the block at (x0, y0), side n, of a plane of the given
// width (rows packed, a multiple of n wide) rebuilt up to it in coding units of n, in raster order:
// the units to the left, above and above-right are there, none below.
References gatherReferences(const std::uint8_t* plane, int width, int x0, int y0, int n) {
    References r;
    r.n = n;
    // The standard's order: from the lowest left sample up to the corner, then along the top.
    std::uint8_t line[129];
    bool available[129];
    const int count = 4 * n + 1;
    const bool hasLeft = x0 > 0, hasTop = y0 > 0, hasCorner = hasLeft && hasTop, hasTopRight = hasTop && x0 + n < width;
    for (int i = 0; i < 2 * n; ++i) {
        const int y = 2 * n - 1 - i;  // p[-1][y]
        available[i] = hasLeft && y < n;
        line[i] = available[i] ? plane[static_cast<std::size_t>(y0 + y) * width + x0 - 1] : 0;
    }
    available[2 * n] = hasCorner;
    line[2 * n] = hasCorner ? plane[static_cast<std::size_t>(y0 - 1) * width + x0 - 1] : 0;
    for (int x = 0; x < 2 * n; ++x) {
        const int i = 2 * n + 1 + x;
        available[i] = x < n ? hasTop : hasTopRight;
        line[i] = available[i] ? plane[static_cast<std::size_t>(y0 - 1) * width + x0 + x] : 0;
    }
    int firstAvailable = -1;
    for (int i = 0; i < count; ++i)
        if (available[i]) {
            firstAvailable = i;
            break;
        }
    if (firstAvailable < 0) {
        std::fill(line, line + count, std::uint8_t{128});
    } else {
        if (!available[0]) line[0] = line[firstAvailable];
        for (int i = 1; i < count; ++i)
            if (!available[i]) line[i] = line[i - 1];
    }
    for (int y = -1; y < 2 * n; ++y) r.left[1 + y] = line[2 * n - 1 - y];
    for (int x = -1; x < 2 * n; ++x) r.top[1 + x] = line[2 * n + 1 + x];
    return r;
}

// The [1 2 1] smoothing of the neighbours that luma blocks of 32 take for every mode but DC and the
// exact horizontal and vertical.
References smoothed(const References& r) {
    const int n = r.n;
    std::uint8_t line[129];
    for (int y = -1; y < 2 * n; ++y) line[2 * n - 1 - y] = r.left[1 + y];
    for (int x = 0; x < 2 * n; ++x) line[2 * n + 1 + x] = r.top[1 + x];
    const int count = 4 * n + 1;
    std::uint8_t filtered[129];
    filtered[0] = line[0];
    filtered[count - 1] = line[count - 1];
    for (int i = 1; i < count - 1; ++i)
        filtered[i] = static_cast<std::uint8_t>((line[i - 1] + 2 * line[i] + line[i + 1] + 2) >> 2);
    References out;
    out.n = n;
    for (int y = -1; y < 2 * n; ++y) out.left[1 + y] = filtered[2 * n - 1 - y];
    for (int x = -1; x < 2 * n; ++x) out.top[1 + x] = filtered[2 * n + 1 + x];
    return out;
}

// Whether a luma block of 32 takes the smoothed neighbours for the mode (chroma blocks and luma
// blocks of other sizes are not coded here).
bool smoothsFor(int mode) {
    if (mode == kDc) return false;
    return std::min(std::abs(mode - kVertical), std::abs(mode - kHorizontal)) > 0;
}

// Predicts a block of side n into pred (n x n, rows of n). For the horizontal modes (2 to 17) the
// block is made transposed when transposed is set (rows are then the block's columns), which is
// how they are computed; otherwise in place. With a row step of 2 only every other row is made
// (of the block as computed: columns of the horizontal modes), which is enough to weigh modes.
// Sixteen samples at a time, in 16 bits: every sum below stays under 2^15.
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
typedef std::uint16_t Words16 __attribute__((vector_size(32)));

// Through pointers, not by value: passing 32-byte vectors by value differs between AVX builds and
// the rest.
inline void widen(const std::uint8_t* from, Words16* to) {
    Bytes16 bytes;
    std::memcpy(&bytes, from, sizeof bytes);
    *to = __builtin_convertvector(bytes, Words16);
}
inline void narrow(const Words16* words, std::uint8_t* to) {
    const Bytes16 bytes = __builtin_convertvector(*words, Bytes16);
    std::memcpy(to, &bytes, sizeof bytes);
}

__attribute__((target_clones("arch=x86-64-v3", "default"))) void predict(const References& r, int mode,
                                                                         std::uint8_t* pred, bool transposed = false,
                                                                         int rowStep = 1) {
    const int n = r.n;  // 16 or 32
    const int log2 = n == 32 ? 5 : 4;
    if (mode == kPlanar) {
        const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };
        const int topRight = r.top[1 + n], bottomLeft = r.left[1 + n];
        for (int y = 0; y < n; y += rowStep)
            for (int x0 = 0; x0 < n; x0 += 16) {
                Words16 x, top;
                for (int i = 0; i < 16; ++i) x[i] = u16(x0 + i);
                widen(r.top + 1 + x0, &top);
                const Words16 sum = ((u16(n - 1) - x) * u16(r.left[1 + y]) + (x + u16(1)) * u16(topRight) +
                                     u16(n - 1 - y) * top + u16((y + 1) * bottomLeft + n)) >>
                                    u16(log2 + 1);
                narrow(&sum, pred + y * n + x0);
            }
        return;
    }
    if (mode == kDc) {
        int sum = n;
        for (int i = 0; i < n; ++i) sum += r.top[1 + i] + r.left[1 + i];
        std::memset(pred, sum >> (log2 + 1), static_cast<std::size_t>(n * n));
        return;
    }
    const bool vertical = mode >= 18;
    const int angle = kAngle[mode];
    // The main reference along the predicted direction and the side one projected onto it.
    const std::uint8_t* main = vertical ? r.top : r.left;
    const std::uint8_t* side = vertical ? r.left : r.top;
    std::uint8_t store[3 * 32 + 1];
    std::uint8_t* ref = store + n;  // ref[-n .. 2n]
    for (int x = 0; x <= n; ++x) ref[x] = main[x];
    if (angle < 0) {
        const int last = (n * angle) >> 5;
        if (last < -1)
            for (int x = last; x <= -1; ++x) ref[x] = side[(x * kInverseAngle[mode] + 128) >> 8];
    } else {
        for (int x = n + 1; x <= 2 * n; ++x) ref[x] = main[x];
    }
    std::uint8_t rows[32 * 32];
    std::uint8_t* out = vertical || transposed ? pred : rows;
    for (int y = 0; y < n; y += rowStep) {
        const int position = (y + 1) * angle;
        const int index = position >> 5, fraction = position & 31;
        std::uint8_t* row = out + y * n;
        const std::uint8_t* from = ref + index + 1;
        if (fraction == 0) {
            std::memcpy(row, from, static_cast<std::size_t>(n));
        } else {
            const std::uint16_t near = static_cast<std::uint16_t>(32 - fraction),
                                far = static_cast<std::uint16_t>(fraction);
            for (int x = 0; x < n; x += 16) {
                Words16 a, b;
                widen(from + x, &a);
                widen(from + x + 1, &b);
                const Words16 blend = (near * a + far * b + std::uint16_t{16}) >> std::uint16_t{5};
                narrow(&blend, row + x);
            }
        }
    }
    if (!vertical && !transposed)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) pred[y * n + x] = rows[x * n + y];
}

// ---------------------------------------------------------------------------------------------
// The encoder

class StillEncoder {
public:
    StillEncoder(const HevcStillPicture& picture, const HevcStillSettings& settings)
        : picture_(picture), settings_(settings), qp_(std::clamp(settings.qp, 0, 51)), contexts_(qp_) {
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? picture.width : picture.width / 2, h = p == 0 ? picture.height : picture.height / 2;
            planeWidth_[p] = w;
            recon_[p].assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        }
        modes_.assign(static_cast<std::size_t>(picture.width / 32) * static_cast<std::size_t>(picture.height / 32),
                      kDc);
    }

    HevcStillStream encode(bool keepReconstruction) {
        HevcStillStream stream;
        stream.units.push_back(nalUnit(32, videoParameterSet()));
        stream.units.push_back(nalUnit(33, sequenceParameterSet()));
        stream.units.push_back(nalUnit(34, pictureParameterSet()));
        stream.units.push_back(nalUnit(19, slice()));
        if (keepReconstruction)
            for (int p = 0; p < 3; ++p) stream.reconstruction[p] = std::move(recon_[p]);
        return stream;
    }

private:
    void profileTierLevel(BitWriter& w) const {
        w.bits(0, 2);  // profile space
        w.bit(0);  // main tier
        w.bits(1, 5);  // Main
        w.bits(0x60000000, 32);  // compatible with Main and Main 10
        w.bit(1);  // progressive
        w.bit(0);  // not interlaced
        w.bit(0);  // no packing constraint
        w.bit(1);  // frames only
        w.bits(0, 32);
        w.bits(0, 12);
        // The lowest level whose picture size holds the picture's samples and its longer side
        // (at most the square root of eight times the samples).
        struct Level {
            int code;
            long samples;
        };
        static constexpr Level kLevels[] = {{30, 36864},  {60, 122880},   {63, 245760},  {90, 552960},
                                            {93, 983040}, {120, 2228224}, {153, 8912896}};
        const long samples = static_cast<long>(picture_.width) * picture_.height;
        const long side = std::max(picture_.width, picture_.height);
        int level = 186;  // 6.2
        for (const Level& l : kLevels)
            if (samples <= l.samples && side * side <= 8 * l.samples) {
                level = l.code;
                break;
            }
        w.bits(static_cast<std::uint32_t>(level), 8);
    }

    std::vector<std::uint8_t> videoParameterSet() const {
        BitWriter w;
        w.bits(0, 4);  // id
        w.bits(3, 2);  // base layer internal and available
        w.bits(0, 6);  // one layer
        w.bits(0, 3);  // one sub-layer
        w.bit(1);  // temporal id nesting
        w.bits(0xffff, 16);
        profileTierLevel(w);
        w.bit(1);  // sub-layer ordering info
        w.ue(0);  // max decoded picture buffering - 1
        w.ue(0);  // reordered pictures
        w.ue(0);  // latency
        w.bits(0, 6);  // max layer id
        w.ue(0);  // layer sets - 1
        w.bit(0);  // no timing info
        w.bit(0);  // no extension
        w.trailingBits();
        return std::move(w.bytes());
    }

    std::vector<std::uint8_t> sequenceParameterSet() const {
        BitWriter w;
        w.bits(0, 4);  // video parameter set
        w.bits(0, 3);  // one sub-layer
        w.bit(1);  // temporal id nesting
        profileTierLevel(w);
        w.ue(0);  // id
        w.ue(1);  // 4:2:0
        w.ue(static_cast<std::uint32_t>(picture_.width));
        w.ue(static_cast<std::uint32_t>(picture_.height));
        w.bit(0);  // no conformance window
        w.ue(0);  // 8-bit luma
        w.ue(0);  // 8-bit chroma
        w.ue(4);  // picture order count lsb bits - 4
        w.bit(1);  // sub-layer ordering info
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(2);  // coding blocks of 32 ...
        w.ue(0);  // ... only
        w.ue(0);  // transform blocks from 4 ...
        w.ue(3);  // ... to 32
        w.ue(0);  // inter transform depth
        w.ue(0);  // intra transform depth: transforms as large as their coding unit
        w.bit(0);  // no scaling lists
        w.bit(0);  // no asymmetric partitions
        w.bit(0);  // no sample-adaptive offset
        w.bit(0);  // no PCM
        w.ue(0);  // no short-term reference sets
        w.bit(0);  // no long-term references
        w.bit(0);  // no temporal motion vector prediction
        w.bit(0);  // no strong intra smoothing
        w.bit(1);  // video usability information
        w.bit(0);  // aspect ratio
        w.bit(0);  // overscan
        w.bit(1);  // video signal type
        w.bits(5, 3);  // unspecified video format
        w.bit(settings_.fullRange ? 1 : 0);
        w.bit(settings_.colourDescription ? 1 : 0);
        if (settings_.colourDescription) {
            w.bits(static_cast<std::uint32_t>(settings_.colourPrimaries & 255), 8);
            w.bits(static_cast<std::uint32_t>(settings_.transferCharacteristics & 255), 8);
            w.bits(static_cast<std::uint32_t>(settings_.matrixCoefficients & 255), 8);
        }
        w.bit(0);  // chroma location
        w.bit(0);  // neutral chroma
        w.bit(0);  // field sequence
        w.bit(0);  // frame field info
        w.bit(0);  // default display window
        w.bit(0);  // timing info
        w.bit(0);  // bitstream restriction
        w.bit(0);  // no extension
        w.trailingBits();
        return std::move(w.bytes());
    }

    std::vector<std::uint8_t> pictureParameterSet() const {
        BitWriter w;
        w.ue(0);  // id
        w.ue(0);  // sequence parameter set
        w.bit(0);  // no dependent slices
        w.bit(0);  // no output flag
        w.bits(0, 3);  // no extra slice header bits
        w.bit(0);  // no sign hiding
        w.bit(0);  // no CABAC init flag
        w.ue(0);
        w.ue(0);
        w.se(0);  // initial quantiser 26
        w.bit(0);  // unconstrained intra prediction
        w.bit(0);  // no transform skip
        w.bit(0);  // no quantiser deltas
        w.se(0);  // Cb offset
        w.se(0);  // Cr offset
        w.bit(0);  // no slice chroma offsets
        w.bit(0);  // no weighted prediction
        w.bit(0);  // no weighted bi-prediction
        w.bit(0);  // no transquant bypass
        w.bit(0);  // no tiles
        w.bit(0);  // no wavefronts
        w.bit(0);  // no loop filter across slices
        w.bit(settings_.deblocking ? 0 : 1);  // deblocking control present
        if (!settings_.deblocking) {
            w.bit(0);  // no override
            w.bit(1);  // deblocking off
        }
        w.bit(0);  // no scaling list data
        w.bit(0);  // no list modification
        w.ue(0);  // parallel merge level
        w.bit(0);  // no slice header extension
        w.bit(0);  // no extension
        w.trailingBits();
        return std::move(w.bytes());
    }

    std::vector<std::uint8_t> slice() {
        BitWriter w;
        w.bit(1);  // first slice segment
        w.bit(0);  // output prior pictures
        w.ue(0);  // picture parameter set
        w.ue(2);  // intra slice
        w.se(qp_ - 26);
        w.trailingBits();  // byte alignment
        Cabac cabac(w);
        const int columns = picture_.width / 32, rows = picture_.height / 32;
        for (int cy = 0; cy < rows; ++cy)
            for (int cx = 0; cx < columns; ++cx) {
                codingUnit(cabac, cx, cy);
                cabac.terminate(cx == columns - 1 && cy == rows - 1 ? 1 : 0);
            }
        cabac.finish();
        w.trailingBits();
        return std::move(w.bytes());
    }

    // Sum of absolute differences between the source block and a prediction (rows of n).
    static int difference(const std::uint8_t* source, int stride, const std::uint8_t* pred, int n, int rowStep) {
        int sum = 0;
        for (int y = 0; y < n; y += rowStep) {
            const std::uint8_t* s = source + static_cast<std::size_t>(y) * stride;
            const std::uint8_t* p = pred + y * n;
            for (int x = 0; x < n; ++x) sum += std::abs(s[x] - p[x]);
        }
        return sum;
    }

    // Modes are weighed on every other row of the block (or column, across the horizontal modes):
    // half the work for nearly the same choices.
    static constexpr int kDecisionRowStep = 2;

    int chooseLumaMode(const References& plain, const References& smooth, int x0, int y0) const {
        const int stride = picture_.strides[0];
        const std::uint8_t* source = picture_.planes[0] + static_cast<std::size_t>(y0) * stride + x0;
        // The horizontal modes are predicted transposed and measured against the transposed source.
        std::uint8_t transposedSource[32 * 32];
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                transposedSource[x * 32 + y] = source[static_cast<std::size_t>(y) * stride + x];
        std::uint8_t pred[32 * 32];
        int best = kDc, bestCost = 1 << 30;
        const auto consider = [&](int mode) {
            const References& r = smoothsFor(mode) ? smooth : plain;
            predict(r, mode, pred, true, kDecisionRowStep);
            const bool horizontal = mode >= 2 && mode < 18;
            const int cost = horizontal ? difference(transposedSource, 32, pred, 32, kDecisionRowStep)
                                        : difference(source, stride, pred, 32, kDecisionRowStep);
            if (cost < bestCost) {
                bestCost = cost;
                best = mode;
            }
        };
        // Planar, DC and every fourth direction; then the best direction's neighbours two and one
        // steps away.
        for (const int mode : {kPlanar, kDc, 2, 6, 10, 14, 18, 22, 26, 30, 34}) consider(mode);
        if (best >= 2) {
            const int centre = best;
            for (const int step : {2, 1}) {
                const int around = best;
                for (const int mode : {around - step, around + step})
                    if (mode >= 2 && mode <= 34 && std::abs(mode - centre) <= 3) consider(mode);
            }
        }
        return best;
    }

    // Intra-mode coding: the most probable modes come from the unit to the left (the one above
    // lies in another coding tree block, which counts as DC).
    void codeLumaMode(Cabac& cabac, int mode, int cx, int cy) {
        const int left = cx > 0 ? modes_[static_cast<std::size_t>(cy) * (picture_.width / 32) + cx - 1] : kDc;
        // Left and above equal (both DC), or left planar: planar, DC, vertical. Left angular:
        // itself, DC, planar.
        int candidates[3] = {kPlanar, kDc, kVertical};
        if (left != kDc && left != kPlanar) {
            candidates[0] = left;
            candidates[1] = kDc;
            candidates[2] = kPlanar;
        }
        for (int i = 0; i < 3; ++i)
            if (candidates[i] == mode) {
                cabac.decision(contexts_.prevIntraLumaPred, 1);
                cabac.bypass(i > 0 ? 1 : 0);
                if (i > 0) cabac.bypass(i > 1 ? 1 : 0);
                return;
            }
        cabac.decision(contexts_.prevIntraLumaPred, 0);
        int remaining = mode;
        for (const int c : candidates)
            if (c < mode) --remaining;
        cabac.bypassBits(static_cast<std::uint32_t>(remaining), 5);
    }

    void codingUnit(Cabac& cabac, int cx, int cy) {
        const int x0 = cx * 32, y0 = cy * 32;
        const References lumaPlain = gatherReferences(recon_[0].data(), planeWidth_[0], x0, y0, 32);
        const References lumaSmooth = smoothed(lumaPlain);
        const int mode = chooseLumaMode(lumaPlain, lumaSmooth, x0, y0);

        cabac.decision(contexts_.partMode, 1);  // one prediction unit
        codeLumaMode(cabac, mode, cx, cy);
        modes_[static_cast<std::size_t>(cy) * (picture_.width / 32) + cx] = mode;
        cabac.decision(contexts_.intraChromaPredMode, 0);  // chroma takes the luma mode

        // Residuals: luma, then Cb and Cr, each transformed and quantised, then rebuilt as the
        // decoder will rebuild it.
        std::int16_t levels[3][32 * 32];
        bool coded[3];
        std::uint8_t pred[32 * 32];
        predict(smoothsFor(mode) ? lumaSmooth : lumaPlain, mode, pred);
        coded[0] = transformBlock(0, x0, y0, 32, pred, qp_, levels[0]);
        const int cQp = chromaQp(qp_);
        std::uint8_t chromaPred[2][16 * 16];
        for (int c = 1; c <= 2; ++c) {
            const References r = gatherReferences(recon_[c].data(), planeWidth_[c], x0 / 2, y0 / 2, 16);
            predict(r, mode, chromaPred[c - 1]);
            coded[c] = transformBlock(c, x0 / 2, y0 / 2, 16, chromaPred[c - 1], cQp, levels[c]);
        }
        cabac.decision(contexts_.cbfChroma[0], coded[1] ? 1 : 0);
        cabac.decision(contexts_.cbfChroma[0], coded[2] ? 1 : 0);
        cabac.decision(contexts_.cbfLuma[1], coded[0] ? 1 : 0);
        if (coded[0]) residual(cabac, levels[0], 5, 0);
        if (coded[1]) residual(cabac, levels[1], 4, 1);
        if (coded[2]) residual(cabac, levels[2], 4, 2);
    }

    // Transforms, quantises and rebuilds one block of a plane; false when every level is zero.
    bool transformBlock(int plane, int x0, int y0, int n, const std::uint8_t* pred, int qp, std::int16_t* levels) {
        const int log2 = n == 32 ? 5 : 4;
        const int stride = picture_.strides[plane];
        const std::uint8_t* source = picture_.planes[plane] + static_cast<std::size_t>(y0) * stride + x0;
        // The residual, transposed: the first pass transforms its rows as columns.
        alignas(64) std::int32_t residual[32 * 32];
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                residual[x * n + y] = source[static_cast<std::size_t>(y) * stride + x] - pred[y * n + x];

        // Forward: rows, then columns.
        alignas(64) std::int32_t rowsDone[32 * 32];
        alignas(64) std::int32_t coefficients[32 * 32];
        (n == 32 ? forwardColumns<32> : forwardColumns<16>)(residual, coefficients, log2 - 1);
        (n == 32 ? transpose<32> : transpose<16>)(coefficients, rowsDone);
        (n == 32 ? forwardColumns<32> : forwardColumns<16>)(rowsDone, coefficients, log2 + 6);

        // Quantisation with a third's rounding, as is usual for intra blocks. A coefficient of 8-bit
        // pictures stays within 16 bits, and its product with the scale within 32.
        const int transformShift = 15 - 8 - log2;
        const int qbits = 14 + qp / 6 + transformShift;
        const std::int32_t rounding = 171 << (qbits - 9);
        const std::int32_t scale = kQuantScale[qp % 6];
        int any = 0;
        for (int i = 0; i < n * n; ++i) {
            const std::int32_t c = std::clamp(coefficients[i], -32767, 32767);
            const std::int32_t level = ((c < 0 ? -c : c) * scale + rounding) >> qbits;
            levels[i] = static_cast<std::int16_t>(c < 0 ? -level : level);
            any |= level;
        }

        std::uint8_t* rebuilt = recon_[plane].data() + static_cast<std::size_t>(y0) * planeWidth_[plane] + x0;
        if (any == 0) {
            for (int y = 0; y < n; ++y)
                std::memcpy(rebuilt + static_cast<std::size_t>(y) * planeWidth_[plane], pred + y * n,
                            static_cast<std::size_t>(n));
            return false;
        }

        // Scaling and the inverse transform, as the decoder does them.
        const int bdShift = 8 + log2 + 10 - 15;
        const int dequant = kDequantScale[qp % 6] * 16;
        // Levels beyond limit scale past 16 bits, where the result is clamped anyway; below it the
        // product stays within 32 bits.
        const std::int32_t step = dequant << (qp / 6);
        const std::int32_t limit = ((32768 << bdShift) / step) + 1;
        alignas(64) std::int32_t scaled[32 * 32];
        std::uint8_t liveRows[32], liveColumns[32];
        int liveRowCount = 0, liveColumnCount = 0;
        std::int32_t columnHas[32] = {};
        for (int y = 0; y < n; ++y) {
            std::int32_t live = 0;
            for (int x = 0; x < n; ++x) {
                const std::int32_t level = std::clamp<std::int32_t>(levels[y * n + x], -limit, limit);
                const std::int32_t v = std::clamp((level * step + (1 << (bdShift - 1))) >> bdShift, -32768, 32767);
                scaled[y * n + x] = v;
                live |= v;
                columnHas[x] |= v;
            }
            if (live != 0) liveRows[liveRowCount++] = static_cast<std::uint8_t>(y);
        }
        for (int x = 0; x < n; ++x)
            if (columnHas[x] != 0) liveColumns[liveColumnCount++] = static_cast<std::uint8_t>(x);
        (n == 32 ? inverseTransform<32> : inverseTransform<16>)(scaled, liveRows, liveRowCount, liveColumns,
                                                                liveColumnCount, rowsDone);
        for (int y = 0; y < n; ++y) {
            std::uint8_t* out = rebuilt + static_cast<std::size_t>(y) * planeWidth_[plane];
            for (int x = 0; x < n; ++x)
                out[x] = static_cast<std::uint8_t>(std::clamp(pred[y * n + x] + rowsDone[y * n + x], 0, 255));
        }
        return true;
    }

    static int lastPrefix(int position, int* suffix, int* suffixBits) {
        static constexpr int kGroup[32] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
                                           8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
        static constexpr int kGroupStart[10] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24};
        const int prefix = kGroup[position];
        *suffix = position - kGroupStart[prefix];
        *suffixBits = prefix > 3 ? (prefix >> 1) - 1 : 0;
        return prefix;
    }

    void codeLastPrefix(Cabac& cabac, Context* contexts, int prefix, int log2, bool luma) {
        const int offset = luma ? 3 * (log2 - 2) + ((log2 - 1) >> 2) : 15;
        const int shift = luma ? (log2 + 1) >> 2 : log2 - 2;
        const int max = (log2 << 1) - 1;
        for (int i = 0; i < prefix; ++i) cabac.decision(contexts[offset + (i >> shift)], 1);
        if (prefix < max) cabac.decision(contexts[offset + (prefix >> shift)], 0);
    }

    void residual(Cabac& cabac, const std::int16_t* levels, int log2, int component) {
        const int n = 1 << log2;
        const bool luma = component == 0;
        const ScanOrder& order = scanOrder(log2);
        const int subBlocks = (n * n) >> 4;
        // The levels in coding order, and which sub-blocks hold any.
        std::int16_t scanned[32 * 32];
        bool blockCoded[64];
        int lastBlock = -1;
        for (int b = 0; b < subBlocks; ++b) {
            int any = 0;
            for (int i = 0; i < 16; ++i) {
                const std::int16_t v = levels[order.raster[b * 16 + i]];
                scanned[b * 16 + i] = v;
                any |= v;
            }
            blockCoded[b] = any != 0;
            if (any != 0) lastBlock = b;
        }
        const std::int16_t* lastLevels = scanned + lastBlock * 16;
        int lastIndex = 15;
        while (lastLevels[lastIndex] == 0) --lastIndex;
        const Position lastSub = order.blocks[lastBlock], lastIn = order.inner[lastIndex];
        const int lastX = (lastSub.x << 2) + lastIn.x, lastY = (lastSub.y << 2) + lastIn.y;
        int xSuffix, xBits, ySuffix, yBits;
        const int xPrefix = lastPrefix(lastX, &xSuffix, &xBits), yPrefix = lastPrefix(lastY, &ySuffix, &yBits);
        codeLastPrefix(cabac, contexts_.lastX, xPrefix, log2, luma);
        codeLastPrefix(cabac, contexts_.lastY, yPrefix, log2, luma);
        if (xBits > 0) cabac.bypassBits(static_cast<std::uint32_t>(xSuffix), xBits);
        if (yBits > 0) cabac.bypassBits(static_cast<std::uint32_t>(ySuffix), yBits);

        const int side = n >> 2;
        std::uint8_t codedBlocks[8][8] = {};  // [x][y]
        int greater1State = 1;
        Context* greater1 = contexts_.greater1 + (luma ? 0 : 16);
        Context* greater2 = contexts_.greater2 + (luma ? 0 : 4);
        Context* significant = contexts_.significant + (luma ? 0 : 27);
        for (int b = lastBlock; b >= 0; --b) {
            const int xs = order.blocks[b].x, ys = order.blocks[b].y;
            const int right = xs + 1 < side ? codedBlocks[xs + 1][ys] : 0;
            const int below = ys + 1 < side ? codedBlocks[xs][ys + 1] : 0;
            const std::int16_t* block = scanned + b * 16;
            bool inferDc = false;
            if (b < lastBlock && b > 0) {
                const bool any = blockCoded[b];
                cabac.decision(contexts_.codedSubBlock[std::min(right + below, 1) + (luma ? 0 : 2)], any ? 1 : 0);
                codedBlocks[xs][ys] = any ? 1 : 0;
                if (!any) continue;
                inferDc = true;
            } else {
                codedBlocks[xs][ys] = 1;
            }
            // Significance, from the last position (or the block's end) down.
            const std::uint8_t* contextOf = order.neighbourContext[right + 2 * below];
            const int offset = luma ? (b > 0 ? 24 : 21) : 12;
            int values[16];
            int count = 0;
            const int start = b == lastBlock ? lastIndex - 1 : 15;
            if (b == lastBlock) values[count++] = block[lastIndex];
            for (int i = start; i >= 0; --i) {
                const int v = block[i];
                if (i == 0 && inferDc) {
                    values[count++] = v;  // necessarily non-zero
                    break;
                }
                const int context = b == 0 && i == 0 ? 0 : contextOf[i] + offset;
                cabac.decision(significant[context], v != 0 ? 1 : 0);
                if (v != 0) {
                    values[count++] = v;
                    inferDc = false;
                }
            }
            // Greater than one, greater than two, signs, the remaining levels.
            int set = (b == 0 || !luma) ? 0 : 2;
            if (greater1State == 0) ++set;
            greater1State = 1;
            int firstGreater1 = -1;
            const int flags = std::min(count, 8);
            for (int k = 0; k < flags; ++k) {
                const int greater = std::abs(values[k]) > 1 ? 1 : 0;
                cabac.decision(greater1[set * 4 + greater1State], greater);
                if (greater) {
                    greater1State = 0;
                    if (firstGreater1 < 0) firstGreater1 = k;
                } else if (greater1State > 0 && greater1State < 3) {
                    ++greater1State;
                }
            }
            if (firstGreater1 >= 0) cabac.decision(greater2[set], std::abs(values[firstGreater1]) > 2 ? 1 : 0);
            std::uint32_t signs = 0;
            for (int k = 0; k < count; ++k) signs = (signs << 1) | (values[k] < 0 ? 1u : 0u);
            cabac.bypassBits(signs, count);
            int rice = 0;
            for (int k = 0; k < count; ++k) {
                const int level = std::abs(values[k]);
                int base = 1;
                if (k < 8) base += level > 1 ? 1 : 0;
                if (k == firstGreater1) base += level > 2 ? 1 : 0;
                const int threshold = k < 8 ? (k == firstGreater1 ? 3 : 2) : 1;
                if (base != threshold) continue;
                codeRemaining(cabac, level - base, rice);
                if (level > 3 * (1 << rice)) rice = std::min(rice + 1, 4);
            }
        }
    }

    static void codeRemaining(Cabac& cabac, int value, int rice) {
        if (value < (4 << rice)) {
            const int prefix = value >> rice;
            for (int i = 0; i < prefix; ++i) cabac.bypass(1);
            cabac.bypass(0);
            if (rice > 0) cabac.bypassBits(static_cast<std::uint32_t>(value & ((1 << rice) - 1)), rice);
            return;
        }
        for (int i = 0; i < 4; ++i) cabac.bypass(1);
        // Exp-Golomb of order rice + 1 for the rest.
        int rest = value - (4 << rice);
        int k = rice + 1;
        while (rest >= (1 << k)) {
            cabac.bypass(1);
            rest -= 1 << k;
            ++k;
        }
        cabac.bypass(0);
        cabac.bypassBits(static_cast<std::uint32_t>(rest), k);
    }

    const HevcStillPicture& picture_;
    const HevcStillSettings& settings_;
    const int qp_;
    Contexts contexts_;
    std::vector<std::uint8_t> recon_[3];
    int planeWidth_[3] = {};
    std::vector<int> modes_;
};

}  // namespace

HevcStillStream encodeHevcStill(const HevcStillPicture& picture, const HevcStillSettings& settings,
                                bool keepReconstruction) {
    if (picture.width <= 0 || picture.height <= 0 || picture.width % 32 != 0 || picture.height % 32 != 0) return {};
    for (int p = 0; p < 3; ++p)
        if (!picture.planes[p] || picture.strides[p] < (p == 0 ? picture.width : picture.width / 2)) return {};
    StillEncoder encoder(picture, settings);
    return encoder.encode(keepReconstruction);
}

}  // namespace vardel
