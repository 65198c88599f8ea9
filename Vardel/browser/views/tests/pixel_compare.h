#pragma once

// Pixel comparison of the browser's paint tests.

#include <QImage>

namespace vardel::browser_test {

// The number of pixels in which two images of the same size differ.
inline int differingPixels(const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) ++count;
    return count;
}

}  // namespace vardel::browser_test
