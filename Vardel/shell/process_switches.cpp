// libvips and glib first: glib's headers name a member "signals", which Qt defines as a keyword.
#include <vips/vips.h>

#include "Vardel/shell/process_switches.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/repeated_line_limiter.h"
#include "metadata/video_module.h"
#include "metadata/vips_startup.h"

#include <cstdio>
#include <string>

namespace vardel {

namespace {

const AppLogger& imagesLog() {
    static const AppLogger logger = AppLogger::make("Images");
    return logger;
}

// A damaged file can make a decoder warn once a row: each text is written a few times, then only
// with its count.
RepeatedLineLimiter& repeatedLines() {
    static RepeatedLineLimiter limiter;
    return limiter;
}

void vipsLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    const LogLevel to = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? LogLevel::error
                        : (level & G_LOG_LEVEL_WARNING)                      ? LogLevel::warning
                                                                             : LogLevel::debug;
    const std::string text = std::string(domain ? domain : "VIPS") + ": " + (message ? message : "");
    if (const auto line = repeatedLines().admit(text)) imagesLog().log(to, "{}", *line);
}

// FFmpeg's lines (errors only), from the video module once it is loaded.
void ffmpegLog(int level, const char* text) {
    if (const auto admitted = repeatedLines().admit("FFmpeg: " + std::string(text ? text : "")))
        imagesLog().log(level == 0 ? LogLevel::error : LogLevel::warning, "{}", *admitted);
}

}  // namespace

void applyProcessSwitches() {
    static const bool applied = [] {
        // No warning or critical ends the program (G_DEBUG=fatal-warnings or a library's own mask
        // would): a picture a library cannot read becomes an undecodable file, not an abort.
        g_log_set_always_fatal(G_LOG_LEVEL_ERROR);
        for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GLib-GIO"}) {
            g_log_set_fatal_mask(domain, G_LOG_LEVEL_ERROR);
            g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), vipsLog,
                              nullptr);
        }
        // Blocked inside the start, before any caller sees libvips ready. The start itself comes
        // later (startVipsInBackground), once the application object is made.
        provenix::blockUntrustedVipsLoaders();
        // Before the application object starts its threads (Qt's connection to the display reads
        // on one of its own): libvips' start, later, on a thread of its own, then writes nothing
        // into the environment any of them reads.
        provenix::prepareVipsEnvironment();
        provenix::video::setLogSink(ffmpegLog);
        return true;
    }();
    (void)applied;
}

}  // namespace vardel
