#pragma once

// Byte counts as the user reads them in the model store's texts: decimal units (1 KB = 1000 bytes),
// KB without decimals, MB with one, GB and above with two, trailing zeros dropped, "Zero KB" for 0;
// the same whatever the user's locale.

#include <cstdint>
#include <string>

namespace vardel {

std::string fileByteCountText(std::int64_t bytes);

}  // namespace vardel
