#include "Vardel/generation/views/activity_text.h"

#include "Vardel/generation/views/activity_look.h"

#include <QPainter>
#include <QTextLayout>

namespace vardel {

ActivityText::ActivityText(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ActivityText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ActivityText::setTone(Tone tone) {
    tone_ = tone;
    update();
}

void ActivityText::setElideMode(Qt::TextElideMode mode) {
    elide_ = mode;
    update();
}

void ActivityText::setMaximumLines(int lines, int wrapWidth) {
    maximumLines_ = std::max(1, lines);
    wrapWidth_ = wrapWidth;
    updateGeometry();
}

QStringList ActivityText::linesFor(int width) const {
    const QFontMetrics metrics(font());
    if (maximumLines_ == 1 || text_.isEmpty()) return {metrics.elidedText(text_, elide_, width)};
    QStringList lines;
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (int n = 0; n < maximumLines_; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (n + 1 == maximumLines_) {
            // The last line takes whatever is left, elided.
            lines << metrics.elidedText(text_.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << text_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

QStringList ActivityText::visibleLines() const { return linesFor(width()); }

QSize ActivityText::sizeHint() const {
    const QFontMetrics metrics(font());
    if (maximumLines_ > 1 && wrapWidth_ > 0)
        return {wrapWidth_, metrics.height() * std::max<int>(1, int(linesFor(wrapWidth_).size()))};
    return {std::min(metrics.horizontalAdvance(text_) + 1, 600), metrics.height()};
}

QSize ActivityText::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ActivityText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& p = palette();
    const QColor color = tone_ == Tone::primary     ? p.color(QPalette::WindowText)
                         : tone_ == Tone::secondary ? activity_look::secondaryText(p)
                                                    : activity_look::tertiaryText(p);
    painter.setPen(color);
    painter.setFont(font());
    const QFontMetrics metrics(font());
    int y = 0;
    for (const QString& line : linesFor(width())) {
        painter.drawText(QRect(0, y, width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.height();
    }
}

}  // namespace vardel

#include "moc_activity_text.cpp"
