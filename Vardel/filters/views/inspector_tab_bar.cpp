/*
 * Draws a strip of icon tabs and keeps its highlight, badges and spoken labels in step with the
 * window's state. The bar builds a button for each panel inside a padded row and finds them again
 * through a map keyed by panel. A click goes out through the onSelect callback and changes nothing
 * here; the highlight moves once the owner calls setSelection. Counts flow the other way: the
 * window's changed signal leads to refresh, which reads them and hands them to the buttons.
 */
#include "Vardel/filters/views/inspector_tab_bar.h"

#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/app/accessibility_labels.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/window/project_window_state.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace vardel {

// InspectorTabButton

InspectorTabButton::InspectorTabButton(QString symbol, bool isSelected, QString help, QString accessibilityLabel,
                                       std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), selected_(isSelected) {
    setToolTip(help);
    setAccessibilityLabel(accessibilityLabel);
    setCursor(Qt::PointingHandCursor);
    // Keyboard tabbing can focus the button but a click does not, so the focus ring in paintEvent
    // does not appear after a mouse click.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The action is moved into the connection and lives as long as the button. An empty action
    // makes a click do nothing.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

void InspectorTabButton::setSelected(bool selected) {
    // refresh and setSelection call this on the whole strip, so an unchanged value returns before
    // it costs a repaint.
    if (selected_ == selected) return;
    selected_ = selected;
    setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    update();
}

void InspectorTabButton::setBadge(InspectorTabBadge badge) {
    // The comparison covers kind and count. A dot going from 2 groups to 3 therefore counts as a
    // change and repaints, although it looks the same.
    if (badge_ == badge) return;
    badge_ = badge;
    update();
}

void InspectorTabButton::setAccessibilityLabel(const QString& label) { setAccessibleName(label); }

QRectF InspectorTabButton::iconFrame() const {
    // The 36 x 32 icon frame stands in the middle of the widened tab.
    return QRectF((width() - 36) / 2.0, (height() - 32) / 2.0, 36, 32);
}

// Positions are relative to the centred icon frame, not to the button's edge, so the badge stays
// by the icon when the tab is stretched. In a 40 x 36 button the frame is x 2 to 38 and y 2 to 34.
QRectF InspectorTabButton::badgeRect() const {
    const QRectF frame = iconFrame();
    if (badge_.kind == InspectorTabBadge::Kind::count) {
        // Must be the same font that paintEvent draws the number with, or the capsule would not
        // fit its text.
        QFont f = textFont(TextStyle::caption2, QFont::Bold);
        const qreal textWidth = QFontMetricsF(f).horizontalAdvance(QString::number(badge_.count));
        // The minimum width of 14 equals the height, which makes a short number's capsule a
        // circle. Text 13 wide gives w = 17, so in a 40 wide button the capsule runs from x 23 to
        // 40 and touches the edge without being clipped.
        const qreal w = std::max<qreal>(14, textWidth + 4), h = 14;
        // At the top-trailing corner, 2 points right and 2 up.
        return QRectF(frame.right() - w + 2, frame.top() - 2, w, h);
    }
    // The dot is 7 across and sits 3 in from the frame's right and top: x 28 to 35, y 5 to 12 in a
    // 40 x 36 button.
    if (badge_.kind == InspectorTabBadge::Kind::dot)
        return QRectF(frame.right() - 7 - 3, frame.top() + 3, 7, 7);
    return {};
}

// Paints back to front: selection background, icon, badge, focus ring. The badge has to follow the
// icon because their areas can overlap.
void InspectorTabButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = symbolTintColor(SymbolTint::accent, palette());
    if (selected_) {
        QPainterPath back;
        back.addRoundedRect(QRectF(rect()), 8, 8);
        QColor fill = accent;
        fill.setAlphaF(0.18f);
        p.fillPath(back, fill);
    }
    const QRectF frame = iconFrame();
    const qreal side = 20;
    const QRectF icon(frame.center().x() - side / 2, frame.center().y() - side / 2, side, side);
    SymbolIcons::paint(p, icon, symbol_.toStdString(),
                       selected_ ? accent : symbolTintColor(SymbolTint::secondary, palette()));
    const QRectF badge = badgeRect();
    if (badge_.kind == InspectorTabBadge::Kind::count) {
        QPainterPath capsule;
        capsule.addRoundedRect(badge, badge.height() / 2, badge.height() / 2);
        p.fillPath(capsule, accent);
        p.setPen(Qt::white);
        p.setFont(textFont(TextStyle::caption2, QFont::Bold));
        p.drawText(badge, Qt::AlignCenter, QString::number(badge_.count));
    } else if (badge_.kind == InspectorTabBadge::Kind::dot) {
        // Without this the painter's default pen would outline the dot.
        p.setPen(Qt::NoPen);
        p.setBrush(symbolTintColor(SymbolTint::orange, palette()));
        p.drawEllipse(badge);
    }
    if (hasFocus()) strokeInside(p, QRectF(rect()), 8, accent, 1.5);
}

