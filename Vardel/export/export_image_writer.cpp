#include "Vardel/export/export_image_writer.h"

#include "Vardel/export/png_text_chunks.h"
#include "Vardel/imaging/vips_api.h"
#include "Vardel/support/image_signature.h"
#include "Vardel/support/thread_handover.h"
#include "metadata/vips_startup.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vardel {

const char* ImageExportFailure::what() const noexcept {
    switch (error_) {
    case ImageExportError::unreadable: return "unreadable";
    case ImageExportError::unencodable: return "unencodable";
    case ImageExportError::tooLarge: return "too large";
    }
    return "export failure";
}

namespace ExportImageWriter {
namespace {

using vips::VImage;

[[noreturn]] void fail(ImageExportError e) { throw ImageExportFailure(e); }

// The XMP toolkit under exiv2 is initialised once, with a lock for its shared state; libvips is
// told once how the copies use it.
std::mutex xmpMutex;
void xmpLock(void* mutex, bool lock) {
    auto* m = static_cast<std::mutex*>(mutex);
    if (lock) m->lock();
    else m->unlock();
}
void initialiseLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libvips started with the program's settings (or its start awaited), never by a first
        // operation on this thread.
        provenix::startVips();
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(xmpLock, &xmpMutex);
        // Every copy opens another file, so libvips' operation cache never answers one: it would
        // only take its lock for every operation built (the thumbnails switch it off for the same
        // reason) and keep the last pipelines with their source buffers alive.
        vips_cache_set_max(0);
    });
}

// A regular file opened for reading, or -1. A named pipe or a device in place of an image is
// refused without waiting for a writer (O_NONBLOCK; it changes nothing for a regular file).
int openRegularFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<QByteArray> readWholeFile(const std::filesystem::path& path) {
    const int fd = openRegularFile(path);
    if (fd < 0) return std::nullopt;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    // Bytes that announce no picture format are not read at all: a 2 GB file of zeros named .jpg
    // would otherwise be read into memory whole before any decoder refused it.
    if (imageSignatureOfDescriptor(fd) == ImageSignature::none) return std::nullopt;
    QByteArray bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(qsizetype(st.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(chunk, qsizetype(n));
    }
}

bool isAvifBrand(const char* p, std::size_t n) {
    if (n < 12 || std::memcmp(p + 4, "ftyp", 4) != 0) return false;
    return std::memcmp(p + 8, "avif", 4) == 0 || std::memcmp(p + 8, "avis", 4) == 0;
}

ExportImageType typeOfLoader(const char* loader, const char* head, std::size_t n) {
    if (!loader) return ExportImageType::other;
    const QString name = QString::fromLatin1(loader).toLower();
    if (name.contains(QLatin1String("jpeg"))) return ExportImageType::jpeg;
    if (name.contains(QLatin1String("png"))) return ExportImageType::png;
    if (name.contains(QLatin1String("tiff"))) return ExportImageType::tiff;
    if (name.contains(QLatin1String("heif"))) return isAvifBrand(head, n) ? ExportImageType::other : ExportImageType::heic;
    return ExportImageType::other;
}

std::optional<ExportImageType> typeOfExtension(const QString& extension) {
    const QString e = extension.toLower();
    if (e == QLatin1String("png")) return ExportImageType::png;
    if (e == QLatin1String("jpg") || e == QLatin1String("jpeg") || e == QLatin1String("jpe")) return ExportImageType::jpeg;
    if (e == QLatin1String("heic") || e == QLatin1String("heif")) return ExportImageType::heic;
    if (e == QLatin1String("tif") || e == QLatin1String("tiff")) return ExportImageType::tiff;
    if (e.isEmpty()) return std::nullopt;
    return ExportImageType::other;
}

QString extensionOf(const std::filesystem::path& p) {
    const std::string e = p.extension().string();
    return e.size() > 1 ? QString::fromStdString(e.substr(1)) : QString();
}

QString preferredExtension(ExportImageType t) {
    switch (t) {
    case ExportImageType::jpeg: return QStringLiteral("jpg");
    case ExportImageType::heic: return QStringLiteral("heic");
    case ExportImageType::tiff: return QStringLiteral("tiff");
    default: return QStringLiteral("png");
    }
}

// 8-bit sRGB with 3 bands, or 4 with alpha.
VImage toSRGB8(VImage img) {
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR)
        img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    if (img.bands() > 4) img = img.extract_band(0, VImage::option()->set("n", 4));
    return img;
}

