#pragma once

// The one spelling of a file size in every window (the table's size column, the inspector's
// "File Size", the duplicates panel's "each" and "to free"): decimal units as a file manager
// counts them, "Zero KB", "1 byte", "512 bytes", "752 KB", "1.5 MB", "1.23 GB". Kilobytes show no
// decimals, megabytes one, larger units two, trailing zeros dropped; the unit is the one after
// rounding (999,999 bytes are "1 MB"). Printed the same whatever the user's locale.

#include <cstdint>
#include <string>

namespace vardel {

std::string fileSizeText(std::int64_t bytes);

}  // namespace vardel
