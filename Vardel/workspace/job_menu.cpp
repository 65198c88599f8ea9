/*
 * Builds the menu of a history row from three facts: whether it has a result to show, whether it
 * has stored settings, and whether its prompt is worth copying. The rows are appended in display
 * order, with dividers between the groups, and Show Details and Remove from History are offered in
 * every case.
 */
#include "Vardel/workspace/job_menu.h"

#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/workspace/generate_result.h"

namespace vardel {

bool hasReusableSettings(const GenerationHistoryEntity& entry) {
    const auto values = entryValues(entry);
    return values && !values->empty();
}

std::vector<GenerateJobMenuItem> generateJobMenuItems(const GenerationHistoryEntity& entry) {
    using A = GenerateJobAction;
    std::vector<GenerateJobMenuItem> items;
    const bool settings = hasReusableSettings(entry);
    if (GenerateResult::of(entry)) {
        items.push_back({A::showInLibrary, QStringLiteral("Show in Library")});
        items.push_back({A::showInFileManager, QStringLiteral("Show in File Manager")});
        items.push_back({A::divider, {}});
        items.push_back({A::useAsStartingImage, QStringLiteral("Use as Starting Image")});
    } else if (settings) {
        // Offered only without a result, since it stands in for the library rows; it needs the
        // stored settings to run again.
        items.push_back({A::tryAgain, QStringLiteral("Try Again")});
    }
    if (settings) items.push_back({A::reuseSettings, QStringLiteral("Reuse Settings")});
    items.push_back({A::divider, {}});
    const auto prompt = entry.promptSummary();
    // When the summary merely equals the template name there is no prompt of its own to copy.
    if (prompt && !prompt->empty() && *prompt != entry.templateName())
        items.push_back({A::copyPrompt, QStringLiteral("Copy Prompt")});
    items.push_back({A::showDetails, QStringLiteral("Show Details")});
    items.push_back({A::divider, {}});
    items.push_back({A::removeFromHistory, QStringLiteral("Remove from History")});
    return items;
}

}  // namespace vardel
