#include "Vardel/browser/views/cell_text_cache.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextOption>

namespace vardel {

void CellTextCache::draw(QPainter& painter, const QRect& rect, const QString& text, Qt::TextElideMode mode) {
    if (text.isEmpty() || rect.width() <= 0) return;
    if (painter.font() != font_ || entries_.size() >= limit_) {
        entries_.clear();
        font_ = painter.font();
    }
    const Key key{text, rect.width(), rect.height(), mode};
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        const QFontMetrics metrics(font_, painter.device());
        Entry e;
        e.text = QStaticText(metrics.elidedText(text, mode, rect.width()));
        e.text.setTextFormat(Qt::PlainText);
        QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
        option.setWrapMode(QTextOption::NoWrap);
        e.text.setTextOption(option);
        e.text.prepare(QTransform(), font_);
        // drawText centres the line's height (ascent and descent) in the rect.
        e.top = (rect.height() - QFontMetricsF(font_, painter.device()).height()) / 2;
        it = entries_.insert(key, std::move(e));
    }
    painter.drawStaticText(QPointF(rect.left(), rect.top() + it->top), it->text);
}

}  // namespace vardel
