#pragma once

// The model families the worker knows, by the wire ids both sides of the protocol use.

#include <optional>
#include <string_view>

namespace vardel {

enum class LocalModelFamily { flux2Klein4B, flux2Klein9B, zImageTurbo, zImageBase };

inline constexpr LocalModelFamily allLocalModelFamilies[] = {
    LocalModelFamily::flux2Klein4B, LocalModelFamily::flux2Klein9B, LocalModelFamily::zImageTurbo,
    LocalModelFamily::zImageBase};

// "flux2-klein-4b", "flux2-klein-9b", "z-image-turbo", "z-image-base".
constexpr std::string_view rawValue(LocalModelFamily family) {
    switch (family) {
    case LocalModelFamily::flux2Klein4B: return "flux2-klein-4b";
    case LocalModelFamily::flux2Klein9B: return "flux2-klein-9b";
    case LocalModelFamily::zImageTurbo: return "z-image-turbo";
    case LocalModelFamily::zImageBase: return "z-image-base";
    }
    return {};
}

// Exact, case-sensitive match of a wire id.
constexpr std::optional<LocalModelFamily> localModelFamilyFromRaw(std::string_view raw) {
    for (LocalModelFamily family : allLocalModelFamilies)
        if (rawValue(family) == raw) return family;
    return std::nullopt;
}

// The two FLUX.2 klein families: the ones that take a starting image.
constexpr bool isFlux2Klein(LocalModelFamily family) {
    return family == LocalModelFamily::flux2Klein4B || family == LocalModelFamily::flux2Klein9B;
}

enum class LocalUpscaleFamily { seedVR2_3B };

constexpr std::string_view rawValue(LocalUpscaleFamily) { return "seedvr2-3b"; }

}  // namespace vardel
