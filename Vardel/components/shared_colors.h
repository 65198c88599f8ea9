#pragma once

// The small shared palette that the views draw their fills, dividers and secondary texts with.
// Each colour is resolved for a look at the moment it is drawn, so switching the application's
// palette changes what every named colour draws without anything being made again. In the plain
// light look three of the named colours are fixed greys tuned for the light background; every
// other look uses the system colour in their place.

#include "Vardel/components/appearance.h"
#include "Vardel/support/color_label.h"

#include <QColor>
#include <QPalette>

#include <optional>
#include <string_view>

namespace vardel {

// The colour a colour label is drawn in, the same in every look (from the label's style).
QColor colorLabelColor(ColorLabel label);

struct SharedColors {
    static QColor subtleFill(Appearance a);      // the quaternary fill
    static QColor mediumFill(Appearance a);      // the tertiary fill
    static QColor hairline(Appearance a);        // the separator
    static QColor inputFill(Appearance a);       // "VardelInputFill"
    static QColor fieldLabel(Appearance a);      // "VardelFieldLabel"
    static QColor supportingCopy(Appearance a);  // "VardelSupportingCopy"
    static QColor valueText(Appearance a);       // "VardelValueText"

    // Background colours of the windows' content and of the filmstrip ("AppBackground",
    // "FilmstripBackground"), and the title colour of read-only rows ("InfoKeyLabel").
    static QColor appBackground(Appearance a);
    static QColor filmstripBackground(Appearance a);
    static QColor infoKeyLabel(Appearance a);

    // The opaque dark grey that stands in for translucent surfaces (white level 0.16), the same in
    // every look.
    static QColor opaqueFallbackFill();

    // A named colour by its name ("VardelInputFill", "AppBackground", ...); none for another name.
    static std::optional<QColor> named(std::string_view name, Appearance a);

    // The same colours resolved from the palette a widget paints with.
    static QColor subtleFill(const QPalette& p) { return subtleFill(appearanceOf(p)); }
    static QColor mediumFill(const QPalette& p) { return mediumFill(appearanceOf(p)); }
    static QColor hairline(const QPalette& p) { return hairline(appearanceOf(p)); }
    static QColor inputFill(const QPalette& p) { return inputFill(appearanceOf(p)); }
    static QColor fieldLabel(const QPalette& p) { return fieldLabel(appearanceOf(p)); }
    static QColor supportingCopy(const QPalette& p) { return supportingCopy(appearanceOf(p)); }
    static QColor valueText(const QPalette& p) { return valueText(appearanceOf(p)); }
    static QColor appBackground(const QPalette& p) { return appBackground(appearanceOf(p)); }
    static QColor filmstripBackground(const QPalette& p) { return filmstripBackground(appearanceOf(p)); }
    static QColor infoKeyLabel(const QPalette& p) { return infoKeyLabel(appearanceOf(p)); }
};

}  // namespace vardel
