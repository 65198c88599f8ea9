/*
 * Ties each model family to its fixed wire id, and finds a family from such an id by trying the
 * listed families in turn.
 */
#pragma once

#include <optional>
#include <string_view>

namespace lumagen {

// The generation model families, by their wire ids.
enum class LocalModelFamily { flux2Klein4B, flux2Klein9B, zImageTurbo, zImageBase };

// The lookup by id walks this list, so a family left out of it would never be found, even with an
// id in the switch below.
inline constexpr LocalModelFamily allLocalModelFamilies[] = {
    LocalModelFamily::flux2Klein4B, LocalModelFamily::flux2Klein9B,
    LocalModelFamily::zImageTurbo, LocalModelFamily::zImageBase};

constexpr std::string_view rawValue(LocalModelFamily family) {
    switch (family) {
    case LocalModelFamily::flux2Klein4B: return "flux2-klein-4b";
    case LocalModelFamily::flux2Klein9B: return "flux2-klein-9b";
    case LocalModelFamily::zImageTurbo: return "z-image-turbo";
    case LocalModelFamily::zImageBase: return "z-image-base";
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

// Exact, case-sensitive match of a wire id.
inline std::optional<LocalModelFamily> localModelFamily(std::string_view raw) {
    for (LocalModelFamily f : allLocalModelFamilies)
        if (rawValue(f) == raw) return f;
    return std::nullopt;
}

inline bool isKleinFamily(LocalModelFamily family) {
    return family == LocalModelFamily::flux2Klein4B || family == LocalModelFamily::flux2Klein9B;
}

// The upscaler families; one today.
enum class LocalUpscaleFamily { seedVR2_3B };

constexpr std::string_view rawValue(LocalUpscaleFamily) { return "seedvr2-3b"; }

}  // namespace lumagen
