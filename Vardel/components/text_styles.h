#pragma once

// The text styles the components set their texts in, derived from the application's font so they
// follow the desktop's font size: body is the application font, the smaller styles step down from
// it, headline is body at semibold weight.

#include <QFont>

namespace vardel {

enum class TextStyle { body, callout, subheadline, footnote, caption, caption2, headline };

QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal);
QFont textFont(TextStyle style, QFont::Weight weight, const QFont& base);

}  // namespace vardel
