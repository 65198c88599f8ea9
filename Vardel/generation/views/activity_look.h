#pragma once

// The look shared by the task item and its popovers, over the shared components: the secondary
// and tertiary text colours, the quaternary fill and the green of the look a palette
// belongs to; the headline and caption fonts; the thin progress track; and sizing a popover to its
// content.

#include <QColor>
#include <QFont>

#include <optional>

class QPainter;
class QPalette;
class QRectF;
class QWidget;

namespace vardel::activity_look {

// A progress track filled up to fraction, or with a segment travelling along it (phase 0 to 99)
// when the end is not known.
void paintActivityBar(QPainter& painter, const QRectF& rect, const QPalette& palette, std::optional<double> fraction,
                      int phase);

QColor secondaryText(const QPalette& palette);
QColor tertiaryText(const QPalette& palette);
QColor quaternaryFill(const QPalette& palette);
// The green of a finished run's check mark.
QColor doneGreen(const QPalette& palette);

// Drops every cached layout size below widget (nested layouts keep their height-for-width answers
// until told) and sizes the widget to its content again.
void relayout(QWidget& widget);

QFont headlineFont(const QFont& base);
QFont captionFont(const QFont& base);

}  // namespace vardel::activity_look
