#pragma once

#include <exception>
#include <optional>
#include <string>

namespace lumagen {

// The unqualified type name of an error: "Failure" for lumagen::AtomicFile::Failure.
std::string errorKindName(const std::exception& error);

// The worker's report of a failed job: kind name, ": ", description.
std::string errorReport(const std::exception& error);

// The "code" of a failed generation or upscale job's error event, or none. "out_of_memory" for an
// allocation that failed: std::bad_alloc (and its kinds), libtorch's CPU allocator refusing a buffer
// (a c10::Error whose text names the allocator; its text carries the native stack frames) and
// libtorch's own out-of-memory error.
std::optional<std::string> errorCode(const std::exception& error);

inline constexpr const char* outOfMemoryErrorCode = "out_of_memory";

}  // namespace lumagen
