#pragma once

// The menu of one history row (a context menu in the sidebar and on the canvas, the action bar's
// "more" menu), as rows chosen from the row's state; the views turn them into menu items and the
// window's job actions carry them out.

#include "Vardel/workspace/history_grouping.h"

#include <QString>

#include <vector>

namespace vardel {

enum class GenerateJobAction {
    showInLibrary,
    showInFileManager,
    useAsStartingImage,
    tryAgain,
    reuseSettings,
    copyPrompt,
    showDetails,
    removeFromHistory,
    divider,
};

struct GenerateJobMenuItem {
    GenerateJobAction action;
    QString title;
    friend bool operator==(const GenerateJobMenuItem&, const GenerateJobMenuItem&) = default;
};

std::vector<GenerateJobMenuItem> generateJobMenuItems(const GenerationHistoryEntity& entry);
// Whether the row's stored settings can fill the form again (a non-empty dictionary).
bool hasReusableSettings(const GenerationHistoryEntity& entry);

}  // namespace vardel
