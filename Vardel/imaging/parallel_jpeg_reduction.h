#pragma once

// A JPEG brought to a display size by several threads at once, for the one picture someone is
// waiting for. Each thread takes a band of the output rows and decodes and resamples the source
// rows that band weighs, alone, so the bands are worked through side by side with no rows handed
// between threads. A JPEG's entropy-coded data can only be read in order, so first all threads
// read it at once to find where each row of MCUs starts (see JpegEntropyScan); each band then
// decodes only its own rows' data, through libjpeg with the coefficients handed to it. Data that
// does not decode cleanly (damaged or cut short) is left to libjpeg alone: each thread skips to
// its band, reading through the earlier rows' data without transforming it (about two thirds of
// a decode), so later bands are shorter. The bytes are those reducedHereInFourBytes() gives for
// the same file.

#include "Vardel/imaging/picture_reduction.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vardel {

// The band boundaries (first rows, then the height) for decoders of a picture height rows tall,
// each band a whole number of rowsPerStep apart, sized so that the decoders finish together when
// reading through a row before one's band costs skipShare of working through a row of it. Fewer
// bands than decoders when the picture is short; always at least one.
std::vector<int> jpegDecodeBands(int height, int rowsPerStep, int decoders, double skipShare);

// The threads a decode that someone waits for may use: the processors this process may run on
// but one, at least one and at most eight.
int awaitedDecodeThreads();

// The JPEG at path (its stored size sourceWidth × sourceHeight, no orientation to apply, three
// colour channels, not progressive) reduced to maxPixelSize by up to threads threads, decoded at
// DCT scale 1/shrink, written as four bytes a pixel into memory(width, height) in the given order.
// Returns the size; none, without calling memory, when the file is not such a JPEG or the
// reduction is not one reducedHere() takes, and none too when the decode failed or was cancelled.
std::optional<std::pair<int, int>> reducedJpegInParallel(const std::filesystem::path& path, int sourceWidth,
                                                         int sourceHeight, int maxPixelSize, int shrink,
                                                         const FourByteOrder& order,
                                                         const std::function<std::uint8_t*(int, int)>& memory,
                                                         int threads, const std::atomic<bool>* cancelled = nullptr);

}  // namespace vardel
