/*
 * Routes log lines to a stderr sink shared by the loggers and, where the journal socket is
 * writable, to a journal sink made for each logger. write() first hands a line to the live
 * captures, then drops it if it is a debug line and the debug flag is off, and otherwise passes it
 * to spdlog. The flag, the pending identifier and the capture registry are function-local statics,
 * so they are ready even when a logger is used while other statics are still being initialized.
 */
#include "Vardel/support/app_logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <systemd/sd-journal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vardel {

namespace {

std::atomic<bool>& debugFlag() {
    // The environment is read once, on first use; only the exact text "1" turns the flag on, so
    // "true" leaves it off. A later setDebugLogging() replaces the value.
    static std::atomic<bool> flag{[] {
        const char* v = std::getenv("VARDEL_DEBUG_LOGGING");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }()};
    return flag;
}

std::mutex& identifierMutex() {
    static std::mutex m;
    return m;
}

// Hands out a bare reference, so callers must hold identifierMutex() for as long as they use it.
std::string& pendingIdentifier() {
    static std::string id;
    return id;
}

// Syslog numbering, where a smaller number is more severe.
int journalPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::notice: return 5;
    case LogLevel::warning: return 4;
    case LogLevel::error: return 3;
    case LogLevel::fault: return 2;
    }
    return 6;
}

// spdlog has no notice level, so notice shares info.
spdlog::level::level_enum spdLevel(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info:
    case LogLevel::notice: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::fault: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

LogLevel fromSpdLevel(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warning;
    case spdlog::level::err: return LogLevel::error;
    default: return LogLevel::fault;
    }
}

// Writes each line to the systemd journal with the subsystem and category as their own fields.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    JournalSink(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view without a guaranteed terminating zero, while "%s" needs one.
        const std::string text(msg.payload.data(), msg.payload.size());
        // Text goes in as "%s" arguments so that a percent sign in a message is not taken as a
        // format. The closing nullptr ends the variable argument list and must stay last.
        sd_journal_send("MESSAGE=%s", text.c_str(),
                        "PRIORITY=%d", journalPriority(fromSpdLevel(msg.level)),
                        "SYSLOG_IDENTIFIER=%s", subsystem_.c_str(),
                        "VARDEL_SUBSYSTEM=%s", subsystem_.c_str(),
                        "VARDEL_CATEGORY=%s", category_.c_str(),
                        nullptr);
    }
    // Nothing is buffered here, as each line is sent at once.
    void flush_() override {}

private:
    std::string subsystem_;
    std::string category_;
};

bool journalAvailable() {
    // Tested once per process, so a socket that appears later is not picked up.
    static const bool available = ::access("/run/systemd/journal/socket", W_OK) == 0;
    return available;
}

std::shared_ptr<spdlog::sinks::sink> stderrSink() {
    static const auto sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        // "%n" is the logger's name, for example "[com.vardel:UI]".
        s->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ [%n] %v");
        return s;
    }();
    return sink;
}

// The mutex guards the list, whose pointers are not owned. count mirrors the list's size so that
// logging can skip the lock while no capture lives.
struct CaptureRegistry {
    std::mutex mutex;
    std::vector<ScopedLogCapture*> captures;
    std::atomic<int> count{0};
};

CaptureRegistry& captures() {
    static CaptureRegistry registry;
    return registry;
}

}  // namespace

namespace logging_detail {
bool revealPrivate() { return debugFlag().load(std::memory_order_relaxed); }
}  // namespace logging_detail

struct AppLogger::Impl {
    std::string subsystem;
    std::string category;
    std::shared_ptr<spdlog::logger> logger;
};

AppLogger AppLogger::make(std::string_view category) { return make(subsystem(), category); }

AppLogger AppLogger::make(std::string_view subsystemText, std::string_view category) {
    auto impl = std::make_shared<Impl>();
    impl->subsystem = std::string(subsystemText);
    impl->category = std::string(category);
    std::vector<spdlog::sink_ptr> sinks{stderrSink()};
    if (journalAvailable()) sinks.push_back(std::make_shared<JournalSink>(impl->subsystem, impl->category));
    impl->logger = std::make_shared<spdlog::logger>(impl->subsystem + ":" + impl->category, sinks.begin(),
                                                    sinks.end());
    // spdlog starts a logger at info, which would swallow debug lines that write() has let
    // through.
    impl->logger->set_level(spdlog::level::trace);  // filtered in wouldLog()
    impl->logger->flush_on(spdlog::level::warn);
    return AppLogger(std::move(impl));
}

