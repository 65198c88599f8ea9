/*
 * Maps media kinds to their names and file extensions, and back. Both reverse lookups are derived
 * from the forward functions, so a new kind has to be added to the list, the names and the
 * extensions to be found in each direction.
 */
#include "Vardel/support/media_kind.h"

#include "Vardel/support/text_folding.h"

#include <unordered_map>

namespace vardel {

const std::vector<MediaKind>& allMediaKinds() {
    static const std::vector<MediaKind> all{MediaKind::image, MediaKind::video, MediaKind::audio};
    return all;
}

std::string_view rawValue(MediaKind kind) {
    switch (kind) {
    case MediaKind::image: return "image";
    case MediaKind::video: return "video";
    case MediaKind::audio: return "audio";
    }
    return "image";
}

std::optional<MediaKind> mediaKindFromRaw(std::string_view raw) {
    for (MediaKind k : allMediaKinds())
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

const std::vector<std::string_view>& pathExtensions(MediaKind kind) {
    static const std::vector<std::string_view> image{"png", "webp", "jpg", "jpeg", "heic", "gif"};
    static const std::vector<std::string_view> video{"mp4", "m4v", "mov"};
    static const std::vector<std::string_view> audio{"mp3", "wav", "flac"};
    switch (kind) {
    case MediaKind::video: return video;
    case MediaKind::audio: return audio;
    default: return image;
    }
}

std::optional<MediaKind> mediaKindForPathExtension(std::string_view extension) {
    // Built once, on the first call. The keys are views of string literals, so they stay valid for
    // the life of the program. Were an extension listed under two kinds, emplace would keep the
    // first in allMediaKinds order.
    static const std::unordered_map<std::string_view, MediaKind> table = [] {
        std::unordered_map<std::string_view, MediaKind> t;
        for (MediaKind k : allMediaKinds())
            for (auto e : pathExtensions(k)) t.emplace(e, k);
        return t;
    }();
    const auto it = table.find(lowercased(extension));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace vardel