// InspectorTabRow

InspectorTabRow::InspectorTabRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(4);
    setAccessibleName(QStringLiteral("Inspector"));
}

// The cast relies on the constructor having installed a QHBoxLayout. The equal stretch of 1 shares
// the row's width evenly among the tabs.
void InspectorTabRow::addTab(QWidget* tab) { static_cast<QHBoxLayout*>(layout())->addWidget(tab, 1); }

// InspectorTabBar

namespace {

const char* symbolOf(SidePanel panel) {
    switch (panel) {
    case SidePanel::filters: return "line.3.horizontal.decrease.circle";
    case SidePanel::duplicates: return "square.on.square";
    // Metadata shares the final return, which also gives the function a result for a value outside
    // the enumerators.
    case SidePanel::metadata: break;
    }
    return "info.circle";
}

// The tab's name with the key the window's menu binds to it.
QString helpOf(SidePanel panel) {
    const auto help = [](const char* name, const AppShortcut& key) {
        return QStringLiteral("%1 (%2)").arg(QLatin1String(name), key.displayText());
    };
    switch (panel) {
    case SidePanel::filters: return help("Filters", AppShortcuts::toggleFilters);
    case SidePanel::duplicates: return help("Duplicates", AppShortcuts::toggleDuplicates);
    case SidePanel::metadata: break;
    }
    return help("Metadata", AppShortcuts::toggleMetadata);
}

}  // namespace

// Each panel should be listed once: a repeat would add a second tab and take over the first one's
// entry in buttons_, leaving that first tab without updates.
InspectorTabBar::InspectorTabBar(ProjectWindowState& window, std::vector<SidePanel> panels, SidePanel selection,
                                 std::function<void(SidePanel)> onSelect, QWidget* parent)
    : QWidget(parent), window_(&window), panels_(std::move(panels)), selection_(selection) {
    auto* column = new QHBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new InspectorTabRow(this);
    column->addWidget(row);
    for (SidePanel panel : panels_) {
        auto* button = new InspectorTabButton(QString::fromLatin1(symbolOf(panel)), panel == selection_, helpOf(panel),
                                              QString(), [onSelect, panel] {
                                                  if (onSelect) onSelect(panel);
                                              },
                                              row);
        row->addTab(button);
        buttons_[panel] = button;
    }
    // The window announces a change before it stores it: the badges are read on the next turn.
    connect(&window, &ProjectWindowState::changed, this, &InspectorTabBar::refresh, Qt::QueuedConnection);
    // The buttons were made without a badge and with an empty spoken label, so this first call
    // fills both in.
    refresh();
}

// Moves the highlight without reading the badges again; refresh does both.
void InspectorTabBar::setSelection(SidePanel selection) {
    selection_ = selection;
    for (auto& [panel, button] : buttons_) button->setSelected(panel == selection_);
}

// Gives null for a panel that was not in the constructor's list.
InspectorTabButton* InspectorTabBar::tabButton(SidePanel panel) const {
    const auto found = buttons_.find(panel);
    return found == buttons_.end() ? nullptr : found->second;
}

InspectorTabBadge InspectorTabBar::badge(SidePanel panel) const {
    // window_ is a QPointer, so it turns null when the window state is destroyed and the tab then
    // shows no badge.
    if (!window_) return {};
    if (panel == SidePanel::filters) {
        const int active = window_->filterState().activeFilterCount();
        // Zero active filters falls through to the empty badge, so a "0" capsule is not drawn.
        if (active > 0) return {InspectorTabBadge::Kind::count, active};
    }
    if (panel == SidePanel::duplicates && window_->duplicateGroupCount() > 0)
        return {InspectorTabBadge::Kind::dot, window_->duplicateGroupCount()};
    return {};
}

// The label gets its count directly from the window, as badge does, and uses 0 once the window
// state is gone.
QString InspectorTabBar::accessibilityLabel(SidePanel panel) const {
    switch (panel) {
    case SidePanel::filters:
        return filtersButtonAccessibilityLabel(window_ ? window_->filterState().activeFilterCount() : 0);
    case SidePanel::duplicates: return duplicatesButtonAccessibilityLabel(window_ ? window_->duplicateGroupCount() : 0);
    case SidePanel::metadata: break;
    }
    return QStringLiteral("Metadata");
}

void InspectorTabBar::refresh() {
    for (auto& [panel, button] : buttons_) {
        button->setSelected(panel == selection_);
        button->setBadge(badge(panel));
        button->setAccessibilityLabel(accessibilityLabel(panel));
    }
}

}  // namespace vardel

#include "moc_inspector_tab_bar.cpp"
