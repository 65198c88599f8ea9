#pragma once

// What a tile shows while it has no picture: for audio without artwork, a neutral fill with a
// waveform in its middle (its side is 36 % of the tile's shorter side).

class QPainter;
class QPalette;
class QRectF;

namespace vardel {

// The side of the waveform in a tile of this size.
double audioPlaceholderSymbolSide(double width, double height);
// Paints the placeholder into rect, rounded to cornerRadius; a zero-size rect paints nothing.
void paintAudioTilePlaceholder(QPainter& painter, const QRectF& rect, const QPalette& palette, double cornerRadius = 0);

}  // namespace vardel
