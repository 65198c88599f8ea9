#include "Vardel/components/text_styles.h"

#include <QApplication>
#include <QFontInfo>

#include <algorithm>
#include <cmath>

namespace vardel {

QFont textFont(TextStyle style, QFont::Weight weight) { return textFont(style, weight, QApplication::font()); }

QFont textFont(TextStyle style, QFont::Weight weight, const QFont& base) {
    QFont font = base;
    const qreal body = base.pointSizeF() > 0 ? base.pointSizeF() : QFontInfo(base).pointSizeF();
    qreal size = body;
    switch (style) {
    case TextStyle::body: break;
    case TextStyle::headline:
        if (weight == QFont::Normal) weight = QFont::DemiBold;
        break;
    case TextStyle::callout: size = body * 0.93; break;
    case TextStyle::subheadline: size = body * 0.86; break;
    case TextStyle::footnote: size = body * 0.83; break;
    case TextStyle::caption: size = body * 0.8; break;
    case TextStyle::caption2: size = body * 0.76; break;
    }
    font.setPointSizeF(std::max<qreal>(6.0, std::round(size * 2) / 2));
    font.setWeight(weight);
    return font;
}

}  // namespace vardel
