/*
 * Opens event streams to a ComfyUI server and turns its messages into progress events. connect()
 * builds a session for plain TCP or TLS, starts it and hands it to a ComfyUIEventStream, whose
 * next() reads from the session's channel. The decoders are static and keep no state; the
 * session's reading loop calls them for each message. A message they cannot use gives nothing and
 * does not end the stream.
 */
#include "comfyui-client/comfyui_web_socket.h"

#include "comfyui-client/comfyui_endpoint.h"
#include "comfyui-client/comfyui_event_session.h"
#include "comfyui-client/comfyui_log.h"
#include "comfyui-client/server_text.h"
#include "Vardel/json/json_nesting.h"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace comfyui {

using Json = nlohmann::json;

namespace {

// A JSON null or a number counts as absent, but an empty string is returned as it is.
std::optional<std::string> textOrAbsent(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::int64_t integerOrZero(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer()) {
        return 0;
    }
    // The JSON library keeps non-negative literals as unsigned, so a value above INT64_MAX has to
    // be caught before the cast; it gives 0, as does a fraction such as 3.5.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

}  // namespace

ComfyUIWebSocket::ComfyUIWebSocket(std::string host, std::int64_t port, bool usesTLS, std::string clientID)
    : host_(std::move(host)), port_(port), usesTLS_(usesTLS) {
    // The parameter `host` has been moved from by now, so only host_ may be read here.
    const std::string authority = ComfyUIEndpoint::urlHost(host_) + ":" + std::to_string(port_);
    target_ = "/ws?clientId=" + percentEncoded(clientID);
    url_ = std::string(usesTLS_ ? "wss" : "ws") + "://" + authority + target_;
}

// Returns before the connection is made: a failure to connect arrives later as an event. The bare
// host serves name lookup and the certificate check, the form with the port only the Host header.
std::unique_ptr<ComfyUIEventStream> ComfyUIWebSocket::connect() const {
    const std::string hostHeader = ComfyUIEndpoint::urlHost(host_) + ":" + std::to_string(port_);
    std::shared_ptr<ComfyUIEventStream::Session> session =
        usesTLS_ ? detail::makeTLSEventSession(host_, std::to_string(port_), hostHeader, target_)
                 : detail::makePlainEventSession(host_, std::to_string(port_), hostHeader, target_);
    log::comfyUI()->info("WebSocket connecting to {}", url_);
    session->start();
    return std::make_unique<ComfyUIEventStream>(std::move(session));
}

std::optional<ComfyUIProgressEvent> ComfyUIWebSocket::decodeText(std::string_view text) {
    if (auto problem = vardel::jsonNestingProblem(text)) {
        log::comfyUI()->warn("WebSocket message refused: it {}", *problem);
        return std::nullopt;
    }
    const Json root = Json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::nullopt;
    }
    auto type = root.find("type");
    auto data = root.find("data");
    if (type == root.end() || !type->is_string() || data == root.end() || !data->is_object()) {
        return std::nullopt;
    }
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "status") {
        auto status = data->find("status");
        if (status == data->end() || !status->is_object()) {
            return std::nullopt;
        }
        auto execInfo = status->find("exec_info");
        if (execInfo == status->end() || !execInfo->is_object()) {
            return std::nullopt;
        }
        auto remaining = execInfo->find("queue_remaining");
        // Checked here because integerOrZero() would turn a missing count into 0, which would read
        // as an empty queue.
        if (remaining == execInfo->end() || !remaining->is_number_integer()) {
            return std::nullopt;
        }
        return ComfyUIProgressEvent{ComfyUIProgressEvent::QueueRemaining{integerOrZero(*execInfo, "queue_remaining")}};
    }
    if (kind == "progress") {
        return ComfyUIProgressEvent{ComfyUIProgressEvent::Progress{textOrAbsent(*data, "prompt_id").value_or(""),
                                                                   textOrAbsent(*data, "node"),
                                                                   integerOrZero(*data, "value"),
                                                                   integerOrZero(*data, "max")}};
    }
    if (kind == "executing") {
        const std::string promptID = textOrAbsent(*data, "prompt_id").value_or("");
        // A null or missing node means that the prompt has finished: {"node": null, "prompt_id":
        // "p1"} gives Executed for "p1".
        if (auto node = textOrAbsent(*data, "node")) {
            return ComfyUIProgressEvent{ComfyUIProgressEvent::Executing{std::move(node), promptID}};
        }
        return ComfyUIProgressEvent{ComfyUIProgressEvent::Executed{promptID}};
    }
    if (kind == "execution_error") {
        const std::string message = textOrAbsent(*data, "exception_message").value_or("Unknown error");
        return ComfyUIProgressEvent{
            ComfyUIProgressEvent::Error{textOrAbsent(*data, "prompt_id"), ServerText::sanitized(message)}};
    }
    if (kind == "execution_interrupted") {
        // An interruption travels as an Error with a fixed text of the client's own.
        return ComfyUIProgressEvent{
            ComfyUIProgressEvent::Error{textOrAbsent(*data, "prompt_id"), std::string(kInterruptedMessage)}};
    }
    return std::nullopt;
}

