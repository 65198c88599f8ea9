#pragma once

// A one-message banner of the generation views: info, warning or error, with an optional link-style
// action and an optional dismiss button. The message wraps; a message taller than 120 points
// scrolls inside a 120-point frame. A banner may be given a higher bound (the panel's notice,
// which explains a reuse field by field and is meant to be read whole).

#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QScrollArea;

namespace vardel {

class SymbolView;

class GenerationBanner : public QWidget {
    Q_OBJECT
public:
    enum class Kind { info, warning, error };
    static constexpr int maximumMessageHeight = 120;

    GenerationBanner(Kind kind, QString text, std::optional<QString> actionTitle, std::function<void()> onAction,
                     std::function<void()> onDismiss, bool insetsToPanel, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    Kind kind() const { return kind_; }
    // The message's natural height at the current width, and whether it scrolls.
    int messageHeight() const { return messageHeight_; }
    bool scrollsMessage() const { return messageHeight_ > heightBound_; }
    // The height above which the message scrolls (maximumMessageHeight unless set; never less).
    void setMessageHeightBound(int bound);
    int messageHeightBound() const { return heightBound_; }
    QAbstractButton* actionButton() const { return action_; }
    QAbstractButton* dismissButton() const { return dismiss_; }
    QScrollArea* messageArea() const { return scroll_; }

    static const char* symbol(Kind kind);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void measure();
    void applyColors();

    Kind kind_;
    QWidget* message_ = nullptr;
    QLabel* label_ = nullptr;
    SymbolView* symbol_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QAbstractButton* action_ = nullptr;
    QAbstractButton* dismiss_ = nullptr;
    std::function<void()> onAction_;
    std::function<void()> onDismiss_;
    int messageHeight_ = 0;
    int heightBound_ = maximumMessageHeight;
};

}  // namespace vardel
