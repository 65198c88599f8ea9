#include "metadata/vips_startup.h"

#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <atomic>
#include <future>

namespace provenix {

namespace {

std::atomic<bool> untrustedBlocked{false};

// The program name libvips is started with; its installation prefix is guessed from it.
constexpr const char* programName = "vardel";

}  // namespace

void prepareVipsEnvironment() {
    // libvips looks the prefix up again at its start, finds it set and leaves the environment alone.
    static const bool prepared = [] { return vips_guess_prefix(programName, "VIPSHOME") != nullptr; }();
    (void)prepared;
}

namespace {

// Before main, while the process has a single thread: every program that can start libvips (the
// application, its tests and benchmarks, which start it on whichever thread needs it first) has the
// prefix set before any of its threads reads the environment.
[[maybe_unused]] const bool preparedBeforeMain = (prepareVipsEnvironment(), true);

}  // namespace

void blockUntrustedVipsLoaders() { untrustedBlocked.store(true); }

bool startVips() {
    static const bool ready = [] {
        if (vips_init(programName) != 0) {
            vips_error_clear();
            return false;
        }
        if (untrustedBlocked.load()) vips_block_untrusted_set(TRUE);
        vips_vector_set_enabled(FALSE);
        vips_cache_set_max(0);
        return true;
    }();
    return ready;
}

void startVipsInBackground() {
    // Here, before the thread: libvips' start would otherwise set VIPSHOME on it, while this
    // thread goes on reading the environment.
    prepareVipsEnvironment();
    // A future of std::async waits for its task when it is destroyed, at the end of the program.
    static const std::future<bool> started = std::async(std::launch::async, startVips);
    (void)started;
}

}  // namespace provenix
