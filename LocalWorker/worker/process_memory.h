#pragma once

#include <cstdint>

namespace lumagen {

// Memory figures of the own process from /proc/self/status, in bytes; 0 when unreadable.
std::uint64_t residentBytes();      // VmRSS
std::uint64_t peakResidentBytes();  // VmHWM: the lifetime (or since the last reset) maximum

// The largest resident size the process ever had, across resets of the peak.
std::uint64_t lifetimePeakResidentBytes();

// Resets the peak to the current resident size (/proc/self/clear_refs "5"); failures are ignored.
void resetPeakResident();

}  // namespace lumagen
