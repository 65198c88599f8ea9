/*
 * Checks that the row starts found in a JPEG's entropy-coded data do not depend on the number of
 * threads, and that decoding from them gives the coefficients libjpeg reads. Pictures are made
 * with libvips and saved to a temporary directory, and libjpeg then supplies the reference blocks
 * and sampling factors. A scan is first read from the file, then searched for its row starts, and
 * after that a cursor can decode any row of MCUs by itself. The second test covers files for which
 * no scan is made, data that ends early, and a cancelled search.
 */
#include "Vardel/imaging/parallel_jpeg_entropy.h"

#include "Vardel/imaging/vips_api.h"
#include "metadata/vips_startup.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace vardel {
namespace {

// Gradients under noise: long codes, many 0xFF bytes in the data, DC predictions that wander.
vips::VImage content(int width, int height, double sigma) {
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage noise =
        vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", sigma)->set("seed", 3));
    // The sine is in degrees, so over 1203 columns the first band climbs from 120 to about 167
    // before noise. The cast clips what the noise pushes outside 0 to 255, and the sRGB tag marks
    // the bands as colour for saving and for the later conversion to grey.
    return ((xy.extract_band(0) * 0.03).sin() * 80 + 120 + noise)
        .bandjoin(xy.extract_band(1) * (220.0 / height) + noise)
        .bandjoin((xy.extract_band(0) + xy.extract_band(1)) * 0.1 + noise * 0.5)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Every block's coefficients as libjpeg's own decoder reads them, per component, row by row of
// blocks.
struct Coefficients {
    std::vector<int> widthInBlocks, heightInBlocks;
    std::vector<std::vector<JCOEF>> blocks;
    // A block is 64 coefficients in a row, and blocks run left to right, then down. The position
    // must lie inside the component's own block counts, which callers check first.
    const JCOEF* block(int component, int x, int y) const {
        const auto c = static_cast<std::size_t>(component);
        const auto width = static_cast<std::size_t>(widthInBlocks[c]);
        return blocks[c].data() + 64 * (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x));
    }
};

// The sampling factors are appended to h and v, one entry per component, so both must come in
// empty.
Coefficients libjpegCoefficients(const std::string& path, std::vector<int>* h, std::vector<int>* v) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // The standard error handler ends the process on a fatal error, so this helper is for files
    // that libjpeg accepts.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // This reads the quantized coefficients of the whole picture without turning them into pixels.
    // The arrays belong to the decompressor, so they are copied out before it is finished and
    // destroyed.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    Coefficients out;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        h->push_back(component.h_samp_factor);
        v->push_back(component.v_samp_factor);
        // These counts cover the real picture and leave out blocks that merely fill up the last
        // MCU.
        const int width = static_cast<int>(component.width_in_blocks);
        const int height = static_cast<int>(component.height_in_blocks);
        out.widthInBlocks.push_back(width);
        out.heightInBlocks.push_back(height);
        std::vector<JCOEF> blocks(64 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) {
            // One row of blocks is asked for at a time, read-only. The pointer is good only until
            // the next access, so the row is copied at once.
            JBLOCKARRAY row = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c],
                                                               static_cast<JDIMENSION>(y), 1, FALSE);
            for (int x = 0; x < width; ++x)
                std::copy(row[0][x], row[0][x] + 64, blocks.data() + 64 * (static_cast<std::size_t>(y) * width + x));
        }
        out.blocks.push_back(std::move(blocks));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return out;
}

