// libFuzzer target: the decoding of the ComfyUI server's short replies (system stats, a queued
// prompt, an upload, the queue, a refused prompt). The first byte picks the reply, the rest is its
// body. Decoding may refuse a body only with the client's own errors; anything else escapes and
// ends the run.
#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/comfyui_error.h"
#include "comfyui-client/comfyui_prompt_rejection.h"
#include "comfyui-client/platform_errors.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    using comfyui::ComfyUIClient;
    if (data[0] % 5 == 4) {
        // Never throws: an escaping exception is a fault.
        if (auto rejection = comfyui::ComfyUIPromptRejection::parse(body)) {
            (void)rejection->userMessage(400);
        }
        return 0;
    }
    try {
        switch (data[0] % 5) {
        case 0: ComfyUIClient::decodeSystemStats(body); break;
        case 1: ComfyUIClient::decodePromptResponse(body); break;
        case 2: ComfyUIClient::decodeUploadReply(body); break;
        default: ComfyUIClient::decodeQueue(body); break;
        }
    } catch (const comfyui::DecodingError&) {
    } catch (const comfyui::ComfyUIError&) {
    }
    return 0;
}
