#include "Vardel/browser/views/tile_size_bar.h"

#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/app/app_shortcuts.h"

#include <QHBoxLayout>
#include <QPainter>

namespace vardel {

TileSizeBar::TileSizeBar(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(0);
    smaller_ = new OverlayBarButton("minus", QStringLiteral("Smaller Thumbnails"), AppShortcuts::zoomOut.displayText(), 28, this);
    larger_ = new OverlayBarButton("plus", QStringLiteral("Larger Thumbnails"), AppShortcuts::zoomIn.displayText(), 28, this);
    row->addWidget(smaller_);
    row->addWidget(larger_);
    connect(smaller_, &QAbstractButton::clicked, this, [this] { Q_EMIT stepRequested(-1); });
    connect(larger_, &QAbstractButton::clicked, this, [this] { Q_EMIT stepRequested(1); });
    setFixedSize(sizeHint());
}

QSize TileSizeBar::sizeHint() const { return QSize(4 + 28 + 28 + 4, 28); }

void TileSizeBar::setEnabledSteps(bool canDecrease, bool canIncrease) {
    smaller_->setEnabled(canDecrease);
    larger_->setEnabled(canIncrease);
}

void TileSizeBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintOverlayControl(painter, QRectF(rect()), 8, palette(), false);
}

}  // namespace vardel

#include "moc_tile_size_bar.cpp"
