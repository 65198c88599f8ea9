#pragma once

// A small symbol beside a label or setting that explains it, warns about it or reports an error on
// it: the text is its tool tip, its accessibility description, and the content of a popover that a
// click opens and a second click (or a click elsewhere) closes.

#include <QAbstractButton>
#include <QPointer>
#include <QString>

namespace vardel {

class Popover;

class HintIcon : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { info, warning, error };

    HintIcon(QString text, Kind kind, QWidget* parent = nullptr);

    const QString& hintText() const { return text_; }
    void setHintText(const QString& text);
    Kind kind() const { return kind_; }

    // Whether the popover is open.
    bool isShown() const { return shown_; }
    Popover* popover() const;

    // The symbol, its colour in a palette and the spoken label of a kind.
    static const char* symbol(Kind kind);
    static QColor color(Kind kind, const QPalette& palette);
    static QString accessibleLabel(Kind kind);

    QSize sizeHint() const override;

    // Width of the popover's text column.
    static constexpr int kPopoverWidth = 240;

Q_SIGNALS:
    void shownChanged(bool shown);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void toggle();
    void setShown(bool shown);

    QString text_;
    Kind kind_;
    bool shown_ = false;
    QPointer<Popover> popover_;
};

}  // namespace vardel
