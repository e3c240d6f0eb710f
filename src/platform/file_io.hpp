// SPDX-License-Identifier: MIT
// The small file steps that every part of the program shares: telling two
// names of one file apart from two files, writing a whole buffer, and making
// a temporary file that no name reaches.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vemto::platform {

// Whether the two descriptions are of one file (the same device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes all `size` bytes to `fd`, continuing a short write and making an
// interrupted one again: at the file position, or at `offset` when it is 0
// or more. Adds what reached the file to *delivered (when not null). A pipe
// whose reader has gone raises SIGPIPE, which by default ends the process:
// the signal is blocked for this thread while it writes, and one raised by
// these writes is taken off again before the old mask comes back, so the
// host's dispositions and any SIGPIPE already pending stay as they were.
// False, with errno set, when a write fails.
bool write_all(int fd, const void* bytes, std::size_t size, std::uint64_t* delivered = nullptr,
               off_t offset = -1);

// A temporary file in $TMPDIR (or /tmp) that no name reaches, gone once
// closed; -1, with errno set, when none can be made.
int open_unnamed_temporary();

}  // namespace vemto::platform
