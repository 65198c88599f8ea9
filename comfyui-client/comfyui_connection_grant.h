#pragma once

#include "comfyui-client/comfyui_error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace comfyui {

// The revocable permission under which every request of one client runs. Revoking cancels every
// request still in flight and makes every later request fail at once. Shared between threads
// (hold it in a std::shared_ptr); never copied.
class ComfyUIConnectionGrant {
public:
    using RequestID = std::array<std::uint8_t, 16>;
    using CancelAction = std::function<void()>;

    ComfyUIConnectionGrant() = default;
    ComfyUIConnectionGrant(const ComfyUIConnectionGrant&) = delete;
    ComfyUIConnectionGrant& operator=(const ComfyUIConnectionGrant&) = delete;

    bool isRevoked() const;
    // Sets the revoked state for good, then runs every registered cancel action once, outside the lock.
    void revoke();
    // False (nothing stored) when the grant is already revoked.
    bool registerRequest(const RequestID& id, CancelAction cancel);
    void unregister(const RequestID& id);
    // Number of requests in flight.
    std::size_t runningCount() const;

    // Runs `operation(stop_token)` as one request under the grant. The token is requested to stop
    // when the grant is revoked or when `callerStop` is. Throws ComfyUIError::connectionRevoked when
    // the grant is revoked before, during or at the end of the operation (its own result or error
    // is dropped); otherwise returns its result or rethrows its error unchanged.
    template <typename Operation>
    auto run(Operation&& operation, std::stop_token callerStop = {}) -> std::invoke_result_t<Operation, std::stop_token>;

    static RequestID newRequestID();

private:
    struct State {
        bool isRevoked = false;
        std::map<RequestID, CancelAction> running;
    };
    mutable std::mutex lock_;
    State state_;
};

template <typename Operation>
auto ComfyUIConnectionGrant::run(Operation&& operation, std::stop_token callerStop)
    -> std::invoke_result_t<Operation, std::stop_token> {
    if (isRevoked()) {
        throw ComfyUIError::connectionRevoked();
    }
    auto source = std::make_shared<std::stop_source>();
    const RequestID id = newRequestID();
    if (!registerRequest(id, [source] { source->request_stop(); })) {
        throw ComfyUIError::connectionRevoked();
    }
    struct Unregister {
        ComfyUIConnectionGrant* grant;
        const RequestID& id;
        ~Unregister() { grant->unregister(id); }
    } unregisterOnExit{this, id};
    std::stop_callback passOn(callerStop, [source] { source->request_stop(); });
    using Result = std::invoke_result_t<Operation, std::stop_token>;
    try {
        if constexpr (std::is_void_v<Result>) {
            operation(source->get_token());
            if (isRevoked()) {
                throw ComfyUIError::connectionRevoked();
            }
            return;
        } else {
            Result result = operation(source->get_token());
            if (isRevoked()) {
                throw ComfyUIError::connectionRevoked();
            }
            return result;
        }
    } catch (...) {
        if (isRevoked()) {
            throw ComfyUIError::connectionRevoked();
        }
        throw;
    }
}

}  // namespace comfyui
