// Small pictures the generation tests write: the bytes of a PNG in one flat colour.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace vardel::test {

inline QByteArray pngBytes(int width, int height, const QColor& colour = QColor(30, 90, 160)) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace vardel::test
