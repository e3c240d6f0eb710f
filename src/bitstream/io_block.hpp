// SPDX-License-Identifier: MIT
// The one size of the pieces in which the library reads and writes files,
// streams and descriptors, and by which a job holds its input and its
// output ahead of the caller.
#pragma once

#include <cstddef>

namespace vemto {

inline constexpr std::size_t kIoBlockSize = std::size_t{1} << 16;  // 64 KiB

}  // namespace vemto
