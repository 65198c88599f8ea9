#include "LocalWorker/model-core/image_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// clang-format off
#include <cstdio>   // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

namespace lumagen {

namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// PNG and JPEG both describe a side in at most 31 bits.
constexpr std::int64_t kMaxEncodedSide = 0x7fffffff;

// Alpha layouts as image decoders report them.
constexpr int kAlphaNone = 0;
constexpr int kAlphaLast = 3;

std::string fileNameOf(const std::filesystem::path& file) { return file.filename().string(); }

ImageOutput::ImageError cannotDecode(const std::filesystem::path& file) {
  return ImageOutput::ImageError("cannot decode " + fileNameOf(file));
}

ImageOutput::ImageError layoutRefused(const std::filesystem::path& file, int bits, int bitsPerPixel,
                                      int alphaInfo) {
  return ImageOutput::ImageError(fileNameOf(file) + ": expected 8-bit RGB without alpha, got " +
                                 std::to_string(bits) + "-bit, " + std::to_string(bitsPerPixel) +
                                 " bpp, alpha " + std::to_string(alphaInfo));
}

void checkPixelBound(const std::filesystem::path& file, std::uint64_t width, std::uint64_t height) {
  const auto limit = static_cast<std::uint64_t>(ImageOutput::maxDecodedPixels);
  // Each side is below 2^32, so the product cannot overflow 64 bits.
  if (width * height > limit) {
    throw ImageOutput::ImageError(fileNameOf(file) + ": " + std::to_string(width) + " x " +
                                  std::to_string(height) + " pixels exceed the limit of " +
                                  std::to_string(limit) + " pixels");
  }
}

struct CheckedPixels {
  std::int64_t width;
  std::int64_t height;
  const std::uint8_t* data;
};

CheckedPixels checkedPixels(const ImageOutput::PixelArray& pixels) {
  const auto& shape = pixels.shape;
  if (shape.size() != 3 || shape[2] != 3 || pixels.elementType != "uint8") {
    std::string text = "PNG needs [H, W, 3] uint8 pixels, got " + pixels.elementType + " [";
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (i > 0) text += ", ";
      text += std::to_string(shape[i]);
    }
    throw ImageOutput::ImageError(text + "]");
  }
  const std::int64_t height = shape[0];
  const std::int64_t width = shape[1];
  std::int64_t count = 0;
  if (height < 1 || width < 1 || height > kMaxEncodedSide || width > kMaxEncodedSide ||
      __builtin_mul_overflow(height, width, &count) || __builtin_mul_overflow(count, 3, &count) ||
      static_cast<std::uint64_t>(count) != pixels.bytes.size()) {
    throw ImageOutput::ImageError("cannot create an image from the pixels");
  }
  return {width, height, pixels.bytes.data()};
}

// ---- libpng: the functions that hold a setjmp point keep no objects with destructors.

void pngAppend(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void pngFlush(png_structp) {}

void pngQuietWarning(png_structp, png_const_charp) {}

// Errors return to the jump point of the calling helper without printing anything: standard error
// belongs to the worker's own lines.
[[noreturn]] void pngQuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool encodePNGRows(png_structp png, png_infop info, const CheckedPixels& pixels, png_bytep* rows,
                   std::vector<std::uint8_t>* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, pngAppend, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pixels.width), static_cast<png_uint_32>(pixels.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

struct PNGWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PNGWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

struct PNGReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PNGReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PNGReadState {
  bool severalFrames = false;
};

// Unknown chunks: an animation control chunk announcing more than one frame makes the file hold
// several images; everything else unknown is skipped.
int pngUserChunk(png_structp png, png_unknown_chunkp chunk) {
  auto* state = static_cast<PNGReadState*>(png_get_user_chunk_ptr(png));
  if (std::memcmp(chunk->name, "acTL", 4) == 0 && chunk->size >= 4) {
    const png_uint_32 frames = png_get_uint_32(chunk->data);
    if (frames > 1) state->severalFrames = true;
  }
  return 1;
}

bool readPNGHeader(png_structp png, png_infop info, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  return true;
}

// Rows are read one at a time into the output; an interlaced image passes over every row once per
// pass, libpng combining each pass into what the row already holds.
bool readPNGPixels(png_structp png, png_infop info, std::uint8_t* out, png_uint_32 width, png_uint_32 height,
                   int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 3) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out + static_cast<std::size_t>(y) * width * 3, nullptr);
  }
  return true;
}

