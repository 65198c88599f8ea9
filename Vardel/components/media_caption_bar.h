#pragma once

// The one-line caption of a tile: a symbol, a title cut in its middle when it is too long, and an
// optional trailing part (the rating and colour-label badges of a file, nothing for a folder). As
// a glass bar laid over a picture (dark and translucent, light text in every look), fitted to its
// content or filling the width; or as an inline row 28 points high beside other content. It
// paints, so a grid delegate draws thousands of them without a widget per tile.

#include <QColor>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

class QPainter;
class QPalette;
class QRectF;

namespace vardel {

struct MediaCaptionBar {
    enum class Style { glass, glassFillingWidth, inlineRow };

    QString title;  // shown as it is
    std::string symbol;
    QColor iconTint;
    Style style = Style::inlineRow;
    bool isEmphasized = false;
    // The trailing part: its size and how to paint it into the rectangle it is given.
    QSizeF trailingSize;
    std::function<void(QPainter&, const QRectF&)> paintTrailing;

    static constexpr qreal kInlineHeight = 28;
    static constexpr qreal kGlassPadding = 8;
    static constexpr qreal kSpacing = 4;

    // The bar's size when offered this width: inline rows and filling glass bars take the width,
    // fitted glass bars their content plus 8 points each side (never more than offered).
    QSizeF size(qreal availableWidth) const;
    // The title as it fits in the bar at this width.
    QString shownTitle(qreal availableWidth) const;
    // Paints the bar at the top-left of bounds, sized by size(bounds.width()).
    void paint(QPainter& painter, const QRectF& bounds, const QPalette& palette, bool reduceTransparency) const;

private:
    qreal contentWidth() const;
    qreal titleSpace(qreal availableWidth) const;
};

// A widget showing one caption bar, for views that place captions as widgets.
class MediaCaptionBarView : public QWidget {
    Q_OBJECT
public:
    explicit MediaCaptionBarView(MediaCaptionBar bar, QWidget* parent = nullptr);
    void setBar(MediaCaptionBar bar);
    const MediaCaptionBar& bar() const { return bar_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MediaCaptionBar bar_;
};

}  // namespace vardel
