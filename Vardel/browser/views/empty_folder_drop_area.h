#pragma once

// What the grid shows for a folder without media: a folder symbol, "Drop images or videos here"
// and "or click to select"; a click anywhere imports, and media files dropped on it go into the
// folder. While a drag hovers it shows "folder.badge.plus" in the accent colour.

#include <QWidget>

#include <filesystem>
#include <functional>
#include <vector>

class QMimeData;
class QPushButton;

namespace vardel {

class EmptyFolderDropArea : public QWidget {
    Q_OBJECT
public:
    explicit EmptyFolderDropArea(QWidget* parent = nullptr);
    bool isDropTargeted() const { return targeted_; }
    QPushButton* selectButton() const { return select_; }
    // A drop: true when it was taken.
    void setDropHandler(std::function<bool(const QMimeData&)> handler) { dropHandler_ = std::move(handler); }

Q_SIGNALS:
    void importRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setTargeted(bool targeted);
    bool targeted_ = false;
    QPushButton* select_;
    std::function<bool(const QMimeData&)> dropHandler_;
};

}  // namespace vardel
