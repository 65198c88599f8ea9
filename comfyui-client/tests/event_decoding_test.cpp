/*
 * Pins down how a frame from ComfyUI's WebSocket becomes a progress event, without opening a
 * socket. Text and binary frames go through the static decoders decodeText and decodeBinary, and
 * the result is compared with a whole expected event, or with no event for a frame that is refused
 * or has nothing to report. The last test builds socket objects only to read the address they
 * would connect to. The tests share no state and can run in any order.
 */
#include "comfyui-client/comfyui_web_socket.h"

#include <gtest/gtest.h>

namespace comfyui {
namespace {

using E = ComfyUIProgressEvent;

// The expectations fix how loosely members are read. For executing, only a string node counts as a
// running one: null and the number 7 both give Executed. A missing prompt_id becomes an empty
// string there, but no value at all in an Error. In progress, 3.5 and "20" are not integers, so
// both fall back to 0 while the event itself survives.
TEST(ComfyUIEventDecodingTest, TextMessages) {
    struct Case {
        const char* text;
        std::optional<E> event;
    };
    const Case cases[] = {
        {R"({"type": "executing", "data": {"node": null, "prompt_id": "p1"}})", E{E::Executed{"p1"}}},
        {R"({"type": "executing", "data": {"node": "7", "prompt_id": "p1"}})", E{E::Executing{"7", "p1"}}},
        {R"({"type": "executing", "data": {"node": 7}})", E{E::Executed{""}}},
        {R"({"type": "execution_error", "data": {}})", E{E::Error{std::nullopt, "Unknown error"}}},
        {R"({"type": "execution_error", "data": {"prompt_id": "p", "exception_message": "Boom\nline\u0007"}})",
         E{E::Error{"p", "Boom line"}}},
        {R"({"type": "execution_interrupted", "data": {"prompt_id": "p"}})",
         E{E::Error{"p", std::string(kInterruptedMessage)}}},
        {R"({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 2}}}})", E{E::QueueRemaining{2}}},
        {R"({"type": "status", "data": {"status": {}}})", std::nullopt},
        {R"({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": "2"}}}})", std::nullopt},
        {R"({"type": "progress", "data": {}})", E{E::Progress{"", std::nullopt, 0, 0}}},
        {R"({"type": "progress", "data": {"value": 3, "max": 20, "node": "5", "prompt_id": "p"}})",
         E{E::Progress{"p", "5", 3, 20}}},
        {R"({"type": "progress", "data": {"value": 3.5, "max": "20"}})", E{E::Progress{"", std::nullopt, 0, 0}}},
        {R"({"type": "executed", "data": {"prompt_id": "p"}})", std::nullopt},
        {R"({"type": "execution_start", "data": {"prompt_id": "p"}})", std::nullopt},
        {R"({"type": "progress"})", std::nullopt},
        {R"({"type": "progress", "data": 5})", std::nullopt},
        {R"({"type": 5, "data": {}})", std::nullopt},
        {R"(["progress"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComfyUIWebSocket::decodeText(c.text), c.event) << c.text;
    }
}

TEST(ComfyUIEventDecodingTest, AMessageNestedTooDeeplyIsRefusedWhole) {
    // The event's own members are shallow; a member beside them nests a million levels deep.
    const auto withMember = [](int levels) {
        // The brackets balance, so the text is valid JSON at either depth, and only the depth can
        // be the reason for a refusal.
        return R"({"type": "progress", "data": {"value": 3, "max": 20, "prompt_id": "p", "extra": )" +
               std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    EXPECT_EQ(ComfyUIWebSocket::decodeText(withMember(8)), (E{E::Progress{"p", std::nullopt, 3, 20}}));
    EXPECT_EQ(ComfyUIWebSocket::decodeText(withMember(1'000'000)), std::nullopt);
}

TEST(ComfyUIEventDecodingTest, BinaryPreviews) {
    // The length 8 is passed because the literal contains zero bytes; without it the string would
    // end before its first character.
    const std::string header("\x00\x00\x00\x01\x00\x00\x00\x01", 8);
    const std::string jpeg = "\xFF\xD8\xFF\xE0jpegdata";
    const std::string png = "\x89PNG\r\n\x1A\nrest";
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(header + jpeg), (E{E::Preview{jpeg}}));
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8) + png),
              (E{E::Preview{png}}));
    // An image that starts at offset 15 is found and one at 16 is not, so these two lines mark
    // both sides of the bound.
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(std::string(15, '\0') + jpeg), (E{E::Preview{jpeg}}));
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(std::string(16, '\0') + jpeg), std::nullopt);
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(""), std::nullopt);
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary("\xFF"), std::nullopt);
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary("\x89PN"), std::nullopt);
    // Longer than the limit by the header and the image, so both cuts below reach their exact
    // length: one byte over is refused, the limit itself is accepted.
    const std::string oversized = header + jpeg + std::string(ComfyUIWebSocket::kMaxMessageBytes, '\0');
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(oversized.substr(0, ComfyUIWebSocket::kMaxMessageBytes + 1)), std::nullopt);
    EXPECT_TRUE(ComfyUIWebSocket::decodeBinary(oversized.substr(0, ComfyUIWebSocket::kMaxMessageBytes)));
}

TEST(ComfyUIEventDecodingTest, PreviewsWithMetadataSkipTheirJSONHeader) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0jpegdata";
    const std::string metadata = R"({"node_id": "3", "prompt_id": "p", "display_node_id": "3", "image_type": "image/jpeg"})";
    auto frame = [](std::uint32_t length) {
        std::string f("\x00\x00\x00\x04", 4);
        // Writes the length with its high byte first: 300 becomes 00 00 01 2C.
        for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((length >> shift) & 0xFF);
        return f;
    };
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(frame(metadata.size()) + metadata + jpeg), (E{E::Preview{jpeg}}));
    // The announced JSON header would end beyond the frame.
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(frame(metadata.size() + 100) + metadata + jpeg), std::nullopt);
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(frame(metadata.size()) + metadata + "text"), std::nullopt);
    // Added in 32-bit arithmetic to the 8 bytes before the JSON, this length would wrap round to 7
    // and point back inside the frame.
    EXPECT_EQ(ComfyUIWebSocket::decodeBinary(frame(0xFFFFFFFF) + jpeg), std::nullopt);
}

TEST(ComfyUIEventDecodingTest, URL) {
    // A literal IPv6 address needs brackets, or its colons would run into the port's.
    EXPECT_EQ(ComfyUIWebSocket("fd00::5", 8188, false, "id 1").url(), "ws://[fd00::5]:8188/ws?clientId=id%201");
    EXPECT_EQ(ComfyUIWebSocket("studio", 443, true, "abc").url(), "wss://studio:443/ws?clientId=abc");
}

}  // namespace
}  // namespace comfyui
