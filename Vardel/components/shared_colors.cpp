#include "Vardel/components/shared_colors.h"

namespace vardel {

QColor colorLabelColor(ColorLabel label) {
    const ColorLabelStyle s = style(label);
    return QColor::fromHsvF(static_cast<float>(s.hue), static_cast<float>(s.saturation),
                            static_cast<float>(s.brightness));
}

namespace {

// A fixed grey of the plain light look, else the system colour.
QColor lightGreyOr(Appearance a, QRgb grey, const QColor& otherwise) {
    return a == Appearance::light ? QColor::fromRgb(grey) : otherwise;
}

}  // namespace

QColor SharedColors::subtleFill(Appearance a) { return systemColors(a).quaternaryFill; }
QColor SharedColors::mediumFill(Appearance a) { return systemColors(a).tertiaryFill; }
QColor SharedColors::hairline(Appearance a) { return systemColors(a).separator; }

QColor SharedColors::inputFill(Appearance a) {
    // Only the plain dark look fills inputs with the tertiary fill; every other look, high
    // contrast included, fills them white.
    return a == Appearance::dark ? systemColors(a).tertiaryFill : QColor(Qt::white);
}

QColor SharedColors::fieldLabel(Appearance a) { return lightGreyOr(a, 0xFF6E6E73, systemColors(a).secondaryLabel); }
QColor SharedColors::supportingCopy(Appearance a) {
    return lightGreyOr(a, 0xFF636366, systemColors(a).secondaryLabel);
}
QColor SharedColors::valueText(Appearance a) { return lightGreyOr(a, 0xFF1D1D1F, systemColors(a).label); }

QColor SharedColors::appBackground(Appearance a) {
    switch (a) {
    case Appearance::dark: return QColor(0x1C, 0x1C, 0x1E);
    case Appearance::highContrast: return QColor(Qt::white);
    case Appearance::light: break;
    }
    return QColor(0xF7, 0xF7, 0xF9);
}

QColor SharedColors::filmstripBackground(Appearance a) {
    switch (a) {
    case Appearance::dark: return QColor(0x14, 0x14, 0x16);
    case Appearance::highContrast: return QColor(0xF0, 0xF0, 0xF0);
    case Appearance::light: break;
    }
    return QColor(0xEB, 0xEB, 0xED);
}

QColor SharedColors::infoKeyLabel(Appearance a) { return lightGreyOr(a, 0xFF6E6E73, systemColors(a).secondaryLabel); }

QColor SharedColors::opaqueFallbackFill() { return QColor::fromRgbF(0.16f, 0.16f, 0.16f, 1.0f); }

std::optional<QColor> SharedColors::named(std::string_view name, Appearance a) {
    if (name == "VardelInputFill") return inputFill(a);
    if (name == "VardelFieldLabel") return fieldLabel(a);
    if (name == "VardelSupportingCopy") return supportingCopy(a);
    if (name == "VardelValueText") return valueText(a);
    if (name == "AppBackground") return appBackground(a);
    if (name == "FilmstripBackground") return filmstripBackground(a);
    if (name == "InfoKeyLabel") return infoKeyLabel(a);
    return std::nullopt;
}

}  // namespace vardel
