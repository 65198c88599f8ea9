#pragma once

// A gate that worker threads wait at until the test opens it; opening it again changes nothing.

#include <future>
#include <mutex>

namespace vardel::component_test {

class Gate {
public:
    void open() {
        std::call_once(opened_, [this] { promise_.set_value(); });
    }
    void pass() const { future_.wait(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
    std::once_flag opened_;
};

}  // namespace vardel::component_test
