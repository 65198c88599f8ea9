#pragma once

// The short message a window shows at its bottom edge after an action: a move with an offer to
// undo it, a finished upscale with a button that shows the new file, a failure that needs no
// dialog. The host keeps at most one toast, decides how long it stays and supplies the actions;
// the view only draws the toast and calls them.

#include "Vardel/app/base/status_toast.h"
#include "Vardel/components/symbol_widgets.h"

#include <QAbstractButton>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

namespace vardel {

class RowButton;
class RunsLabel;
class LinkButton;

class StatusToastView : public QWidget {
    Q_OBJECT
public:
    StatusToastView(StatusToast toast, std::function<void()> onUndo, std::function<void(const StatusToast::ShownFile&)> onShow,
                    std::function<void()> onDismiss, QWidget* parent = nullptr);

    const StatusToast& toast() const { return toast_; }
    RunsLabel* messageLabel() const { return message_; }
    RowButton* showButton() const { return show_; }
    LinkButton* undoButton() const { return undo_; }
    SymbolButton* dismissButton() const { return dismiss_; }
    SymbolView* successMark() const { return success_; }

    // Space left under the toast's backing, so it floats above the edge it is aligned to.
    static constexpr int kBottomMargin = 16;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StatusToast toast_;
    SymbolView* success_ = nullptr;
    RunsLabel* message_ = nullptr;
    RowButton* show_ = nullptr;
    LinkButton* undo_ = nullptr;
    SymbolButton* dismiss_ = nullptr;
};

// A button drawn as a link: accent-coloured text, underlined while the pointer is over it.
class LinkButton : public HoverButton {
    Q_OBJECT
public:
    explicit LinkButton(QString title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace vardel
