#pragma once

// The chosen starting image of a generation: the file, the name shown for it, its pixel size as
// displayed and a small upright thumbnail. Loading checks the file with the local backend's
// checked reader (readable, an image, a pixel size, not a picture too large to decode) and fails
// with its error; a thumbnail that cannot be made is simply left out.

#include <QImage>
#include <QUuid>

#include <filesystem>
#include <optional>
#include <string>

namespace vardel {

struct StartingImageSelection {
    QUuid id;  // new for every selection
    std::filesystem::path url;
    std::string name;
    int width = 0;   // orientation applied
    int height = 0;
    std::optional<QImage> thumbnail;  // longer side at most 256 pixels

    // Two selections are the same only when they are one choice (equal ids).
    friend bool operator==(const StartingImageSelection& a, const StartingImageSelection& b) { return a.id == b.id; }
};

inline constexpr int kStartingImageThumbnailSide = 256;

// Throws StartingImageError (missing, unreadable, tooLarge) when the file cannot be used; a
// folder is unreadable.
StartingImageSelection loadStartingImageSelection(const std::filesystem::path& url, const std::string& name);
// The text shown when a file cannot be used: "name cannot be used as a starting image. " and why.
std::string startingImageFailureText(const std::string& name, const std::string& reason);

}  // namespace vardel
