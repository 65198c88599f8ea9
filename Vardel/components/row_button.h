#pragma once

// The full-width action buttons at the end of panels and forms: the prominent main action, the
// secondary action beside it (on the input surface), and destructive actions that remove files
// (regular, or compact in a narrow row). A disabled button is drawn at 40 % opacity; the whole
// rounded rectangle takes clicks.

#include <QAbstractButton>

#include <optional>
#include <string>

namespace vardel {

class RowButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Style { prominent, secondary, destructive, compactDestructive };

    // height: 32 for panel buttons, 22 for the compact destructive button of a list row.
    RowButton(QString title, Style style, int height, QWidget* parent = nullptr);

    Style style() const { return style_; }
    // A symbol drawn before the title, in the title's colour; empty for none.
    void setSymbol(std::string symbol);
    const std::string& symbol() const { return symbol_; }
    int buttonHeight() const { return height_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The background fill a style shows, pressed or not (the secondary style shows the input
    // surface; this is the tint laid over it, if any).
    static std::optional<QColor> backgroundFill(Style style, bool pressed, const QPalette& palette);
    static QColor foreground(Style style, const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont buttonFont() const;
    int horizontalPadding() const { return style_ == Style::compactDestructive ? 8 : 12; }

    int symbolRoom() const;

    Style style_;
    int height_;
    std::string symbol_;
};

}  // namespace vardel
