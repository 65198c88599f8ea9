#include "Vardel/components/copy_button.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>

namespace vardel {

namespace {

constexpr int kSpacing = 4;

QFont copyFont() { return textFont(TextStyle::callout); }

}  // namespace

bool copyTextToClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text, QClipboard::Clipboard);
    const QMimeData* held = clipboard->mimeData(QClipboard::Clipboard);
    return held && held->hasText() && held->text() == text;
}

CopyButton::CopyButton(QString title, std::optional<AppShortcut> shortcut, std::function<bool()> action,
                       QWidget* parent, std::unique_ptr<OneShotTimer> resetTimer)
    : QAbstractButton(parent), title_(std::move(title)), shortcut_(std::move(shortcut)), action_(std::move(action)),
      resetTimer_(resetTimer ? std::move(resetTimer) : std::make_unique<QtOneShotTimer>()) {
    setFocusPolicy(Qt::TabFocus);
    setToolTip(helpText(title_, shortcut_));
    setAccessibleName(helpText(title_, std::nullopt));
    connect(this, &QAbstractButton::clicked, this, &CopyButton::press);
}

QString CopyButton::helpText(const QString& title, const std::optional<AppShortcut>& shortcut) {
    if (!shortcut) return tr("Copy %1").arg(title);
    return tr("Copy %1 (%2)").arg(title, shortcut->displayText());
}

void CopyButton::press() {
    const bool copied = action_ ? action_() : false;
    // Only a copy that reached the clipboard is confirmed; a failed one leaves the button as it was.
    if (!copied) return;
    setShowsCopied(true);
    resetTimer_->start(kConfirmation, [this] { setShowsCopied(false); });
}

void CopyButton::setShowsCopied(bool shows) {
    if (shows == showsCopied_) return;
    showsCopied_ = shows;
    setAccessibleDescription(shows ? tr("Copied") : QString());
    updateGeometry();
    update();
    Q_EMIT showsCopiedChanged(shows);
}

void CopyButton::hideEvent(QHideEvent* event) {
    // The pending reset is dropped; what shows stays as it is.
    resetTimer_->stop();
    QAbstractButton::hideEvent(event);
}

QSize CopyButton::sizeHint() const {
    const QFontMetrics fm(copyFont());
    const int symbol = fm.height();
    int width = symbol;
    if (showsCopied_) width += fm.horizontalAdvance(tr("Copied")) + kSpacing;
    return QSize(width + 2 * kHitPadding, symbol + 2 * kHitPadding);
}

void CopyButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const SystemColors& s = systemColors(palette());
    const QColor color = showsCopied_ ? s.green : (underMouse() || isDown() ? s.label : s.secondaryLabel);
    const QFont font = copyFont();
    const QFontMetrics fm(font);
    const int symbol = fm.height();
    const QString copied = tr("Copied");
    const int textWidth = showsCopied_ ? fm.horizontalAdvance(copied) + kSpacing : 0;
    const int x = width() - kHitPadding - symbol - textWidth;
    const int y = (height() - symbol) / 2;
    if (showsCopied_) {
        p.setFont(font);
        p.setPen(color);
        p.drawText(QRect(x, 0, textWidth - kSpacing, height()), Qt::AlignVCenter | Qt::AlignLeft, copied);
    }
    SymbolIcons::paint(p, QRectF(x + textWidth, y, symbol, symbol), showsCopied_ ? "checkmark.seal.fill" : "doc.on.doc",
                       color);
    if (hasFocus()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(s.accent, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(kHitPadding - 3, kHitPadding - 3, 3 - kHitPadding, 3 - kHitPadding), 4, 4);
    }
}

}  // namespace vardel

#include "moc_copy_button.cpp"
