#pragma once

// Symbols by name. The views name their symbols with the symbol names of the design
// ("square.and.arrow.up", "waveform", ...); one table maps each to the freedesktop icon names that
// show it, tried in order in the desktop's icon theme with Adwaita as the fallback theme, then to
// a few drawings of the application's own for symbols that no theme has. Symbols are monochrome:
// they are drawn in the colour they are asked for. An unknown name, or a symbol that no theme can
// show, draws a visible stand-in (a dashed square with a question mark) and is logged once.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <span>
#include <string_view>

class QPainter;
class QRectF;

namespace vardel {

struct SymbolIconEntry {
    std::string_view symbol;
    // Freedesktop icon names in order of preference; a name starting with ':' is a drawing of the
    // application's own (a Qt resource).
    std::span<const std::string_view> iconNames;
};

class SymbolIcons {
public:
    // Every symbol of the table, in table order.
    static std::span<const SymbolIconEntry> table();
    // The icon names of a symbol; empty for an unknown symbol.
    static std::span<const std::string_view> iconNames(std::string_view symbol);
    static bool isKnown(std::string_view symbol);

    // The symbol at a size (logical pixels, square) drawn in colour, for a device pixel ratio.
    // Made once per symbol, size, colour and ratio, then kept in the pixmap cache.
    static QPixmap pixmap(std::string_view symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);
    // An icon drawing the symbol in colour at every size asked for; disabled icons at 40 % opacity.
    static QIcon icon(std::string_view symbol, const QColor& color);
    // Draws the symbol fitted and centred in rect.
    static void paint(QPainter& painter, const QRectF& rect, std::string_view symbol, const QColor& color);

    // Whether the symbol is drawn from an icon (a theme's or the application's); false when the
    // stand-in is drawn instead.
    static bool resolves(std::string_view symbol);

    // Makes Adwaita the fallback theme, and the theme itself when the platform names none. Called
    // by every lookup; cheap after the first call.
    static void ensureIconTheme();
};

}  // namespace vardel
