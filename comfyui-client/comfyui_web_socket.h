#pragma once

#include "comfyui-client/comfyui_event_channel.h"
#include "comfyui-client/comfyui_wire_records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace comfyui {

class ComfyUIEventStream;

// The event stream "/ws?clientId=<id>" of a ComfyUI server. Each `connect()` opens a new socket,
// read by its own thread into a new ComfyUIEventChannel. Redirects of the handshake are reported,
// never followed; messages are capped at 10 MiB; no Origin header is sent.
class ComfyUIWebSocket {
public:
    static constexpr std::size_t kMaxMessageBytes = 10'485'760;
    static constexpr std::uint16_t kNormalClosure = 1000;
    static constexpr std::uint16_t kGoingAway = 1001;

    // `host` is a normalised host (as ComfyUIEndpoint holds it).
    ComfyUIWebSocket(std::string host, std::int64_t port, bool usesTLS, std::string clientID);

    const std::string& url() const { return url_; }

    std::unique_ptr<ComfyUIEventStream> connect() const;

    // One text message to at most one event.
    static std::optional<ComfyUIProgressEvent> decodeText(std::string_view text);
    // One binary message (a preview behind the server's short header) to at most one event.
    static std::optional<ComfyUIProgressEvent> decodeBinary(std::string_view bytes);

private:
    std::string host_;
    std::int64_t port_;
    bool usesTLS_;
    std::string url_;
    std::string target_;
};

// One open event stream, for one consumer. Ends (next() gives nothing) after its last event: a
// final `disconnected` or `redirected` event when the socket fails, none when the consumer cancels.
class ComfyUIEventStream {
public:
    class Session;
    explicit ComfyUIEventStream(std::shared_ptr<Session> session);
    ~ComfyUIEventStream();
    ComfyUIEventStream(const ComfyUIEventStream&) = delete;
    ComfyUIEventStream& operator=(const ComfyUIEventStream&) = delete;

    // The next event, or nothing at the end. When `stop` is requested while it waits, the stream is
    // cancelled (as by cancel()) and nothing is returned.
    std::optional<ComfyUIProgressEvent> next(std::stop_token stop = {});
    // Closes the socket with code 1000 and stops the reading thread; the stream then ends without
    // a final event. Safe to call more than once and from any thread.
    void cancel();

private:
    std::shared_ptr<Session> session_;
};

}  // namespace comfyui
