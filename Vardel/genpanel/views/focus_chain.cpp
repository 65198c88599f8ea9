#include "Vardel/genpanel/views/focus_chain.h"

#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>

namespace vardel {

namespace {

struct Stop {
    QWidget* widget;  // a tab stop, or a scroll area whose stops go in its place
    QRect rect;       // in its scope's coordinates
};

bool isStop(QWidget* w, QWidget* root) {
    if (!w->isVisibleTo(root) || !(w->focusPolicy() & Qt::TabFocus)) return false;
    // A widget that hands its focus to another is represented by that one.
    if (w->focusProxy()) return false;
    return true;
}

// The scroll area below root that holds w in its content, nearest first; none: root itself.
QScrollArea* scopeOf(QWidget* w, QWidget* root) {
    for (QWidget* p = w->parentWidget(); p && p != root; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p); area && area->widget() && area->widget()->isAncestorOf(w))
            return area;
    return nullptr;
}

// The widget a scope's stops are placed in: its content (as laid out, however it is scrolled).
QWidget* placeOf(QScrollArea* scope, QWidget* root) { return scope ? scope->widget() : root; }

// Row by row from the top; a stop that starts above the middle of the row's first stop joins that
// row, which goes from the left.
void sortInRows(std::vector<Stop>& stops) {
    std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.rect.top() < b.rect.top(); });
    for (std::size_t i = 0; i < stops.size();) {
        const int rowMiddle = stops[i].rect.center().y();
        std::size_t end = i + 1;
        while (end < stops.size() && stops[end].rect.top() <= rowMiddle) ++end;
        std::stable_sort(stops.begin() + std::ptrdiff_t(i), stops.begin() + std::ptrdiff_t(end),
                         [](const Stop& a, const Stop& b) { return a.rect.left() < b.rect.left(); });
        i = end;
    }
}

void appendInOrder(QScrollArea* scope, QWidget* root, const std::vector<QWidget*>& stops,
                   const std::vector<QScrollArea*>& areas, std::vector<QWidget*>& ordered) {
    QWidget* place = placeOf(scope, root);
    std::vector<Stop> items;
    for (QWidget* w : stops)
        if (scopeOf(w, root) == scope) items.push_back({w, QRect(w->mapTo(place, QPoint(0, 0)), w->size())});
    // A scroll area stands where it is; its content's stops follow one another there, those
    // scrolled out of sight included, before whatever stands below the area.
    for (QScrollArea* area : areas)
        if (scopeOf(area, root) == scope) items.push_back({area, QRect(area->mapTo(place, QPoint(0, 0)), area->size())});
    sortInRows(items);
    for (const Stop& item : items) {
        if (auto* area = qobject_cast<QScrollArea*>(item.widget);
            area && std::find(areas.begin(), areas.end(), area) != areas.end())
            appendInOrder(area, root, stops, areas, ordered);
        else
            ordered.push_back(item.widget);
    }
}

}  // namespace

std::vector<QWidget*> visualTabStops(QWidget* root) {
    std::vector<QWidget*> stops;
    std::vector<QScrollArea*> areas;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w); area && qobject_cast<QScrollArea*>(area)) {
            // A frame around content is passed over; its content keeps its stops.
            area->setFocusPolicy(Qt::NoFocus);
            if (area->isVisibleTo(root)) areas.push_back(static_cast<QScrollArea*>(area));
            continue;
        }
        if (!isStop(w, root)) continue;
        stops.push_back(w);
    }
    std::vector<QWidget*> ordered;
    ordered.reserve(stops.size());
    appendInOrder(nullptr, root, stops, areas, ordered);
    return ordered;
}

std::vector<QWidget*> chainTabStopsVisually(QWidget* root) {
    std::vector<QWidget*> ordered = visualTabStops(root);
    for (std::size_t i = 1; i < ordered.size(); ++i) QWidget::setTabOrder(ordered[i - 1], ordered[i]);
    return ordered;
}

}  // namespace vardel
