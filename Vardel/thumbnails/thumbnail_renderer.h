#pragma once

// Makes the picture of one media file at thumbnail size and hands it to the thumbnail store: a
// still image through libvips' shrink-on-load thumbnailing with its orientation applied, one video
// frame a tenth into the clip through FFmpeg with the track's rotation applied, or an audio file's
// attached cover art. Every failure ends as an empty result; only the audio path records a
// negative outcome (the no-thumbnail marker of a readable file without artwork).

#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/support/media_kind.h"

#include <QUuid>

#include "Vardel/imaging/vips_api.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vardel {

struct ThumbnailRenderOptions {
    // Longest side of every thumbnail.
    int maxPixelSize = 640;
    // Sources with more pixels than this (from their header) are refused before any decode.
    std::uint64_t maxSourcePixels = 16383ull * 16383ull;
};

class ThumbnailRenderer {
public:
    explicit ThumbnailRenderer(ThumbnailStore& store, ThumbnailRenderOptions options = {});

    // Renders, stores and returns the stored picture's dominant colour; none when nothing was stored.
    std::optional<HSBColor> renderThumbnail(const std::filesystem::path& source, MediaKind kind, const QUuid& id,
                                            std::string_view contentKey) const;
    // The two halves of renderThumbnail, for a caller that shows the picture before it is stored:
    // the picture as it will be encoded (8-bit sRGB, with alpha when it has one), none when there
    // is none (an audio file without artwork gets its no-thumbnail marker here);
    std::optional<vips::VImage> renderPicture(const std::filesystem::path& source, MediaKind kind, const QUuid& id,
                                              std::string_view contentKey) const;
    // then the picture encoded and stored, with its dominant colour; none when it was not stored.
    std::optional<HSBColor> storePicture(const vips::VImage& picture, const QUuid& id,
                                         std::string_view contentKey) const;

    // The pictures themselves, upright, longest side at most maxPixelSize, in memory.
    std::optional<vips::VImage> imageThumbnail(const std::filesystem::path& source, int maxPixelSize) const;
    std::optional<vips::VImage> videoThumbnail(const std::filesystem::path& source, int maxPixelSize) const;
    std::optional<vips::VImage> artworkThumbnail(const std::filesystem::path& source, int maxPixelSize) const;

    const ThumbnailRenderOptions& options() const { return options_; }

private:
    std::optional<HSBColor> store(const vips::VImage& picture, const QUuid& id, std::string_view contentKey) const;

    ThumbnailStore& store_;
    ThumbnailRenderOptions options_;
};

}  // namespace vardel
