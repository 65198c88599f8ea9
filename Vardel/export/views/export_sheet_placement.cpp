#include "Vardel/export/views/export_sheet_placement.h"

#include <QEvent>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QToolBar>
#include <QWidget>

#include <algorithm>

namespace vardel {

namespace {

// The space kept between the sheet's sides and bottom and the window's edges.
constexpr int sideMargin = 16;

// Follows the window: a move or a resize places the sheet again.
class SheetFollower : public QObject {
public:
    SheetFollower(QWidget* sheet, QWidget* window, std::function<QRect()> content)
        : QObject(sheet), sheet_(sheet), window_(window), content_(std::move(content)) {
        window->installEventFilter(this);
        sheet->installEventFilter(this);
    }
    void place() {
        if (!sheet_ || !window_) return;
        QScreen* screen = window_->screen();
        const QRect available = screen ? screen->availableGeometry() : QRect();
        const QRect frame = exportSheetGeometry(sheet_->sizeHint(), sheet_->minimumSizeHint(), window_->geometry(),
                                                exportSheetTopInset(window_), available, content_ ? content_() : QRect());
        // The rectangle is the sheet's frame: a window manager's (or the platform's) decoration
        // comes off its size, and the frame's corner goes where the rectangle's is.
        const QSize decoration = sheet_->frameGeometry().size() - sheet_->geometry().size();
        sheet_->resize((frame.size() - decoration).expandedTo(QSize(1, 1)));
        sheet_->move(frame.topLeft());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) place();
        // Once shown, the sheet knows its decoration.
        if (watched == sheet_ && event->type() == QEvent::Show) place();
        return false;
    }

private:
    QPointer<QWidget> sheet_;
    QPointer<QWidget> window_;
    std::function<QRect()> content_;
};

}  // namespace

QRect exportSheetGeometry(QSize preferred, QSize minimum, const QRect& window, int topInset, const QRect& available,
                          const QRect& content) {
    minimum = minimum.expandedTo(QSize(1, 1));
    preferred = preferred.expandedTo(minimum);
    topInset = std::clamp(topInset, 0, std::max(0, window.height()));
    // Across the content when the sheet fits there, else across the whole window.
    const QRect across = content.isValid() && content.width() - 2 * sideMargin >= minimum.width() ? content : window;
    const int roomWidth = across.width() - 2 * sideMargin;
    const int roomHeight = window.height() - topInset - sideMargin;
    int width = std::max(minimum.width(), std::min(preferred.width(), roomWidth));
    int height = std::max(minimum.height(), std::min(preferred.height(), roomHeight));
    int x = across.x() + (across.width() - width) / 2;
    int y = window.y() + topInset;
    if (available.isValid()) {
        width = std::min(width, available.width());
        height = std::min(height, available.height());
        x = std::clamp(x, available.left(), available.left() + available.width() - width);
        y = std::clamp(y, available.top(), available.top() + available.height() - height);
    }
    return {x, y, width, height};
}

int exportSheetTopInset(const QWidget* window) {
    if (!window) return 0;
    int inset = 0;
    const auto along = [&](const QWidget* bar) {
        if (!bar->isVisibleTo(window) || bar->window() != window) return;
        const QRect r(bar->mapTo(window, QPoint(0, 0)), bar->size());
        // Only bars that start near the top: a tool bar along a side or the bottom is left alone.
        if (r.top() <= inset + 1 && r.width() >= window->width() / 2) inset = std::max(inset, r.bottom() + 1);
    };
    QList<const QWidget*> bars;
    for (const QMenuBar* b : window->findChildren<QMenuBar*>()) bars.push_back(b);
    for (const QToolBar* b : window->findChildren<QToolBar*>()) bars.push_back(b);
    std::sort(bars.begin(), bars.end(),
              [&](const QWidget* a, const QWidget* b) { return a->mapTo(window, QPoint()).y() < b->mapTo(window, QPoint()).y(); });
    for (const QWidget* b : bars) along(b);
    return inset;
}

void attachExportSheet(QWidget* sheet, QWidget* window, std::function<QRect()> content) {
    if (!sheet || !window) return;
    auto* follower = new SheetFollower(sheet, window->window(), std::move(content));
    follower->place();
}

}  // namespace vardel
