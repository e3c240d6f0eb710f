// SPDX-License-Identifier: MIT
// How many processors this process may run on: those of its affinity mask
// where the system has one (a process started under taskset, or in a
// container given two cores, gets two), else the cores online. Never 0.
#pragma once

namespace vemto::platform {

unsigned usable_cores() noexcept;

}  // namespace vemto::platform
