#pragma once

// The starting image chosen in the generation panel, as the local form reads it.

#include <QImage>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vardel {

struct StartingImageSelection {
    QUuid id;
    std::filesystem::path url;
    std::string name;
    std::int64_t width = 0;
    std::int64_t height = 0;
    QImage thumbnail;

    // Two selections are the same when their ids are.
    friend bool operator==(const StartingImageSelection& a, const StartingImageSelection& b) { return a.id == b.id; }
};

}  // namespace vardel
