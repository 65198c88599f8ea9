#include "lumagen_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/worker/output_publisher.h"

namespace lumagen::testing {

LumagenProcess::LumagenProcess(const std::map<std::string, std::string>& environment, Output output) {
    static const bool ignoreSigpipe = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignoreSigpipe;

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> entries;
    for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
    // Every program the tests start runs marked as a test run.
    if (!environment.count("VARDEL_TEST_RUN")) entries.push_back("VARDEL_TEST_RUN=1");
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = LUMAGEN_BINARY;
    char* argv[] = {binary.data(), nullptr};

    int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("posix_spawn failed");
    }
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
    if (output == Output::read) {
        outputReader_ = std::thread([this, fd = output_] { this->readOutput(fd); });
    } else if (output == Output::closed) {
        ::close(output_);
        output_ = -1;
    }
    errorReader_ = std::thread([this, fd = error_] { readError(fd); });
}

LumagenProcess::~LumagenProcess() {
    if (!status_) kill();
    closeInput();
    if (outputReader_.joinable()) outputReader_.join();
    if (errorReader_.joinable()) errorReader_.join();
    if (output_ >= 0) ::close(output_);
    ::close(error_);
}

std::int64_t LumagenProcess::peakResidentBytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

void LumagenProcess::kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = -1;
}

bool LumagenProcess::write(std::string_view bytes) {
    if (input_ < 0) return false;
    while (!bytes.empty()) {
        ssize_t n = ::write(input_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void LumagenProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void LumagenProcess::signal(int signalNumber) {
    if (pid_ > 0 && !status_) ::kill(pid_, signalNumber);
}

bool LumagenProcess::waitUntilTerminationIsHandled(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string statusPath = "/proc/" + std::to_string(pid_) + "/status";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(statusPath);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (1ull << (SIGTERM - 1))) return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

bool LumagenProcess::waitUntilBlockedWritingOutput(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string syscallPath = "/proc/" + std::to_string(pid_) + "/syscall";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(syscallPath);
        std::string number, fd;
        // write(2) is system call 1 on x86-64; its first argument is the descriptor.
        if (in >> number >> fd && number == std::to_string(SYS_write) && fd == "0x1") return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

void LumagenProcess::readOutput(int fd) {
    std::string pending;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::lock_guard guard(mutex_);
            outputLines_.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard guard(mutex_);
    changed_.notify_all();
}

void LumagenProcess::readError(int fd) {
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard guard(mutex_);
        errorText_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

namespace {

nlohmann::json parseLine(const std::string& line) {
    try {
        return nlohmann::json::parse(line);
    } catch (const std::exception&) {
        return line;
    }
}

}  // namespace

std::optional<nlohmann::json> LumagenProcess::waitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                                                           std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    std::size_t checked = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (; checked < outputLines_.size(); ++checked) {
            nlohmann::json event = parseLine(outputLines_[checked]);
            if (match(event)) return event;
        }
        if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
            for (; checked < outputLines_.size(); ++checked) {
                nlohmann::json event = parseLine(outputLines_[checked]);
                if (match(event)) return event;
            }
            return std::nullopt;
        }
    }
}

std::optional<nlohmann::json> LumagenProcess::waitForEvent(std::string_view jobID, std::string_view event,
                                                           std::chrono::milliseconds limit) {
    return waitForEvent(
        [&](const nlohmann::json& e) {
            return e.is_object() && e.value("jobID", "") == jobID && e.value("event", "") == event;
        },
        limit);
}

std::optional<nlohmann::json> LumagenProcess::waitForTerminal(std::string_view jobID, std::chrono::milliseconds limit) {
    return waitForEvent(
        [&](const nlohmann::json& e) {
            if (!e.is_object() || e.value("jobID", "") != jobID) return false;
            std::string name = e.value("event", "");
            return name == "done" || name == "cancelled" || name == "error" || name == "validated";
        },
        limit);
}

bool LumagenProcess::waitForStandardError(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return errorText_.find(text) != std::string::npos; });
}

int LumagenProcess::waitForExit(std::chrono::milliseconds limit) {
    if (status_) return *status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int raw = 0;
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "lumagen did not exit within the time limit; killed";
            kill();
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The child is gone: its pipes reach end of file, so the readers finish.
    if (outputReader_.joinable()) outputReader_.join();
    if (errorReader_.joinable()) errorReader_.join();
    return *status_;
}

std::vector<nlohmann::json> LumagenProcess::events() const {
    std::lock_guard guard(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& line : outputLines_) out.push_back(parseLine(line));
    return out;
}

std::vector<nlohmann::json> LumagenProcess::eventsOf(std::string_view jobID) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
        if (e.is_object() && e.value("jobID", "") == jobID) out.push_back(e);
    return out;
}

std::vector<std::string> LumagenProcess::eventNames(std::string_view jobID) const {
    std::vector<std::string> out;
    for (auto& e : eventsOf(jobID)) out.push_back(e.value("event", ""));
    return out;
}

std::string LumagenProcess::standardError() const {
    std::lock_guard guard(mutex_);
    return errorText_;
}

std::vector<std::string> LumagenProcess::rawOutputLines() const {
    std::lock_guard guard(mutex_);
    return outputLines_;
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumagen-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    std::uint32_t n = static_cast<std::uint32_t>(data.size());
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(n >> shift);
    return out + type + data + std::string(4, '\0');
}

std::string pngBytes(std::uint32_t width, std::uint32_t height, char colorType, char interlace, const std::string& extra) {
    std::string ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift : {24, 16, 8, 0}) ihdr += static_cast<char>(v >> shift);
    ihdr += std::string{8, colorType, 0, 0, interlace};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + extra + chunk("IDAT", "xx") + chunk("IEND", "");
}

std::string chunkWithCRC(const std::string& type, const std::string& data) {
    std::string out = chunk(type, data);
    std::string covered = type + data;
    std::uint32_t crc = pngCRC32(std::span(reinterpret_cast<const std::uint8_t*>(covered.data()), covered.size()));
    for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return out;
}

std::string rgbPNG(std::uint32_t width, std::uint32_t height, const std::string& extra) {
    ImageOutput::RGBImage image(width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3, 128));
    std::vector<std::uint8_t> png = ImageOutput::pngData(image);
    std::string bytes(png.begin(), png.end());
    return bytes.substr(0, 33) + extra + bytes.substr(33);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace lumagen::testing
