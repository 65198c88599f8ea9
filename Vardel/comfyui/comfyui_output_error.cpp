/*
 * Builds the errors for a finished job's images, each pairing a case that code can test with a
 * text for the user. The limits named in the texts come from the class's constants, so changing a
 * constant changes the message with it.
 */
#include "Vardel/comfyui/comfyui_output_error.h"

#include "comfyui-client/comfyui_error.h"

namespace vardel {

ComfyUIOutputError ComfyUIOutputError::tooManyOutputs(std::int64_t count) {
    return {Case::tooManyOutputs, "The workflow produced " + std::to_string(count) +
                                      " images, but Vardel accepts at most " + std::to_string(maximumOutputs) +
                                      " per job. Reduce the batch size in the workflow."};
}

// One case covers both size limits: 2,147,483,648 bytes (2 GiB) for a job and 209,715,200 bytes
// (200 MiB) for an image.
ComfyUIOutputError ComfyUIOutputError::outputsTooLarge() {
    return {Case::outputsTooLarge, "The workflow's images exceed Vardel's limit of " +
                                       comfyui::binaryByteCount(maximumJobBytes) + " per job (" +
                                       comfyui::binaryByteCount(maximumImageBytes) +
                                       " per image). Reduce the batch size or image size in the workflow."};
}

ComfyUIOutputError ComfyUIOutputError::onlyPreviewOutputs() {
    return {Case::onlyPreviewOutputs, "The workflow produced only preview images. Add a Save Image node to keep results."};
}

ComfyUIOutputError ComfyUIOutputError::noOutputImages() {
    return {Case::noOutputImages, "ComfyUI finished without saving any image. Check the workflow has a Save Image "
                                  "node and its output is not blocked."};
}

// Takes both amounts in bytes; binaryByteCount() turns them into the text shown.
ComfyUIOutputError ComfyUIOutputError::notEnoughSpace(std::int64_t needed, std::int64_t available) {
    return {Case::notEnoughSpace, "There is not enough free disk space to download the images from ComfyUI (" +
                                      comfyui::binaryByteCount(needed) + " needed, " +
                                      comfyui::binaryByteCount(available) +
                                      " available). Free some space, then generate again."};
}

}  // namespace vardel
