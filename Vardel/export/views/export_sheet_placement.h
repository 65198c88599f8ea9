#pragma once

// Where a window's export sheet goes. A sheet hangs from the window's top, just below its menu bar
// and tool bars, centred across the window's content (the area between its side panels), so that it
// covers neither the sidebar nor the inspector; where the content is narrower than the sheet's
// minimum it is centred across the whole window instead. It takes its preferred size where there is
// room and shrinks towards its minimum where there is not, and it stays on the screen's available
// area.
// The placement is done by the program, not left to a window manager (there may be none), and is
// kept while the window moves or changes size.

#include <QRect>
#include <QSize>

#include <functional>

class QWidget;

namespace vardel {

// The sheet's frame in global coordinates. window: the window's own area in global coordinates;
// topInset: how far below the window's top the sheet starts; available: the screen's area for
// windows (empty when not known); content: the window's content area in global coordinates (empty:
// the whole window).
QRect exportSheetGeometry(QSize preferred, QSize minimum, const QRect& window, int topInset, const QRect& available,
                          const QRect& content = QRect());

// The bottom of the window's visible menu bar and tool bars that lie along its top, in the window's
// coordinates; 0 when it has none.
int exportSheetTopInset(const QWidget* window);

// Places the sheet over its window now and again whenever the window moves or is resized. content,
// when given, tells the window's content area in global coordinates at the time of asking.
void attachExportSheet(QWidget* sheet, QWidget* window, std::function<QRect()> content = {});

}  // namespace vardel
