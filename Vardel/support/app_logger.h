#pragma once

// The application's loggers: one subsystem text per process, a fixed set of categories, lines
// written to stderr and to the systemd journal. Arguments wrapped in vardel::priv() are shown as
// "<private>" unless debug logging is on.
//
//   vardel::AppLogger::coreData().error("{}: failed to save context: {}", label, vardel::priv(text));

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel {

enum class LogLevel { debug, info, notice, warning, error, fault };

// A value that is redacted in log lines unless debug logging is on.
template <typename T>
struct PrivateLogArg {
    const T& value;
};

template <typename T>
PrivateLogArg<T> priv(const T& value) { return PrivateLogArg<T>{value}; }

namespace logging_detail {
bool revealPrivate();
}

class AppLogger {
public:
    // A logger with the application's subsystem and the given category.
    static AppLogger make(std::string_view category);
    // A logger with its own subsystem text (e.g. "ScanPerf" timing or the metadata module).
    static AppLogger make(std::string_view subsystem, std::string_view category);

    static const AppLogger& coreData();    // "CoreData"
    static const AppLogger& fileSystem();  // "FileSystem"
    static const AppLogger& ui();          // "UI"
    static const AppLogger& comfyUI();     // "ComfyUI"
    static const AppLogger& generation();  // "Generation"

    // The application's subsystem: the application identifier given through
    // setApplicationIdentifier() before first use, else "com.vardel". Computed once.
    static const std::string& subsystem();
    static void setApplicationIdentifier(std::string identifier);

    // Debug logging: debug-level lines are written and private arguments shown. Initially on when
    // the environment variable VARDEL_DEBUG_LOGGING is "1".
    static void setDebugLogging(bool on);
    static bool debugLogging();

    const std::string& category() const;
    const std::string& loggerSubsystem() const;

    template <typename... Args>
    void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        if (!wouldLog(level)) return;
        write(level, fmt::vformat(format, fmt::make_format_args(args...)));
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::debug, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::info, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void notice(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::notice, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::warning, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::error, f, std::forward<Args>(a)...); }
    template <typename... Args>
    void fault(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::fault, f, std::forward<Args>(a)...); }

    // True when a line of this level reaches a sink or a capture.
    bool wouldLog(LogLevel level) const;
    // Writes an already formatted line.
    void write(LogLevel level, std::string_view message) const;

    struct Impl;

private:
    explicit AppLogger(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

struct LogLine {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

// Collects every line written while it lives, at every level, whatever the debug setting; tests
// use it to check what was logged.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<LogLine> lines(std::string_view category) const;
    void clear();

    void add(LogLine line);

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace vardel

template <typename T>
struct fmt::formatter<vardel::PrivateLogArg<T>> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const vardel::PrivateLogArg<T>& arg, FormatContext& ctx) const -> decltype(ctx.out()) {
        if (!vardel::logging_detail::revealPrivate())
            return fmt::formatter<std::string_view>::format("<private>", ctx);
        return fmt::format_to(ctx.out(), "{}", arg.value);
    }
};
