/*
 * Lays out an icon, a wrapping message and optional action and dismiss buttons, and keeps the
 * banner as tall as its message needs. The message sits in a scroll area whose fixed height is set
 * by measure(). Whatever can change the wrapping leads back there: new text, a resize, a font or
 * palette change, or a new height bound. The colours come from the banner's own palette and are
 * renewed when it changes.
 */
#include "Vardel/genpanel/views/generation_banner.h"

#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace vardel {

namespace {

SymbolTint tintOf(GenerationBanner::Kind kind) {
    switch (kind) {
    case GenerationBanner::Kind::info: return SymbolTint::secondary;
    case GenerationBanner::Kind::warning: return SymbolTint::orange;
    case GenerationBanner::Kind::error: return SymbolTint::red;
    }
    // Reached just for a value outside the enum; symbol() falls back to the info look in the same
    // way.
    return SymbolTint::secondary;
}

}  // namespace

const char* GenerationBanner::symbol(Kind kind) {
    switch (kind) {
    case Kind::info: return "info.circle";
    case Kind::warning: return "exclamationmark.triangle";
    case Kind::error: return "xmark.octagon";
    }
    return "info.circle";
}

GenerationBanner::GenerationBanner(Kind kind, QString text, std::optional<QString> actionTitle,
                                   std::function<void()> onAction, std::function<void()> onDismiss,
                                   bool insetsToPanel, QWidget* parent)
    : QWidget(parent), kind_(kind), onAction_(std::move(onAction)), onDismiss_(std::move(onDismiss)) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(8);
    // With insets the banner keeps 16 at the sides and 8 below, and nothing above; without them it
    // fills its space to the edges.
    row->setContentsMargins(insetsToPanel ? 16 : 0, 0, insetsToPanel ? 16 : 0, insetsToPanel ? 8 : 0);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    row->addLayout(column, 1);

    message_ = new QWidget;
    auto* messageRow = new QHBoxLayout(message_);
    messageRow->setContentsMargins(0, 0, 0, 0);
    messageRow->setSpacing(4);
    symbol_ = new SymbolView(symbol(kind), tintOf(kind), 12);
    messageRow->addWidget(symbol_, 0, Qt::AlignTop);
    label_ = new QLabel(text);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setFont(textFont(TextStyle::caption));
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    messageRow->addWidget(label_, 1);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    // Makes the message follow the width of the viewport, which is what lets the label wrap
    // instead of running off to the side.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(message_);
    scroll_->viewport()->setAutoFillBackground(false);
    // Must come after setWidget, which turns background filling on for the widget it is given.
    message_->setAutoFillBackground(false);
    column->addWidget(scroll_);

    // Tests the member, as the parameter of that name has been moved from. A title without a
    // callback, or a callback without a title, gives no button, and actionButton() stays null.
    if (actionTitle && onAction_) {
        auto* button = new QPushButton(*actionTitle);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(textFont(TextStyle::caption));
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; color: palette(link); }"));
        connect(button, &QPushButton::clicked, this, [this] { onAction_(); });
        column->addWidget(button, 0, Qt::AlignLeft);
        action_ = button;
    }
    if (onDismiss_) {
        auto* button = new SymbolButton("xmark", QStringLiteral("Dismiss"), 16, 10);
        button->setToolTip(QStringLiteral("Dismiss"));
        connect(button, &QAbstractButton::clicked, this, [this] { onDismiss_(); });
        row->addWidget(button, 0, Qt::AlignTop);
        dismiss_ = button;
    }
    setAccessibleName(text);
    // A fixed vertical policy holds the banner to its size hint, so spare room in the parent's
    // layout does not stretch it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->setAlignment(Qt::AlignTop);
    applyColors();
    // A first estimate, made before any layout has set the real width; resizeEvent measures again
    // once it is known.
    measure();
}

void GenerationBanner::setText(const QString& text) {
    label_->setText(text);
    setAccessibleName(text);
    measure();
}

QString GenerationBanner::text() const { return label_->text(); }

void GenerationBanner::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    measure();
}

// applyColors sets the palette of the label, not of the banner, so it does not send a
// PaletteChange back here.
void GenerationBanner::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        applyColors();
        measure();
    }
}

void GenerationBanner::measure() {
    // The message's natural height at the width it has, the scroll bar's width left out so that a
    // message just over the bound does not reflow when the bar appears.
    const int width = std::max(1, scroll_->width() - scroll_->verticalScrollBar()->sizeHint().width());
    // A wrapping label's height depends on its width, so the layout is asked for this very width;
    // the plain size hint assumes one of its own.
    const int natural = message_->layout()->hasHeightForWidth() ? message_->layout()->heightForWidth(width)
                                                                : message_->sizeHint().height();
    // Stored first because scrollsMessage() reads it. With the bound at 120, a height of 150 gives
    // a 120 frame with a scroll bar, while exactly 120 is shown whole without one.
    messageHeight_ = natural;
    const bool scrolls = scrollsMessage();
    scroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    scroll_->setFixedHeight(scrolls ? heightBound_ : natural);
    updateGeometry();
}

void GenerationBanner::setMessageHeightBound(int bound) {
    // The bound can be raised but not lowered: 80 becomes 120, and 300 stays 300.
    bound = std::max(bound, int(maximumMessageHeight));
    if (bound == heightBound_) return;
    heightBound_ = bound;
    measure();
}

void GenerationBanner::applyColors() {
    QPalette p = label_->palette();
    const QColor color = kind_ == Kind::info ? symbolTintColor(SymbolTint::secondary, palette())
                                             : symbolTintColor(tintOf(kind_), palette());
    // Both text roles are set, so the colour holds whichever of them the label draws with.
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    label_->setPalette(p);
}

}  // namespace vardel

#include "moc_generation_banner.cpp"
