#pragma once

// The processors this process may run on: its affinity, as taskset or a container's cpuset narrow
// it. Work sized by processor counts reads these instead of the machine's total, so a program given
// four processors of a larger machine runs as many threads as it has processors.

#include <vector>

namespace vardel {

// Their numbers, ascending; every online processor when the affinity cannot be read.
std::vector<int> usableProcessors();
// How many there are; at least 1.
int usableProcessorCount();

}  // namespace vardel
