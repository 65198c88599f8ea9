#pragma once

#include "comfyui-client/comfyui_event_channel.h"
#include "comfyui-client/comfyui_web_socket.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace comfyui {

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

namespace detail {

// A new session, not yet started, over a plain TCP socket or over TLS (the server's certificate checked
// against the system's trust store and the host name, which is also sent for SNI). `port` is the
// decimal port, `hostHeader` the Host header's value, `target` the request path.
std::shared_ptr<ComfyUIEventStream::Session> makePlainEventSession(std::string host, std::string port,
                                                                   std::string hostHeader, std::string target);
std::shared_ptr<ComfyUIEventStream::Session> makeTLSEventSession(std::string host, std::string port,
                                                                 std::string hostHeader, std::string target);

}  // namespace detail

}  // namespace comfyui
