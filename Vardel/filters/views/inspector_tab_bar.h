#pragma once

// The strip of icon tabs above the inspector's panel: one tab per panel (Filters, Duplicates,
// Metadata), the selected one tinted on a rounded accent background, with a tool tip naming the
// panel's shortcut and, for two of them, a live badge (the number of active filters on an accent
// capsule, an orange dot while duplicate groups exist). InspectorTabButton and InspectorTabRow are
// the generic parts, also for tabs without badges.

#include "Vardel/window/side_panel.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

namespace vardel {

class ProjectWindowState;

// What a tab draws on the top-trailing corner of its icon.
struct InspectorTabBadge {
    enum class Kind { none, count, dot };
    Kind kind = Kind::none;
    int count = 0;
    friend bool operator==(const InspectorTabBadge&, const InspectorTabBadge&) = default;
};

class InspectorTabButton : public QAbstractButton {
    Q_OBJECT
public:
    InspectorTabButton(QString symbol, bool isSelected, QString help, QString accessibilityLabel,
                       std::function<void()> action, QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setBadge(InspectorTabBadge badge);
    const InspectorTabBadge& badge() const { return badge_; }
    void setAccessibilityLabel(const QString& label);
    // Where the badge is drawn, in the button's coordinates (empty without a badge).
    QRectF badgeRect() const;

    // The 36 x 32 icon frame with room above it for the badge.
    QSize sizeHint() const override { return {40, 36}; }
    QSize minimumSizeHint() const override { return {40, 36}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF iconFrame() const;
    QString symbol_;
    bool selected_;
    InspectorTabBadge badge_;
};

// Lays tabs out side by side, 4 apart, padded 8 all round; spoken as "Inspector".
class InspectorTabRow : public QWidget {
    Q_OBJECT
public:
    explicit InspectorTabRow(QWidget* parent = nullptr);
    void addTab(QWidget* tab);
};

class InspectorTabBar : public QWidget {
    Q_OBJECT
public:
    InspectorTabBar(ProjectWindowState& window, std::vector<SidePanel> panels, SidePanel selection,
                    std::function<void(SidePanel)> onSelect, QWidget* parent = nullptr);

    void setSelection(SidePanel selection);
    SidePanel selection() const { return selection_; }
    // Reads the badges' counts from the window again.
    void refresh();
    InspectorTabButton* tabButton(SidePanel panel) const;
    InspectorTabBadge badge(SidePanel panel) const;
    QString accessibilityLabel(SidePanel panel) const;

private:
    QPointer<ProjectWindowState> window_;
    std::vector<SidePanel> panels_;
    SidePanel selection_;
    std::map<SidePanel, InspectorTabButton*> buttons_;
};

}  // namespace vardel
