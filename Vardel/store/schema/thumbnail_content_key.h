#pragma once

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>

namespace vardel {

// The key that tells whether a stored thumbnail still shows the file: "h:<digest>" when a digest
// is known, else "s:<size>" without a date, else "d:<seconds since 1970>|<size>".
std::string thumbnailContentKey(const std::optional<std::string>& hash, const std::optional<QDateTime>& fileDate,
                                std::int64_t fileSize);

}  // namespace vardel
