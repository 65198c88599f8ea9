/*
 * Keeps the role as a dynamic property on the label itself, so no list of labels has to be held.
 * Colours are always computed from a given palette, and retintLabels repeats that step once
 * changesLook has reported an event that alters it.
 */
#include "Vardel/localform/views/tinted_labels.h"

#include <QApplication>
#include <QEvent>

namespace vardel {

namespace {

constexpr const char* tintProperty = "vardelLabelTint";

void apply(QLabel* label, SymbolTint tint, const QPalette& from) {
    QPalette p = from;
    p.setColor(QPalette::WindowText, symbolTintColor(tint, from));
    label->setPalette(p);
}

}  // namespace

void setLabelTint(QLabel* label, SymbolTint tint) {
    label->setProperty(tintProperty, int(tint));
    apply(label, tint, label->parentWidget() ? label->parentWidget()->palette() : QApplication::palette());
}

void retintLabels(QWidget* root) {
    for (auto* label : root->findChildren<QLabel*>()) {
        const QVariant tint = label->property(tintProperty);
        // A label that was never given a tint has no such property and keeps its palette.
        if (tint.isValid()) apply(label, static_cast<SymbolTint>(tint.toInt()), QApplication::palette());
    }
}

bool changesLook(const QEvent* event) {
    return event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
           event->type() == QEvent::StyleChange;
}

}  // namespace vardel
