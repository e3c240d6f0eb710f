// SPDX-License-Identifier: MIT
#include "platform/cores.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

namespace vemto::platform {

// Counts the bits of the scheduler's mask on Linux, and falls through to the standard library's
// count elsewhere or when that call fails.
unsigned usable_cores() noexcept {
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Pid 0 means the calling thread; the call fails if the kernel's mask is larger than cpu_set_t.
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned online = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the number is unknown.
  return online > 0 ? online : 1;
}

}  // namespace vemto::platform
