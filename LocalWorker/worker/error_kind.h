#pragma once

#include <exception>
#include <string>

namespace lumagen {

// The unqualified type name of an error: "Failure" for lumagen::AtomicFile::Failure.
std::string errorKindName(const std::exception& error);

// The worker's report of a failed job: kind name, ": ", description.
std::string errorReport(const std::exception& error);

}  // namespace lumagen
