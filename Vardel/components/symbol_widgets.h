#pragma once

// Small widgets that show a symbol: a plain symbol (no interaction), and a borderless symbol
// button whose whole rectangle takes clicks; and the hairline divider.

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <optional>
#include <string>

namespace vardel {

// A symbol in a colour role of the system colours.
enum class SymbolTint { label, secondary, tertiary, accent, gray, green, orange, red, white };
QColor symbolTintColor(SymbolTint tint, const QPalette& palette);

class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(std::string symbol, SymbolTint tint, int side, QWidget* parent = nullptr);
    void setSymbol(std::string symbol);
    const std::string& symbol() const { return symbol_; }
    QSize sizeHint() const override { return QSize(side_, side_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    SymbolTint tint_;
    int side_;
};

// A button that repaints when the pointer enters or leaves it.
class HoverButton : public QAbstractButton {
    Q_OBJECT
public:
    using QAbstractButton::QAbstractButton;

protected:
    bool isHovered() const { return hovered_; }
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovered_ = false;
};

class SymbolButton : public HoverButton {
    Q_OBJECT
public:
    // side: the square the button takes; symbolSide: the symbol inside it.
    SymbolButton(std::string symbol, QString label, int side, int symbolSide, QWidget* parent = nullptr);
    void setSymbol(std::string symbol);
    const std::string& symbol() const { return symbol_; }
    void setTint(SymbolTint tint);
    // A faint round backing while the pointer is over it or it is pressed.
    void setHoverBacking(bool on) { hoverBacking_ = on; }
    QSize sizeHint() const override { return QSize(side_, side_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    int side_;
    int symbolSide_;
    SymbolTint tint_ = SymbolTint::secondary;
    bool hoverBacking_ = true;
};

// A one-point hairline across its width (or down its height), in the look's separator colour.
class HairlineDivider : public QWidget {
    Q_OBJECT
public:
    explicit HairlineDivider(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::Orientation orientation_;
};

}  // namespace vardel
