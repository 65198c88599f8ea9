/*
 * Builds a vertically centred message with one link button below it, and switches both between a
 * search wording and a filter wording. The constructor creates both buttons once and binds the
 * caller's actions to them; setSearchText then changes the text and swaps which button is visible.
 * Colours are kept apart in restyle, which runs at construction and again when the palette
 * changes.
 */
#include "Vardel/filters/views/no_results_view.h"

#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vardel {
namespace {

QPushButton* linkButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(textFont(TextStyle::body));
    return button;
}

}  // namespace

NoResultsView::NoResultsView(std::string searchText, std::function<void()> onClearSearch,
                             std::function<void()> onClearFilters, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    // This stretch and the one at the end share the spare height, which keeps the content in the
    // middle.
    column->addStretch();
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol_);
    message_ = new QLabel(this);
    // The message contains text the user typed. As plain text, a search for "<b>" is shown
    // literally and not read as markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setFont(textFont(TextStyle::body));
    column->addWidget(message_);
    clearSearch_ = linkButton(QStringLiteral("Clear Search"), this);
    clearFilters_ = linkButton(QStringLiteral("Clear Filters"), this);
    column->addWidget(clearSearch_, 0, Qt::AlignHCenter);
    column->addWidget(clearFilters_, 0, Qt::AlignHCenter);
    column->addStretch();
    connect(clearSearch_, &QPushButton::clicked, this, [action = std::move(onClearSearch)] {
        if (action) action();
    });
    connect(clearFilters_, &QPushButton::clicked, this, [action = std::move(onClearFilters)] {
        if (action) action();
    });
    // Both calls work on the labels and buttons, so they have to come after those have been
    // created.
    restyle();
    setSearchText(searchText);
}

void NoResultsView::setSearchText(const std::string& searchText) {
    // Any search text wins, a single space too: it is what the search narrows by.
    const bool searching = !searchText.empty();
    message_->setText(searching ? QStringLiteral("No results for '") + QString::fromStdString(searchText) +
                                      QStringLiteral("'")
                                : QStringLiteral("No items match the current filters"));
    // The two conditions are opposites, so one button is offered at a time: "cat" offers Clear
    // Search, an empty text offers Clear Filters.
    clearSearch_->setVisible(searching);
    clearFilters_->setVisible(!searching);
}

// The symbol is a pixmap with its colour baked in, so a new palette needs a new rendering, not
// just a repaint.
void NoResultsView::restyle() {
    symbol_->setPixmap(SymbolIcons::pixmap("magnifyingglass", 40, symbolTintColor(SymbolTint::tertiary, palette()),
                                           devicePixelRatioF()));
    // Starting from the label's own palette and replacing one role leaves its other colours as
    // they are.
    QPalette p = message_->palette();
    p.setColor(QPalette::WindowText, symbolTintColor(SymbolTint::secondary, palette()));
    message_->setPalette(p);
    for (QPushButton* b : {clearSearch_, clearFilters_}) {
        QPalette bp = b->palette();
        bp.setColor(QPalette::ButtonText, symbolTintColor(SymbolTint::accent, palette()));
        b->setPalette(bp);
    }
}

// restyle sets palettes on the children and not on this widget, so handling the change does not
// trigger this handler again.
void NoResultsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && message_) restyle();
}

}  // namespace vardel

#include "moc_no_results_view.cpp"
