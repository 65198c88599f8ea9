/*
 * Turns job events into single JSON lines and passes each line to a writer, which by default loops
 * over file descriptor 1. startJob() clears the terminal flag, emit() sets it when the event is
 * one of the closing names, and while it is set emit() turns events away until the next
 * startJob().
 */
#include "LocalWorker/worker/event_emitter.h"

#include <cerrno>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace lumagen {

void writeToStandardOutput(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(1, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

EventEmitter::EventEmitter(Writer write) : write_(std::move(write)) {}

bool EventEmitter::isTerminal(std::string_view event) {
    return event == "done" || event == "cancelled" || event == "error" || event == "validated";
}

void EventEmitter::startJob(std::string jobID) {
    std::lock_guard guard(stateLock_);
    jobID_ = std::move(jobID);
    terminalSent_ = false;
    jobActive_ = true;
}

bool EventEmitter::awaitsTerminalEvent() const {
    std::lock_guard guard(stateLock_);
    return jobActive_ && !terminalSent_;
}

std::string EventEmitter::formatLine(std::string_view jobID, std::string_view event, const EventFields& fields) {
    nlohmann::json object = nlohmann::json::object();
    object["version"] = 2;
    object["jobID"] = std::string(jobID);
    object["event"] = std::string(event);
    for (const auto& [key, value] : fields) {
        // The three envelope keys belong to the worker, so a field with one of these names is
        // dropped instead of replacing the value set above.
        if (key == "version" || key == "jobID" || key == "event") continue;
        std::visit([&](const auto& v) { object[key] = v; }, value);
    }
    // Invalid UTF-8 (a file name read from disk, say) is replaced rather than losing the event.
    std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    return line;
}

bool EventEmitter::emit(std::string_view event, const EventFields& fields) {
    std::lock_guard writing(writeLock_);
    std::string line;
    {
        std::lock_guard guard(stateLock_);
        if (terminalSent_) return false;
        try {
            line = formatLine(jobID_, event, fields);
        } catch (const std::exception&) {
            // The terminal flag is still clear here, so a job whose closing event could not be
            // formatted can still send another.
            return false;
        }
        // Set before the write: a terminal event whose write fails still ends the job.
        if (isTerminal(event)) terminalSent_ = true;
    }
    // Runs with writeLock_ still held, so a writer must not call emit() itself: the mutex is not
    // recursive.
    write_(line);
    return true;
}

}  // namespace lumagen
