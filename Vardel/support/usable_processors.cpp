/*
 * Lists the processor numbers the calling thread is allowed to run on and derives from that list a
 * count for sizing work.
 */
#include "Vardel/support/usable_processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace vardel {

std::vector<int> usableProcessors() {
    std::vector<int> processors;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
    // sysconf returns -1 on failure; max turns that into 1, so the list then holds processor 0.
    if (processors.empty()) {
        const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (int cpu = 0; cpu < std::max(count, 1L) && cpu < CPU_SETSIZE; ++cpu) processors.push_back(cpu);
    }
    return processors;
}

int usableProcessorCount() {
    return std::max(1, static_cast<int>(usableProcessors().size()));
}

}  // namespace vardel
