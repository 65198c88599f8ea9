#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumagen::testing {

using namespace std::chrono_literals;

// Generous limits: the tests must pass on a loaded two-core machine.
inline constexpr std::chrono::milliseconds defaultWait = 30s;

// The real lumagen binary as a child process with three pipes and an explicit environment. Every
// wait has a time limit; the child is killed when a wait runs out and when the object goes away.
class LumagenProcess {
public:
    // What the parent does with the child's standard output: read it; close its end at once (every
    // event write of the child fails); or keep it open and never read (a full pipe blocks the child).
    enum class Output { read, closed, unread };
    explicit LumagenProcess(const std::map<std::string, std::string>& environment, Output output = Output::read);
    ~LumagenProcess();
    LumagenProcess(const LumagenProcess&) = delete;
    LumagenProcess& operator=(const LumagenProcess&) = delete;

    // Writes bytes to the child's standard input; false when the pipe is gone.
    bool write(std::string_view bytes);
    bool sendLine(const nlohmann::json& object) { return write(object.dump() + "\n"); }
    bool sendLine(std::string_view text) { return write(std::string(text) + "\n"); }
    void closeInput();
    void signal(int signalNumber);
    // Waits until the child's main thread blocks SIGTERM (read from /proc), i.e. it handles the
    // signal itself from then on.
    bool waitUntilTerminationIsHandled(std::chrono::milliseconds limit = defaultWait);
    // Waits until the child's main thread sits in a write(2) to its standard output (read from
    // /proc/<pid>/syscall), i.e. it is blocked on a pipe that nobody reads.
    bool waitUntilBlockedWritingOutput(std::chrono::milliseconds limit = defaultWait);

    // The first event (from `from` on) for which `match` holds; nothing when the time runs out.
    std::optional<nlohmann::json> waitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                                               std::chrono::milliseconds limit = defaultWait);
    std::optional<nlohmann::json> waitForEvent(std::string_view jobID, std::string_view event,
                                               std::chrono::milliseconds limit = defaultWait);
    // Waits for a terminal event ("done", "cancelled", "error", "validated") of the job.
    std::optional<nlohmann::json> waitForTerminal(std::string_view jobID, std::chrono::milliseconds limit = defaultWait);
    bool waitForStandardError(std::string_view text, std::chrono::milliseconds limit = defaultWait);

    // The exit status; -1 after the child had to be killed (time out) or died from a signal.
    int waitForExit(std::chrono::milliseconds limit = defaultWait);

    // Every standard-output line read so far, parsed (a line that is not JSON becomes a string).
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> eventsOf(std::string_view jobID) const;
    // The event names of one job, in order.
    std::vector<std::string> eventNames(std::string_view jobID) const;
    std::string standardError() const;
    std::vector<std::string> rawOutputLines() const;
    // The child's process id while it has not been reaped, else -1.
    pid_t pid() const { return status_ ? -1 : pid_; }
    // The child's peak resident size so far (VmHWM), in bytes; -1 once it has ended.
    std::int64_t peakResidentBytes() const;

private:
    void readOutput(int fd);
    void readError(int fd);
    void kill();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> outputLines_;
    std::string errorText_;
    std::thread outputReader_;
    std::thread errorReader_;
};

// A fresh folder for one test, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view bytes);

// One PNG chunk (its CRC left zero: the worker's checks read structure only).
std::string chunk(const std::string& type, const std::string& data);
// A PNG's chunk sequence: IHDR (8-bit, the colour type and interlace given), `extra`, IDAT, IEND.
std::string pngBytes(std::uint32_t width, std::uint32_t height, char colorType = 2, char interlace = 0,
                     const std::string& extra = "");
std::string readFile(const std::filesystem::path& path);

// A real, decodable 8-bit RGB PNG (grey pixels), with `extra` chunks (complete, CRC included) right
// after IHDR.
std::string rgbPNG(std::uint32_t width, std::uint32_t height, const std::string& extra = "");
// One PNG chunk with its CRC.
std::string chunkWithCRC(const std::string& type, const std::string& data);

}  // namespace lumagen::testing