// Built on first use, which also calls subsystem() and so settles the identifier; the other
// category accessors work the same way.
const AppLogger& AppLogger::coreData() {
    static const AppLogger logger = make("CoreData");
    return logger;
}
const AppLogger& AppLogger::fileSystem() {
    static const AppLogger logger = make("FileSystem");
    return logger;
}
const AppLogger& AppLogger::ui() {
    static const AppLogger logger = make("UI");
    return logger;
}
const AppLogger& AppLogger::comfyUI() {
    static const AppLogger logger = make("ComfyUI");
    return logger;
}
const AppLogger& AppLogger::generation() {
    static const AppLogger logger = make("Generation");
    return logger;
}

const std::string& AppLogger::subsystem() {
    // Copies the identifier under the lock, so the returned reference can be read later without
    // it.
    static const std::string value = [] {
        std::lock_guard lock(identifierMutex());
        return pendingIdentifier().empty() ? std::string("com.vardel") : pendingIdentifier();
    }();
    return value;
}

// Once subsystem() has run, a call here still stores the text, but subsystem() keeps its earlier
// value.
void AppLogger::setApplicationIdentifier(std::string identifier) {
    std::lock_guard lock(identifierMutex());
    pendingIdentifier() = std::move(identifier);
}

// Relaxed order is enough because the flag publishes no other data.
void AppLogger::setDebugLogging(bool on) { debugFlag().store(on, std::memory_order_relaxed); }
bool AppLogger::debugLogging() { return debugFlag().load(std::memory_order_relaxed); }

const std::string& AppLogger::category() const { return impl_->category; }
const std::string& AppLogger::loggerSubsystem() const { return impl_->subsystem; }

bool AppLogger::wouldLog(LogLevel level) const {
    // A live capture wants debug lines too, so they must be formatted even with debug logging off.
    if (captures().count.load(std::memory_order_acquire) > 0) return true;
    return level != LogLevel::debug || debugLogging();
}

void AppLogger::write(LogLevel level, std::string_view message) const {
    if (captures().count.load(std::memory_order_acquire) > 0) {
        auto& reg = captures();
        // Held through the loop so that no capture can be destroyed while add() runs on it, since
        // its destructor waits for this mutex. Each add() then takes the capture's own mutex, so
        // that order must not be reversed elsewhere.
        std::lock_guard lock(reg.mutex);
        for (auto* c : reg.captures) c->add(LogLine{level, impl_->subsystem, impl_->category, std::string(message)});
    }
    // Checked again because a capture makes wouldLog() true for debug lines, and write() can also
    // be called directly.
    if (level == LogLevel::debug && !debugLogging()) return;
    // Passing the message as an argument keeps braces in it from being parsed as a format.
    impl_->logger->log(spdLevel(level), "{}", message);
}

ScopedLogCapture::ScopedLogCapture() {
    auto& reg = captures();
    std::lock_guard lock(reg.mutex);
    reg.captures.push_back(this);
    reg.count.fetch_add(1, std::memory_order_release);
}

ScopedLogCapture::~ScopedLogCapture() {
    auto& reg = captures();
    std::lock_guard lock(reg.mutex);
    // Runs before the members are destroyed, so no writer can reach lines_ afterwards.
    reg.captures.erase(std::remove(reg.captures.begin(), reg.captures.end(), this), reg.captures.end());
    reg.count.fetch_sub(1, std::memory_order_release);
}

std::vector<LogLine> ScopedLogCapture::lines() const {
    // The result is a copy, unaffected by lines that arrive after the lock is released.
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<LogLine> ScopedLogCapture::lines(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<LogLine> out;
    for (const auto& l : lines_)
        if (l.category == category) out.push_back(l);
    return out;
}

void ScopedLogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void ScopedLogCapture::add(LogLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

}  // namespace vardel
