#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumagen {

using EventValue = std::variant<bool, std::int64_t, std::uint64_t, std::string>;
using EventFields = std::vector<std::pair<std::string, EventValue>>;

// Writes bytes to file descriptor 1, continuing after partial writes and EINTR; any other failure
// (a closed pipe among them) drops the rest silently.
void writeToStandardOutput(std::string_view bytes);

// Formats and writes the worker's events, one compact JSON object per line with its keys in
// ascending order, and lets each job end with exactly one terminal event.
class EventEmitter {
public:
    using Writer = std::function<void(std::string_view)>;

    explicit EventEmitter(Writer write = writeToStandardOutput);

    static bool isTerminal(std::string_view event);

    // Opens a job: later events carry this id and flow again until its terminal event.
    void startJob(std::string jobID);

    // Writes one event line; false when nothing was written (the job already ended).
    bool emit(std::string_view event, const EventFields& fields = {});

    // A job was started and its terminal event is not out yet.
    bool awaitsTerminalEvent() const;

    // Formats an event line without writing it (the line ends in a line feed).
    static std::string formatLine(std::string_view jobID, std::string_view event, const EventFields& fields);

private:
    // writeLock_ serialises whole lines, so lines from different threads never interleave and none
    // follows its job's terminal event; stateLock_ guards the fields below and is only ever held
    // briefly (inside writeLock_ when emitting), so awaitsTerminalEvent() and startJob() never wait
    // for a write that a full pipe holds up.
    std::mutex writeLock_;
    mutable std::mutex stateLock_;
    Writer write_;
    std::string jobID_;
    bool terminalSent_ = false;
    bool jobActive_ = false;
};

}  // namespace lumagen
