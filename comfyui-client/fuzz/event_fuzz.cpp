// libFuzzer target: the decoding of the ComfyUI event stream's messages. An odd first byte makes the
// rest a text message, an even one a binary frame (a preview). Neither decoder throws; an event it
// returns is compared with itself, which reads every member.
#include "comfyui-client/comfyui_web_socket.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto event = (data[0] & 1) ? comfyui::ComfyUIWebSocket::decodeText(message)
                                     : comfyui::ComfyUIWebSocket::decodeBinary(message);
    if (event && !(*event == *event)) __builtin_trap();
    return 0;
}
