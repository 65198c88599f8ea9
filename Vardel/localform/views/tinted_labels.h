#pragma once

// Labels whose text takes one of the system colour roles, kept in that role when the look changes:
// the role is remembered on the label and applied again from the current palette.

#include "Vardel/components/symbol_widgets.h"

#include <QLabel>

namespace vardel {

// Gives the label the role's colour now and after every change of look (retintLabels).
void setLabelTint(QLabel* label, SymbolTint tint);
// Applies the remembered roles of every label under root from root's palette.
void retintLabels(QWidget* root);
// True for the events after which the colours must be applied again.
bool changesLook(const QEvent* event);

}  // namespace vardel
