#include "Vardel/browser/views/grid_tile_data.h"

#include "Vardel/store/schema/media_entity.h"

#include <algorithm>

namespace vardel {

GridTileData GridTileData::from(MediaEntity& media) {
    GridTileData d;
    d.record = TileRecord::from(media);
    d.fileName = QString::fromStdString(media.fileName());
    d.rating = std::clamp<int>(media.rating(), 0, 5);
    if (auto raw = media.colorLabel()) d.label = colorLabelFromRaw(*raw);
    if (auto scale = media.upscaleScale(); scale && *scale > 0) d.upscaleScale = scale;
    return d;
}

const char* mediaKindSymbol(MediaKind kind) {
    switch (kind) {
    case MediaKind::video: return "video.fill";
    case MediaKind::audio: return "waveform";
    case MediaKind::image: break;
    }
    return "photo";
}

}  // namespace vardel
