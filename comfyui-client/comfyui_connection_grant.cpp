/*
 * Keeps a locked table of cancel actions for running requests, so that a revoke on one thread can
 * stop work on others and turn new requests away.
 */
#include "comfyui-client/comfyui_connection_grant.h"

#include <random>
#include <vector>

namespace comfyui {

bool ComfyUIConnectionGrant::isRevoked() const {
    std::lock_guard guard(lock_);
    return state_.isRevoked;
}

void ComfyUIConnectionGrant::revoke() {
    // The actions are moved out under the lock and called after its release: cancelling can run
    // stop callbacks on this thread, and one that called back into the grant would deadlock on the
    // non-recursive mutex.
    std::vector<CancelAction> actions;
    {
        std::lock_guard guard(lock_);
        state_.isRevoked = true;
        for (auto& [id, action] : state_.running) {
            actions.push_back(std::move(action));
        }
        state_.running.clear();
    }
    for (auto& action : actions) {
        action();
    }
}

bool ComfyUIConnectionGrant::registerRequest(const RequestID& id, CancelAction cancel) {
    std::lock_guard guard(lock_);
    // The test and the insertion share one lock, so a concurrent revoke either finds this entry
    // and cancels it or makes this call return false.
    if (state_.isRevoked) {
        return false;
    }
    state_.running[id] = std::move(cancel);
    return true;
}

void ComfyUIConnectionGrant::unregister(const RequestID& id) {
    std::lock_guard guard(lock_);
    state_.running.erase(id);
}

std::size_t ComfyUIConnectionGrant::runningCount() const {
    std::lock_guard guard(lock_);
    return state_.running.size();
}

ComfyUIConnectionGrant::RequestID ComfyUIConnectionGrant::newRequestID() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    RequestID id{};
    // Two 64-bit words fill the 16 bytes, lowest byte first.
    for (std::size_t i = 0; i < id.size(); i += 8) {
        const std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8; ++j) {
            id[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    return id;
}

}  // namespace comfyui