// 16-bit sRGB with 3 bands, or 4 with alpha: the copy of a 16-bit source in a format that holds 16
// bits. A source with a colour profile is converted through it, as the 8-bit road does.
VImage toSRGB16(VImage img) {
    if (img.get_typeof(VIPS_META_ICC_NAME) != 0) {
        try {
            img = img.icc_transform("srgb", VImage::option()->set("embedded", true)->set("depth", 16));
        } catch (const vips::VError&) {
            // A damaged profile: the pixels as they are, like the 8-bit road's thumbnail does.
            vips_error_clear();
        }
    }
    if (img.interpretation() != VIPS_INTERPRETATION_RGB16 || img.format() != VIPS_FORMAT_USHORT)
        img = img.colourspace(VIPS_INTERPRETATION_RGB16);
    if (img.format() != VIPS_FORMAT_USHORT) img = img.cast(VIPS_FORMAT_USHORT);
    if (img.bands() > 4) img = img.extract_band(0, VImage::option()->set("n", 4));
    return img;
}

bool isDeep(const VImage& img) { return img.format() == VIPS_FORMAT_USHORT; }
// The largest sample value of the image's format: 65535 for 16 bits, else 255.
double sampleMax(const VImage& img) { return isDeep(img) ? 65535.0 : 255.0; }

// A copy with no metadata fields: only the pixels travel on.
VImage bare(const VImage& img) {
    std::size_t size = 0;
    void* data = img.write_to_memory(&size);
    VImage out = VImage::new_from_memory_steal(data, size, img.width(), img.height(), img.bands(), img.format());
    return out.copy(VImage::option()->set("interpretation", isDeep(img) ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB));
}

struct Header {
    VImage image;
    ExportPixelSize size;
    ExportImageType type;  // as the loader that read it says
};

// The header of an image as its loader read it: upright size and type.
std::optional<Header> headerOf(VImage img, const char* loader, const char* head, std::size_t n) {
    const int w = img.width(), h = img.height();
    if (w <= 0 || h <= 0) return std::nullopt;
    int orientation = 1;
    if (img.get_typeof(VIPS_META_ORIENTATION) == G_TYPE_INT) orientation = img.get_int(VIPS_META_ORIENTATION);
    const bool quarter = orientation >= 5 && orientation <= 8;
    return Header{img, quarter ? ExportPixelSize{double(h), double(w)} : ExportPixelSize{double(w), double(h)},
                  typeOfLoader(loader, head, n)};
}

