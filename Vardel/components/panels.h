#pragma once

// The building blocks of the side panels (filters, duplicates, metadata and generation details):
// a header row with a title, an optional count badge and trailing controls; a card that fills the
// remaining space and may carry a footer; and a vertically scrolling column that never grows wider
// than the panel.

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace vardel {

class Popover;

enum class PanelBadgeTint { active, neutral, attention, failure };

// The badge's fill and text colours.
QColor panelBadgeFill(PanelBadgeTint tint, const QPalette& palette);
QColor panelBadgeText(PanelBadgeTint tint);

// A count in a capsule: at least 18 x 18 points, with 8 points of padding each side from 10 up.
class PanelCountBadge : public QAbstractButton {
    Q_OBJECT
public:
    PanelCountBadge(int count, PanelBadgeTint tint, QWidget* parent = nullptr);
    void set(int count, PanelBadgeTint tint);
    int count() const { return count_; }
    PanelBadgeTint tint() const { return tint_; }
    QSize sizeHint() const override;
    static constexpr int kMinimumSide = 18;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int count_;
    PanelBadgeTint tint_;
};

class PanelHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 38;

    explicit PanelHeader(QString title, int count = 0, PanelBadgeTint tint = PanelBadgeTint::neutral,
                         QWidget* parent = nullptr);

    void setCount(int count, PanelBadgeTint tint);
    // With an action the badge is a button that runs it; help is its tool tip and spoken label.
    void setBadgeAction(std::function<void()> action, std::optional<QString> help = std::nullopt);
    // A popover anchored to the badge button, shown while presented (the panel owns that state).
    void setBadgePopover(std::function<QWidget*()> makeContent);
    void setPopoverPresented(bool presented);
    bool isPopoverPresented() const;
    // Controls at the end of the row.
    void addTrailing(QWidget* widget);

    PanelCountBadge* badge() const { return badge_; }
    QLabel* titleLabel() const { return title_; }
    Popover* popover() const;

Q_SIGNALS:
    // The popover closed by itself (a click outside it, Escape).
    void popoverDismissed();

private:
    void refreshBadge();

    QString titleText_;
    QLabel* title_;
    PanelCountBadge* badge_;
    QHBoxLayout* row_;
    std::function<void()> action_;
    std::optional<QString> help_;
    std::function<QWidget*()> makePopover_;
    QPointer<Popover> popover_;
    bool presented_ = false;
};

// The card below a header: the content fills it from the top; an optional footer sits under a
// divider, as wide as the card and no wider.
class PanelCard : public QWidget {
    Q_OBJECT
public:
    explicit PanelCard(QWidget* content, QWidget* footer = nullptr, QWidget* parent = nullptr);
    QWidget* content() const { return content_; }
    QWidget* footer() const { return footer_; }
    bool hasDivider() const { return divider_ != nullptr; }

private:
    QWidget* content_;
    QWidget* footer_;
    QWidget* divider_ = nullptr;
};

// A vertically scrolling column of rows, 16 points apart by default, padded 16 points at the sides
// and the bottom and 2 at the top. Rows wider than the panel are cut off, never scrolled sideways.
class PanelScrollContent : public QScrollArea {
    Q_OBJECT
public:
    explicit PanelScrollContent(int spacing = 16, QWidget* parent = nullptr);
    void addRow(QWidget* row);
    QVBoxLayout* column() const { return column_; }

private:
    QVBoxLayout* column_;
};

}  // namespace vardel
