#include "Vardel/generation/views/activity_look.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"

#include <QLayout>
#include <QWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>

namespace vardel::activity_look {

void paintActivityBar(QPainter& painter, const QRectF& rect, const QPalette& palette, std::optional<double> fraction,
                      int phase) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = rect.height() / 2;
    painter.setBrush(SharedColors::mediumFill(palette));
    painter.drawRoundedRect(rect, radius, radius);
    painter.setBrush(palette.color(QPalette::Highlight));
    if (fraction) {
        const qreal width = std::clamp(*fraction, 0.0, 1.0) * rect.width();
        if (width > 0) painter.drawRoundedRect(QRectF(rect.topLeft(), QSizeF(std::max(width, rect.height()), rect.height())),
                                               radius, radius);
    } else {
        // Work without a known end: a segment of a third of the track that travels along it.
        const qreal segment = rect.width() / 3;
        const qreal travel = rect.width() - segment;
        const qreal t = (phase % 100) / 100.0;
        const qreal x = rect.left() + travel * (t < 0.5 ? t * 2 : (1 - t) * 2);
        painter.drawRoundedRect(QRectF(x, rect.top(), segment, rect.height()), radius, radius);
    }
    painter.restore();
}

QColor secondaryText(const QPalette& palette) { return systemColors(palette).secondaryLabel; }
QColor tertiaryText(const QPalette& palette) { return systemColors(palette).tertiaryLabel; }
QColor quaternaryFill(const QPalette& palette) { return SharedColors::subtleFill(palette); }
QColor doneGreen(const QPalette& palette) { return systemColors(palette).green; }

namespace {
void invalidateAll(QLayoutItem* item) {
    item->invalidate();
    if (QLayout* layout = item->layout()) {
        for (int i = 0; QLayoutItem* child = layout->itemAt(i); ++i) invalidateAll(child);
    } else if (QWidget* widget = item->widget(); widget && widget->layout()) {
        invalidateAll(widget->layout());
    }
}
}  // namespace

void relayout(QWidget& widget) {
    QLayout* layout = widget.layout();
    if (!layout) {
        widget.adjustSize();
        return;
    }
    // Layouts keep their items' size hints from earlier passes; asking every child again makes the
    // sizes follow the texts just set.
    for (QWidget* child : widget.findChildren<QWidget*>()) child->updateGeometry();
    invalidateAll(layout);
    // A window's layout holds the window's minimum size at what its content needed before (and
    // resize() keeps to it): a window whose content got shorter (a list that lost its buttons)
    // would keep its old height with the content spread over it. Its minimum is worked out anew.
    if (widget.isWindow()) layout->activate();
    // The width the widget is held to (the popovers' fixed width), else the least its content
    // needs; then the height that content needs at that width, wrapped lines included.
    int width = widget.minimumWidth() == widget.maximumWidth() ? widget.minimumWidth()
                                                               : layout->totalMinimumSize().width();
    if (width <= 0) width = layout->totalSizeHint().width();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    widget.resize(width, std::clamp(height, widget.minimumHeight(), widget.maximumHeight()));
}

QFont headlineFont(const QFont& base) {
    QFont font = base;
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont captionFont(const QFont& base) {
    QFont font = base;
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.85);
    else font.setPixelSize(std::max(9, font.pixelSize() * 85 / 100));
    return font;
}

}  // namespace vardel::activity_look
