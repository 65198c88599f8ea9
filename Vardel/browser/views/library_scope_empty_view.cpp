#include "Vardel/browser/views/library_scope_empty_view.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"

#include <QPainter>

namespace vardel {

namespace {
constexpr int kSymbol = 48;
constexpr int kGap = 12;
constexpr int kTextWidth = 380;
}  // namespace

LibraryScopeEmptyView::LibraryScopeEmptyView(const LibraryScope& scope, QWidget* parent) : QWidget(parent) {
    setScope(scope);
}

void LibraryScopeEmptyView::setScope(const LibraryScope& scope) {
    scope_ = scope;
    setAccessibleName(title());
    setAccessibleDescription(description());
    update();
}

QString LibraryScopeEmptyView::title() const {
    return scope_.isCollection() ? QStringLiteral("Empty Collection") : QStringLiteral("No Images");
}

const char* LibraryScopeEmptyView::symbol() const { return scope_.isCollection() ? "rectangle.stack" : "square.grid.2x2"; }

QString LibraryScopeEmptyView::description() const {
    return scope_.isCollection()
               ? QStringLiteral("Add images and videos with Add to Collection, or drag them onto the collection in the "
                                "sidebar.")
               : QStringLiteral("The project has no images or videos yet.");
}

void LibraryScopeEmptyView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), SharedColors::appBackground(palette()));
    const QColor secondary = SharedColors::supportingCopy(palette());

    QFont heading = font();
    heading.setPointSizeF(heading.pointSizeF() * 1.4);
    heading.setBold(true);
    const QFontMetrics headingMetrics(heading);
    const int textWidth = std::min(kTextWidth, std::max(width() - 32, 40));
    const QRect textBox = fontMetrics().boundingRect(QRect(0, 0, textWidth, 1000), Qt::AlignHCenter | Qt::TextWordWrap,
                                                     description());
    const int total = kSymbol + kGap + headingMetrics.height() + 6 + textBox.height();
    int y = (height() - total) / 2;
    SymbolIcons::paint(painter, QRectF((width() - kSymbol) / 2.0, y, kSymbol, kSymbol), symbol(), secondary);
    y += kSymbol + kGap;
    painter.setFont(heading);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(0, y, width(), headingMetrics.height()), Qt::AlignCenter, title());
    y += headingMetrics.height() + 6;
    painter.setFont(font());
    painter.setPen(secondary);
    painter.drawText(QRect((width() - textWidth) / 2, y, textWidth, textBox.height()),
                     Qt::AlignHCenter | Qt::TextWordWrap, description());
}

}  // namespace vardel

#include "moc_library_scope_empty_view.cpp"
