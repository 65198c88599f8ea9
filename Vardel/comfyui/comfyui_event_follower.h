#pragma once

// The reading side of one ComfyUI event stream: a thread that first waits until the stream it
// replaces has closed completely (its socket shut with a close handshake and its reader ended), so
// the server never sees the old socket end after the new one has opened; then opens the socket and
// hands its events on one at a time. The next event is taken only once the previous one has been
// handled (acknowledge()), so a flood waits in the client's bounded event channel, where it is
// coalesced, and never piles up in the GUI thread's event queue.

#include "comfyui-client/comfyui_web_socket.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace vardel {

class ComfyUIEventFollower {
public:
    // Called on the follower's thread with each event, then once with nothing at the end.
    using Deliver = std::function<void(std::optional<comfyui::ComfyUIProgressEvent>)>;

    // The stream opens once every one of `previous` has closed.
    ComfyUIEventFollower(comfyui::ComfyUIWebSocket socket, std::vector<std::shared_ptr<ComfyUIEventFollower>> previous,
                         Deliver deliver);
    // Stops the stream and waits until its socket has closed.
    ~ComfyUIEventFollower();
    ComfyUIEventFollower(const ComfyUIEventFollower&) = delete;
    ComfyUIEventFollower& operator=(const ComfyUIEventFollower&) = delete;

    // Ends the stream (its socket closes with code 1000) without a final event; safe from any thread.
    void stop();
    // The event delivered last has been handled; the next one may come.
    void acknowledge();

private:
    void run(std::stop_token stop);

    comfyui::ComfyUIWebSocket socket_;
    std::vector<std::shared_ptr<ComfyUIEventFollower>> previous_;
    Deliver deliver_;
    std::mutex mutex_;
    std::condition_variable_any handled_;
    bool inFlight_ = false;
    std::jthread thread_;
};

}  // namespace vardel
