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
        return true;
    }();
    return ready;
}

}  // namespace provenix
