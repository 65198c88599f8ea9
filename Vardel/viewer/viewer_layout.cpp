#include "Vardel/viewer/viewer_layout.h"

#include <algorithm>
#include <cmath>

namespace vardel::viewer_layout {

double effectiveZoom(double viewerZoom, double pinchScale) {
    return std::clamp(viewerZoom * pinchScale, kMinZoom, kMaxZoom);
}

double zoomedIn(double zoom) { return std::min(std::max(zoom * kZoomStep, kMinZoom), kMaxZoom); }
double zoomedOut(double zoom) { return std::min(std::max(zoom / kZoomStep, kMinZoom), kMaxZoom); }

QSizeF displayedSize(QSizeF picture, QSizeF area, MediaScalingMode mode, double zoom) {
    QSizeF size = picture;
    if (mode == MediaScalingMode::fit && picture.width() > 0 && picture.height() > 0) {
        const double f = std::min(area.width() / picture.width(), area.height() / picture.height());
        size = picture * f;
    }
    return size * zoom;
}

bool usesFitLayout(MediaScalingMode mode, double zoom) { return mode == MediaScalingMode::fit && zoom == 1.0; }

QString zoomLabel(QSizeF picture, int storedPixelWidth, QSizeF viewport, MediaScalingMode mode, double zoom) {
    if (usesFitLayout(mode, zoom)) return QStringLiteral("Fit");
    const double reference = storedPixelWidth > 0 ? storedPixelWidth : picture.width();
    const double percent = reference > 0 ? displayedSize(picture, viewport, mode, zoom).width() / reference * 100.0
                                         : zoom * 100.0;
    return QString::number(static_cast<long long>(std::round(percent))) + QLatin1Char('%');
}

double stepButtonOpacity(bool pointerOver, bool focused, bool canStep) {
    if (!pointerOver && !focused) return 0.0;
    return canStep ? 1.0 : 0.4;
}

bool zoomBarShown(bool pointerOver, bool focused, double zoom, MediaScalingMode mode) {
    return pointerOver || focused || zoom != 1.0 || mode == MediaScalingMode::originalSize;
}

}  // namespace vardel::viewer_layout
