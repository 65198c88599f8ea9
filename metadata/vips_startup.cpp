#include "metadata/vips_startup.h"

#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <atomic>
#include <future>

namespace provenix {

namespace {

std::atomic<bool> untrustedBlocked{false};

}  // namespace

void blockUntrustedVipsLoaders() { untrustedBlocked.store(true); }

bool startVips() {
    static const bool ready = [] {
        if (vips_init("vardel") != 0) {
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
    // A future of std::async waits for its task when it is destroyed, at the end of the program.
    static const std::future<bool> started = std::async(std::launch::async, startVips);
    (void)started;
}

}  // namespace provenix
