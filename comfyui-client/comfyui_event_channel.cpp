/*
 * Passes progress events from a producer to a consumer through a bounded queue. push merges, drops
 * or queues an event by its type, and deliver gives it straight to a consumer already waiting in
 * next. Preview pictures stay outside the queue, which holds only a marker for their place. mutex_
 * guards all of this state, and the private helpers expect it to be held. After finish, next still
 * returns what is queued before it reports the end.
 */
#include "comfyui-client/comfyui_event_channel.h"

#include "comfyui-client/comfyui_log.h"

#include <spdlog/logger.h>

namespace comfyui {

void ComfyUIEventChannel::push(ComfyUIProgressEvent event) {
    std::lock_guard guard(mutex_);
    if (finished_) {
        return;
    }
    const Entry* last = queue_.empty() ? nullptr : &queue_.back();
    const bool full = queue_.size() >= kOrdinaryLimit;
    auto drop = [this] { ++droppedCount_; };

    if (event.is<ComfyUIProgressEvent::QueueRemaining>()) {
        // Only the newest entry may be replaced, which keeps the order of events. Replacing adds
        // no entry, so it works on a full queue and does not count as a drop.
        if (last != nullptr && !last->isPreviewMarker && last->event.is<ComfyUIProgressEvent::QueueRemaining>()) {
            queue_.back().event = std::move(event);
        } else if (full) {
            drop();
        } else {
            deliver({false, std::move(event)});
        }
    } else if (const auto* progress = event.as<ComfyUIProgressEvent::Progress>()) {
        const auto* lastProgress =
            last != nullptr && !last->isPreviewMarker ? last->event.as<ComfyUIProgressEvent::Progress>() : nullptr;
        // Progress merges only within the same prompt and node; a step of another node gets its
        // own entry.
        if (lastProgress != nullptr && lastProgress->promptID == progress->promptID && lastProgress->node == progress->node) {
            queue_.back().event = std::move(event);
        } else if (full) {
            drop();
        } else {
            deliver({false, std::move(event)});
        }
    } else if (auto* preview = std::get_if<ComfyUIProgressEvent::Preview>(&event.value)) {
        // A stored picture means that a marker is already queued, so a newer one just replaces the
        // bytes. If pictures A, B and C arrive before next runs, the consumer gets C once, at the
        // place of A. With at most one marker queued, no limit check is needed.
        const bool hadPicture = latestPreview_.has_value();
        latestPreview_ = std::move(preview->bytes);
        if (!hadPicture) {
            deliver({true, {}});
        }
    } else if (event.is<ComfyUIProgressEvent::Executing>()) {
        if (full) {
            drop();
        } else {
            deliver({false, std::move(event)});
        }
    } else {
        // executed, error, disconnected, redirected
        if (queue_.size() >= kHardLimit) {
            overflow();
        } else {
            deliver({false, std::move(event)});
        }
    }
}

void ComfyUIEventChannel::deliver(Entry entry) {
    // A consumer waits only when the queue is empty, so handing over directly skips nothing.
    // Clearing waiting_ sends later events to the queue until the consumer wakes, and they stay
    // behind the one handed over.
    if (waiting_ && !handoff_) {
        waiting_ = false;
        handoff_.emplace(resolve(std::move(entry)));
        wake_.notify_all();
        return;
    }
    queue_.push_back(std::move(entry));
}

ComfyUIProgressEvent ComfyUIEventChannel::resolve(Entry entry) {
    if (!entry.isPreviewMarker) {
        return std::move(entry.event);
    }
    std::string bytes = latestPreview_ ? std::move(*latestPreview_) : std::string();
    // Clearing the picture lets the next preview queue a new marker.
    latestPreview_.reset();
    return {ComfyUIProgressEvent::Preview{std::move(bytes)}};
}

void ComfyUIEventChannel::overflow() {
    ++droppedCount_;
    log::comfyUI()->error("WebSocket event queue overflowed; closing the connection to recover");
    // Appended past the limit and before finishing, so the consumer reads the queued events, then
    // this reason, then the end.
    queue_.push_back({false, {ComfyUIProgressEvent::Disconnected{kOverflowReason}}});
    finishLocked();
}

std::optional<ComfyUIProgressEvent> ComfyUIEventChannel::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The queue comes before both the finished flag and the stop token, so events already queued
    // are still delivered.
    if (!queue_.empty()) {
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        return resolve(std::move(entry));
    }
    if (finished_) {
        return std::nullopt;
    }
    waiting_ = true;
    wake_.wait(lock, stop, [this] { return handoff_.has_value(); });
    // Needed when the stop token ended the wait: with the flag left set, deliver would fill the
    // handoff slot for nobody instead of queueing.
    waiting_ = false;
    if (!handoff_) {
        return std::nullopt;  // the consumer gave up waiting
    }
    std::optional<ComfyUIProgressEvent> handed = std::move(*handoff_);
    handoff_.reset();
    return handed;
}

void ComfyUIEventChannel::finish() {
    std::lock_guard guard(mutex_);
    finishLocked();
}

void ComfyUIEventChannel::finishLocked() {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (waiting_ && !handoff_) {
        waiting_ = false;
        // The outer optional is filled and the inner one empty, which wakes the consumer with "no
        // more events". The wait looks only at handoff_, so setting finished_ alone would leave it
        // asleep.
        handoff_.emplace(std::nullopt);
        wake_.notify_all();
    }
    if (droppedCount_ >= 1) {
        log::comfyUI()->error("Dropped {} WebSocket events while the queue was full", droppedCount_);
    }
}

bool ComfyUIEventChannel::finished() const {
    std::lock_guard guard(mutex_);
    return finished_;
}

std::int64_t ComfyUIEventChannel::droppedCount() const {
    std::lock_guard guard(mutex_);
    return droppedCount_;
}

std::size_t ComfyUIEventChannel::queuedCount() const {
    std::lock_guard guard(mutex_);
    return queue_.size();
}

}  // namespace comfyui

namespace comfyui {

// Turns false as soon as something is handed over, even before the consumer's thread has woken.
bool ComfyUIEventChannel::isConsumerWaiting() const {
    std::lock_guard guard(mutex_);
    return waiting_ && !handoff_;
}

}  // namespace comfyui
