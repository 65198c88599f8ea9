#include "Vardel/window/views/window_focus_order.h"

#include <QScrollArea>
#include <QWidget>

#include <algorithm>

namespace vardel {

namespace {

struct Stop {
    QWidget* widget;
    QRect rect;  // in the region's coordinates
};

bool isStop(const QWidget* w) {
    if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) return false;
    if (w->width() <= 0 || w->height() <= 0) return false;
    // A widget that hands its focus to another is represented by that one.
    if (w->focusProxy()) return false;
    // A frame around content is passed over; its content keeps its stops.
    if (qobject_cast<const QScrollArea*>(w)) return false;
    return true;
}

}  // namespace

std::vector<QWidget*> readingOrderStops(QWidget* region) {
    if (!region || !region->isVisible()) return {};
    std::vector<Stop> stops;
    for (QWidget* w : region->findChildren<QWidget*>()) {
        // A child window (a popover, a dialog) keeps its own order.
        if (w->isWindow() || w->window() != region->window()) continue;
        if (!isStop(w)) continue;
        stops.push_back({w, QRect(w->mapTo(region, QPoint(0, 0)), w->size())});
    }
    std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.rect.top() < b.rect.top(); });
    // Rows: a stop that starts above the middle of the row's first stop joins that row.
    std::vector<QWidget*> ordered;
    ordered.reserve(stops.size());
    for (std::size_t i = 0; i < stops.size();) {
        const int rowMiddle = stops[i].rect.center().y();
        std::size_t end = i + 1;
        while (end < stops.size() && stops[end].rect.top() <= rowMiddle) ++end;
        std::stable_sort(stops.begin() + std::ptrdiff_t(i), stops.begin() + std::ptrdiff_t(end),
                         [](const Stop& a, const Stop& b) { return a.rect.left() < b.rect.left(); });
        for (std::size_t k = i; k < end; ++k) ordered.push_back(stops[k].widget);
        i = end;
    }
    return ordered;
}

std::vector<QWidget*> windowTabStops(const std::vector<QWidget*>& regions) {
    std::vector<QWidget*> all;
    for (QWidget* region : regions) {
        for (QWidget* stop : readingOrderStops(region))
            // A region inside another gives its stops once, where it stands first.
            if (std::find(all.begin(), all.end(), stop) == all.end()) all.push_back(stop);
    }
    return all;
}

QWidget* neighbourStop(const std::vector<QWidget*>& stops, const QWidget* focus, bool next) {
    if (!focus || stops.empty()) return nullptr;
    // The stop that holds the focus: the focused widget itself, or the innermost stop around it.
    std::ptrdiff_t at = -1;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        if (stops[i] == focus) {
            at = static_cast<std::ptrdiff_t>(i);
            break;
        }
        if (stops[i]->isAncestorOf(focus) && (at < 0 || stops[static_cast<std::size_t>(at)]->isAncestorOf(stops[i])))
            at = static_cast<std::ptrdiff_t>(i);
    }
    if (at < 0) return nullptr;
    const auto n = static_cast<std::ptrdiff_t>(stops.size());
    return stops[static_cast<std::size_t>(((at + (next ? 1 : -1)) % n + n) % n)];
}

}  // namespace vardel
