#include "Vardel/window/views/project_toolbar.h"

#include "Vardel/components/component_accessibility.h"
#include "Vardel/components/icon_segmented_switch.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/components/share_button.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/toolbar_bridges.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/saved_view_session.h"
#include "Vardel/window/selection_caches.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/views/project_toolbar_model.h"
#include "Vardel/window/views/project_view_model.h"
#include "Vardel/window/views/scan_views.h"
#include "Vardel/window/views/toolbar_customize_dialog.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QWidgetAction>

namespace vardel {

namespace {

QString raw(ToolbarItemID id) {
    const auto text = rawValue(id);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QIcon symbolIcon(const std::string& symbol, const std::optional<QColor>& color, const QPalette& palette) {
    if (symbol.empty()) return {};
    const QColor tint = color.value_or(palette.color(QPalette::WindowText));
    if (symbol == "circle" && !SymbolIcons::isKnown(symbol)) {
        // The outline circle of "no label" is not in the symbol table: drawn here.
        QPixmap pixmap(36, 36);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(tint, 3));
        p.drawEllipse(QRectF(6, 6, 24, 24));
        return QIcon(pixmap);
    }
    return SymbolIcons::icon(symbol, tint);
}

QAction* checkedRow(QMenu& menu, const QString& title, bool checked) {
    QAction* action = menu.addAction(title);
    action->setCheckable(true);
    action->setChecked(checked);
    return action;
}

}  // namespace

ProjectToolbar::ProjectToolbar(ProjectWindowState& state, ProjectViewModel& model, AppSettings& defaults,
                               QUndoStack* undoStack, QWidget* parent)
    : QToolBar(QStringLiteral("Project"), parent), state_(state), model_(model), defaults_(defaults), undoStack_(undoStack) {
    setObjectName(QStringLiteral("projectToolbar"));
    setMovable(false);
    setFloatable(false);
    setIconSize(QSize(18, 18));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    rebuild();
}

QAction* ProjectToolbar::action(ToolbarItemID id) const {
    const auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

QAction* ProjectToolbar::menuItem(ToolbarItemID, void (ProjectToolbar::*fill)(QMenu&)) {
    auto* menu = new QMenu(this);
    connect(menu, &QMenu::aboutToShow, this, [this, menu, fill] {
        menu->clear();
        (this->*fill)(*menu);
    });
    auto* action = new QAction(this);
    action->setMenu(menu);
    return action;
}

QAction* ProjectToolbar::makeItem(ToolbarItemID id) {
    QAction* action = nullptr;
    switch (id) {
    case ToolbarItemID::back:
        action = new QAction(this);
        connect(action, &QAction::triggered, this, [this] { state_.navigateBack(); });
        break;
    case ToolbarItemID::quickLook:
        action = new QAction(this);
        connect(action, &QAction::triggered, this, [this] {
            if (!state_.selection().selectedMediaIDs().isEmpty()) QuickLookCoordinator::toggle();
        });
        break;
    case ToolbarItemID::sort: action = menuItem(id, &ProjectToolbar::fillSortMenu); break;
    case ToolbarItemID::trash:
        action = new QAction(this);
        connect(action, &QAction::triggered, this, [this] { state_.moveToTrash(); });
        break;
    case ToolbarItemID::originalSize:
        action = new QAction(this);
        connect(action, &QAction::triggered, this, [this] { state_.toggleOriginalSize(); });
        break;
    case ToolbarItemID::layout: {
        auto* widgetAction = new QWidgetAction(this);
        layoutSwitch_ = new IconSegmentedSwitch(
            QStringLiteral("Layout"),
            {{QStringLiteral("Grid"), "square.grid.2x2", QVariant::fromValue(static_cast<int>(BrowsingLayout::grid))},
             {QStringLiteral("List"), "list.bullet", QVariant::fromValue(static_cast<int>(BrowsingLayout::list))}},
            QVariant::fromValue(static_cast<int>(state_.browsingLayout())), false, this);
        connect(layoutSwitch_, &IconSegmentedSwitch::selected, this,
                [this](const QVariant& value) { state_.setBrowsingLayout(static_cast<BrowsingLayout>(value.toInt())); });
        widgetAction->setDefaultWidget(layoutSwitch_);
        action = widgetAction;
        break;
    }
    case ToolbarItemID::rating: action = menuItem(id, &ProjectToolbar::fillRatingMenu); break;
    case ToolbarItemID::colorLabel: action = menuItem(id, &ProjectToolbar::fillLabelMenu); break;
    case ToolbarItemID::collections: action = menuItem(id, &ProjectToolbar::fillCollectionsMenu); break;
    case ToolbarItemID::share: {
        auto* widgetAction = new QWidgetAction(this);
        auto* share = new ShareButton(
            [this] {
                const auto folder = model_.folder().folder();
                FileList files;
                for (const auto& f : state_.actionTargetFileURLs(folder)) files.push_back(f);
                return files;
            },
            this);
        widgetAction->setDefaultWidget(share);
        action = widgetAction;
        break;
    }
    case ToolbarItemID::exportItem:
        action = new QAction(this);
        connect(action, &QAction::triggered, this, [this] {
            if (state_.exporter()) state_.exporter()->exportSelection(std::nullopt);
        });
        break;
    case ToolbarItemID::more: action = menuItem(id, &ProjectToolbar::fillMoreMenu); break;
    case ToolbarItemID::inspector:
        action = new QAction(this);
        connect(action, &QAction::triggered, this, [this] { state_.toggleSidePanel(); });
        break;
    case ToolbarItemID::section:
    case ToolbarItemID::generationProgress: return nullptr;
    }
    action->setObjectName(raw(id));
    action->setText(toolbarItemSpec(id).title);
    return action;
}

void ProjectToolbar::rebuild() {
    if (!indicator_) {
        // The scan indicator stays through rebuilds, after the items, with no name of its own.
        indicator_ = new ScanToolbarIndicator(model_, this);
        indicatorAction_ = addWidget(indicator_);
    }
    for (auto& [id, action] : actions_) {
        removeAction(action);
        action->deleteLater();
    }
    actions_.clear();
    if (separator_) {
        removeAction(separator_);
        separator_->deleteLater();
        separator_ = nullptr;
    }
    layoutSwitch_ = nullptr;
    arrangement_ = loadToolbarArrangement(defaults_);
    for (ToolbarItemID id : arrangement_) {
        QAction* action = makeItem(id);
        if (!action) continue;
        if (!toolbarItemSpec(id).navigation && !separator_) separator_ = insertSeparator(indicatorAction_);
        insertAction(indicatorAction_, action);
        actions_[id] = action;
        if (auto* button = qobject_cast<QToolButton*>(widgetForAction(action))) {
            if (action->menu()) button->setPopupMode(QToolButton::InstantPopup);
            // The toolbar's buttons are stops of the window's keyboard order.
            button->setFocusPolicy(Qt::TabFocus);
        }
    }
    refresh();
}

void ProjectToolbar::setTaskItem(QWidget* item) {
    if (taskAction_) {
        removeAction(taskAction_);
        taskAction_->deleteLater();
        taskAction_ = nullptr;
    }
    if (!item) return;
    auto* action = new QWidgetAction(this);
    action->setDefaultWidget(item);
    action->setObjectName(raw(ToolbarItemID::generationProgress));
    addAction(action);
    taskAction_ = action;
    refresh();
}

void ProjectToolbar::refresh() {
    const ToolbarLook look = toolbarLook(state_, state_.exporter() && state_.exporter()->canExportSelection());
    for (auto& [id, action] : actions_) {
        const ToolbarItemLook& item = look.item(id);
        if (QWidget* w = widgetForAction(action); w && id == ToolbarItemID::collections) {
            // Its state as its value, set before anything here may ask for the button's element;
            // the desktop's bridge reads no text value of a button, so the description carries it too.
            w->setProperty(kAccessibleValueProperty, look.collectionsValue);
            if (w->accessibleDescription() != look.collectionsValue) w->setAccessibleDescription(look.collectionsValue);
        }
        action->setEnabled(item.enabled);
        action->setToolTip(item.tooltip);
        action->setIcon(symbolIcon(item.symbol, item.symbolColor, palette()));
        if (QWidget* w = widgetForAction(action)) {
            w->setAccessibleName(item.accessibleName);
            w->setToolTip(item.tooltip);
            // A button of its own (share) draws the symbol in the current look too.
            if (auto* button = qobject_cast<QToolButton*>(w); button && qobject_cast<QWidgetAction*>(action))
                button->setIcon(action->icon());
        }
    }
    if (layoutSwitch_) layoutSwitch_->setSelection(QVariant::fromValue(static_cast<int>(state_.browsingLayout())));
    if (!visibility_ && window() != this) visibility_ = new ToolbarItemVisibility(window());
    std::set<ToolbarItemID> hidden = look.hidden;
    if (!state_.isTaskItemShown()) hidden.insert(ToolbarItemID::generationProgress);
    // Items the bridge does not manage are hidden here by the same rule.
    for (auto& [id, action] : actions_)
        if (!ToolbarItemVisibility::managedItems().contains(id)) action->setVisible(!hidden.contains(id));
    if (visibility_) {
        visibility_->update(hidden, !indicator_->isActive());
        visibility_->apply();
    } else {
        for (auto& [id, action] : actions_) action->setVisible(!hidden.contains(id));
        if (taskAction_) taskAction_->setVisible(!hidden.contains(ToolbarItemID::generationProgress));
    }
    if (indicatorAction_) indicatorAction_->setVisible(indicator_->isActive());
}

void ProjectToolbar::fillSortMenu(QMenu& menu) {
    for (const SortRow& row : sortRows(state_.sortField(), state_.sortAscending())) {
        QAction* a = menu.addAction(row.title);
        if (row.chevron) a->setIcon(SymbolIcons::icon(*row.chevron, palette().color(QPalette::WindowText)));
        const MediaSortField field = row.field;
        connect(a, &QAction::triggered, this, [this, field] { state_.sortBy(field); });
    }
}

void ProjectToolbar::fillRatingMenu(QMenu& menu) {
    for (const RatingRow& row : ratingRows(state_.selectionRating())) {
        if (row.dividerBefore) menu.addSeparator();
        QAction* a = checkedRow(menu, row.title, row.checked);
        a->setData(row.accessibleName);
        const std::int16_t rating = row.rating;
        connect(a, &QAction::triggered, this, [this, rating] { state_.setRating(rating, undoStack_); });
    }
}

void ProjectToolbar::fillLabelMenu(QMenu& menu) {
    const auto label = state_.selectionColorLabel();
    const QSet<QUuid> targets = state_.actionTargetIDs();
    const int distinct = targets.size() < 2 ? 0 : static_cast<int>(state_.selectionCaches().colorLabels(targets).size());
    for (const LabelRow& row : labelRows(label, labelNoneChecked(label, static_cast<int>(targets.size()), distinct))) {
        if (row.dividerBefore) menu.addSeparator();
        QAction* a = checkedRow(menu, row.title, row.checked);
        if (row.label) a->setIcon(SymbolIcons::icon(labelSymbol(row.label), *labelColor(row.label)));
        std::optional<std::string> value;
        if (row.label) value = std::string(rawValue(*row.label));
        connect(a, &QAction::triggered, this, [this, value] { state_.setColorLabel(value, undoStack_); });
    }
}

void ProjectToolbar::fillCollectionsMenu(QMenu& menu) {
    CollectionsModel& collections = state_.collections();
    connect(menu.addAction(QStringLiteral("New Collection…")), &QAction::triggered, this,
            [this] { state_.collections().beginCreatePrompt(); });
    const QSet<QUuid> targets = state_.actionTargetIDs();
    QSet<QUuid> members;
    if (targets.size() <= 1000) members = collections.lookups().collectionIDs(targets, state_.activeProjectID());
    const auto all = collections.collectionsOfActiveProject();
    if (!all.empty()) menu.addSeparator();
    for (const auto& c : all) {
        QAction* a = checkedRow(menu, QString::fromStdString(c->name()), members.contains(c->id()));
        const QUuid id = c->id();
        connect(a, &QAction::triggered, this, [this, id] { state_.collections().addSelection(std::nullopt, id); });
    }
    if (collections.canRemoveSelectionFromCollection()) {
        if (auto active = collections.activeCollection()) {
            menu.addSeparator();
            const QUuid id = active->id();
            connect(menu.addAction(QStringLiteral("Remove from “%1”").arg(QString::fromStdString(active->name()))),
                    &QAction::triggered, this, [this, id] {
                        state_.collections().removeMedia(state_.collections().orderedSelectionIDs(), id);
                    });
        }
    }
}

void ProjectToolbar::fillMoreMenu(QMenu& menu) {
    for (const MoreMenuEntry& entry : moreMenuEntries(moreMenuInputs(state_))) {
        if (entry.dividerBefore) menu.addSeparator();
        switch (entry.section) {
        case MoreSection::quickLook:
            connect(menu.addAction(entry.title), &QAction::triggered, this, [this] {
                if (!state_.selection().selectedMediaIDs().isEmpty()) QuickLookCoordinator::toggle();
            });
            break;
        case MoreSection::sortBy: fillSortMenu(*menu.addMenu(entry.title)); break;
        case MoreSection::saveAsView:
            connect(menu.addAction(entry.title), &QAction::triggered, this, [this] {
                if (state_.isQueryNarrowed()) state_.savedViews().beginSavePrompt();
            });
            break;
        case MoreSection::compare:
            connect(menu.addAction(entry.title), &QAction::triggered, this, [this] { state_.compareSelection(); });
            break;
        case MoreSection::trash:
            connect(menu.addAction(entry.title), &QAction::triggered, this, [this] { state_.moveToTrash(); });
            break;
        }
    }
}

void ProjectToolbar::contextMenuEvent(QContextMenuEvent* event) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(QStringLiteral("Customize Toolbar…")), &QAction::triggered, this, &ProjectToolbar::customize);
    menu->popup(event->globalPos());
}

void ProjectToolbar::changeEvent(QEvent* event) {
    QToolBar::changeEvent(event);
    // The symbols are drawn in the look's text colour: a new look draws them again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) refresh();
}

bool ProjectToolbar::focusNextPrevChild(bool next) {
    if (focusStep && focusStep(next)) return true;
    return QToolBar::focusNextPrevChild(next);
}

void ProjectToolbar::customize() {
    auto* dialog = new ToolbarCustomizeDialog(defaults_, window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &ToolbarCustomizeDialog::arrangementSaved, this, [this] {
        rebuild();
        Q_EMIT arrangementChanged();
    });
    dialog->open();
}

}  // namespace vardel

#include "moc_project_toolbar.cpp"
