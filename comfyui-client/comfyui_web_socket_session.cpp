// The event stream's sessions over a plain TCP socket and over TLS. Apart from the messages'
// decoding: the WebSocket stream's templates, instantiated here once per kind of socket, are most of
// this library's compile time.
#include "comfyui-client/comfyui_event_session.h"
#include "comfyui-client/comfyui_log.h"
#include "comfyui-client/comfyui_web_socket.h"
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

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace comfyui::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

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
    // Catches what is left of the WebSocket error category. The closed and overflow codes belong
    // to it too, so their tests must stay above this one.
    if (error.category() == websocket::make_error_code(websocket::error::closed).category()) {
        return "The server sent an invalid WebSocket message (" + error.message() + ").";
    }
    return ServerText::sanitized(error.message());
}

// One connection, run as a chain of handlers: resolve(), secure(), handshake(), then read() again
// and again until end(). The handlers run on the session's own thread, so the stream, buffer and
// response need no lock; other threads set cancelled_ and post work. Each handler holds a shared
// pointer to the session, which keeps it alive while an operation is pending.
template <typename NextLayer>
class StreamSession final : public ComfyUIEventStream::Session {
public:
    // makeStream() uses ioc_ and, for TLS, tls_, so both must be declared before ws_: members are
    // initialised in the order of their declaration. `tls` may be null only for the plain socket.
    StreamSession(std::string host, std::string port, std::string hostHeader, std::string target,
                  std::unique_ptr<asio::ssl::context> tls)
        : host_(std::move(host)), port_(std::move(port)), hostHeader_(std::move(hostHeader)),
          target_(std::move(target)), tls_(std::move(tls)), resolver_(ioc_), ws_(makeStream()) {}

    void start() override {
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        // Posted before the thread starts; with an empty queue run() would return at once.
        asio::post(ioc_, [self] { self->resolve(); });
        thread_ = std::thread([self] { self->ioc_.run(); });
    }

    void cancel() override {
        // Only the first call posts anything, which makes repeated calls harmless.
        if (cancelled_.exchange(true)) {
            return;
        }
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        // The socket objects are not thread-safe, so the closing is done on the I/O thread.
        asio::post(ioc_, [self] {
            if (self->ws_.is_open()) {
                self->close(ComfyUIWebSocket::kNormalClosure);
            } else {
                // Before the WebSocket is open there is no one to send a close frame to. Stopping
                // the lookup and closing the socket makes the pending step fail instead, and
                // failed() then ends the stream without an event.
                self->resolver_.cancel();
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().close(ignored);
            }
        });
    }

