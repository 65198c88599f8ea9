#pragma once

// The failures of checking and staging a finished prompt's images, each with its user text.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vardel {

class ComfyUIOutputError : public std::runtime_error {
public:
    enum class Case { tooManyOutputs, outputsTooLarge, onlyPreviewOutputs, noOutputImages, notEnoughSpace };

    static constexpr std::int64_t maximumOutputs = 64;
    static constexpr std::int64_t maximumJobBytes = 2'147'483'648;
    static constexpr std::int64_t maximumImageBytes = 209'715'200;

    static ComfyUIOutputError tooManyOutputs(std::int64_t count);
    static ComfyUIOutputError outputsTooLarge();
    static ComfyUIOutputError onlyPreviewOutputs();
    static ComfyUIOutputError noOutputImages();
    // The staging folder's disk lacks room for the next image and the margin kept free.
    static ComfyUIOutputError notEnoughSpace(std::int64_t needed, std::int64_t available);

    Case errorCase() const { return case_; }
    std::string errorDescription() const { return what(); }

private:
    ComfyUIOutputError(Case c, const std::string& text) : std::runtime_error(text), case_(c) {}
    Case case_;
};

}  // namespace vardel
