// SPDX-License-Identifier: MIT
// Inputs whose size cannot be known in advance (pipes, FIFOs, sockets,
// devices, the kernel's own files), held whole in an unnamed temporary file
// so that packing can write their exact size first and the packed bytes are
// those of the same data in a regular file.
#pragma once

#include <cstdint>

#include "vemto/vemto.hpp"

namespace vemto {

// Whether the size `fd` reports from its position cannot be taken as the
// bytes it holds: anything but a seekable regular file, one that measures
// empty (a file of /proc holds text and measures 0, and reading an empty
// file costs nothing), or one on a file system whose sizes are made up
// (/proc, /sys).
bool size_is_unknown(int fd);

// Reads `in_fd` to its end into an unnamed temporary file. Stops with
// too_large as soon as more than `limit` bytes have come, with read_error
// when the input fails, and with temporary_write_error when the temporary
// file cannot be made or written (a full temporary folder, say). Blocks of
// zeros are left as holes, so an endless run of zeros costs no space. On ok,
// `held` is the file's descriptor at its start, for the caller to close.
// Its block of memory comes from `memory`: out_of_memory when it cannot.
Status hold_in_temporary(int in_fd, std::uint64_t limit, int& held, const Allocator& memory = {});

}  // namespace vemto
