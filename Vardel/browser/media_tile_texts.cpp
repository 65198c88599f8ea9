#include "Vardel/browser/media_tile_texts.h"

#include "Vardel/store/schema/media_entity.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

namespace vardel {

QString upscaleFactorText(double factor) {
    QString text = QLocale().toString(factor, 'f', 2);
    // Up to two fraction digits: trailing zeros and a bare separator go.
    const QString point = QLocale().decimalPoint();
    if (text.contains(point)) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(point)) text.chop(point.size());
    }
    return text + QChar(0x00D7);
}

std::optional<QString> upscaleAccessibilityValue(std::optional<double> upscaleScale) {
    if (!upscaleScale || !std::isfinite(*upscaleScale) || *upscaleScale <= 0) return std::nullopt;
    return QStringLiteral("Upscaled ") + upscaleFactorText(*upscaleScale);
}

std::optional<QString> upscaleAccessibilityValue(const MediaEntity& media) {
    return upscaleAccessibilityValue(media.upscaleScale());
}

QString tileAccessibilityValue(bool isNew, const std::optional<QString>& upscaleText) {
    QStringList parts;
    if (isNew) parts << QStringLiteral("New");
    if (upscaleText) parts << *upscaleText;
    return parts.join(QStringLiteral(", "));
}

QString itemCountText(long long count) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
}

}  // namespace vardel