struct FileCloser {
  std::FILE* file = nullptr;
  ~FileCloser() {
    if (file) std::fclose(file);
  }
};

ImageOutput::RGBImage readPNG(const std::filesystem::path& path, std::FILE* file, const ImageOutput::ReadLimits& limits) {
  PNGReader reader;
  PNGReadState state;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngQuietError, pngQuietWarning);
  if (!reader.png) throw cannotDecode(path);
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) throw cannotDecode(path);

  // Sides are bounded by the pixel count below, which is checked before any image data is inflated;
  // ancillary chunks are never inflated at all.
  png_set_user_limits(reader.png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(reader.png, 8 * 1024 * 1024);
  png_set_chunk_cache_max(reader.png, 1000);
  static const png_byte ignored[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT\0";
  png_set_keep_unknown_chunks(reader.png, PNG_HANDLE_CHUNK_NEVER, ignored, 6);
  png_set_read_user_chunk_fn(reader.png, &state, pngUserChunk);

  if (!readPNGHeader(reader.png, reader.info, file)) throw cannotDecode(path);
  if (state.severalFrames) throw cannotDecode(path);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colorType = 0;
  int interlace = 0;
  png_get_IHDR(reader.png, reader.info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
  checkPixelBound(path, width, height);
  if (limits.checkSize) limits.checkSize(width, height);

  // The layout the decoder delivers: palettes expand to 8-bit RGB, transparency becomes an alpha
  // channel, other depths stay as stored.
  const bool transparency = png_get_valid(reader.png, reader.info, PNG_INFO_tRNS) != 0;
  const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
  const bool colour = (colorType & PNG_COLOR_MASK_COLOR) != 0;
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || transparency;
  const int bits = palette || (transparency && depth < 8) ? 8 : depth;
  const int channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  if (bits != 8 || !colour || alpha) {
    throw layoutRefused(path, bits, bits * channels, alpha ? kAlphaLast : kAlphaNone);
  }

  if (palette) png_set_palette_to_rgb(reader.png);
  const int passes = png_set_interlace_handling(reader.png);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 3);
  if (!readPNGPixels(reader.png, reader.info, bytes.data(), width, height, passes)) throw cannotDecode(path);
  return ImageOutput::RGBImage(width, height, std::move(bytes));
}

// ---- libjpeg: errors leave through longjmp into the function that set the jump point.

struct JPEGError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JPEGError*>(cinfo->err)->jump, 1); }

void jpegQuietMessage(j_common_ptr) {}

// A progressive file with an absurd number of scans costs time without bound; such files are refused.
void jpegScanLimit(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > 1000) {
    jpegErrorExit(cinfo);
  }
}

struct JPEGHeader {
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
  int components = 0;
};

// jpeg_create_decompress reports failures through error_exit too.
bool createDecompress(jpeg_decompress_struct* cinfo, JPEGError* error) {
  if (setjmp(error->jump)) return false;
  jpeg_create_decompress(cinfo);
  return true;
}

bool readJPEGHeader(jpeg_decompress_struct* cinfo, JPEGError* error, std::FILE* file, JPEGHeader* header) {
  if (setjmp(error->jump)) return false;
  jpeg_stdio_src(cinfo, file);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  header->width = cinfo->image_width;
  header->height = cinfo->image_height;
  header->colorSpace = cinfo->jpeg_color_space;
  header->components = cinfo->num_components;
  return true;
}

bool readJPEGPixels(jpeg_decompress_struct* cinfo, JPEGError* error, std::uint8_t* out) {
  if (setjmp(error->jump)) return false;
  cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 3) return false;
  const std::size_t stride = static_cast<std::size_t>(cinfo->output_width) * 3;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(cinfo->output_scanline) * stride;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  return true;
}

