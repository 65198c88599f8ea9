// libFuzzer target: the decoding of a ComfyUI /object_info reply: every node description is decoded,
// then the choices of one required input are read (the older list form and the "COMBO" form).
// Decoding may refuse a body only with the client's own errors; anything else escapes and ends the run.
#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/comfyui_error.h"
#include "comfyui-client/platform_errors.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& choice : comfyui::ComfyUIClient::decodeObjectInfo(body, "N", "i")) {
            if (choice.size() > size) __builtin_trap();
        }
    } catch (const comfyui::DecodingError&) {
    } catch (const comfyui::ComfyUIError&) {
    }
    return 0;
}