std::optional<ComfyUIProgressEvent> ComfyUIWebSocket::decodeBinary(std::string_view bytes) {
    if (bytes.size() > kMaxMessageBytes) {
        log::comfyUI()->error("Dropping oversized preview ({} bytes)", bytes.size());
        return std::nullopt;
    }
    // Event 4 is a preview with metadata: the event, the length of a JSON header, the header, then the image.
    if (bytes.size() >= 8 && bytes.substr(0, 4) == std::string_view("\x00\x00\x00\x04", 4)) {
        // The step through unsigned char matters: where char is signed, a byte such as 0xFF would
        // widen to 0xFFFFFFFF and spoil the combined value.
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        // The length is big-endian: bytes 00 00 01 02 give 258.
        const std::uint32_t headerLength = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
        // Subtracting on this side cannot wrap, since there are at least 8 bytes, and it keeps the
        // substr() below in range. In a 20-byte message a length of 12 leaves an empty image and
        // 13 is refused.
        if (headerLength > bytes.size() - 8) {
            return std::nullopt;
        }
        const std::string_view image = bytes.substr(8 + headerLength);
        if ((image.size() >= 2 && image.starts_with("\xFF\xD8")) || (image.size() >= 4 && image.starts_with("\x89PNG"))) {
            return ComfyUIProgressEvent{ComfyUIProgressEvent::Preview{std::string(image)}};
        }
        return std::nullopt;
    }
    // For other messages the image is found by its JPEG or PNG signature at offsets 0 to 15, so
    // the length of the header before it need not be known.
    const std::size_t limit = std::min<std::size_t>(bytes.size(), 16);
    for (std::size_t i = 0; i < limit; ++i) {
        const std::string_view rest = bytes.substr(i);
        if (rest.size() >= 2 && rest.starts_with("\xFF\xD8")) {
            return ComfyUIProgressEvent{ComfyUIProgressEvent::Preview{std::string(rest)}};
        }
        if (rest.size() >= 4 && rest.starts_with("\x89PNG")) {
            return ComfyUIProgressEvent{ComfyUIProgressEvent::Preview{std::string(rest)}};
        }
    }
    return std::nullopt;
}

ComfyUIEventStream::ComfyUIEventStream(std::shared_ptr<Session> session) : session_(std::move(session)) {}

// The order matters. cancel() makes the I/O thread wind down, join() waits for it, and only then
// may drain() run the remaining handlers on this thread, because an io_context must not be
// restarted while another thread is running it.
ComfyUIEventStream::~ComfyUIEventStream() {
    cancel();
    session_->join();
    session_->drain();
}

std::optional<ComfyUIProgressEvent> ComfyUIEventStream::next(std::stop_token stop) {
    auto event = session_->channel().next(stop);
    // Without a stop request an empty result means that the stream has ended by itself, so there
    // is nothing to cancel.
    if (!event && stop.stop_requested()) {
        cancel();
    }
    return event;
}

void ComfyUIEventStream::cancel() {
    // The test only decides whether the disconnect is logged. It has to come before the session's
    // cancel(), which leads to the channel being finished.
    if (session_->channel().finished()) {
        session_->cancel();  // nothing left open, but make sure the thread winds down
        return;
    }
    session_->cancel();
    log::comfyUI()->info("WebSocket disconnected");
}

}  // namespace comfyui
