#include "Vardel/genpanel/views/focus_chain.h"

#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>

namespace vardel {

namespace {

struct Stop {
    QWidget* widget;
    QRect rect;  // in root's coordinates
};

bool isStop(QWidget* w, QWidget* root) {
    if (!w->isVisibleTo(root) || !(w->focusPolicy() & Qt::TabFocus)) return false;
    // A widget that hands its focus to another is represented by that one.
    if (w->focusProxy()) return false;
    return true;
}

}  // namespace

std::vector<QWidget*> visualTabStops(QWidget* root) {
    std::vector<Stop> stops;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w); area && qobject_cast<QScrollArea*>(area)) {
            // A frame around content is passed over; its content keeps its stops.
            area->setFocusPolicy(Qt::NoFocus);
            continue;
        }
        if (!isStop(w, root)) continue;
        stops.push_back({w, QRect(w->mapTo(root, QPoint(0, 0)), w->size())});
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

std::vector<QWidget*> chainTabStopsVisually(QWidget* root) {
    std::vector<QWidget*> ordered = visualTabStops(root);
    for (std::size_t i = 1; i < ordered.size(); ++i) QWidget::setTabOrder(ordered[i - 1], ordered[i]);
    return ordered;
}

}  // namespace vardel
