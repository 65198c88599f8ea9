#pragma once

// A layout that flows its items into rows, left to right, `spacing` apart within a row and between
// rows, items top-aligned in their row; an item wider than the width stands alone on its row (and
// gets at most the width). Its height follows its width.

#include <QLayout>
#include <QList>

#include <vector>

namespace vardel {

// Rows of item indexes for items of the given widths in the available width (negative:
// unbounded).
std::vector<std::vector<int>> flowRows(const std::vector<int>& widths, int available, int spacing);

class TagsFlowLayout : public QLayout {
public:
    explicit TagsFlowLayout(int spacing = 8, QWidget* parent = nullptr);
    ~TagsFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int place(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int gap_;
};

}  // namespace vardel
