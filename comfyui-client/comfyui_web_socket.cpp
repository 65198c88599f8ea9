#include "comfyui-client/comfyui_web_socket.h"

#include "comfyui-client/comfyui_endpoint.h"
#include "comfyui-client/comfyui_log.h"
#include "comfyui-client/server_text.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace comfyui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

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
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

// A readable description of a socket failure, for the `disconnected` reason and the log.
std::string describe(const beast::error_code& error) {
    if (error == websocket::error::closed) {
        return "The server closed the connection.";
    }
    if (error == websocket::error::buffer_overflow || error == beast::http::error::buffer_overflow) {
        return "The server sent a message larger than the app accepts.";
    }
    if (error == asio::error::connection_refused) {
        return "Could not connect to the server.";
    }
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again) {
        return "A server with the specified hostname could not be found.";
    }
    if (error == beast::error::timeout) {
        return "The request timed out.";
    }
    if (error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe) {
        return "The network connection was lost.";
    }
    if (error.category() == websocket::make_error_code(websocket::error::closed).category()) {
        return "The server sent an invalid WebSocket message (" + error.message() + ").";
    }
    return ServerText::sanitized(error.message());
}

}  // namespace

// The reading side of one stream: the socket, its own I/O thread and the channel it feeds.
class ComfyUIEventStream::Session : public std::enable_shared_from_this<Session> {
public:
    virtual ~Session() = default;
    virtual void start() = 0;
    virtual void cancel() = 0;
    // Runs what is left in the I/O queue once the thread has ended, releasing the handlers.
    virtual void drain() = 0;
    ComfyUIEventChannel& channel() { return channel_; }
    void join() {
        std::lock_guard guard(joinMutex_);
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

protected:
    ComfyUIEventChannel channel_;
    std::thread thread_;
    std::mutex joinMutex_;
};

namespace {

template <typename NextLayer>
class StreamSession final : public ComfyUIEventStream::Session {
public:
    StreamSession(std::string host, std::string port, std::string hostHeader, std::string target,
                  std::unique_ptr<asio::ssl::context> tls)
        : host_(std::move(host)), port_(std::move(port)), hostHeader_(std::move(hostHeader)),
          target_(std::move(target)), tls_(std::move(tls)), resolver_(ioc_), ws_(makeStream()) {}

    void start() override {
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        asio::post(ioc_, [self] { self->resolve(); });
        thread_ = std::thread([self] { self->ioc_.run(); });
    }

    void cancel() override {
        if (cancelled_.exchange(true)) {
            return;
        }
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        asio::post(ioc_, [self] {
            if (self->ws_.is_open()) {
                self->close(ComfyUIWebSocket::kNormalClosure);
            } else {
                self->resolver_.cancel();
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().close(ignored);
            }
        });
    }

    void drain() override {
        ioc_.restart();
        ioc_.poll();
    }

private:
    websocket::stream<NextLayer> makeStream() {
        if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
            return websocket::stream<NextLayer>(ioc_);
        } else {
            return websocket::stream<NextLayer>(ioc_, *tls_);
        }
    }

    void resolve() {
        if (cancelled_) {
            return end();
        }
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        resolver_.async_resolve(host_, port_, [self](beast::error_code error, tcp::resolver::results_type results) {
            if (error) {
                return self->failed(error);
            }
            beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(30));
            beast::get_lowest_layer(self->ws_).async_connect(
                results, [self](beast::error_code connectError, const tcp::endpoint&) {
                    if (connectError) {
                        return self->failed(connectError);
                    }
                    self->secure();
                });
        });
    }

