#include "Vardel/components/toolbar_bridges.h"

#include <QAction>
#include <QEvent>
#include <QMainWindow>
#include <QScroller>
#include <QScrollerProperties>
#include <QTimer>
#include <QToolBar>
#include <QWidget>

namespace vardel {

// MARK: toolbar items

ToolbarItemVisibility::ToolbarItemVisibility(QWidget* window) : QObject(window), window_(window) {
    watchToolbars();
    if (!toolbars_.empty()) apply();
}

const std::set<ToolbarItemID>& ToolbarItemVisibility::managedItems() {
    static const std::set<ToolbarItemID> managed{
        ToolbarItemID::share,  ToolbarItemID::exportItem, ToolbarItemID::rating, ToolbarItemID::colorLabel,
        ToolbarItemID::collections, ToolbarItemID::layout, ToolbarItemID::back,   ToolbarItemID::section,
        ToolbarItemID::more,   ToolbarItemID::generationProgress};
    return managed;
}

void ToolbarItemVisibility::update(std::set<ToolbarItemID> hiddenIDs, bool hidesAnonymous) {
    hidden_ = std::move(hiddenIDs);
    hidesAnonymous_ = hidesAnonymous;
    schedule();
}

void ToolbarItemVisibility::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        scheduled_ = false;
        apply();
    });
}

void ToolbarItemVisibility::watchToolbars() {
    if (!window_) return;
    for (QToolBar* toolbar : window_->findChildren<QToolBar*>()) {
        if (!toolbars_.insert(toolbar).second) continue;
        toolbar->installEventFilter(this);
        connect(toolbar, &QObject::destroyed, this, [this, toolbar] { toolbars_.erase(toolbar); });
    }
}

void ToolbarItemVisibility::apply() {
    if (applying_ || !window_) return;  // the visibility changes of a pass start no pass
    watchToolbars();
    if (toolbars_.empty()) return;
    applying_ = true;
    for (QToolBar* toolbar : window_->findChildren<QToolBar*>()) {
        for (QAction* action : toolbar->actions()) {
            const std::string name = action->objectName().toStdString();
            bool hide = false;
            if (const auto id = toolbarItemIDFromRaw(name)) {
                if (!managedItems().contains(*id)) continue;  // the application's others: untouched
                hide = hidden_.contains(*id);
            } else if (action->isSeparator() || name.starts_with("qt_")) {
                continue;  // the toolbar's own items
            } else {
                hide = hidesAnonymous_;
            }
            if (action->isVisible() == hide) action->setVisible(!hide);
            if (watchedActions_.insert(action).second) {
                // When something shows a hidden item again, it is hidden again at once.
                connect(action, &QAction::visibleChanged, this, &ToolbarItemVisibility::apply);
                connect(action, &QObject::destroyed, this, [this, action] { watchedActions_.erase(action); });
            }
        }
    }
    applying_ = false;
}

bool ToolbarItemVisibility::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ActionAdded && toolbars_.contains(watched)) schedule();
    return QObject::eventFilter(watched, event);
}

// MARK: title area

TitleDragPriority::TitleDragPriority(QWidget* window) : QObject(window), window_(window) {
    if (window_) window_->installEventFilter(this);
    check();
}

bool TitleDragPriority::isAdjusted(QWidget* titleArea) {
    if (!titleArea || !QScroller::hasScroller(titleArea)) return false;
    const QScrollerProperties properties = QScroller::scroller(titleArea)->scrollerProperties();
    return properties.scrollMetric(QScrollerProperties::MousePressEventDelay).toReal() == 0.0;
}

void TitleDragPriority::check() {
    if (!window_) return;
    if (configured_ && configured_->window() == window_ && isAdjusted(configured_)) return;
    QWidget* central = nullptr;
    if (auto* main = qobject_cast<QMainWindow*>(window_.data())) central = main->centralWidget();
    for (QWidget* candidate : window_->findChildren<QWidget*>(QLatin1String(kTitleContainerName))) {
        // The window's content is never searched.
        if (central && (candidate == central || central->isAncestorOf(candidate))) continue;
        if (QScroller::hasScroller(candidate)) {
            QScroller* scroller = QScroller::scroller(candidate);
            QScrollerProperties properties = scroller->scrollerProperties();
            properties.setScrollMetric(QScrollerProperties::MousePressEventDelay, 0.0);
            scroller->setScrollerProperties(properties);
        }
        configured_ = candidate;
        return;
    }
}

bool TitleDragPriority::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        switch (event->type()) {
        // Not on every repaint: a window without a title area would be searched at every frame.
        case QEvent::Show:
        case QEvent::LayoutRequest:
        case QEvent::ChildAdded:
        case QEvent::WindowActivate:
        case QEvent::WindowTitleChange:
            check();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vardel

#include "moc_toolbar_bridges.cpp"
