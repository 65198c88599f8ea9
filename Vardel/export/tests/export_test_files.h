/*
 * Makes the input images of the export tests and takes the exported bytes apart again. A picture
 * is drawn with libvips, encoded in memory and then written to disk or given extra chunks; encoded
 * data travels as QByteArray throughout. The text and XMP builders frame their data through
 * pngChunk(), and withChunks() splices the result into a finished PNG. For checking, bytes can be
 * decoded to pixels, read for metadata with Exiv2 or listed by chunk type. The functions share no
 * state.
 */
#pragma once

// Image files for the export tests, made with libvips in a temporary folder, and PNG chunk bytes.

#include "Vardel/imaging/vips_api.h"

#include <QByteArray>
#include <QtEndian>

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vardel::test {

// The length field counts the data alone, while the CRC covers type and data. Five bytes of data
// therefore give 17 bytes: 4 length, 4 type, 5 data and 4 CRC.
inline QByteArray pngChunk(const char* type, const QByteArray& data) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), out.data());
    const QByteArray typeAndData = QByteArray(type, 4) + data;
    out += typeAndData;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(
        quint32(crc32(0, reinterpret_cast<const Bytef*>(typeAndData.constData()), uInt(typeAndData.size()))), crc.data());
    return out + crc;
}

// A file that can't be opened reads as an empty array, without an error.
inline QByteArray readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Replaces an existing file. The stream is a temporary, so the file is closed when the statement
// ends and can be read at once; a failed write isn't reported.
inline void writeAll(const std::filesystem::path& p, const QByteArray& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.constData(), bytes.size());
}

// A width × height sRGB image: the left half red, the right half blue (so rotations show).
inline vips::VImage halves(int width, int height) {
    using vips::VImage;
    // xyz() gives each pixel its coordinates, and band 0 is x. Integer division puts the middle
    // column of an odd width on the blue side: for width 5, columns 0 and 1 are red.
    VImage x = VImage::xyz(width, height).extract_band(0);
    VImage left = (x < width / 2);
    VImage red = left.ifthenelse(std::vector<double>{220, 20, 20}, std::vector<double>{20, 20, 220});
    return red.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// libvips allocates the buffer, so it is copied and then released with g_free().
inline QByteArray save(const vips::VImage& img, const char* suffix, vips::VOption* options = nullptr) {
    void* buf = nullptr;
    size_t size = 0;
    img.write_to_buffer(suffix, &buf, &size, options);
    QByteArray out(static_cast<const char*>(buf), qsizetype(size));
    g_free(buf);
    return out;
}

// new_from_buffer() refers to the bytes without copying them. copy_memory() decodes the pixels at
// once, so the returned image may outlive the array.
inline vips::VImage load(const QByteArray& bytes) {
    return vips::VImage::new_from_buffer(bytes.constData(), size_t(bytes.size()), "").copy_memory();
}

// Inserts raw chunks right after IHDR (at byte 33 of a PNG that libvips wrote).
inline QByteArray withChunks(const QByteArray& png, const QByteArray& chunks) { return png.left(33) + chunks + png.mid(33); }

inline QByteArray textChunk(const QByteArray& keyword, const QByteArray& text) {
    return pngChunk("tEXt", keyword + '\0' + text);
}

// The five zeros are the keyword's end, compression flag, compression method, and the ends of an
// empty language tag and an empty translated keyword.
inline QByteArray xmpChunk(const QByteArray& packet) {
    return pngChunk("iTXt", QByteArray("XML:com.adobe.xmp") + '\0' + '\0' + '\0' + '\0' + '\0' + packet);
}

inline QByteArray aiXmpPacket() {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\" "
           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
           "Iptc4xmpExt:DigitalSourceType=\"http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia\" "
           "xmp:CreatorTool=\"Vardel\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

struct ReadBack {
    Exiv2::ExifData exif;
    Exiv2::IptcData iptc;
    Exiv2::XmpData xmp;
};

// The metadata is copied into the result, because the Exiv2 image is destroyed on return.
inline ReadBack exiv2Read(const QByteArray& bytes) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), long(bytes.size()));
    image->readMetadata();
    return {image->exifData(), image->iptcData(), image->xmpData()};
}

// The chunk types of a PNG in order.
inline std::vector<std::string> chunkTypes(const QByteArray& png) {
    std::vector<std::string> out;
    qsizetype p = 8;
    // Twelve bytes are the least a chunk takes. IHDR with 13 bytes of data moves p from 8 to 33.
    // CRCs aren't checked, and the walk doesn't stop at IEND.
    while (p + 12 <= png.size()) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + p);
        out.push_back(png.mid(p + 4, 4).toStdString());
        p += 12 + qsizetype(length);
    }
    return out;
}

}  // namespace vardel::test