    void secure() {
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
            handshake();
        } else {
            auto& tlsStream = ws_.next_layer();
            SSL_set_tlsext_host_name(tlsStream.native_handle(), host_.c_str());
            tlsStream.set_verify_callback(asio::ssl::host_name_verification(host_));
            tlsStream.async_handshake(asio::ssl::stream_base::client, [self](beast::error_code error) {
                if (error) {
                    return self->failed(error);
                }
                self->handshake();
            });
        }
    }

    void handshake() {
        if (cancelled_) {
            return end();
        }
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = std::chrono::seconds(30);
        ws_.set_option(timeouts);
        ws_.read_message_max(ComfyUIWebSocket::kMaxMessageBytes);
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        ws_.async_handshake(response_, hostHeader_, target_, [self](beast::error_code error) {
            if (error) {
                return self->failed(error);
            }
            self->read();
        });
    }

    void read() {
        if (cancelled_) {
            return;
        }
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        ws_.async_read(buffer_, [self](beast::error_code error, std::size_t) {
            if (error) {
                return self->failed(error);
            }
            const std::string message = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            auto event = self->ws_.got_text() ? ComfyUIWebSocket::decodeText(message)
                                              : ComfyUIWebSocket::decodeBinary(message);
            if (event) {
                self->channel_.push(std::move(*event));
            }
            if (self->channel_.finished()) {
                self->cancelled_ = true;
                return self->close(ComfyUIWebSocket::kGoingAway);
            }
            self->read();
        });
    }

    void failed(const beast::error_code& error) {
        if (cancelled_ || channel_.finished()) {
            return end();
        }
        const unsigned status = response_.result_int();
        const std::string description = error == websocket::error::upgrade_declined
                                            ? "The server refused the event stream (HTTP " + std::to_string(status) + ")."
                                            : describe(error);
        log::comfyUI()->error("WebSocket error: {}", description);
        if (status >= 300 && status <= 399) {
            std::optional<std::string> location;
            if (auto it = response_.find(beast::http::field::location); it != response_.end()) {
                location = std::string(it->value());
            }
            channel_.push({ComfyUIProgressEvent::Redirected{std::move(location)}});
        } else {
            channel_.push({ComfyUIProgressEvent::Disconnected{description}});
        }
        end();
    }

    void close(std::uint16_t code) {
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        ws_.async_close(websocket::close_reason(code), [self](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->end();
        });
    }

    // Finishes the channel and winds the session down: nothing that is still pending (a handshake
    // timer, an aborted read) keeps the I/O thread alive.
    void end() {
        channel_.finish();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        ioc_.stop();
    }

    std::string host_;
    std::string port_;
    std::string hostHeader_;
    std::string target_;
    std::unique_ptr<asio::ssl::context> tls_;
    asio::io_context ioc_;
    tcp::resolver resolver_;
    websocket::stream<NextLayer> ws_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

ComfyUIWebSocket::ComfyUIWebSocket(std::string host, std::int64_t port, bool usesTLS, std::string clientID)
    : host_(std::move(host)), port_(port), usesTLS_(usesTLS) {
    const std::string authority = ComfyUIEndpoint::urlHost(host_) + ":" + std::to_string(port_);
    target_ = "/ws?clientId=" + percentEncoded(clientID);
    url_ = std::string(usesTLS_ ? "wss" : "ws") + "://" + authority + target_;
}

std::unique_ptr<ComfyUIEventStream> ComfyUIWebSocket::connect() const {
    const std::string hostHeader = ComfyUIEndpoint::urlHost(host_) + ":" + std::to_string(port_);
    std::shared_ptr<ComfyUIEventStream::Session> session;
    if (usesTLS_) {
        auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        tls->set_default_verify_paths();
        tls->set_verify_mode(asio::ssl::verify_peer);
        session = std::make_shared<StreamSession<beast::ssl_stream<beast::tcp_stream>>>(
            host_, std::to_string(port_), hostHeader, target_, std::move(tls));
    } else {
        session = std::make_shared<StreamSession<beast::tcp_stream>>(host_, std::to_string(port_), hostHeader, target_,
                                                                     nullptr);
    }
    log::comfyUI()->info("WebSocket connecting to {}", url_);
    session->start();
    return std::make_unique<ComfyUIEventStream>(std::move(session));
}

std::optional<ComfyUIProgressEvent> ComfyUIWebSocket::decodeText(std::string_view text) {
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
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        const std::uint32_t headerLength = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
        if (headerLength > bytes.size() - 8) {
            return std::nullopt;
        }
        const std::string_view image = bytes.substr(8 + headerLength);
        if ((image.size() >= 2 && image.starts_with("\xFF\xD8")) || (image.size() >= 4 && image.starts_with("\x89PNG"))) {
            return ComfyUIProgressEvent{ComfyUIProgressEvent::Preview{std::string(image)}};
        }
        return std::nullopt;
    }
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

ComfyUIEventStream::~ComfyUIEventStream() {
    cancel();
    session_->join();
    session_->drain();
}

std::optional<ComfyUIProgressEvent> ComfyUIEventStream::next(std::stop_token stop) {
    auto event = session_->channel().next(stop);
    if (!event && stop.stop_requested()) {
        cancel();
    }
    return event;
}

void ComfyUIEventStream::cancel() {
    if (session_->channel().finished()) {
        session_->cancel();  // nothing left open, but make sure the thread winds down
        return;
    }
    session_->cancel();
    log::comfyUI()->info("WebSocket disconnected");
}

}  // namespace comfyui
