#include "Vardel/viewer/compare_mosaic_layout.h"

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

QSizeF fitted(double boxWidth, double boxHeight, double aspect) {
    if (boxWidth / boxHeight > aspect) return {aspect * boxHeight, boxHeight};
    return {boxWidth, boxWidth / aspect};
}

}  // namespace

double CompareMosaicLayout::medianAspect(const std::vector<double>& aspects) {
    std::vector<double> known;
    for (double a : aspects)
        if (a > 0 && std::isfinite(a)) known.push_back(a);
    if (known.empty()) return 1.0;
    std::sort(known.begin(), known.end());
    const std::size_t n = known.size();
    return n % 2 ? known[n / 2] : (known[n / 2 - 1] + known[n / 2]) / 2;
}

CompareMosaicLayout CompareMosaicLayout::compute(QSizeF area, const std::vector<double>& aspects) {
    CompareMosaicLayout layout;
    const int n = static_cast<int>(aspects.size());
    if (n == 0) return layout;
    const double W = std::max(1.0, area.width());
    const double H = std::max(1.0, area.height());
    const double g = medianAspect(aspects);
    const double s = kSpacing;
    if (n >= 2) {
        double best = 0;
        for (int c = 1; c <= n; ++c) {
            const int r = (n + c - 1) / c;
            const double bw = (W - s * (c - 1)) / c;
            if (!(bw > 0)) continue;
            const double bh = (H - s * (r - 1)) / r;
            if (!(bh > 0)) continue;
            const QSizeF picture = fitted(bw, bh, g);
            const double total = picture.width() * picture.height() * n;
            if (total > best) {
                best = total;
                layout.columns = c;
            }
        }
    }
    const int columns = layout.columns;
    layout.rows = (n + columns - 1) / columns;
    const double bw = (W - s * (columns - 1)) / columns;
    const double bh = (H - s * (layout.rows - 1)) / layout.rows;
    layout.box = fitted(bw, bh, g);
    const double tw = layout.box.width();
    const double th = layout.box.height();
    layout.topInset = (H - (s * (layout.rows - 1) + layout.rows * th)) / 2;
    for (int i = 0; i < n; ++i) {
        const int row = i / columns;
        const int column = i % columns;
        const int k = std::min(n - row * columns, columns);
        const double rowInset = (W - (s * (k - 1) + k * tw)) / 2;
        const QPointF centre(tw / 2 + (tw + s) * column + rowInset, th / 2 + layout.topInset + (s + th) * row);
        const QRectF box(centre.x() - tw / 2, centre.y() - th / 2, tw, th);
        const double a = aspects[static_cast<std::size_t>(i)] > 0 ? aspects[static_cast<std::size_t>(i)] : 1.0;
        const QSizeF tile = fitted(tw, th, a);
        layout.boxes.push_back(box);
        layout.tiles.push_back(QRectF(centre.x() - tile.width() / 2, centre.y() - tile.height() / 2, tile.width(),
                                      tile.height()));
    }
    return layout;
}

}  // namespace vardel