std::optional<Header> header(const QByteArray& bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    const char* loader = vips_foreign_find_load_buffer(bytes.constData(), std::size_t(bytes.size()));
    if (!loader) {
        vips_error_clear();
        return std::nullopt;
    }
    try {
        VImage img = VImage::new_from_buffer(bytes.constData(), std::size_t(bytes.size()), "",
                                             VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        return headerOf(img, loader, bytes.constData(), std::size_t(bytes.size()));
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// The header of an open file: the loader reads only the bytes it needs, through a duplicate of the
// descriptor that shares its file offset (callers read the file afterwards at offsets of their own).
std::optional<Header> header(int descriptor) {
    char head[16] = {};
    const ssize_t n = ::pread(descriptor, head, sizeof head, 0);
    if (n <= 0) return std::nullopt;
    // Asked for any loader, libvips tries each, and one reads a file of zeros to its end.
    if (imageSignature(std::string_view(head, std::size_t(n))) == ImageSignature::none) return std::nullopt;
    try {
        VImage img = VImage::new_from_source(vips::VSource::new_from_descriptor(descriptor), "",
                                             VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        const char* loader = nullptr;
        if (vips_image_get_string(img.get_image(), VIPS_META_LOADER, &loader) != 0 || !loader) {
            vips_error_clear();
            return std::nullopt;
        }
        return headerOf(img, loader, head, std::size_t(n));
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// The first frame upright, its longer side at most n; decoded at once when materialise is set,
// else left as a pipeline that the encoder pulls through (one pass, no intermediate copy).
std::optional<VImage> decodeAt(const QByteArray& bytes, int n, bool materialise = true) {
    try {
        VipsBlob* blob = vips_blob_copy(bytes.constData(), std::size_t(bytes.size()));
        struct Unref {
            VipsBlob* b;
            ~Unref() { vips_area_unref(VIPS_AREA(b)); }
        } unref{blob};
        VImage img = VImage::thumbnail_buffer(blob, std::max(n, 1),
                                              VImage::option()
                                                  ->set("height", std::max(n, 1))
                                                  ->set("size", VIPS_SIZE_DOWN)
                                                  ->set("option_string", "fail_on=truncated"));
        img = toSRGB8(img);
        return materialise ? img.copy_memory() : img;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// The first frame upright at its own size in 16 bits; the thumbnail road above always gives 8.
// The layout scales it afterwards.
std::optional<VImage> decodeDeep(const QByteArray& bytes) {
    try {
        VImage img = VImage::new_from_buffer(bytes.constData(), std::size_t(bytes.size()), "",
                                             VImage::option()
                                                 ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                 ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        return toSRGB16(img.autorot());
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

VImage resizeTo(VImage img, int tw, int th) {
    if (img.width() == tw && img.height() == th) return img;
    const double hs = double(tw) / img.width(), vs = double(th) / img.height();
    const bool alpha = img.bands() == 4;
    const VipsBandFormat format = img.format();
    if (alpha) img = img.premultiply(VImage::option()->set("max_alpha", sampleMax(img)));
    img = img.resize(hs, VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha) img = img.unpremultiply(VImage::option()->set("max_alpha", format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0));
    if (img.format() != format) img = img.cast(format);
    if (img.width() != tw || img.height() != th)
        img = img.embed(0, 0, tw, th, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return img;
}

// A plain canvas in the image's own depth; level from 0 (black) to 1 (white).
VImage solid(int w, int h, int bands, double level, bool deep) {
    const double max = deep ? 65535.0 : 255.0;
    std::vector<double> pixel(std::size_t(bands), level * max);
    if (bands == 4) pixel[3] = max;
    // The constant image takes the format of the image it is made from: 16 bits before the values.
    return VImage::black(w, h, VImage::option()->set("bands", bands))
        .cast(deep ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR)
        .new_from_image(pixel)
        .copy(VImage::option()->set("interpretation", deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB));
}

// The image scaled to fill the canvas, centred, blurred with sigma max(W, H) / 30 and slightly
// darkened. The blur runs on a reduced copy (sigma about 3) and is scaled up: the same look at a
// fraction of the cost of a sigma in the hundreds.
std::optional<VImage> blurredBackground(const VImage& d, int W, int H) {
    try {
        const double sigma = std::max(W, H) / 30.0;
        const double k = std::max(1.0, sigma / 3.0);
        const int sw = std::max(1, int(std::lround(W / k))), sh = std::max(1, int(std::lround(H / k)));
        const double fill = std::max(double(sw) / d.width(), double(sh) / d.height());
        VImage small = d.resize(fill, VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
        const int ox = std::max(0, (small.width() - sw) / 2), oy = std::max(0, (small.height() - sh) / 2);
        small = small.embed(-ox, -oy, sw, sh, VImage::option()->set("extend", VIPS_EXTEND_COPY));
        const double s = std::max(sigma / k, 0.5);
        const int margin = int(std::ceil(3 * s)) + 1;
        small = small.embed(margin, margin, sw + 2 * margin, sh + 2 * margin, VImage::option()->set("extend", VIPS_EXTEND_COPY));
        small = small.gaussblur(s).extract_area(margin, margin, sw, sh);
        std::vector<double> a(std::size_t(small.bands()), 1.0), b(std::size_t(small.bands()), -0.08 * sampleMax(d));
        if (small.bands() == 4) b[3] = 0;
        small = small.linear(a, b).cast(d.format());
        return resizeTo(small, W, H);
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

std::optional<VImage> composeImage(const VImage& d, const ExportLayout& L, ExportPadding padding, double pw) {
    const double f = d.width() / std::max(pw, 1.0);
    const double x0 = std::max(0.0, std::floor(L.region.x * f)), y0 = std::max(0.0, std::floor(L.region.y * f));
    const double x1 = std::min(double(d.width()), std::ceil(L.region.maxX() * f));
    const double y1 = std::min(double(d.height()), std::ceil(L.region.maxY() * f));
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    const int W = int(L.canvas.width), H = int(L.canvas.height);
    if (W < 1 || H < 1) return std::nullopt;
    try {
        VImage cut = d.extract_area(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
        const int ix0 = int(std::lround(L.imageRect.x)), iy0 = int(std::lround(L.imageRect.y));
        const int tw = std::max(1, int(std::lround(L.imageRect.maxX())) - ix0);
        const int th = std::max(1, int(std::lround(L.imageRect.maxY())) - iy0);
        VImage scaled = resizeTo(cut, tw, th);
        if (L.imageCoversCanvas()) {
            if (ix0 == 0 && iy0 == 0 && tw == W && th == H) return scaled;
            return scaled.embed(ix0, iy0, W, H, VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        std::optional<VImage> background;
        if (padding == ExportPadding::blur) background = blurredBackground(d, W, H);
        else background = solid(W, H, scaled.bands(), padding == ExportPadding::white ? 1 : 0, isDeep(d));
        if (!background) {
            // Padded areas stay transparent.
            VImage withAlpha = scaled.bands() == 4 ? scaled : scaled.bandjoin_const({sampleMax(scaled)});
            return withAlpha.embed(ix0, iy0, W, H, VImage::option()->set("extend", VIPS_EXTEND_BLACK));
        }
        VImage bg = *background;
        if (scaled.bands() == 4) {
            if (bg.bands() == 3) bg = bg.bandjoin_const({sampleMax(bg)});
            VImage out = bg.composite2(scaled, VIPS_BLEND_MODE_OVER, VImage::option()->set("x", ix0)->set("y", iy0));
            return isDeep(d) ? toSRGB16(out) : toSRGB8(out);
        }
        if (bg.bands() == 4) bg = bg.flatten();
        return bg.insert(scaled, ix0, iy0);
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// deep: the copy keeps 16 bits (a 16-bit source into a format that holds them).
VImage render(const QByteArray& bytes, const ExportLayout& L, ExportPadding padding, ExportPixelSize px, bool deep) {
    const double s = std::min(1.0, std::max(L.imageRect.width / std::max(L.region.width, 1.0),
                                            L.imageRect.height / std::max(L.region.height, 1.0)));
    const int n = int(std::ceil(std::max(px.width, px.height) * s));
    const auto decoded = deep ? decodeDeep(bytes) : decodeAt(bytes, n, false);
    if (!decoded) fail(ImageExportError::unreadable);
    if (L.region.width == px.width && L.region.height == px.height && L.imageCoversCanvas() &&
        decoded->width() == int(L.canvas.width) && decoded->height() == int(L.canvas.height))
        return *decoded;
    const auto composed = composeImage(*decoded, L, padding, px.width);
    if (!composed) fail(ImageExportError::unencodable);
    return *composed;
}

struct SourceMetadata {
    Exiv2::ExifData exif;
    Exiv2::IptcData iptc;
    Exiv2::XmpData xmp;
};

SourceMetadata readMetadata(const QByteArray& bytes) {
    SourceMetadata m;
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), long(bytes.size()));
        if (image.get()) {
            image->readMetadata();
            m.exif = image->exifData();
            m.iptc = image->iptcData();
            m.xmp = image->xmpData();
        }
    } catch (const std::exception&) {
        // A format exiv2 does not read carries no metadata into the copy.
    }
    return m;
}

void eraseKey(Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it != exif.end()) exif.erase(it);
}
void eraseKey(Exiv2::XmpData& xmp, const char* key) {
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it != xmp.end()) xmp.erase(it);
}

bool isAscii(const QString& s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0x80; });
}

constexpr auto digitalSourceTypeKey = "Xmp.iptcExt.DigitalSourceType";

SourceMetadata keptMetadata(const SourceMetadata& source, const std::optional<PNGTextChunks>& chunks, bool withComment) {
    SourceMetadata m = source;
    for (const char* key : {"Exif.Image.Orientation", "Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension",
                            "Exif.Image.ImageWidth", "Exif.Image.ImageLength"})
        eraseKey(m.exif, key);
    // The embedded preview shows the whole, uncropped source: it does not travel on.
    Exiv2::ExifThumb(m.exif).erase();
    for (const char* key : {"Xmp.tiff.Orientation", "Xmp.exif.PixelXDimension", "Xmp.exif.PixelYDimension",
                            "Xmp.tiff.ImageWidth", "Xmp.tiff.ImageLength"})
        eraseKey(m.xmp, key);
    if (withComment && chunks) {
        const auto text = chunks->text(QStringLiteral("parameters"));
        if (text && !text->isEmpty() && m.exif.findKey(Exiv2::ExifKey("Exif.Photo.UserComment")) == m.exif.end()) {
            const std::string value = (isAscii(*text) ? "charset=Ascii " : "charset=Unicode ") + text->toStdString();
            m.exif["Exif.Photo.UserComment"] = value;
        }
    }
    return m;
}

SourceMetadata strippedMetadata(const SourceMetadata& source) {
    SourceMetadata m;
    const auto it = source.xmp.findKey(Exiv2::XmpKey(digitalSourceTypeKey));
    if (it != source.xmp.end()) m.xmp[digitalSourceTypeKey] = it->toString();
    return m;
}

bool hasAny(const SourceMetadata& m) { return !m.exif.empty() || !m.iptc.empty() || !m.xmp.empty(); }

// The metadata written into an encoded JPEG, PNG or TIFF; none when exiv2 refuses it (an EXIF
// block over the 64 KB of a JPEG segment, for one).
std::optional<QByteArray> withMetadata(const QByteArray& encoded, const SourceMetadata& m) {
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.constData()), long(encoded.size()));
        if (!image.get()) return std::nullopt;
        image->setExifData(m.exif);
        image->setIptcData(m.iptc);
        image->setXmpData(m.xmp);
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0) return std::nullopt;
        const long size = io.size();
        Exiv2::DataBuf buf = io.read(size);
        io.close();
        if (buf.size_ != size) return std::nullopt;
        return QByteArray(reinterpret_cast<const char*>(buf.pData_), buf.size_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QByteArray saveBuffer(VImage img, ExportImageType type, double quality, const SourceMetadata* heifMetadata) {
    void* buf = nullptr;
    std::size_t size = 0;
    const int q = int(std::lround(std::clamp(std::max(quality, 0.1), 0.1, 1.0) * 100));
    switch (type) {
    case ExportImageType::jpeg:
        if (img.bands() == 4) img = img.flatten();
        img.write_to_buffer(".jpg", &buf, &size, VImage::option()->set("Q", q)->set("strip", true));
        break;
    case ExportImageType::heic: {
        // HEIF carries the metadata set on the image: it starts from none.
        img = bare(img);
        bool strip = true;
        if (heifMetadata && hasAny(*heifMetadata)) {
            if (!heifMetadata->exif.empty()) {
                Exiv2::Blob blob;
                Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, heifMetadata->exif);
                QByteArray exif("Exif\0\0", 6);
                exif.append(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
                vips_image_set_blob_copy(img.get_image(), VIPS_META_EXIF_NAME, exif.constData(), std::size_t(exif.size()));
            }
            if (!heifMetadata->xmp.empty()) {
                std::string packet;
                if (Exiv2::XmpParser::encode(packet, heifMetadata->xmp) == 0)
                    vips_image_set_blob_copy(img.get_image(), VIPS_META_XMP_NAME, packet.data(), packet.size());
            }
            strip = false;
        }
        // libvips encodes on its worker threads, and libheif's encoder options, set here, are read
        // there through the string functions this program's units instantiate (so they are recorded
        // as the program's own): the hand-over is glib's, whose locks the thread sanitizer does not
        // see. This thread's part of the call is left unrecorded, as for any hand-over to a library
        // (thread_handover.h); nothing of the program runs inside it.
        handingOver([&] { img.write_to_buffer(".heic", &buf, &size, VImage::option()->set("Q", q)->set("strip", strip)); });
        break;
    }
    case ExportImageType::tiff:
        img.write_to_buffer(".tif", &buf, &size, VImage::option()->set("strip", true)->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
        break;
    default: img.write_to_buffer(".png", &buf, &size, VImage::option()->set("strip", true)); break;
    }
    QByteArray out(static_cast<const char*>(buf), qsizetype(size));
    g_free(buf);
    return out;
}

ExportFormat limitFormat(ExportImageType t) { return t == ExportImageType::heic ? ExportFormat::heic : ExportFormat::png; }

}  // namespace

ExportImageType sourceType(const std::filesystem::path& source) {
    char head[64] = {};
    std::size_t n = 0;
    if (const int fd = openRegularFile(source); fd >= 0) {
        const ssize_t got = ::pread(fd, head, sizeof head, 0);
        n = got > 0 ? std::size_t(got) : 0;
        ::close(fd);
    }
    const bool picture = n > 0 && imageSignature(std::string_view(head, n)) != ImageSignature::none;
    const char* loader = picture ? vips_foreign_find_load(source.c_str()) : nullptr;
    if (!loader) vips_error_clear();
    if (loader) return typeOfLoader(loader, head, n);
    return typeOfExtension(extensionOf(source)).value_or(ExportImageType::png);
}

bool holdsSixteenBits(ExportImageType t) { return t == ExportImageType::png || t == ExportImageType::tiff; }

ExportImageType outputType(ExportImageType source, ExportFormat format) {
    switch (format) {
    case ExportFormat::png: return ExportImageType::png;
    case ExportFormat::jpeg: return ExportImageType::jpeg;
    case ExportFormat::heic: return ExportImageType::heic;
    case ExportFormat::original: return source == ExportImageType::other ? ExportImageType::png : source;
    }
    return ExportImageType::png;
}

QString fileExtension(const std::filesystem::path& source, const ExportRecipe& recipe) {
    const ExportImageType src = sourceType(source);
    const ExportImageType out = outputType(src, recipe.format);
    const QString own = extensionOf(source);
    if (out == src && !own.isEmpty() && typeOfExtension(own) == src) return own;
    return preferredExtension(out);
}

std::optional<ExportPixelSize> pixelSize(const std::filesystem::path& source) {
    initialiseLibraries();
    const auto bytes = readWholeFile(source);
    if (!bytes) return std::nullopt;
    const auto h = header(*bytes);
    if (!h) return std::nullopt;
    return h->size;
}

bool isUnchangedCopy(int sourceDescriptor, const ExportRecipe& recipe, const std::optional<ExportRect>& crop) {
    initialiseLibraries();
    const auto h = header(sourceDescriptor);
    if (!h) fail(ImageExportError::unreadable);
    const ExportImageType out = outputType(h->type, recipe.format);
    const ExportLayout L = ExportGeometry::layout(recipe, crop, h->size);
    if (!ExportGeometry::withinLimits(L.canvas, limitFormat(out))) fail(ImageExportError::tooLarge);
    return L.isIdentity(h->size) && recipe.metadata == ExportMetadata::keep && out == h->type;
}

QByteArray encode(const std::filesystem::path& source, const ExportRecipe& recipe, const std::optional<ExportRect>& crop,
                  int threads) {
    initialiseLibraries();
    const auto bytes = readWholeFile(source);
    if (!bytes) fail(ImageExportError::unreadable);
    const auto h = header(*bytes);
    if (!h) fail(ImageExportError::unreadable);
    const ExportPixelSize px = h->size;
    const ExportImageType src = h->type;
    const ExportImageType out = outputType(src, recipe.format);
    const ExportLayout L = ExportGeometry::layout(recipe, crop, px);
    if (!ExportGeometry::withinLimits(L.canvas, limitFormat(out))) fail(ImageExportError::tooLarge);

    if (L.isIdentity(px) && recipe.metadata == ExportMetadata::keep && out == src) return *bytes;

    VImage image = render(*bytes, L, recipe.padding, px, holdsSixteenBits(out) && isDeep(h->image));
    if (threads > 0) {
        // The hint the pipeline's thread pool reads; set on a copy, the decoded source is shared.
        image = image.copy();
        vips_image_set_int(image.get_image(), VIPS_META_CONCURRENCY, threads);
    }

    std::optional<PNGTextChunks> chunks;
    if (src == ExportImageType::png) chunks = PNGTextChunks(*bytes);
    const SourceMetadata source_ = readMetadata(*bytes);
    const bool keep = recipe.metadata == ExportMetadata::keep;
    const bool comment = keep && out != ExportImageType::png;
    SourceMetadata meta = keep ? keptMetadata(source_, chunks, comment) : strippedMetadata(source_);

    QByteArray encoded;
    try {
        encoded = saveBuffer(image, out, recipe.quality, out == ExportImageType::heic ? &meta : nullptr);
    } catch (const vips::VError&) {
        vips_error_clear();
        // The decode runs inside the encode: a source that cannot be decoded on its own is unreadable.
        const int n = int(std::max(px.width, px.height));
        fail(decodeAt(*bytes, n, true) ? ImageExportError::unencodable : ImageExportError::unreadable);
    }
    if (encoded.isEmpty()) fail(ImageExportError::unencodable);

    if (out != ExportImageType::heic && hasAny(meta)) {
        auto written = withMetadata(encoded, meta);
        if (!written && comment) {
            // The generation text does not fit the format's metadata block: the copy goes without it.
            meta = keptMetadata(source_, chunks, false);
            written = withMetadata(encoded, meta);
        }
        if (!written) fail(ImageExportError::unencodable);
        encoded = std::move(*written);
    }

    if (keep && out == ExportImageType::png && chunks && !chunks->chunks.empty())
        if (auto inserted = chunks->inserting(encoded)) return std::move(*inserted);
    return encoded;
}

std::optional<ExportDecoded> decodedPreview(const std::filesystem::path& source, int maxPixelSize) {
    initialiseLibraries();
    const auto bytes = readWholeFile(source);
    if (!bytes) return std::nullopt;
    const auto h = header(*bytes);
    if (!h) return std::nullopt;
    const int longest = int(std::max(h->size.width, h->size.height));
    const auto img = decodeAt(*bytes, std::min(std::max(maxPixelSize, 1), longest));
    if (!img) return std::nullopt;
    ExportDecoded out;
    out.sourceSize = h->size;
    out.sourceType = h->type;
    out.sourceBits = isDeep(h->image) ? 16 : 8;
    std::size_t size = 0;
    void* data = img->write_to_memory(&size);
    out.image = {img->width(), img->height(), img->bands(), QByteArray(static_cast<const char*>(data), qsizetype(size))};
    g_free(data);
    return out;
}

std::optional<ExportBitmap> compose(const ExportBitmap& decoded, const ExportLayout& layout, ExportPadding padding,
                                    double sourceWidth) {
    initialiseLibraries();
    if (decoded.isNull()) return std::nullopt;
    try {
        void* copy = g_memdup2(decoded.pixels.constData(), std::size_t(decoded.pixels.size()));
        VImage d = VImage::new_from_memory_steal(copy, std::size_t(decoded.pixels.size()), decoded.width,
                                                 decoded.height, decoded.bands, VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        const auto out = composeImage(d, layout, padding, sourceWidth);
        if (!out) return std::nullopt;
        std::size_t size = 0;
        void* data = out->write_to_memory(&size);
        ExportBitmap b{out->width(), out->height(), out->bands(), QByteArray(static_cast<const char*>(data), qsizetype(size))};
        g_free(data);
        return b;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace ExportImageWriter
}  // namespace vardel
