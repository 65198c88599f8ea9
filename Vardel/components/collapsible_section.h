#pragma once

// Two building blocks of the inspector panels: the circled clear mark at the end of an input that
// holds text, and a titled section that opens and closes from a click anywhere on its header, with
// a count of active items and, while closed, a one-line summary.

#include <QAbstractButton>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QVariantAnimation;

namespace vardel {

// Shown only while its input holds text. Clicking it runs onClear when there is one (the owner
// clears), else empties the input.
class ClearInputButton : public QAbstractButton {
    Q_OBJECT
public:
    ClearInputButton(QLineEdit* input, QString label, std::function<void()> onClear = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    QPointer<QLineEdit> input_;
    std::function<void()> onClear_;
};

class SectionHeader;

class CollapsibleSection : public QWidget {
    Q_OBJECT
public:
    CollapsibleSection(QString title, bool expanded, QWidget* content, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    // Opens or closes it, animated (0.15 s) unless the user asked for reduced motion.
    void setExpanded(bool expanded);
    void setSummary(std::optional<QString> summary);
    void setCount(int count);
    int count() const { return count_; }

    QAbstractButton* headerButton() const;
    QWidget* content() const { return content_; }
    // What the header shows now.
    bool showsSummary() const;
    bool showsCount() const;
    QString countAccessibleLabel() const;
    // The chevron's rotation now (0 closed, 90 open); animations run through it.
    qreal chevronAngle() const { return chevronAngle_; }
    bool isAnimating() const;

Q_SIGNALS:
    // The user opened or closed it (the caller keeps the state).
    void expandedChanged(bool expanded);

private:
    friend class SectionHeader;
    void toggle();
    void refresh();

    bool expanded_;
    int count_ = 0;
    std::optional<QString> summary_;
    QWidget* content_;
    SectionHeader* header_;
    QWidget* divider_;
    qreal chevronAngle_;
    QVariantAnimation* animation_;
};

}  // namespace vardel
