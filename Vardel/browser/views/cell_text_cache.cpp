#include "Vardel/browser/views/cell_text_cache.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QRawFont>
#include <QTextOption>

#include <algorithm>

namespace vardel {

namespace {

// Whether a character of the text is drawn from another font than the painter's (Chinese or
// Japanese in a Latin font): the line then takes that font's ascent and descent, which a static
// text placed by the painter's font alone would not match.
bool needsFallback(const QString& text, const QRawFont& face) {
    if (!face.isValid()) return true;
    for (const uint code : text.toUcs4())
        if (!face.supportsCharacter(code)) return true;
    return false;
}

}  // namespace

void CellTextCache::draw(QPainter& painter, const QRect& rect, const QString& text, Qt::TextElideMode mode) {
    if (text.isEmpty() || rect.width() <= 0) return;
    if (painter.font() != font_ || entries_.size() >= limit_) {
        entries_.clear();
        font_ = painter.font();
        // The font's own face: QFontMetrics would answer for the fallback fonts too.
        face_ = QRawFont::fromFont(font_);
    }
    // Line breaks and tabs are laid out by drawText itself.
    const bool plain = std::none_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() < 0x20 || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
    if (!plain) {
        const QFontMetrics metrics(font_, painter.device());
        painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(text, mode, rect.width()));
        return;
    }
    const Key key{text, rect.width(), rect.height(), mode};
    auto it = entries_.find(key);
    if (it == entries_.end() && needsFallback(text, face_)) {
        // Laid out by drawText itself, as drawText lays out a line of several fonts.
        it = entries_.insert(key, Entry{{}, 0, true});
    }
    if (it != entries_.end() && it->direct) {
        const QFontMetrics metrics(font_, painter.device());
        painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(text, mode, rect.width()));
        return;
    }
    if (it == entries_.end()) {
        const auto laidOut = [this](const QString& shown) {
            QStaticText line(shown);
            line.setTextFormat(Qt::PlainText);
            QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
            option.setWrapMode(QTextOption::NoWrap);
            line.setTextOption(option);
            line.prepare(QTransform(), font_);
            return line;
        };
        Entry e;
        // A line narrower than the cell by a pixel is not shortened (its laid-out width is never
        // below its advance), so most texts are shaped once; the others as elidedText decides.
        e.text = laidOut(text);
        if (e.text.size().width() > rect.width() - 1)
            e.text = laidOut(QFontMetrics(font_, painter.device()).elidedText(text, mode, rect.width()));
        // drawText centres the line's height (ascent and descent) in the rect.
        e.top = (rect.height() - QFontMetricsF(font_, painter.device()).height()) / 2;
        it = entries_.insert(key, std::move(e));
    }
    painter.drawStaticText(QPointF(rect.left(), rect.top() + it->top), it->text);
}

}  // namespace vardel
