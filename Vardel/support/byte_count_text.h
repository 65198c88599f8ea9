#pragma once

// The one spelling of a file size in every window (the table's size column, the inspector's
// "File Size", the duplicates panel's "each" and "to free", the export sheet's estimate): decimal
// units as a file manager counts them, "Zero KB", "1 byte", "512 bytes", "752 KB", "1.5 MB",
// "1.23 GB". Kilobytes show no decimals, megabytes one, larger units two, trailing zeros dropped;
// the unit is the one after rounding (999,999 bytes are "1 MB"). Printed the same whatever the
// user's locale.
//
// Its rate form, for transfers that update while they run: the same units with "/s", kilobytes
// without decimals and every larger unit with exactly one, so that the figure keeps its width
// from one update to the next ("512 bytes/s", "830 KB/s", "1.0 MB/s", "12.3 MB/s", "1.2 GB/s").

#include <cstdint>
#include <string>

namespace vardel {

std::string fileSizeText(std::int64_t bytes);

std::string byteRateText(double bytesPerSecond);

}  // namespace vardel