    void drain() override {
        // After end() has stopped the context, poll() would run nothing without this restart. The
        // leftover handlers own the session, which owns the context that holds them; running them
        // breaks that circle. poll() does not wait for new work.
        ioc_.restart();
        ioc_.poll();
    }

private:
    websocket::stream<NextLayer> makeStream() {
        // Only the TLS stream's constructor takes a context, so the branch not chosen must not be
        // compiled.
        if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
            return websocket::stream<NextLayer>(ioc_);
        } else {
            return websocket::stream<NextLayer>(ioc_, *tls_);
        }
    }

    void resolve() {
        // cancel() may have come before this handler ran; then no connection is opened.
        if (cancelled_) {
            return end();
        }
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        resolver_.async_resolve(host_, port_, [self](beast::error_code error, tcp::resolver::results_type results) {
            if (error) {
                return self->failed(error);
            }
            // One deadline of 30 seconds covers connecting to all the addresses found and, with
            // TLS, its handshake as well. The name lookup is not included.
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
            // The server name is sent in the first TLS message and the check runs during the
            // handshake, so both must be set before it starts.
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
        // The WebSocket stream has its own timers. Left on, the 30-second deadline from resolve()
        // would cut off a healthy stream.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        // Limits the closing handshake too, so close() cannot wait forever for a silent server.
        timeouts.handshake_timeout = std::chrono::seconds(30);
        ws_.set_option(timeouts);
        // A larger message makes the read fail, which ends the stream through failed().
        ws_.read_message_max(ComfyUIWebSocket::kMaxMessageBytes);
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        // response_ keeps the server's reply even when it declines the upgrade; failed() takes the
        // status and the Location header from it.
        ws_.async_handshake(response_, hostHeader_, target_, [self](beast::error_code error) {
            if (error) {
                return self->failed(error);
            }
            self->read();
        });
    }

    void read() {
        // Returns without end(), because the handler posted by cancel() closes the stream and
        // finishes it.
        if (cancelled_) {
            return;
        }
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        ws_.async_read(buffer_, [self](beast::error_code error, std::size_t) {
            if (error) {
                return self->failed(error);
            }
            const std::string message = beast::buffers_to_string(self->buffer_.data());
            // async_read appends to the buffer, so without this the next message would be joined
            // to the present one.
            self->buffer_.consume(self->buffer_.size());
            auto event = self->ws_.got_text() ? ComfyUIWebSocket::decodeText(message)
                                              : ComfyUIWebSocket::decodeBinary(message);
            if (event) {
                self->channel_.push(std::move(*event));
            }
            // push() can finish the channel itself when too many events are queued. Setting
            // cancelled_ turns a later cancel() into a no-op and keeps the aborted read from being
            // reported as a failure.
            if (self->channel_.finished()) {
                self->cancelled_ = true;
                return self->close(ComfyUIWebSocket::kGoingAway);
            }
            self->read();
        });
    }

    void failed(const beast::error_code& error) {
        // Errors caused by the client's own closing are not failures and give no event.
        if (cancelled_ || channel_.finished()) {
            return end();
        }
        const unsigned status = response_.result_int();
        const std::string description = error == websocket::error::upgrade_declined
                                            ? "The server refused the event stream (HTTP " + std::to_string(status) + ")."
                                            : describe(error);
        log::comfyUI()->error("WebSocket error: {}", description);
        // A 302 with Location "/login" gives Redirected with "/login"; without the header it
        // carries nothing. After a successful upgrade the status is 101, so later read errors
        // become Disconnected.
        if (status >= 300 && status <= 399) {
            std::optional<std::string> location;
            if (auto it = response_.find(beast::http::field::location); it != response_.end()) {
                location = std::string(it->value());
            }
            channel_.push({ComfyUIProgressEvent::Redirected{std::move(location)}});
        } else {
            channel_.push({ComfyUIProgressEvent::Disconnected{description}});
        }
        // Comes after the push, so the consumer gets the final event before the end.
        end();
    }

    void close(std::uint16_t code) {
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        // The outcome is ignored: whether or not the server answers the close frame, the session
        // ends.
        ws_.async_close(websocket::close_reason(code), [self](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            self->end();
        });
    }

    // Finishes the channel and winds the session down: nothing that is still pending (a handshake
    // timer, an aborted read) keeps the I/O thread alive.
    void end() {
        // Can run more than once, for example from a failed read and from the handler in close().
        // stop() lets run() return although operations are pending, and join() depends on that.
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
    // Stands before the resolver and the stream so that it is destroyed after them; both refer to
    // it.
    asio::io_context ioc_;
    tcp::resolver resolver_;
    websocket::stream<NextLayer> ws_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<ComfyUIEventStream::Session> makePlainEventSession(std::string host, std::string port,
                                                                   std::string hostHeader, std::string target) {
    // No TLS context is needed: makeStream() does not touch tls_ for a plain socket.
    return std::make_shared<StreamSession<beast::tcp_stream>>(std::move(host), std::move(port), std::move(hostHeader),
                                                              std::move(target), nullptr);
}

std::shared_ptr<ComfyUIEventStream::Session> makeTLSEventSession(std::string host, std::string port,
                                                                 std::string hostHeader, std::string target) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    // An OpenSSL client does not insist on a valid certificate by default; without this the
    // handshake would go through even when the check fails.
    tls->set_verify_mode(asio::ssl::verify_peer);
    return std::make_shared<StreamSession<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(host), std::move(port), std::move(hostHeader), std::move(target), std::move(tls));
}

}  // namespace comfyui::detail
