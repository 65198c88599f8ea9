#pragma once

// One line of text in a table cell, shortened to the cell's width and centred vertically, drawn
// as QPainter::drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, elided) draws it, with the
// shortening and the layout kept per text, width, height and font: a scroll repaints the same
// cells frame after frame, and shaping their texts again is most of a table frame otherwise.
// The cache holds the texts of a few screens; beyond that it starts again. A text with characters
// the font has no glyph for (Chinese or Japanese in a Latin font) is drawn by drawText each time:
// its line takes the fallback font's height, which a static text placed by the font alone misses.

#include <QFont>
#include <QHash>
#include <QRawFont>
#include <QStaticText>
#include <QString>

class QPainter;
class QRect;

namespace vardel {

class CellTextCache {
public:
    explicit CellTextCache(int limit = 4096) : limit_(limit) {}

    // Draws text in rect with the painter's font and pen, shortened by mode to rect's width.
    void draw(QPainter& painter, const QRect& rect, const QString& text, Qt::TextElideMode mode);

    int size() const { return static_cast<int>(entries_.size()); }

private:
    struct Key {
        QString text;
        int width = 0;
        int height = 0;
        Qt::TextElideMode mode = Qt::ElideRight;
        friend bool operator==(const Key&, const Key&) = default;
        friend size_t qHash(const Key& k, size_t seed = 0) { return qHashMulti(seed, k.text, k.width, k.height, int(k.mode)); }
    };
    struct Entry {
        QStaticText text;
        qreal top = 0;  // of the line, from the rect's top
        // Drawn by drawText each time: the text needs glyphs of a fallback font.
        bool direct = false;
    };

    QHash<Key, Entry> entries_;
    QFont font_;
    QRawFont face_;
    int limit_;
};

}  // namespace vardel
