// The event stream of a connection: opening it, waiting until it proves open, following it, and
// what its end means (nothing, a failed attempt, a refused redirect or a lost connection), with
// the automatic reconnect after a lost connection.

#include "Vardel/comfyui/comfyui_service.h"

#include "Vardel/comfyui/comfyui_service_private.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/support/thread_handover.h"

namespace vardel {

using comfyui::ComfyUIError;
using comfyui::ComfyUIProgressEvent;

void ComfyUIService::closeEventStream() {
    if (!webSocketTask_) return;
    webSocketTask_->cancelled = true;
    if (webSocketTask_->follower) {
        webSocketTask_->follower->stop();
        retiredFollowers_.push_back(std::move(webSocketTask_->follower));
    }
    webSocketTask_.reset();
}

void ComfyUIService::openEventStream(const std::string& host, std::int64_t port, bool usesTLS) {
    // The previous stream ends without a final event; the new one opens once its socket has closed.
    closeEventStream();
    std::vector<std::shared_ptr<ComfyUIEventFollower>> previous = std::move(retiredFollowers_);
    retiredFollowers_.clear();
    socketState_ = SocketState::opening;
    auto task = std::make_shared<StreamTask>();
    task->generation = connectionGeneration_;
    webSocketTask_ = task;
    lastStreamEventAt_ = clock_->now();

    std::weak_ptr<ComfyUIService> weak = weak_from_this();
    QObject* app = QCoreApplication::instance();
    // The follower's thread posts here; the task is only ever touched on the GUI thread.
    auto deliver = [weak, app, task](std::optional<ComfyUIProgressEvent> event) {
        postQueued(
            app,
            [weak, task, event = std::move(event)]() mutable {
                auto self = weak.lock();
                if (!self) return;
                if (event)
                    self->followEvent(task, std::move(*event));
                else
                    self->streamEnded(task);
            });
    };
    task->follower = std::make_shared<ComfyUIEventFollower>(comfyui::ComfyUIWebSocket(host, port, usesTLS, clientID_),
                                                            std::move(previous), std::move(deliver));
}

void ComfyUIService::followEvent(const std::shared_ptr<StreamTask>& task, ComfyUIProgressEvent event) {
    if (task->cancelled) return;
    if (const auto* redirect = event.as<ComfyUIProgressEvent::Redirected>()) {
        task->pendingRedirect = ComfyUIError::redirected(redirect->location);
    }
    const bool proves = !event.is<ComfyUIProgressEvent::Disconnected>() && !event.is<ComfyUIProgressEvent::Redirected>();
    if (proves) {
        lastStreamEventAt_ = clock_->now();
        if (socketState_ == SocketState::opening) {
            socketState_ = SocketState::confirmed;
            confirmationSettled();
        }
    }
    handle(event);
    if (!task->cancelled && task->follower) task->follower->acknowledge();
}

void ComfyUIService::streamEnded(const std::shared_ptr<StreamTask>& task) {
    if (task->cancelled) return;
    const bool awaited = confirmingGeneration_ && *confirmingGeneration_ == task->generation;
    if (socketState_ == SocketState::opening) socketState_ = SocketState::ended;
    if (task->pendingRedirect) {
        const std::string text = task->pendingRedirect->errorDescription();
        disconnect();
        setConnectionStatus(ComfyUIConnectionStatus::error(text));
    } else if (socketState_ == SocketState::confirmed || !awaited) {
        handleUnexpectedDisconnect();
    }
    // A connection attempt waiting for this stream sees its end now.
    confirmationSettled();
}

void ComfyUIService::awaitEventStreamConfirmation(std::uint64_t generation, std::function<void(bool)> done) {
    // A wait of an older attempt is over: its attempt has been superseded.
    if (confirmationDone_) {
        auto older = std::move(confirmationDone_);
        cancelTask(confirmationTask_);
        older(false);
    }
    confirmingGeneration_ = generation;
    confirmationDone_ = std::move(done);
    confirmationTask_ = std::make_shared<Task>();
    // The stream's state is noticed as it changes; the pause is the deadline.
    pauseIn(confirmationTask_, confirmationTimeout, [this] { confirmationSettled(); });
    if (socketState_ != SocketState::opening) confirmationSettled();
}

void ComfyUIService::confirmationSettled() {
    if (!confirmationDone_ || !confirmingGeneration_) return;
    const std::uint64_t generation = *confirmingGeneration_;
    const bool deadlinePassed = confirmationTask_ && !confirmationTask_->pause;
    if (connectionGeneration_ == generation && socketState_ == SocketState::opening && !deadlinePassed) return;
    auto done = std::move(confirmationDone_);
    confirmationDone_ = nullptr;
    cancelTask(confirmationTask_);
    confirmingGeneration_.reset();
    if (connectionGeneration_ != generation) return done(false);
    if (socketState_ == SocketState::confirmed) return done(true);
    closeEventStream();
    setConnectionStatus(ComfyUIConnectionStatus::error(webSocketDoesNotOpenText));
    done(false);
}

void ComfyUIService::handleUnexpectedDisconnect() {
    comfyLog().error("WebSocket disconnected unexpectedly; reconnecting");
    ++connectionGeneration_;
    confirmationSettled();
    cancelTask(activeJobPollTask_);
    setConnectionStatus(ComfyUIConnectionStatus::error(reconnectingText));
    // A running job cannot move on until the server is back: its row and canvas say so.
    setLiveJobsWaiting(waitingForServerText);
    cancelTask(reconnectTask_);
    cancelTask(httpFollowTask_);
    reconnectTask_ = std::make_shared<Task>();
    reconnectAttempt(reconnectTask_, 0);
}

int ComfyUIService::reconnectLimit() const {
    GenerationService* sink = events();
    return sink && sink->hasLiveJob(backendID_) ? activeReconnectAttempts : idleReconnectAttempts;
}

void ComfyUIService::reconnectAttempt(std::shared_ptr<Task> task, int attempt) {
    if (reconnectLimit() < 1) return giveUpReconnecting(task);
    const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(attempt), reconnectDelays.size() - 1);
    pauseIn(task, reconnectDelays[index], [this, task, attempt] {
        if (task->cancelled) return;
        establishConnection([this, task, attempt](bool connected) {
            if (task->cancelled) return;
            if (connected) {
                comfyLog().info("Reconnected to ComfyUI after {} attempt(s)", attempt + 1);
                resendPendingCancels([this, task] {
                    checkLiveJobs([this, task] {
                        if (!task->cancelled && reconnectTask_ == task) reconnectTask_.reset();
                    });
                });
                return;
            }
            // The server answered, but its stream did not open: the live jobs are followed over
            // HTTP until the stream is back or the reconnect ends.
            if (connectionStatus_ == ComfyUIConnectionStatus::error(webSocketDoesNotOpenText))
                followLiveJobsOverHTTP(task);
            const int next = attempt + 1;
            if (next < reconnectLimit()) return reconnectAttempt(task, next);
            giveUpReconnecting(task);
        });
    });
}

void ComfyUIService::giveUpReconnecting(const std::shared_ptr<Task>& task) {
    if (task->cancelled) return;
    if (reconnectTask_ == task) reconnectTask_.reset();
    cancelTask(httpFollowTask_);
    // Nothing more is tried: a job that was waiting for the server would wait for ever, so it ends
    // saying why. Its prompt is not followed any further.
    GenerationService* sink = events();
    if (sink) {
        std::vector<std::pair<QUuid, std::string>> live;
        for (const auto& job : sink->jobs())
            if (job.backend == backendID_ && job.status.isLive()) live.emplace_back(job.id, job.backendJobID);
        for (const auto& [id, promptID] : live) {
            executionFinishedPromptIDs_.erase(promptID);
            if (executingPromptID_ == promptID) executingPromptID_.reset();
            startedPromptIDs_.erase(promptID);
            failedPromptIDs_.insert(promptID);
            reportFailure(id, promptID, serverUnreachableText);
        }
    }
    if (connectionStatus_ == ComfyUIConnectionStatus::error(webSocketDoesNotOpenText)) return;
    setConnectionStatus(
        ComfyUIConnectionStatus::error(sink && sink->hasLiveJob(backendID_) ? lostWithLiveJobText : lostText));
}

}  // namespace vardel
