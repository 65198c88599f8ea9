#include "Vardel/generation/upscale_placeholders.h"

#include <algorithm>

namespace vardel {

std::vector<UpscalePlaceholder> upscalePlaceholders(const std::vector<JobRunItem>& run, const std::string& sourcePath,
                                                    bool sourceIsLive,
                                                    const std::function<std::optional<GenerationJob>(const QUuid&)>& job) {
    std::vector<UpscalePlaceholder> tiles;
    if (!sourceIsLive) return tiles;
    for (const auto& item : run) {
        if (!item.isUnfinished() || !item.upscale || item.upscale->sourcePath != sourcePath) continue;
        UpscalePlaceholder tile{item.id, QString::fromStdString(item.title), std::nullopt};
        if (job) {
            if (const auto j = job(item.id); j && j->status.isRunning() && j->status.total() > 1)
                tile.progress = std::clamp(static_cast<double>(j->status.step()) / j->status.total(), 0.0, 1.0);
        }
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

}  // namespace vardel
