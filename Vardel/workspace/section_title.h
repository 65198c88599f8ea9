#pragma once

// The Generate section's window subtitle, which says what the canvas shows right now, and the size
// the next generated image will have, which shapes the canvas's placeholder frames.

#include "Vardel/generation/generation_backend_id.h"
#include "Vardel/generation/generation_job.h"
#include "Vardel/workspace/workspace_canvas_model.h"

#include <QString>

#include <optional>
#include <vector>

namespace vardel {

// A pixel size the canvas frames take the proportions of (the generation panel's next image size,
// whichever type the backend keeps it in).
struct CanvasImageSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const CanvasImageSize&, const CanvasImageSize&) = default;
};

// "Generating" (with "image i of n" inside the followed run), the result's subtitle, how a run
// ended, or nothing for the placeholder.
QString generateSubtitle(const GenerateCanvasState& state, const std::vector<QUuid>& run);

// The window's title and subtitle for either section.
struct SectionTitle {
    QString title;
    QString subtitle;
};
SectionTitle sectionWindowTitle(bool isGenerate, const QString& libraryTitle, const QString& librarySubtitle,
                                const QString& generateTitle, const GenerateCanvasState& state,
                                const std::vector<QUuid>& run);

// ComfyUI: positive integer "width" and "height" of the template values; the local backend: its
// selected size; none otherwise.
std::optional<CanvasImageSize> nextImageSize(GenerationBackendID backend, const GenerationValues& values,
                                       const std::optional<CanvasImageSize>& localSize);

// The frame of an image size: width over height, the height at least 1; square without a size.
double canvasAspectRatio(const std::optional<CanvasImageSize>& size);

}  // namespace vardel
