#pragma once

// The writer's decoded bitmaps as QImages for drawing.

#include "Vardel/export/export_image_writer.h"

#include <QImage>

namespace vardel {

inline QImage toQImage(const ExportBitmap& b) {
    if (b.isNull()) return {};
    const QImage::Format format = b.bands == 4 ? QImage::Format_RGBA8888 : b.bands == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8;
    return QImage(reinterpret_cast<const uchar*>(b.pixels.constData()), b.width, b.height, qsizetype(b.width) * b.bands, format)
        .copy();
}

}  // namespace vardel
