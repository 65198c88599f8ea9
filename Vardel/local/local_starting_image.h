#pragma once

// The starting image of an image-to-image job: the record of the chosen file, the error every
// starting-image check reports, and the operations over the file (measured as displayed, the
// number of changing steps, and the prepared copy the worker reads: exactly the job's size, upright,
// 8-bit RGB without alpha, written as a PNG under a temporary name and moved into place). Pixels go
// through libvips; the decode is bounded to a longer side of 4096 and a picture whose header
// announces more than maxSourcePixels is refused before anything is decoded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vardel {

struct StartingImageSource {
    std::filesystem::path url;
    std::string name;
    friend bool operator==(const StartingImageSource&, const StartingImageSource&) = default;
};

class StartingImageError : public std::exception {
public:
    enum class Case { unsupportedModel, unsupportedTemplate, missing, unreadable, tooLarge, needsMoreSteps, invalidChange,
                      cannotPrepare };

    static StartingImageError unsupportedModel(std::string modelName) { return {Case::unsupportedModel, std::move(modelName)}; }
    static StartingImageError unsupportedTemplate(std::string templateName) {
        return {Case::unsupportedTemplate, std::move(templateName)};
    }
    static StartingImageError missing() { return {Case::missing, {}}; }
    static StartingImageError unreadable() { return {Case::unreadable, {}}; }
    static StartingImageError tooLarge() { return {Case::tooLarge, {}}; }
    static StartingImageError needsMoreSteps() { return {Case::needsMoreSteps, {}}; }
    static StartingImageError invalidChange() { return {Case::invalidChange, {}}; }
    static StartingImageError cannotPrepare() { return {Case::cannotPrepare, {}}; }

    Case errorCase() const { return case_; }
    const std::string& payload() const { return payload_; }
    // The text the user reads.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const StartingImageError& a, const StartingImageError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

private:
    StartingImageError(Case c, std::string payload);
    Case case_;
    std::string payload_;
    std::string description_;
};

struct LocalStartingImage {
    // Pictures announcing more pixels than this are refused before decoding.
    static constexpr std::int64_t maxSourcePixels = 100'000'000;
    // The longest side a source is decoded at before it is cropped and scaled.
    static constexpr int decodeLimit = 4096;

    std::filesystem::path sourceURL;  // the user's file; never changed
    std::string name;
    int change = 0;  // how many of the job's steps change the image: 1 … steps − 1

    friend bool operator==(const LocalStartingImage&, const LocalStartingImage&) = default;

    // Width and height as displayed (swapped for orientations 5 to 8). Throws missing,
    // unreadable or tooLarge.
    static std::pair<int, int> checkedPixelSize(const std::filesystem::path& source);
    // The change for a step count and a "denoise" fraction: 1 … steps − 1 (1 below two steps).
    static int changeSteps(int steps, double denoise);
    // (steps − change + 0.5) ÷ steps when 0 < change < steps; none otherwise.
    static std::optional<double> imageStrength(int steps, int change);
    // The exact-size prepared copy; replaces the destination. Throws StartingImageError; a failed
    // write leaves no partial file.
    static void writePrepared(const std::filesystem::path& source, int width, int height,
                              const std::filesystem::path& destination);
};

}  // namespace vardel
