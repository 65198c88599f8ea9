// libFuzzer target: the decoding of a ComfyUI history reply: every entry is decoded (status,
// outputs and their images), then the one asked for is looked up. Decoding may refuse a body only
// with the client's own errors; anything else escapes and ends the run.
#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/comfyui_error.h"
#include "comfyui-client/platform_errors.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        comfyui::ComfyUIClient::decodeHistory(body, "p");
    } catch (const comfyui::DecodingError&) {
    } catch (const comfyui::ComfyUIError&) {
    }
    return 0;
}
