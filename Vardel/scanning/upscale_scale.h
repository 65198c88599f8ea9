#pragma once

// The upscale factor that Vardel records in its own PNG files: the text chunk "vardel" holds JSON
// of the form {"upscale": {"scale": 4}}.

#include <filesystem>
#include <optional>

namespace provenix {
class BoundedFile;
}

namespace vardel {

// The recorded factor, only when it is a finite number greater than 0; absent for a file that is
// not a readable PNG, has no "vardel" entry, or whose entry is not JSON of that form.
std::optional<double> upscaleScale(const std::filesystem::path& pngFile);
// The same over a file already open, read from its start.
std::optional<double> upscaleScale(provenix::BoundedFile& pngFile);

}  // namespace vardel