ImageOutput::RGBImage readJPEG(const std::filesystem::path& path, std::FILE* file, const ImageOutput::ReadLimits& limits) {
  jpeg_decompress_struct cinfo{};
  JPEGError error{};
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegErrorExit;
  error.manager.output_message = jpegQuietMessage;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpegScanLimit;

  struct Destroyer {
    jpeg_decompress_struct* cinfo;
    bool created = false;
    ~Destroyer() {
      if (created) jpeg_destroy_decompress(cinfo);
    }
  } destroyer{&cinfo};
  if (!createDecompress(&cinfo, &error)) throw cannotDecode(path);
  destroyer.created = true;
  cinfo.progress = &progress;

  JPEGHeader header;
  if (!readJPEGHeader(&cinfo, &error, file, &header)) throw cannotDecode(path);
  checkPixelBound(path, header.width, header.height);
  if (limits.checkSize) limits.checkSize(header.width, header.height);
  if (header.colorSpace == JCS_GRAYSCALE) throw layoutRefused(path, 8, 8, kAlphaNone);
  if (header.colorSpace == JCS_CMYK || header.colorSpace == JCS_YCCK || header.components != 3) {
    throw layoutRefused(path, 8, 8 * header.components, kAlphaNone);
  }

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(header.width) * header.height * 3);
  if (!readJPEGPixels(&cinfo, &error, bytes.data())) throw cannotDecode(path);
  return ImageOutput::RGBImage(header.width, header.height, std::move(bytes));
}

