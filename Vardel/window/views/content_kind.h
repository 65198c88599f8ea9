#pragma once

// What fills a project window's content area, first match wins: the generate canvas (generation
// shown and the generate section chosen), the empty-project state (no media), the viewer with
// the filmstrip (a record open), else the library browser.

#include "Vardel/app/app_section.h"

#include <cstdint>

namespace vardel {

class ProjectWindowState;

enum class ContentKind { generate, empty, viewer, library };

struct ContentInputs {
    bool generationVisible = true;
    AppSection section = AppSection::library;
    std::int64_t mediaCount = 0;
    bool hasOpenMedia = false;
};

ContentKind contentKind(const ContentInputs& inputs);
// The same over the window's state, with the project's media count.
ContentKind contentKind(const ProjectWindowState& state, std::int64_t mediaCount);

}  // namespace vardel
