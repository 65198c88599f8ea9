#pragma once

// The small copy control at the end of a field's title row. Pressing it runs the caller's copy
// action; when the action reports that the text reached the clipboard, the button confirms with
// "Copied" and a green check seal for 1.8 seconds after the latest press. It registers no shortcut
// itself: the shortcut is only named in its tool tip.

#include "Vardel/app/base/app_shortcut.h"
#include "Vardel/components/one_shot_timer.h"

#include <QAbstractButton>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vardel {

// Puts text on the clipboard as plain text; true when the clipboard holds it afterwards.
bool copyTextToClipboard(const QString& text);

class CopyButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kConfirmation{1800};
    // The visible content is padded by this much on every side; the padding takes clicks too.
    static constexpr int kHitPadding = 8;

    // action: copies and tells whether the copy succeeded.
    CopyButton(QString title, std::optional<AppShortcut> shortcut, std::function<bool()> action,
               QWidget* parent = nullptr, std::unique_ptr<OneShotTimer> resetTimer = nullptr);

    bool showsCopied() const { return showsCopied_; }
    // "Copy <title>", with " (<shortcut>)" when there is a shortcut.
    static QString helpText(const QString& title, const std::optional<AppShortcut>& shortcut);

    QSize sizeHint() const override;

Q_SIGNALS:
    void showsCopiedChanged(bool shows);

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void press();
    void setShowsCopied(bool shows);

    QString title_;
    std::optional<AppShortcut> shortcut_;
    std::function<bool()> action_;
    std::unique_ptr<OneShotTimer> resetTimer_;
    bool showsCopied_ = false;
};

}  // namespace vardel
