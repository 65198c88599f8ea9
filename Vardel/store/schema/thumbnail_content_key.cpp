/*
 * Builds a thumbnail's key from a non-empty digest, else from date and size, else from size alone.
 */
#include "Vardel/store/schema/thumbnail_content_key.h"

#include <fmt/format.h>

namespace vardel {

std::string thumbnailContentKey(const std::optional<std::string>& hash, const std::optional<QDateTime>& fileDate,
                                std::int64_t fileSize) {
    if (hash && !hash->empty()) return "h:" + *hash;
    if (!fileDate || !fileDate->isValid()) return fmt::format("s:{}", fileSize);
    const double seconds = static_cast<double>(fileDate->toMSecsSinceEpoch()) / 1000.0;
    std::string text = fmt::format("{}", seconds);
    // Whole seconds can print without a point: 1700000000 becomes 1700000000.0, while 1700000000.5
    // stays as it is.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return fmt::format("d:{}|{}", text, fileSize);
}

}  // namespace vardel
