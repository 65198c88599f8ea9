/*
 * Reads one event stream on a thread of its own: run() stops and releases the previous followers,
 * opens the socket, then alternates between delivering an event and waiting for acknowledge(). An
 * empty delivery ends the run, also when stop() came before the socket was opened.
 */
#include "Vardel/comfyui/comfyui_event_follower.h"

namespace vardel {

ComfyUIEventFollower::ComfyUIEventFollower(comfyui::ComfyUIWebSocket socket,
                                           std::vector<std::shared_ptr<ComfyUIEventFollower>> previous,
                                           Deliver deliver)
    : socket_(std::move(socket)), previous_(std::move(previous)), deliver_(std::move(deliver)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ComfyUIEventFollower::~ComfyUIEventFollower() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void ComfyUIEventFollower::stop() { thread_.request_stop(); }

void ComfyUIEventFollower::acknowledge() {
    {
        std::lock_guard lock(mutex_);
        inFlight_ = false;
    }
    handled_.notify_all();
}

void ComfyUIEventFollower::run(std::stop_token stop) {
    // The replaced stream closes completely first: its destructor waits for the close handshake.
    for (const auto& previous : previous_) previous->stop();
    previous_.clear();
    if (!stop.stop_requested()) {
        std::unique_ptr<comfyui::ComfyUIEventStream> stream = socket_.connect();
        while (auto event = stream->next(stop)) {
            {
                std::lock_guard lock(mutex_);
                // Set before the delivery, since acknowledge() may come from another thread before
                // the wait begins. Set later, it would overwrite that answer and the wait would
                // last until a stop.
                inFlight_ = true;
            }
            deliver_(std::move(event));
            std::unique_lock lock(mutex_);
            handled_.wait(lock, stop, [this] { return !inFlight_; });
            if (stop.stop_requested()) break;
        }
        stream.reset();
    }
    deliver_(std::nullopt);
}

}  // namespace vardel
