#pragma once

// Serialises one kind of asynchronous load for its owner: at most one query runs, at most one more
// waits, a newer request replaces the waiting one, and a finished result is applied only when
// nothing newer waits. load() and every apply run on the GUI thread; queries run on a pool thread
// and must not touch the owner's state.

#include "Vardel/support/app_logger.h"
#include "Vardel/support/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vardel {

template <typename Result>
class LatestOnlyLoader {
public:
    using Query = std::function<Result()>;
    using Apply = std::function<void(Result)>;

    explicit LatestOnlyLoader(QThreadPool* pool = QThreadPool::globalInstance())
        : state_(std::make_shared<State>(pool)) {}

    // Stores the request as the waiting one (dropping an older waiting one) and starts it when
    // nothing runs. Returns at once.
    void load(Query query, Apply apply) {
        state_->waiting = Request{std::move(query), std::move(apply)};
        if (state_->running) return;
        State::runNext(state_);
    }

    bool isRunning() const { return state_->running; }
    bool hasWaiting() const { return state_->waiting.has_value(); }

private:
    struct Request {
        Query query;
        Apply apply;
    };

    struct State {
        explicit State(QThreadPool* p) : pool(p) {}
        QThreadPool* pool;
        bool running = false;
        std::optional<Request> waiting;

        // The task keeps the state alive until it has ended, as the owner may go away meanwhile.
        static void runNext(const std::shared_ptr<State>& self) {
            if (!self->waiting) {
                self->running = false;
                return;
            }
            Request request = std::move(*self->waiting);
            self->waiting.reset();
            self->running = true;
            auto query = std::make_shared<Query>(std::move(request.query));
            auto apply = std::make_shared<Apply>(std::move(request.apply));
            handOver(self->pool);
            handingOver([&] { self->pool->start(takingOver(self->pool, [self, query, apply] {
                auto result = std::make_shared<std::optional<Result>>();
                try {
                    result->emplace((*query)());
                } catch (const std::exception& e) {
                    AppLogger::coreData().error("A background load failed: {}", priv(std::string(e.what())));
                } catch (...) {
                    AppLogger::coreData().error("A background load failed");
                }
                postQueued(QCoreApplication::instance(), [self, apply, result] {
                    if (!self->waiting && result->has_value()) (*apply)(std::move(**result));
                    runNext(self);
                });
            })); });
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace vardel