TEST(JpegEntropyScan, RowStartsFoundInParallelDecodeLibjpegsCoefficients) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    struct Case {
        std::string name;
        vips::VImage picture;
        int quality;
        bool halfChroma;
    };
    // Odd sizes, so that the last MCUs of each row and column hold padding blocks.
    const Case cases[] = {{"full-chroma.jpg", content(1203, 905, 25), 92, false},
                          {"half-chroma.jpg", content(1203, 905, 25), 85, true},
                          {"heavy-noise.jpg", content(701, 1301, 60), 98, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.filePath(QString::fromStdString(c.name)).toStdString();
        // The save call frees its options, so each picture needs a new set.
        auto* options = vips::VImage::option()->set("Q", c.quality);
        if (c.halfChroma) options->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON);
        c.picture.jpegsave(path.c_str(), options);
        std::vector<int> h, v;
        const Coefficients want = libjpegCoefficients(path, &h, &v);

        auto inOrder = JpegEntropyScan::read(path);
        ASSERT_TRUE(inOrder.has_value());
        // The search on one thread is the reference for the row starts found on several.
        ASSERT_TRUE(inOrder->findRowStarts(1));
        for (const int threads : {2, 3, 7, 8}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            // A fresh scan for each thread count, so that starts found earlier cannot stand in for
            // a search that fails to find them.
            auto scan = JpegEntropyScan::read(path);
            ASSERT_TRUE(scan.has_value());
            ASSERT_TRUE(scan->findRowStarts(threads));
            EXPECT_EQ(scan->rowStarts(), inOrder->rowStarts());

            // Every row decoded from its own start gives libjpeg's coefficients, block for block.
            std::vector<JCOEF> mcu(64 * static_cast<std::size_t>(scan->blocksInMcu()));
            std::vector<JCOEF*> blocks;
            for (int b = 0; b < scan->blocksInMcu(); ++b) blocks.push_back(mcu.data() + 64 * b);
            int mismatches = 0;
            for (int row = 0; row < scan->mcuRows(); ++row) {
                JpegEntropyScan::Cursor cursor(*scan, row);
                for (int column = 0; column < scan->mcusPerRow(); ++column) {
                    // Cleared for each MCU, so that values left from the one before cannot be
                    // mistaken for decoded ones.
                    std::fill(mcu.begin(), mcu.end(), 0);
                    ASSERT_TRUE(cursor.decode(blocks.data())) << "row " << row << ", MCU " << column;
                    // Counts blocks in the order an MCU stores them: component by component, and
                    // row by row within each. With 2x2 luma and single chroma blocks, 0 to 3 are
                    // luma, 4 and 5 chroma.
                    int b = 0;
                    for (int component = 0; component < static_cast<int>(h.size()); ++component) {
                        const auto c = static_cast<std::size_t>(component);
                        const int ch = h[c], cv = v[c];
                        for (int by = 0; by < cv; ++by) {
                            for (int bx = 0; bx < ch; ++bx, ++b) {
                                const int x = column * ch + bx, y = row * cv + by;
                                // Padding blocks have no counterpart in the reference. In MCU 75
                                // with two luma blocks across, the second has x = 151, just past
                                // the last real block 150. The block counter still advances.
                                if (x >= want.widthInBlocks[c] || y >= want.heightInBlocks[c]) continue;
                                const JCOEF* got = blocks[static_cast<std::size_t>(b)];
                                if (!std::equal(got, got + 64, want.block(component, x, y))) ++mismatches;
                            }
                        }
                    }
                }
                if (row + 1 < scan->mcuRows()) {
                    // After its last MCU a row must end exactly where the next one was found to
                    // start, so a start that is off is caught even if the coefficients match.
                    EXPECT_EQ(cursor.position(), scan->rowStarts()[static_cast<std::size_t>(row) + 1]);
                }
            }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

TEST(JpegEntropyScan, LeavesWhatItCannotReadCleanlyToLibjpeg) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    const vips::VImage picture = content(640, 480, 20);
    const auto path = [&](const char* name) { return dir.filePath(name).toStdString(); };
    picture.jpegsave(path("plain.jpg").c_str());
    picture.jpegsave(path("progressive.jpg").c_str(), vips::VImage::option()->set("interlace", true));
    picture.jpegsave(path("restarts.jpg").c_str(), vips::VImage::option()->set("restart_interval", 4));
    picture.colourspace(VIPS_INTERPRETATION_B_W).jpegsave(path("grey.jpg").c_str());
    picture.pngsave(path("picture.png").c_str());
    // In turn: several scans, restart markers, a single component, another format, and a file that
    // was never written.
    for (const char* name : {"progressive.jpg", "restarts.jpg", "grey.jpg", "picture.png", "missing.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(JpegEntropyScan::read(path(name)).has_value());
    }

    // Data that ends before the picture's last MCU: refused in any banding.
    std::ifstream in(path("plain.jpg"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. Two thirds of the bytes keep the header whole: the read succeeds and the lack of
    // data shows only in the search.
    std::ofstream(path("cut.jpg"), std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    auto plain = JpegEntropyScan::read(path("plain.jpg"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->findRowStarts(3));
    for (const int threads : {1, 3}) {
        auto cut = JpegEntropyScan::read(path("cut.jpg"));
        ASSERT_TRUE(cut.has_value());
        EXPECT_FALSE(cut->findRowStarts(threads)) << threads << " threads";
    }

    // Cancelled: no row starts.
    const std::atomic<bool> cancelled{true};
    // The scan already holds row starts from the successful search above, so the empty list that
    // follows shows that a cancelled search drops earlier results too.
    EXPECT_FALSE(plain->findRowStarts(3, &cancelled));
    EXPECT_TRUE(plain->rowStarts().empty());
}

}  // namespace
}  // namespace vardel
