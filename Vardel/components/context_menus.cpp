#include "Vardel/components/context_menus.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QWidget>

namespace vardel {

QMenu* ContextMenuArea::openMenu() const { return menu_; }

ContextMenuArea::ContextMenuArea(QWidget* view, MenuFor menuFor) : QObject(view), view_(view), menuFor_(std::move(menuFor)) {
    if (view_) view_->installEventFilter(this);
}

QMenu* ContextMenuArea::makeMenu(const QList<QAction*>& items, QWidget* parent) {
    auto* menu = new QMenu(parent ? parent : view_.data());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (QAction* item : items) menu->addAction(item);
    connect(menu, &QMenu::triggered, this, [this](QAction* action) {
        if (!action->isSeparator()) Q_EMIT triggered(action);
    });
    return menu;
}

void ContextMenuArea::open(QMenu* menu, const QVariant& itemId, const QPoint& globalPosition) {
    if (!menu) return;
    if (menu_ && menu_ != menu) menu_->close();
    menu_ = menu;
    connect(menu, &QMenu::aboutToShow, this, [this, itemId] {
        setActive(itemId);
        Q_EMIT menuShown();
    });
    connect(menu, &QMenu::aboutToHide, this, [this, menu] {
        // Cleared whatever it holds at that moment.
        if (menu_ == menu) menu_ = nullptr;
        setActive(std::nullopt);
        Q_EMIT menuDismissed();
    });
    menu->popup(globalPosition);
}

void ContextMenuArea::setActive(std::optional<QVariant> id) {
    if (id == activeId_) return;
    activeId_ = std::move(id);
    Q_EMIT activeIdChanged(activeId_);
}

bool ContextMenuArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::ContextMenu && menuFor_) {
        auto* contextEvent = static_cast<QContextMenuEvent*>(event);
        const Request request = menuFor_(*contextEvent);
        if (request.menu) {
            open(request.menu, request.itemId, contextEvent->globalPos());
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vardel

#include "moc_context_menus.cpp"
