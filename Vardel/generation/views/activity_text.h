#pragma once

// A line or a few lines of text in one of the popovers' tones, elided where it does not fit: one
// line elided at the tail or in the middle, or up to maximumLines wrapped lines with the last one
// elided. The colour comes from the palette at paint time, so it follows light and dark.

#include <QWidget>

namespace vardel {

class ActivityText : public QWidget {
    Q_OBJECT
public:
    enum class Tone { primary, secondary, tertiary };

    explicit ActivityText(QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setTone(Tone tone);
    void setElideMode(Qt::TextElideMode mode);
    // 1: one line; more: wrapped at wrapWidth, as tall as the lines it takes, at most that many.
    void setMaximumLines(int lines, int wrapWidth);
    // The text as painted at the current width (for tests and accessibility).
    QStringList visibleLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList linesFor(int width) const;

    QString text_;
    Tone tone_ = Tone::primary;
    Qt::TextElideMode elide_ = Qt::ElideRight;
    int maximumLines_ = 1;
    int wrapWidth_ = 0;
};

}  // namespace vardel
