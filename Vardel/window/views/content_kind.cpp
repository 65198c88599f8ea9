#include "Vardel/window/views/content_kind.h"

#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

ContentKind contentKind(const ContentInputs& in) {
    if (in.generationVisible && in.section == AppSection::generate) return ContentKind::generate;
    if (in.mediaCount <= 0) return ContentKind::empty;
    if (in.hasOpenMedia) return ContentKind::viewer;
    return ContentKind::library;
}

ContentKind contentKind(const ProjectWindowState& state, std::int64_t mediaCount) {
    return contentKind({state.isGenerationVisible(), state.section(), mediaCount,
                        state.selection().selectedMedia() != nullptr});
}

}  // namespace vardel
