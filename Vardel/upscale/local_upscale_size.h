#pragma once

// The upscaler model and the one rule that turns a source size into an upscale's output size, with
// the one rule that says whether an upscale may be started. The sheet, the selection, the run
// model and the service all use these, so a size shown to the user is the size the worker makes.

#include "Vardel/local/local_model_family.h"
#include "Vardel/modelstore/model_files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel {

struct LocalUpscalerDescriptor {
    struct Source {
        std::string repository;  // owner/name on Hugging Face
        std::string revision;    // the pinned git revision
        // The hub's address of one of the files: hub, repository, "resolve", revision, path.
        std::string downloadURL(const ModelFile& file) const;
        friend bool operator==(const Source&, const Source&) = default;
    };
    struct License {
        std::string name;
        std::string termsURL;
        std::optional<std::string> conversionCredit;
        friend bool operator==(const License&, const License&) = default;
    };

    std::string id;
    std::string displayName;
    LocalUpscaleFamily family = LocalUpscaleFamily::seedVR2_3B;
    Source source;
    // Where the release's own files come from (the positive-prompt embedding, which the community
    // conversion does not carry); empty: from source as well.
    Source releaseSource;
    // A ".pt" file is such a release file: it is fetched into staging and installed turned into
    // safetensors under its stem's name. A file whose digest is empty has no known pin: it is never downloaded and never counted as
    // missing (the worker names it when it is absent).
    std::vector<ModelFile> files;
    License license;
    std::int64_t measuredPeakMemoryBytes = 0;

    friend bool operator==(const LocalUpscalerDescriptor&, const LocalUpscalerDescriptor&) = default;

    // The sum of the files' sizes.
    std::int64_t totalBytes() const;

    static const LocalUpscalerDescriptor& seedVR2_3B();

    // The source a file is fetched from: releaseSource for a release file, when it has one.
    const Source& sourceOf(const ModelFile& file) const;

    // The descriptor with the source and files of a pin table: a JSON object with "repository",
    // "revision" and "files" (each "path", "size", "sha256"), and optionally "releaseRepository"
    // and "releaseRevision". None when the bytes are not such a
    // table or a path is not a plain file name.
    std::optional<LocalUpscalerDescriptor> withPins(std::string_view json) const;
};

// What the user asks for: a whole-number factor, or a target long edge in pixels.
class LocalUpscaleSize {
public:
    enum class Kind { factor, longEdge };

    static LocalUpscaleSize factor(int n) { return {Kind::factor, n}; }
    static LocalUpscaleSize longEdge(int pixels) { return {Kind::longEdge, pixels}; }

    Kind kind() const { return kind_; }
    int value() const { return value_; }

    // The source's ratio: the factor, or the edge over the longer side (taken as at least 1).
    double ratio(int width, int height) const;
    // The shorter output side is the scaled shorter side cut down to a multiple of 16; both sides
    // follow that one scale, cut down to even numbers. Callers check isValid first.
    std::pair<int, int> outputSize(int width, int height) const;
    // Positive sides, a ratio above 1, a shorter output side of at least 16 and a longer one of at
    // most 4096.
    bool isValid(int width, int height) const;

    friend bool operator==(const LocalUpscaleSize&, const LocalUpscaleSize&) = default;

private:
    LocalUpscaleSize(Kind kind, int value) : kind_(kind), value_(value) {}
    Kind kind_;
    int value_;
};

inline constexpr int upscaleMinimumShortSide = 16;
inline constexpr int upscaleMaximumLongSide = 4096;

// The scale of an upscale as the worker gets it: the factor, or the edge over the longer side.
double effectiveUpscaleScale(const LocalUpscaleSize& size, int width, int height);
// The scale brought to two decimals (half away from zero) and printed with "%g": 2, 2.93.
std::string upscaleScaleText(double scale);

}  // namespace vardel
