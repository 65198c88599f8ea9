#pragma once

// The right-hand panel of a project window's library section, and the tabs of the generate
// section's panel.

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace vardel {

enum class SidePanel { filters, duplicates, metadata };

inline constexpr std::array<SidePanel, 3> allSidePanels{SidePanel::filters, SidePanel::duplicates, SidePanel::metadata};

inline QString rawValue(SidePanel panel) {
    switch (panel) {
    case SidePanel::filters: return QStringLiteral("filters");
    case SidePanel::duplicates: return QStringLiteral("duplicates");
    case SidePanel::metadata: break;
    }
    return QStringLiteral("metadata");
}

// Exact match of a raw value; any other text (other letter case included) is no panel.
inline std::optional<SidePanel> sidePanelFromRaw(QStringView raw) {
    for (SidePanel panel : allSidePanels)
        if (raw == rawValue(panel)) return panel;
    return std::nullopt;
}

enum class GeneratePanelTab { form, details };

inline constexpr std::array<GeneratePanelTab, 2> allGeneratePanelTabs{GeneratePanelTab::form,
                                                                      GeneratePanelTab::details};

}  // namespace vardel
