#pragma once

// libvips' C++ API. GLib's headers use "signals" as a field name, which Qt defines as a keyword
// macro; the macro is set aside while they are read.

#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")
