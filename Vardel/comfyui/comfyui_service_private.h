#pragma once

// What the service's source files share: its task handles and the hop to the request pool.

#include "Vardel/comfyui/comfyui_event_follower.h"
#include "Vardel/comfyui/comfyui_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <type_traits>

namespace vardel {

// A piece of work that runs from the event loop: the reconnect, the periodic check, a retrieval's
// pause, the wait for the stream. Cancelling it stops its pause; its steps look at `cancelled`.
struct ComfyUIService::Task {
    bool cancelled = false;
    std::shared_ptr<ComfyUIPause> pause;
    void cancel() {
        cancelled = true;
        if (pause) pause->cancel();
        pause.reset();
    }
};

// The following of one event stream.
struct ComfyUIService::StreamTask {
    bool cancelled = false;
    std::uint64_t generation = 0;
    std::shared_ptr<ComfyUIEventFollower> follower;
    std::optional<comfyui::ComfyUIError> pendingRedirect;
};

template <typename Work, typename Then>
void ComfyUIService::offMain(Work work, Then then) {
    using R = std::invoke_result_t<Work&>;
    std::weak_ptr<ComfyUIService> weak = weak_from_this();
    QObject* app = QCoreApplication::instance();
    handOver(&requests_);
    handingOver([&] {
        requests_.start(takingOver(&requests_, [weak, app, work = std::move(work), then = std::move(then)]() mutable {
            auto outcome = std::make_shared<Outcome<R>>();
            try {
                outcome->value.emplace(work());
            } catch (...) {
                outcome->error = std::current_exception();
            }
            postQueued(app, [weak, outcome, then = std::move(then)]() mutable {
                if (auto self = weak.lock()) then(std::move(*outcome));
            });
        }));
    });
}

inline const AppLogger& comfyLog() { return AppLogger::comfyUI(); }

}  // namespace vardel
