#include "metadata/vips_startup.h"

#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

namespace provenix {

bool startVips() {
    static const bool ready = [] {
        if (vips_init("vardel") != 0) {
            vips_error_clear();
            return false;
        }
        vips_vector_set_enabled(FALSE);
        vips_cache_set_max(0);
        return true;
    }();
    return ready;
}

}  // namespace provenix
