#include "Vardel/components/tile_placeholders.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace vardel {

double audioPlaceholderSymbolSide(double width, double height) { return std::max(0.0, std::min(width, height)) * 0.36; }

void paintAudioTilePlaceholder(QPainter& painter, const QRectF& rect, const QPalette& palette, double cornerRadius) {
    if (rect.width() <= 0 || rect.height() <= 0) return;
    const Appearance a = appearanceOf(palette);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor fill = opaqueOver(SharedColors::subtleFill(a), palette.color(QPalette::Window));
    painter.setBrush(fill);
    if (cornerRadius > 0) painter.drawRoundedRect(rect, cornerRadius, cornerRadius);
    else painter.fillRect(rect, fill);
    painter.restore();
    const double side = audioPlaceholderSymbolSide(rect.width(), rect.height());
    if (side < 1) return;
    const QRectF symbol(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    SymbolIcons::paint(painter, symbol, "waveform", systemColors(a).tertiaryLabel);
}

}  // namespace vardel
