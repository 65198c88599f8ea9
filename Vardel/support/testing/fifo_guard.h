#pragma once

// Calls code that is meant to leave a FIFO alone, on a thread of its own, and waits a bounded time:
// should it block opening the FIFO for reading, a writer opened here releases it, so the test fails
// instead of hanging the run.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <unistd.h>

namespace vardel::test {

template <typename F>
auto callBesideFifo(const std::filesystem::path& fifo, F&& call, std::chrono::seconds patience = std::chrono::seconds(20)) {
    auto running = std::async(std::launch::async, std::forward<F>(call));
    if (running.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "the call blocked on the FIFO " << fifo;
        for (int attempt = 0; attempt < 100 && running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
             ++attempt) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
    }
    return running.get();
}

}  // namespace vardel::test
