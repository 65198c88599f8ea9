#include "Vardel/browser/views/empty_folder_drop_area.h"

#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>

namespace vardel {

namespace {
constexpr int kSymbol = 40;
constexpr int kGap = 12;
}  // namespace

EmptyFolderDropArea::EmptyFolderDropArea(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    setAccessibleName(QStringLiteral("Drop images or videos here"));
    select_ = new QPushButton(QStringLiteral("or click to select"), this);
    select_->setFlat(true);
    select_->setCursor(Qt::PointingHandCursor);
    connect(select_, &QPushButton::clicked, this, &EmptyFolderDropArea::importRequested);
}

void EmptyFolderDropArea::setTargeted(bool targeted) {
    if (targeted_ == targeted) return;
    targeted_ = targeted;
    update();
}

void EmptyFolderDropArea::resizeEvent(QResizeEvent*) {
    const QSize hint = select_->sizeHint();
    const int textHeight = fontMetrics().height();
    const int top = (height() - (kSymbol + kGap + textHeight + kGap + hint.height())) / 2;
    select_->setGeometry((width() - hint.width()) / 2, top + kSymbol + kGap + textHeight + kGap, hint.width(),
                         hint.height());
}

void EmptyFolderDropArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), SharedColors::appBackground(palette()));
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = SharedColors::supportingCopy(palette());
    const int textHeight = fontMetrics().height();
    const int top = (height() - (kSymbol + kGap + textHeight + kGap + select_->sizeHint().height())) / 2;
    SymbolIcons::paint(painter, QRectF((width() - kSymbol) / 2.0, top, kSymbol, kSymbol),
                       targeted_ ? "folder.badge.plus" : "folder", targeted_ ? accent : secondary);
    painter.setPen(targeted_ ? accent : secondary);
    painter.drawText(QRect(0, top + kSymbol + kGap, width(), textHeight), Qt::AlignCenter,
                     QStringLiteral("Drop images or videos here"));
}

void EmptyFolderDropArea::mouseReleaseEvent(QMouseEvent* event) {
    if (rect().contains(event->position().toPoint())) Q_EMIT importRequested();
}

void EmptyFolderDropArea::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    setTargeted(true);
    event->acceptProposedAction();
}

void EmptyFolderDropArea::dragLeaveEvent(QDragLeaveEvent*) { setTargeted(false); }

void EmptyFolderDropArea::dropEvent(QDropEvent* event) {
    setTargeted(false);
    if (dropHandler_ && dropHandler_(*event->mimeData())) event->acceptProposedAction();
    else event->ignore();
}

}  // namespace vardel

#include "moc_empty_folder_drop_area.cpp"
