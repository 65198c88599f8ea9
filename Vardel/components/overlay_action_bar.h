#pragma once

// Controls that float over media and act on it: a row of pill-shaped action buttons (symbol and
// title) that keeps only the symbols when the row does not fit its width and can end with a round
// "More" menu button; and a square symbol button whose tool tip names its action with its
// shortcut. They call their owner's actions and keep no state of their own.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QMenu;

namespace vardel {

struct OverlayActionBarItem {
    QString title;  // visible title, accessibility label and identity (titles of one bar differ)
    std::string symbol;
    QString help;  // the tool tip while titles show
    std::function<void()> action;
};

// One pill of the bar (or its round "More" button).
class OverlayActionButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kHeight = 28;
    static constexpr int kPadding = 12;
    static constexpr int kSpacing = 4;

    OverlayActionButton(QString title, std::string symbol, QString help, bool round, QWidget* parent = nullptr);
    void setShowsTitle(bool shows);
    bool showsTitle() const { return showsTitle_; }
    bool isRound() const { return round_; }
    int widthFor(bool showsTitle) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    QString help_;
    bool round_;
    bool showsTitle_ = true;
};

class OverlayActionBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSpacing = 8;

    // moreMenu: the "More" menu's entries; without one the bar has no "More" button.
    OverlayActionBar(QString label, std::vector<OverlayActionBarItem> items, QMenu* moreMenu = nullptr,
                     QWidget* parent = nullptr);

    bool showsTitles() const { return showsTitles_; }
    const std::vector<OverlayActionButton*>& buttons() const { return buttons_; }
    OverlayActionButton* moreButton() const { return more_; }
    int fullWidth() const;
    int compactWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();
    int rowWidth(bool titles) const;

    std::vector<OverlayActionBarItem> items_;
    std::vector<OverlayActionButton*> buttons_;
    OverlayActionButton* more_ = nullptr;
    QPointer<QMenu> menu_;
    bool showsTitles_ = true;
};

// A square symbol button: its tool tip is "<label> (<shortcut>)", its accessibility label the label
// alone. It has no surface of its own.
class OverlayBarButton : public QAbstractButton {
    Q_OBJECT
public:
    OverlayBarButton(std::string symbol, QString label, QString shortcut, int size, QWidget* parent = nullptr);
    const QString& label() const { return label_; }
    QSize sizeHint() const override { return QSize(size_, size_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    QString label_;
    int size_;
};

}  // namespace vardel