struct JPEGCompressor {
  jpeg_compress_struct cinfo{};
  JPEGError error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool created = false;
  ~JPEGCompressor() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool encodeJPEGRows(JPEGCompressor* c, const std::uint8_t* rgb, std::int64_t width, std::int64_t height) {
  if (setjmp(c->error.jump)) return false;
  jpeg_create_compress(&c->cinfo);
  c->created = true;
  jpeg_mem_dest(&c->cinfo, &c->buffer, &c->size);
  c->cinfo.image_width = static_cast<JDIMENSION>(width);
  c->cinfo.image_height = static_cast<JDIMENSION>(height);
  c->cinfo.input_components = 3;
  c->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c->cinfo);
  jpeg_set_quality(&c->cinfo, 70, TRUE);
  jpeg_start_compress(&c->cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (c->cinfo.next_scanline < c->cinfo.image_height) {
    auto row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(c->cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&c->cinfo, &row, 1);
  }
  jpeg_finish_compress(&c->cinfo);
  return true;
}

// Area-averaging weights for shrinking `from` samples to `to` samples: output i covers the source
// interval [i * from / to, (i + 1) * from / to).
struct Tap {
  std::int64_t index;
  double weight;
};

std::vector<std::vector<Tap>> shrinkTaps(std::int64_t from, std::int64_t to) {
  std::vector<std::vector<Tap>> taps(static_cast<std::size_t>(to));
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  for (std::int64_t i = 0; i < to; ++i) {
    const double begin = static_cast<double>(i) * ratio;
    const double end = std::min(static_cast<double>(i + 1) * ratio, static_cast<double>(from));
    auto first = static_cast<std::int64_t>(std::floor(begin));
    const auto last = std::min(from - 1, static_cast<std::int64_t>(std::ceil(end)) - 1);
    double total = 0;
    for (std::int64_t s = first; s <= last; ++s) {
      const double w = std::min(end, static_cast<double>(s + 1)) - std::max(begin, static_cast<double>(s));
      if (w > 0) {
        taps[i].push_back({s, w});
        total += w;
      }
    }
    if (taps[i].empty()) {
      taps[i].push_back({std::min(first, from - 1), 1.0});
      total = 1.0;
    }
    for (auto& tap : taps[i]) tap.weight /= total;
  }
  return taps;
}

std::vector<std::uint8_t> shrink(const CheckedPixels& source, const ImageOutput::Size& size) {
  const auto columns = shrinkTaps(source.width, size.width);
  const auto rows = shrinkTaps(source.height, size.height);
  // Horizontal pass over every source row, then the vertical pass.
  std::vector<float> narrow(static_cast<std::size_t>(source.height * size.width * 3));
  for (std::int64_t y = 0; y < source.height; ++y) {
    const std::uint8_t* in = source.data + y * source.width * 3;
    float* out = narrow.data() + y * size.width * 3;
    for (std::int64_t x = 0; x < size.width; ++x) {
      double sum[3] = {0, 0, 0};
      for (const auto& tap : columns[x]) {
        for (int c = 0; c < 3; ++c) sum[c] += tap.weight * in[tap.index * 3 + c];
      }
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<float>(sum[c]);
    }
  }
  std::vector<std::uint8_t> result(static_cast<std::size_t>(size.width * size.height * 3));
  for (std::int64_t y = 0; y < size.height; ++y) {
    for (std::int64_t i = 0; i < size.width * 3; ++i) {
      double sum = 0;
      for (const auto& tap : rows[y]) sum += tap.weight * narrow[tap.index * size.width * 3 + i];
      result[y * size.width * 3 + i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
  return result;
}

[[noreturn]] void throwSystemError(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

// ---- RGBImage

ImageOutput::RGBImage::RGBImage(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes)
    : width_(width), height_(height), bytes_(std::move(bytes)) {
  std::int64_t count = 0;
  if (width < 0 || height < 0 || __builtin_mul_overflow(width, height, &count) ||
      __builtin_mul_overflow(count, 3, &count) || static_cast<std::uint64_t>(count) != bytes_.size()) {
    std::fprintf(stderr, "RGBImage: %lld x %lld pixels do not match %zu bytes\n", static_cast<long long>(width),
                 static_cast<long long>(height), bytes_.size());
    std::abort();
  }
}

ImageOutput::PixelArray ImageOutput::PixelArray::of(const RGBImage& image) {
  return {"uint8", {image.height(), image.width(), 3}, image.bytes()};
}

// ---- encoding

std::vector<std::uint8_t> ImageOutput::pngData(const PixelArray& pixels) {
  const CheckedPixels checked = checkedPixels(pixels);
  std::vector<png_bytep> rows(static_cast<std::size_t>(checked.height));
  for (std::int64_t y = 0; y < checked.height; ++y) {
    rows[y] = const_cast<png_bytep>(checked.data + y * checked.width * 3);
  }
  PNGWriter writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngQuietError, pngQuietWarning);
  if (writer.png) writer.info = png_create_info_struct(writer.png);
  if (!writer.png || !writer.info) throw ImageError("cannot create a PNG encoder");
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(checked.width * checked.height) + 1024);
  if (!encodePNGRows(writer.png, writer.info, checked, rows.data(), &out)) throw ImageError("PNG encoding failed");
  return out;
}

std::vector<std::uint8_t> ImageOutput::pngData(const RGBImage& image) { return pngData(PixelArray::of(image)); }

void ImageOutput::writePNG(const PixelArray& pixels, const std::filesystem::path& file) {
  const std::vector<std::uint8_t> bytes = pngData(pixels);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throwSystemError("cannot create", file);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throwSystemError("cannot write", file);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throwSystemError("cannot close", file);
}

ImageOutput::Size ImageOutput::previewSize(std::int64_t width, std::int64_t height, std::int64_t maxPixelSize) {
  const std::int64_t largest = std::max(width, height);
  if (largest <= 0) return {1, 1};
  const double scale = std::min(static_cast<double>(maxPixelSize) / static_cast<double>(largest), 1.0);
  const auto side = [scale](std::int64_t length) {
    return std::max<std::int64_t>(1, std::llround(static_cast<double>(length) * scale));
  };
  return {side(width), side(height)};
}

std::vector<std::uint8_t> ImageOutput::jpegPreview(const PixelArray& pixels, std::int64_t maxPixelSize) {
  const CheckedPixels checked = checkedPixels(pixels);
  const Size size = previewSize(checked.width, checked.height, maxPixelSize);
  std::vector<std::uint8_t> scaled;
  const std::uint8_t* rgb = checked.data;
  if (size.width != checked.width || size.height != checked.height) {
    scaled = shrink(checked, size);
    rgb = scaled.data();
  }
  JPEGCompressor compressor;
  compressor.cinfo.err = jpeg_std_error(&compressor.error.manager);
  compressor.error.manager.error_exit = jpegErrorExit;
  compressor.error.manager.output_message = jpegQuietMessage;
  if (!encodeJPEGRows(&compressor, rgb, size.width, size.height)) {
    throw ImageError(compressor.created ? "JPEG encoding failed" : "cannot create a JPEG encoder");
  }
  return std::vector<std::uint8_t>(compressor.buffer, compressor.buffer + compressor.size);
}

std::vector<std::uint8_t> ImageOutput::jpegPreview(const RGBImage& image, std::int64_t maxPixelSize) {
  return jpegPreview(PixelArray::of(image), maxPixelSize);
}

// ---- reading

ImageOutput::RGBImage ImageOutput::readRGBPNG(const std::filesystem::path& path) { return readRGBPNG(path, {}); }

ImageOutput::RGBImage ImageOutput::readRGBPNG(const std::filesystem::path& path, const ReadLimits& limits) {
  FileCloser closer;
  closer.file = std::fopen(path.c_str(), "rbe");
  if (!closer.file) throw cannotDecode(path);
  struct stat status {};
  if (::fstat(::fileno(closer.file), &status) != 0 || !S_ISREG(status.st_mode)) throw cannotDecode(path);
  if (status.st_size > limits.maxFileBytes) {
    throw ImageError(fileNameOf(path) + ": " + std::to_string(status.st_size) + " bytes exceed the limit of " +
                     std::to_string(limits.maxFileBytes) + " bytes");
  }

  std::uint8_t magic[8] = {};
  const std::size_t got = std::fread(magic, 1, sizeof magic, closer.file);
  if (std::fseek(closer.file, 0, SEEK_SET) != 0) throw cannotDecode(path);
  if (got == sizeof magic && std::equal(kPNGSignature.begin(), kPNGSignature.end(), magic)) {
    return readPNG(path, closer.file, limits);
  }
  if (got >= 3 && magic[0] == 0xff && magic[1] == 0xd8 && magic[2] == 0xff) return readJPEG(path, closer.file, limits);
  throw cannotDecode(path);
}

// ---- PNG facts

ImageOutput::PNGInfo ImageOutput::PNGInfo::contentsOf(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwSystemError("cannot open", file);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throwSystemError("cannot read", file);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);

  if (bytes.size() < 33 || !std::equal(kPNGSignature.begin(), kPNGSignature.end(), bytes.begin()) ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    throw ImageError(fileNameOf(file) + " is not a PNG");
  }
  const auto be32 = [&bytes](std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
  };
  PNGInfo info;
  info.width = be32(16);
  info.height = be32(20);
  info.bitDepth = bytes[24];
  info.colorType = bytes[25];
  info.bytes = static_cast<std::int64_t>(bytes.size());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static const char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    info.sha256 += hex[digest[i] >> 4];
    info.sha256 += hex[digest[i] & 0x0f];
  }
  return info;
}

void to_json(nlohmann::json& json, const ImageOutput::PNGInfo& info) {
  json = nlohmann::json{{"width", info.width},   {"height", info.height}, {"bitDepth", info.bitDepth},
                        {"colorType", info.colorType}, {"bytes", info.bytes},   {"sha256", info.sha256}};
}

void from_json(const nlohmann::json& json, ImageOutput::PNGInfo& info) {
  info.width = json.at("width").get<std::int64_t>();
  info.height = json.at("height").get<std::int64_t>();
  info.bitDepth = json.at("bitDepth").get<int>();
  info.colorType = json.at("colorType").get<int>();
  info.bytes = json.at("bytes").get<std::int64_t>();
  info.sha256 = json.at("sha256").get<std::string>();
}

}  // namespace lumagen
