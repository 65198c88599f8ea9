#include "Vardel/components/status_toast.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/row_button.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_runs.h"
#include "Vardel/components/text_styles.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>

namespace vardel {

StatusToastView::StatusToastView(StatusToast toast, std::function<void()> onUndo,
                                 std::function<void(const StatusToast::ShownFile&)> onShow,
                                 std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), toast_(std::move(toast)) {
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setSpacing(12);
    row->setContentsMargins(16, 12, 16, 12 + kBottomMargin);
    if (toast_.showsSuccess) {
        success_ = new SymbolView("checkmark.circle", SymbolTint::green, 16);
        row->addWidget(success_);
    }
    const QFont callout = textFont(TextStyle::callout);
    QFont bold = callout;
    bold.setWeight(QFont::Bold);
    std::vector<TextRun> runs{{toast_.message, callout}};
    // The emphasis and the space before it form one bold run.
    runs.push_back(TextRun{toast_.emphasis ? QStringLiteral(" ") + *toast_.emphasis : QString(), bold});
    message_ = new RunsLabel(std::move(runs));
    message_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(message_, 1);
    if (toast_.shownFile) {
        show_ = new RowButton(tr("Show"), RowButton::Style::prominent, 22);
        show_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        const StatusToast::ShownFile file = *toast_.shownFile;
        connect(show_, &QAbstractButton::clicked, this, [onDismiss, onShow, file] {
            // Dismiss first, then show.
            if (onDismiss) onDismiss();
            if (onShow) onShow(file);
        });
        row->addWidget(show_);
    }
    if (toast_.offersUndo) {
        undo_ = new LinkButton(tr("Undo"));
        connect(undo_, &QAbstractButton::clicked, this, [onUndo, onDismiss] {
            // Undo first, then dismiss.
            if (onUndo) onUndo();
            if (onDismiss) onDismiss();
        });
        row->addWidget(undo_);
    }
    dismiss_ = new SymbolButton("xmark", tr("Dismiss"), 20, 12);
    dismiss_->setToolTip(tr("Dismiss"));
    connect(dismiss_, &QAbstractButton::clicked, this, [onDismiss] {
        if (onDismiss) onDismiss();
    });
    row->addWidget(dismiss_);
    setAccessibleName(runsText(message_->runs()));
}

void StatusToastView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF backing = QRectF(rect()).adjusted(0, 0, 0, -kBottomMargin);
    const Appearance a = appearanceOf(palette());
    ShapeCache::shared().drawShadow(p, backing, kTileCornerRadius, 8, QPointF(0, 2), QColor(0, 0, 0, isDark(a) ? 90 : 40));
    const QColor material = isDark(a) ? QColor(44, 44, 47, 240) : QColor(252, 252, 253, 240);
    p.fillPath(roundedRectPath(backing, kTileCornerRadius),
               a == Appearance::highContrast ? QColor(Qt::white) : material);
    strokeInside(p, backing, kTileCornerRadius,
                 a == Appearance::highContrast ? QColor(Qt::black) : SharedColors::hairline(a), 1);
}

LinkButton::LinkButton(QString title, QWidget* parent) : HoverButton(parent) {
    setText(title);
    setFont(textFont(TextStyle::callout));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(text()) + 4, fm.height() + 2);
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f = font();
    f.setUnderline(isHovered() || hasFocus());
    p.setFont(f);
    QColor color = palette().color(QPalette::Link);
    if (isDown()) color = color.darker(130);
    p.setPen(color);
    p.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace vardel

#include "moc_status_toast.cpp"
