/*
 * Breaks a list of item widths into rows and turns those rows into positions for the layout's
 * items. flowRows works on numbers alone, so the wrapping can be tested without widgets. place
 * feeds it the items' hinted widths and walks the rows once. Both the height query and the real
 * placement go through place, so the height promised for a width matches what setGeometry then
 * lays out.
 */
#include "Vardel/inspector/views/tags_flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace vardel {

// Starts with one empty row, so no widths give {{}} and not an empty list. With 40, 50, 20 in 100
// at spacing 8, the first two reach 40 + 8 + 50 = 98; the third would make 126 and opens a second
// row.
std::vector<std::vector<int>> flowRows(const std::vector<int>& widths, int available, int spacing) {
    std::vector<std::vector<int>> rows(1);
    int rowWidth = 0;
    for (int i = 0; i < static_cast<int>(widths.size()); ++i) {
        const int width = available >= 0 ? std::min(widths[i], available) : widths[i];
        const int with = rowWidth + (rowWidth > 0 ? spacing : 0) + width;
        // The test for a non-empty row keeps an item from leaving an empty row behind it.
        if (available >= 0 && with > available && !rows.back().empty()) {
            rows.push_back({i});
            rowWidth = width;
        } else {
            rows.back().push_back(i);
            rowWidth = with;
        }
    }
    return rows;
}

TagsFlowLayout::TagsFlowLayout(int spacing, QWidget* parent) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items and deletes them here; takeAt returns null once the list is empty,
// which ends the loop. Deleting an item does not delete the widget it wraps.
TagsFlowLayout::~TagsFlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void TagsFlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* TagsFlowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_[index] : nullptr; }

QLayoutItem* TagsFlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int TagsFlowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

// The preferred size is one unbroken row: widths 40 and 50 with a gap of 8 give 98, as tall as the
// tallest item.
QSize TagsFlowLayout::sizeHint() const {
    int width = 0, height = 0;
    for (auto* item : items_) {
        width += item->sizeHint().width() + (width ? gap_ : 0);
        height = std::max(height, item->sizeHint().height());
    }
    return {width, height};
}

// The largest single item's minimum, not a sum, so that the parent may narrow the layout until
// items wrap.
QSize TagsFlowLayout::minimumSize() const {
    QSize size;
    for (auto* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
}

void TagsFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

int TagsFlowLayout::place(const QRect& rect, bool apply) const {
    std::vector<int> widths;
    for (auto* item : items_) widths.push_back(item->sizeHint().width());
    const auto rows = flowRows(widths, rect.width(), gap_);
    int y = rect.y();
    bool first = true;
    for (const auto& row : rows) {
        // An empty layout comes back as one empty row; skipping it keeps the height at 0.
        if (row.empty()) continue;
        if (!first) y += gap_;
        first = false;
        int x = rect.x();
        int rowHeight = 0;
        for (int index : row) {
            QLayoutItem* item = items_[index];
            // The same cap flowRows applied, repeated because widths still holds the uncapped
            // hints. The height is then asked for at this capped width, so a wrapping item gets
            // the lines it needs.
            const int width = std::min(widths[static_cast<std::size_t>(index)], rect.width());
            const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
            if (apply) item->setGeometry(QRect(x, y, width, height));
            x += width + gap_;
            rowHeight = std::max(rowHeight, height);
        }
        y += rowHeight;
    }
    return y - rect.y();
}

}  // namespace vardel
