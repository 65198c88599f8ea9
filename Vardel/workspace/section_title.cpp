/*
 * Chooses the window's title and subtitle for the section in front, and works out the size and
 * shape of the next image. The canvas state drives the subtitle: its kind tells which of job,
 * result or unfinished is read, so that member must be set for the kind.
 */
#include "Vardel/workspace/section_title.h"

#include <algorithm>

namespace vardel {

QString generateSubtitle(const GenerateCanvasState& state, const std::vector<QUuid>& run) {
    switch (state.kind) {
    case GenerateCanvasState::Kind::running: {
        const auto& job = *state.job;
        // The image count is shown only for a job that belongs to the given run; with an empty run
        // the text is plain "Generating".
        if (std::find(run.begin(), run.end(), job.id) == run.end()) return QStringLiteral("Generating");
        // The larger number is the total, so an index beyond the batch size still reads sensibly:
        // index 5 with size 4 gives "image 5 of 5".
        return QStringLiteral("Generating \u00B7 image %1 of %2")
            .arg(job.batchIndex)
            .arg(std::max(job.batchSize, job.batchIndex));
    }
    case GenerateCanvasState::Kind::finished: return state.result->subtitle();
    case GenerateCanvasState::Kind::unfinished: return state.unfinished->headline();
    case GenerateCanvasState::Kind::placeholder: return {};
    }
    return {};
}

SectionTitle sectionWindowTitle(bool isGenerate, const QString& libraryTitle, const QString& librarySubtitle,
                                const QString& generateTitle, const GenerateCanvasState& state,
                                const std::vector<QUuid>& run) {
    if (!isGenerate) return {libraryTitle, librarySubtitle};
    return {generateTitle, generateSubtitle(state, run)};
}

std::optional<ImageSize> nextImageSize(GenerationBackendID backend, const GenerationValues& values,
                                       const std::optional<ImageSize>& localSize) {
    switch (backend) {
    case GenerationBackendID::comfyUI: {
        const auto w = values.find("width");
        const auto h = values.find("height");
        // Both sides must be present, integers and above zero; otherwise there is no size, not a
        // partial one.
        if (w == values.end() || h == values.end()) return std::nullopt;
        const auto* width = w->second.asInt();
        const auto* height = h->second.asInt();
        if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
        return ImageSize{static_cast<int>(*width), static_cast<int>(*height)};
    }
    case GenerationBackendID::localMLX: return localSize;
    case GenerationBackendID::localUpscale: return std::nullopt;
    }
    return std::nullopt;
}

// An unknown size counts as square. The height is raised to at least 1 to avoid dividing by zero:
// 1920 by 1080 gives about 1.78, and 512 by 0 gives 512.
double canvasAspectRatio(const std::optional<ImageSize>& size) {
    if (!size) return 1.0;
    return static_cast<double>(size->width) / static_cast<double>(std::max(1, size->height));
}

}  // namespace vardel
