#pragma once

// The three looks of the application and their Fusion palettes. Widgets never keep a colour of
// their own: they resolve the shared colours from the palette they are painted with, so a change
// of the application's palette repaints every window in the new look.

#include <QColor>
#include <QPalette>

#include <optional>
#include <string_view>
#include <vector>

namespace vardel {

// light and dark are the plain looks; highContrast is a light look with black text, black
// outlines and a deep accent.
enum class Appearance { light, dark, highContrast };

const std::vector<Appearance>& allAppearances();
// "light", "dark", "highContrast".
std::string_view rawValue(Appearance appearance);
std::optional<Appearance> appearanceFromRaw(std::string_view raw);

inline bool isDark(Appearance appearance) { return appearance == Appearance::dark; }

// The application's palette for a look, complete in all three colour groups.
QPalette appPalette(Appearance appearance);

// The look a palette belongs to: one of the three palettes above is recognised exactly; any other
// palette (a style's own, one a test made) counts as dark when its window colour is dark, else as
// light.
Appearance appearanceOf(const QPalette& palette);

// Makes the application's style Fusion with the components' few corrections (once) and installs
// the palette of the look. Needs the QApplication; main thread only.
void applyAppearance(Appearance appearance);
// Whether the application's style is that one.
bool usesComponentStyle();

// The colours of the platform that the shared colours and the components are defined in terms of,
// for one look.
struct SystemColors {
    QColor label;           // primary text
    QColor secondaryLabel;  // secondary text and symbols
    QColor tertiaryLabel;   // faint text, placeholders, faint symbols
    QColor separator;       // hairlines
    QColor tertiaryFill;    // stronger neutral fill
    QColor quaternaryFill;  // faintest neutral fill
    QColor accent;          // the accent (the palette's highlight)
    QColor windowBackground;
    QColor unemphasizedSelectedContentBackground;
    QColor green;
    QColor orange;
    QColor red;
    QColor gray;
};

const SystemColors& systemColors(Appearance appearance);
inline const SystemColors& systemColors(const QPalette& palette) { return systemColors(appearanceOf(palette)); }

}  // namespace vardel
