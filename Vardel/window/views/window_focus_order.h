#pragma once

// The keyboard order of a project window: its regions in reading order (the toolbar, the sidebar,
// the content, what lies over the content, the inspector), and within each region its tab stops
// as they stand on screen, row by row from the top and from the left within a row. Tab and
// Shift+Tab go through that order whatever order the widgets were made in, and wrap at its ends.
// Only what is shown and enabled is a stop; scroll areas that only frame content are none (the
// control that takes the focus is scrolled into view by its scroll area).

#include <vector>

class QWidget;

namespace vardel {

// The tab stops under region, in reading order.
std::vector<QWidget*> readingOrderStops(QWidget* region);
// The stops of the regions in turn (a region that is null or hidden adds none).
std::vector<QWidget*> windowTabStops(const std::vector<QWidget*>& regions);
// The stop after (next) or before the one that holds focus, wrapping; null when focus lies in no
// stop.
QWidget* neighbourStop(const std::vector<QWidget*>& stops, const QWidget* focus, bool next);

}  // namespace vardel
