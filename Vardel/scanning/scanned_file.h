#pragma once

// What the folder enumerator reports for one entry of a project folder.

#include <QDateTime>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vardel {

// File modification times keep the file system's nanoseconds. The library stores them exactly
// beside its millisecond date; a record written before that is compared at milliseconds.
using FileTimeNanoseconds = std::int64_t;

inline constexpr std::int64_t nanosecondsPerMillisecond = 1'000'000;

// Milliseconds since 1970, rounded towards the past.
inline std::int64_t fileTimeMilliseconds(FileTimeNanoseconds ns) {
    std::int64_t ms = ns / nanosecondsPerMillisecond;
    if (ns % nanosecondsPerMillisecond < 0) --ms;
    return ms;
}

// The date the library stores for a file time.
inline QDateTime storedFileDate(FileTimeNanoseconds ns) {
    return QDateTime::fromMSecsSinceEpoch(fileTimeMilliseconds(ns), Qt::UTC);
}

inline std::optional<FileTimeNanoseconds> fileTimeFromStoredDate(const std::optional<QDateTime>& date) {
    if (!date || !date->isValid()) return std::nullopt;
    return date->toMSecsSinceEpoch() * nanosecondsPerMillisecond;
}

// Equal when both are absent, or both are present and equal at the stored precision.
inline bool sameStoredFileDate(const std::optional<FileTimeNanoseconds>& a, const std::optional<FileTimeNanoseconds>& b) {
    if (!a || !b) return !a && !b;
    return fileTimeMilliseconds(*a) == fileTimeMilliseconds(*b);
}

struct ScannedFile {
    std::filesystem::path url;  // absolute path of the file
    std::string relativePath;   // "/"-separated below the project folder, bytes as the file system gives them
    std::optional<FileTimeNanoseconds> fileDate;
    std::int64_t fileSize = 0;
    friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
};

struct SkippedFile {
    std::string relativePath;
    std::string reason;
    friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

}  // namespace vardel
