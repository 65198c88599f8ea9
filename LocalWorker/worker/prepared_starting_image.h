#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace lumagen {

// The FLUX.2 klein pipeline's refusal of a request input; the text form is "invalid input: " + text.
struct KleinInvalidInput : std::runtime_error {
    explicit KleinInvalidInput(const std::string& text) : std::runtime_error("invalid input: " + text) {}
};

// Checks that a file is the host's prepared starting image: a still, non-interlaced 8-bit RGB PNG
// of exactly the given size with no orientation left to apply. With the klein pipeline built this is
// its reader (KleinPreparedStartingImage: refusals "invalid input: ..."; the PNG summary's, decoder's
// and file system's errors pass through); otherwise a structural check of its own that throws
// KleinInvalidInput, or std::filesystem::filesystem_error for a file that cannot be read.
void checkPreparedStartingImage(const std::filesystem::path& path, std::int64_t width, std::int64_t height);

}  // namespace lumagen
