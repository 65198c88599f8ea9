#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

// The kind of a media file, raw values "image", "video", "audio".
enum class MediaKind { image, video, audio };

const std::vector<MediaKind>& allMediaKinds();
std::string_view rawValue(MediaKind kind);
std::optional<MediaKind> mediaKindFromRaw(std::string_view raw);
// The file extensions of a kind, lower case, in their fixed order.
const std::vector<std::string_view>& pathExtensions(MediaKind kind);
// The kind of a file extension (without the dot), compared without regard to case; none for an
// unknown or empty extension.
std::optional<MediaKind> mediaKindForPathExtension(std::string_view extension);

}  // namespace vardel
